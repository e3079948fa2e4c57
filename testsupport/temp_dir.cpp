/*
 * Makes a test's folder by trying random names until one can be created, and deletes it with its
 * contents on destruction. The name pairs a random number with a process-wide counter, so objects
 * made at once on several threads differ in it.
 */
#include "testsupport/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace tovami::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) throw std::runtime_error("no temporary folder: " + error.message());
  // create_directory is false for a folder that exists: a name taken by anyone else is passed by.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (prefix + "-" + std::to_string(random()) + "-" + std::to_string(serial++));
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) {
        // The destructor does not run for a constructor that throws, so the folder is removed
        // here.
        fs::remove(candidate, error);
        throw std::runtime_error("cannot make " + candidate.string() + " owner-only");
      }
      path_ = candidate.string();
      return;
    }
    if (error) throw std::runtime_error("cannot make a folder in " + base.string() + ": " + error.message());
  }
  throw std::runtime_error("no free temporary folder name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

}  // namespace tovami::testsupport
