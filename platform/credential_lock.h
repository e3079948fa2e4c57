// An exclusive lock on the first byte of a lock file, shared between processes: the stand-in
// for LockFileEx (a POSIX fcntl record lock here).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::platform {

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes; the result of closing.
  support::Err Release();

 private:
  int fd_;
};

// Opens (creating with mode 0600) `path` and locks its byte 0, trying every 25 ms until it is
// free, `wait` has passed or `ctx` ends (its failure is then returned).
support::Result<std::unique_ptr<FileLock>> LockFileByte(const support::Context& ctx, const std::string& path,
                                                        std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace tovami::platform
