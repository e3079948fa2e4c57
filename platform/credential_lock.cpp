/*
 * Takes a lock between processes by asking for it repeatedly without blocking, so that the time
 * limit and `ctx` are looked at between tries. The FileLock owns the descriptor and gives the lock
 * up in Release or, at the latest, in its destructor.
 */
#include "platform/credential_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tovami::platform {
namespace {

support::Err Errno(const std::string& what) { return support::NewError(what + ": " + std::strerror(errno)); }

// F_SETLK fails at once when another process holds the byte; errno then tells the caller why.
bool SetLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace

FileLock::~FileLock() { Release(); }

support::Err FileLock::Release() {
  if (fd_ < 0) return nullptr;
  SetLock(fd_, F_UNLCK);
  int rc = close(fd_);
  // A second Release, such as the destructor's, finds -1 and does nothing.
  fd_ = -1;
  if (rc != 0) return Errno("cannot close the lock file");
  return nullptr;
}

support::Result<std::unique_ptr<FileLock>> LockFileByte(const support::Context& ctx, const std::string& path,
                                                        std::chrono::milliseconds wait) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Fail(Errno("cannot open " + path));
  auto lock = std::make_unique<FileLock>(fd);
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The first try comes before the time check, so a `wait` of zero still gets one attempt.
    if (SetLock(fd, F_WRLCK)) return lock;
    // EACCES and EAGAIN both mean that the byte is held elsewhere; other errors will not pass by
    // waiting.
    if (errno != EACCES && errno != EAGAIN) {
      auto err = Errno("cannot lock " + path);
      lock->Release();
      return support::Fail(err);
    }
    if (ctx.Done()) {
      lock->Release();
      return support::Fail(ctx.Error());
    }
    if (std::chrono::steady_clock::now() >= end) {
      lock->Release();
      return support::Fail(support::DeadlineExceeded());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace tovami::platform
