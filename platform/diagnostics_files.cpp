/*
 * Wraps the POSIX calls behind an append-only log file and the rotation of its files, turning
 * failures into errors built from errno. AppendFile owns one write-only descriptor from Open until
 * Close or destruction, and fd_ at -1 marks it closed. The free functions keep no state and work
 * by path alone.
 */
#include "platform/diagnostics_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stored_files.h"

namespace tovami::platform {
namespace {

// Reads errno when called, so it must run before anything that may change it; Open builds its
// error ahead of ::close for that reason.
support::Err Sys(const char* op, const std::string& path) { return support::Make<FileError>(op, path, errno); }

}  // namespace

support::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Fail(Sys("open", path));
  if (::fchmod(fd, 0600) != 0) {
    support::Err err = Sys("chmod", path);
    ::close(fd);
    return support::Fail(err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    support::Err err = Sys("stat", path);
    ::close(fd);
    return support::Fail(err);
  }
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return std::unique_ptr<AppendFile>(new AppendFile(path, fd, st.st_size, mtime_ns));
}

AppendFile::~AppendFile() { (void)Close(); }

bool AppendFile::ReadByteAt(std::int64_t offset, char* byte) const {
  // fd_ is write-only, so reading needs a second descriptor. At or past the end pread returns 0,
  // which gives false.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool read = ::pread(fd, byte, 1, offset) == 1;
  ::close(fd);
  return read;
}

support::Result<std::size_t> AppendFile::Append(std::string_view bytes) {
  if (fd_ < 0) return support::Fail(support::Make<FileError>("write", path_, EBADF));
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return support::Fail(Sys("write", path_));
  return static_cast<std::size_t>(n);
}

support::Err AppendFile::Sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Sys("fsync", path_);
  return nullptr;
}

support::Err AppendFile::Close() {
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number the system may have
  // handed out again.
  fd_ = -1;
  if (::close(fd) != 0) return Sys("close", path_);
  return nullptr;
}

support::Err SetOwnerOnly(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Sys("chmod", path);
  return nullptr;
}

support::Err RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Sys("remove", path);
  return nullptr;
}

support::Err RenameIfPresent(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return Sys("rename", from);
  return nullptr;
}

}  // namespace tovami::platform
