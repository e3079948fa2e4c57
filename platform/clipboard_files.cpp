/*
 * Reads a regular file into memory under a byte limit and recognises permission failures.
 * ReadRegularCapped examines the path, opens it, checks that the descriptor is the same file, and
 * only then reads. System failures travel as a FileError with the error number, which
 * IsPermissionDenied looks for in the chain.
 */
#include "platform/clipboard_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stored_files.h"

namespace tovami::platform {

const support::Err& ErrNotRegularFile() {
  static const support::Err e = support::NewError("not a regular file");
  return e;
}
const support::Err& ErrFileTooLarge() {
  static const support::Err e = support::NewError("file exceeds limit");
  return e;
}

bool IsPermissionDenied(const support::Err& err) {
  auto* f = support::FindIn<FileError>(err);
  return f != nullptr && (f->Code() == EACCES || f->Code() == EPERM);
}

support::Result<std::string> ReadRegularCapped(const std::string& path, std::int64_t limit) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return support::Fail(support::Make<FileError>("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return support::Fail(ErrNotRegularFile());
  // The path may have changed since lstat: O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK
  // keeps a FIFO from blocking the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return support::Fail(ErrNotRegularFile());
    return support::Fail(support::Make<FileError>("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat now {};
  if (::fstat(fd, &now) != 0) return support::Fail(support::Make<FileError>("fstat", path, errno));
  if (!S_ISREG(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino)
    return support::Fail(ErrNotRegularFile());
  if (now.st_size > limit) return support::Fail(ErrFileTooLarge());
  std::string out;
  // The extra byte tells a full file from one too long. With limit 10, cap is 11; a 4-byte file
  // starts with 5 bytes of room, so the read that returns 0 needs no growth. If the file grows
  // meanwhile, 5 becomes 11 and reading stops there.
  std::size_t cap = static_cast<std::size_t>(limit) + 1;
  out.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(now.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2 + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::Fail(support::Make<FileError>("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (static_cast<std::int64_t>(got) > limit) return support::Fail(ErrFileTooLarge());
  return out;
}

}  // namespace tovami::platform
