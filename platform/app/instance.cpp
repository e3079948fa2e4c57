#include "platform/app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/support/json.h"

namespace tovami::platform::app {
namespace {

using Clock = std::chrono::steady_clock;

support::Err SysErr(const std::string& what) { return support::NewError(what + ": " + std::strerror(errno)); }

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Reads up to a line break within the deadline; false on end, timeout or a line over the cap.
bool ReadLine(int fd, std::string& line, Clock::time_point until, std::size_t cap) {
  for (;;) {
    auto nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      return nl <= cap;
    }
    if (line.size() > cap) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    line.append(buf, std::size_t(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Tells the running instance of this launch; it may still be starting its listener.
support::Err Forward(const std::string& socket, const Launch& launch) {
  sockaddr_un addr{};
  if (!FillAddress(socket, addr)) return support::NewError("instance socket path too long");
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysErr("instance socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!SameUser(fd)) {
        close(fd);
        return support::NewError("the instance socket belongs to another user");
      }
      std::string reply;
      bool ok = WriteAll(fd, EncodeLaunch(launch) + "\n") && ReadLine(fd, reply, Clock::now() + std::chrono::seconds(5), 16);
      close(fd);
      if (!ok) return support::NewError("the running instance did not answer");
      return nullptr;
    }
    close(fd);
    if (Clock::now() > until) return support::NewError("the running instance does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string EncodeLaunch(const Launch& launch) {
  support::Json j = {{"args", launch.Args}, {"cwd", launch.Cwd}};
  return j.dump(-1, ' ', false, support::Json::error_handler_t::replace);
}

support::Result<Launch> DecodeLaunch(const std::string& line) {
  if (line.size() > kMaxLaunchLine) return support::Fail(support::NewError("launch line too long"));
  auto json = support::ParseJson(line);
  if (!json) return support::Fail(json.error());
  Launch out;
  if (!json->is_object()) return support::Fail(support::NewError("launch is not an object"));
  if (auto it = json->find("args"); it != json->end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_string()) out.Args.push_back(a.get<std::string>());
  }
  if (auto it = json->find("cwd"); it != json->end() && it->is_string()) out.Cwd = it->get<std::string>();
  return out;
}

support::Result<std::unique_ptr<InstanceServer>> InstanceServer::Take(const std::string& folder, const Launch& launch,
                                                                      Handler handler) {
  const std::string lock_path = folder + "/instance.lock", socket = folder + "/instance.sock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return support::Fail(SysErr("cannot open " + lock_path));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(lock);
    if (e != EWOULDBLOCK) {
      errno = e;
      return support::Fail(SysErr("cannot lock " + lock_path));
    }
    if (auto err = Forward(socket, launch)) return support::Fail(err);
    return std::unique_ptr<InstanceServer>();
  }
  // We hold the lock, so a socket left at the path is stale; remove it only when it is ours.
  struct stat st {};
  if (lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      close(lock);
      return support::Fail(support::NewError(socket + " is not a socket of this user; remove it and start again"));
    }
    unlink(socket.c_str());
  }
  sockaddr_un addr{};
  if (!FillAddress(socket, addr)) {
    close(lock);
    return support::Fail(support::NewError("instance socket path too long"));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mode_t old = umask(0177);
  int bound = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || chmod(socket.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    auto err = SysErr("cannot listen on " + socket);
    if (fd >= 0) close(fd);
    close(lock);
    return support::Fail(err);
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(lock, fd, socket, std::move(handler)));
}

InstanceServer::InstanceServer(int lock, int listener, std::string socket, Handler handler)
    : lock_(lock), listener_(listener), socket_(std::move(socket)), handler_(std::move(handler)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  unlink(socket_.c_str());
  close(listener_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  close(lock_);
}

void InstanceServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Client(fd);
    close(fd);
  }
}

void InstanceServer::Client(int fd) {
  if (!SameUser(fd)) return;
  std::string line;
  if (!ReadLine(fd, line, Clock::now() + std::chrono::seconds(2), kMaxLaunchLine)) return;
  auto launch = DecodeLaunch(line);
  if (!launch) return;
  WriteAll(fd, "ok\n");
  if (handler_) handler_(*launch);
}

}  // namespace tovami::platform::app
