#include "platform/ipc/owner_socket.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovami::platform::ipc {
namespace {

support::Err SystemError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

support::Err CheckFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return SystemError("cannot make the control socket folder " + folder, errno);
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return SystemError("cannot read the control socket folder " + folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    return support::NewError("control socket folder " + folder +
                             " must be a folder of this user closed to others (mode 0700)");
  }
  return nullptr;
}

// Leaves the path free: nothing there, or a stale socket of ours removed.
support::Err ClearPath(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return SystemError("cannot read " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    return support::NewError(path + " is not a socket of this user; remove it or choose another path");
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("cannot remove " + path, errno);
  return nullptr;
}

}  // namespace

OwnerListener::OwnerListener(std::string path, int fd, std::uint64_t dev, std::uint64_t ino)
    : path_(std::move(path)), fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), dev_(dev), ino_(ino) {}

OwnerListener::~OwnerListener() {
  Close();
  close(fd_);
  close(wake_);
  // Only our own socket goes; something put there since stays.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == ino_) {
    unlink(path_.c_str());
  }
}

Result<std::unique_ptr<OwnerListener>> OwnerListener::Listen(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return support::Fail(support::NewError("control socket path is empty or too long: " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto err = CheckFolder(FolderOf(path))) return support::Fail(err);
  if (auto err = ClearPath(path)) return support::Fail(err);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return support::Fail(SystemError("socket", errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    return support::Fail(SystemError("cannot listen on " + path, err));
  }
  struct stat st {};
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    unlink(path.c_str());
    return support::Fail(SystemError("cannot listen on " + path, err));
  }
  return std::unique_ptr<OwnerListener>(new OwnerListener(path, fd, static_cast<std::uint64_t>(st.st_dev),
                                                          static_cast<std::uint64_t>(st.st_ino)));
}

Result<std::shared_ptr<Connection>> OwnerListener::Accept() {
  for (;;) {
    if (closed_) return support::Fail(ErrListenerClosed());
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (closed_ || getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        close(client);
        if (closed_) return support::Fail(ErrListenerClosed());
        continue;
      }
      return std::make_shared<Connection>(client);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return support::Fail(SystemError("accept", errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return support::Fail(SystemError("poll", errno));
  }
}

void OwnerListener::Close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

}  // namespace tovami::platform::ipc
