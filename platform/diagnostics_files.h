// What the diagnostics event log needs of the system: an owner-only file that grows by
// appends, and the rotation of its numbered files. Failures are FileErrors naming the call
// ("open", "chmod", "stat", "write", "fsync", "close", "remove", "rename") and the path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::platform {

class AppendFile {
 public:
  // Opens the file for appending, never through a link, making it 0600 when it is new and
  // setting an existing one to 0600.
  static support::Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();  // closes it when Close was not called
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Size and modification time (nanoseconds since the Unix epoch) when it was opened.
  std::int64_t size() const { return size_; }
  std::int64_t MtimeNs() const { return mtime_ns_; }
  // The byte at the offset, read through a descriptor of its own; none when it cannot be read.
  bool ReadByteAt(std::int64_t offset, char* byte) const;
  // One write: the bytes written, which may be fewer than given.
  support::Result<std::size_t> Append(std::string_view bytes);
  support::Err Sync();
  // Closes it; later calls do nothing.
  support::Err Close();

 private:
  AppendFile(std::string path, int fd, std::int64_t size, std::int64_t mtime_ns)
      : path_(std::move(path)), fd_(fd), size_(size), mtime_ns_(mtime_ns) {}
  std::string path_;
  int fd_;
  std::int64_t size_;
  std::int64_t mtime_ns_;
};

// chmod 0600.
support::Err SetOwnerOnly(const std::string& path);
// Removes the file; a missing one is no failure.
support::Err RemoveIfPresent(const std::string& path);
// Renames the file; a missing one is no failure.
support::Err RenameIfPresent(const std::string& from, const std::string& to);

}  // namespace tovami::platform
