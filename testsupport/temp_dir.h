// A fresh empty folder of its own under the system's temporary folder, for a test's files; it is
// removed with everything in it when the object goes.
#pragma once

#include <string>

namespace tovami::testsupport {

class TempDir {
 public:
  // Named "<prefix>-<random>"; made owner-only, and never one that was already there. Throws
  // std::runtime_error when no folder can be made.
  explicit TempDir(const std::string& prefix = "tovami-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // A path inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tovami::testsupport
