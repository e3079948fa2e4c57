#include "platform/ipc/unix_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovami::platform::ipc {
namespace {

Err SystemError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

void Wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void Drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

const Err& ErrListenerClosed() {
  static const Err err = support::NewError("input method listener closed");
  return err;
}
const Err& ErrDeadline() {
  static const Err err = support::NewError("i/o deadline exceeded");
  return err;
}
const Err& ErrConnectionClosed() {
  static const Err err = support::NewError("connection closed");
  return err;
}

Result<std::string> UserSocketFolder() {
  const uid_t uid = geteuid();
  std::string folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    folder = std::string(runtime) + "/tovami";
  } else {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    folder = (tmp / ("tovami-" + std::to_string(uid))).string();
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::Fail(SystemError("cannot create the socket folder " + folder, errno));
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return support::Fail(SystemError("cannot read the socket folder " + folder, errno));
  if (!S_ISDIR(st.st_mode)) {
    return support::Fail(support::NewError("the socket folder " + folder + " is not a folder; remove it and start again"));
  }
  if (st.st_uid != uid) {
    return support::Fail(support::NewError("the socket folder " + folder +
                                           " belongs to another user; remove it and start again"));
  }
  if ((st.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return support::Fail(SystemError("cannot make the socket folder " + folder + " private", errno));
  }
  return folder;
}

Connection::Connection(int fd)
    : fd_(fd), read_wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), write_wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Connection::~Connection() {
  close(fd_);
  close(read_wake_);
  close(write_wake_);
}

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return support::Fail(support::NewError("socket path too long: " + path));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::Fail(SystemError("socket", errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    return support::Fail(SystemError("cannot connect to " + path, err));
  }
  return std::make_shared<Connection>(fd);
}

void Connection::SetReadDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
  }
  Wake(read_wake_);
}

void Connection::SetWriteDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
  }
  Wake(write_wake_);
}

void Connection::Close() {
  if (closed_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);
  // Never drained: every later wait sees it at once.
  Wake(read_wake_);
  Wake(write_wake_);
}

Err Connection::Wait(short events, bool reading) {
  const int wake = reading ? read_wake_ : write_wake_;
  for (;;) {
    if (closed_) return ErrConnectionClosed();
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = reading ? read_deadline_ : write_deadline_;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - support::Clock::Real().Now();
      if (left <= support::Duration::zero()) return ErrDeadline();
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    const int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (fds[1].revents != 0) {
      if (closed_) return ErrConnectionClosed();
      Drain(wake);
    }
    if (fds[0].revents != 0) return nullptr;
  }
}

Result<std::size_t> Connection::Read(char* buffer, std::size_t size) {
  for (;;) {
    if (closed_) return support::Fail(ErrConnectionClosed());
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return support::Fail(SystemError("read", errno));
    if (Err err = Wait(POLLIN, true)) return support::Fail(err);
  }
}

Err Connection::WriteAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (closed_) return ErrConnectionClosed();
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("write", errno);
    if (Err err = Wait(POLLOUT, false)) return err;
  }
  return nullptr;
}

Result<PeerCredentials> Connection::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return support::Fail(SystemError("peer credentials", errno));
  }
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

Listener::Listener(std::string path, int fd, int lock_fd)
    : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  Close();
  Release();
  close(fd_);
  close(wake_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return support::Fail(support::NewError("socket path too long: " + path));
  const std::string lock_path = path + ".lock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return support::Fail(SystemError("cannot open " + lock_path, errno));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(lock_fd);
    if (err == EWOULDBLOCK) {
      return support::Fail(support::NewError("another process already serves " + path));
    }
    return support::Fail(SystemError("cannot lock " + lock_path, err));
  }
  // The lock is ours, so a socket file left here belongs to a listener that is gone.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    close(lock_fd);
    return support::Fail(SystemError("socket", err));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 64) != 0) {
    const int err = errno;
    close(fd);
    close(lock_fd);
    return support::Fail(SystemError("cannot listen on " + path, err));
  }
  return std::unique_ptr<Listener>(new Listener(path, fd, lock_fd));
}

Result<std::shared_ptr<Connection>> Listener::Accept() {
  for (;;) {
    if (closed_) return support::Fail(ErrListenerClosed());
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      if (closed_) {
        close(client);
        return support::Fail(ErrListenerClosed());
      }
      return std::make_shared<Connection>(client);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return support::Fail(SystemError("accept", errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return support::Fail(SystemError("poll", errno));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  Wake(wake_);
}

void Listener::Release() {
  std::lock_guard lock(release_mu_);
  if (released_) return;
  released_ = true;
  unlink(path_.c_str());
  close(lock_fd_);
}

}  // namespace tovami::platform::ipc
