#include "platform/tsf/tsf_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tovami::platform::tsf {

namespace {

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

int leftMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<std::string> lineFrom(int fd, std::string& pending, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    int left = leftMs(deadline);
    if (fd < 0 || left <= 0 || !waitReadable(fd, left)) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// A connection accepted by a child runs back to the parent over a socket pair.
bool sendFd(int over, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(over, &msg, 0) == 1;
}

int receiveFd(int over) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(over, &msg, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(geteuid()); }

LineServer::LineServer(const std::string& path, std::optional<std::uint32_t> asUser) : path_(path) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  if (!asUser) {
    if (::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    listen_ = fd;
    return;
  }
  // Another user listens: the system then records that user as the server.
  chmod(path.c_str(), 0777);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(fd);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    ::close(pair[0]);
    if (setgid(*asUser) != 0 || setuid(*asUser) != 0 || ::listen(fd, 8) != 0) _exit(1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0 || !sendFd(pair[1], c)) _exit(0);
      ::close(c);
    }
  }
  ::close(pair[1]);
  ::close(fd);
  if (pid < 0) {
    ::close(pair[0]);
    return;
  }
  child_ = static_cast<int>(pid);
  listen_ = pair[0];
}

LineServer::~LineServer() {
  closeConnection();
  if (listen_ >= 0) ::close(listen_);
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  ::unlink(path_.c_str());
}

bool LineServer::accept(int timeoutMs) {
  if (listen_ < 0 || !waitReadable(listen_, timeoutMs)) return false;
  int c = child_ > 0 ? receiveFd(listen_) : ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  closeConnection();
  conn_ = c;
  return true;
}

std::optional<std::string> LineServer::readLine(int timeoutMs) { return lineFrom(conn_, pending_, timeoutMs); }

bool LineServer::writeRaw(const std::string& bytes, int timeoutMs) {
  std::size_t at = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (at < bytes.size()) {
    ssize_t n = ::send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int left = leftMs(deadline);
    if (left <= 0) return false;
    pollfd p{conn_, POLLOUT, 0};
    poll(&p, 1, left);
  }
  return true;
}

bool LineServer::closedByPeer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (conn_ < 0) return true;
    int left = leftMs(deadline);
    if (left <= 0 || !waitReadable(conn_, left)) return false;
    char buffer[65536];
    ssize_t n = ::read(conn_, buffer, sizeof buffer);
    if (n <= 0) return true;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void LineServer::closeConnection() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  pending_.clear();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (auto& v : vars) putenv(v.data());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = static_cast<int>(pid);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0) wait(5000);
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::writeLine(const std::string& line) {
  if (in_ < 0) return false;
  std::string bytes = line + "\n";
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) { return lineFrom(out_, pending_, timeoutMs); }

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    usleep(5000);
  }
}

}  // namespace tovami::platform::tsf
