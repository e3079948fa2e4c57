#include "platform/app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/support/json.h"
#include "core/support/sha256.h"

namespace tovami::platform::app {
namespace {

using Clock = std::chrono::steady_clock;

support::Err SysErr(const std::string& what) { return support::NewError(what + ": " + std::strerror(errno)); }

// A socket address: a path, or a name in the abstract namespace when it starts with a NUL.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

bool FillAddress(const std::string& path, Address& out) {
  std::memset(&out.addr, 0, sizeof out.addr);
  out.addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof out.addr.sun_path) return false;
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
  return true;
}

// The name that marks a live instance for this user and folder. It lives in no folder, so
// removing the folder or the lock file cannot release it; it ends with the process.
Address LiveName(const std::string& folder) {
  support::Sha256 hash;
  hash.Update(folder);
  std::string name = std::string(1, '\0') + "tovami-instance-" + std::to_string(geteuid()) + "-" +
                     hash.HexDigest().substr(0, 32);
  Address out;
  FillAddress(name, out);
  return out;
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

int Left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : int(left);
}

bool WriteAll(int fd, const std::string& data, Clock::time_point until) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Left(until) == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, Left(until));
      continue;
    }
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

enum class Reach { kConnected, kFull, kNobody };

// Connects without waiting: a stopped instance leaves its backlog full, where a blocking
// connect would wait for as long as it stays stopped.
int ConnectNow(const Address& address, Reach& reach) {
  reach = Reach::kNobody;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) {
    reach = Reach::kConnected;
    return fd;
  }
  if (errno == EAGAIN || errno == EINPROGRESS) reach = Reach::kFull;
  close(fd);
  return -1;
}

// Whether a live instance of this user listens at the address.
bool Answers(const Address& address) {
  Reach reach;
  int fd = ConnectNow(address, reach);
  if (fd < 0) return reach == Reach::kFull;
  const bool ours = SameUser(fd);
  close(fd);
  return ours;
}

constexpr auto kHandOver = std::chrono::seconds(5);

// Tells the running instance of this launch; it may still be starting its listener. The whole
// hand-over has one deadline, so a stopped or hung instance cannot hold this launch.
support::Err Forward(const std::vector<Address>& addresses, const Launch& launch) {
  const auto until = Clock::now() + kHandOver;
  std::string why = "it does not listen";
  for (;;) {
    for (const Address& address : addresses) {
      Reach reach;
      int fd = ConnectNow(address, reach);
      if (reach == Reach::kFull) why = "it accepts no connection";
      if (fd < 0) continue;
      if (!SameUser(fd)) {
        close(fd);
        return support::NewError("the instance socket belongs to another user");
      }
      std::string reply;
      const bool ok = WriteAll(fd, EncodeLaunch(launch) + "\n", until) && ReadLine(fd, reply, until, 16);
      close(fd);
      if (ok) return nullptr;
      return support::Wrap("it did not answer the launch", ErrNotAnswering());
    }
    if (Clock::now() > until) return support::Wrap(why, ErrNotAnswering());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Listen(const Address& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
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

const support::Err& ErrNotAnswering() {
  static const support::Err err = support::NewError("the running instance is not answering");
  return err;
}

support::Result<std::unique_ptr<InstanceServer>> InstanceServer::Take(const std::string& folder, const Launch& launch,
                                                                      Handler handler) {
  const std::string lock_path = folder + "/instance.lock", socket = folder + "/instance.sock";
  Address path_address;
  if (!FillAddress(socket, path_address)) return support::Fail(support::NewError("instance socket path too long"));
  const Address live = LiveName(folder);
  const std::vector<Address> addresses = {live, path_address};
  auto forward = [&]() -> support::Result<std::unique_ptr<InstanceServer>> {
    if (auto err = Forward(addresses, launch)) return support::Fail(err);
    return std::unique_ptr<InstanceServer>();
  };
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return support::Fail(SysErr("cannot open " + lock_path));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(lock);
    if (e != EWOULDBLOCK) {
      errno = e;
      return support::Fail(SysErr("cannot lock " + lock_path));
    }
    return forward();
  }
  // The lock file may have been removed under a running instance; its live name is still
  // held. A name held by another user is not ours to honour, and is then left out.
  int live_fd = Listen(live);
  if (live_fd < 0 && errno == EADDRINUSE && Answers(live)) {
    close(lock);
    return forward();
  }
  // We hold the lock, so a socket left at the path is stale unless an instance still answers
  // on it; remove it only when it is ours and nobody answers.
  struct stat st {};
  if (lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      if (live_fd >= 0) close(live_fd);
      close(lock);
      return support::Fail(support::NewError(socket + " is not a socket of this user; remove it and start again"));
    }
    if (Answers(path_address)) {
      if (live_fd >= 0) close(live_fd);
      close(lock);
      return forward();
    }
    unlink(socket.c_str());
  }
  mode_t old = umask(0177);
  int fd = Listen(path_address);
  umask(old);
  if (fd < 0 || chmod(socket.c_str(), 0600) != 0) {
    auto err = SysErr("cannot listen on " + socket);
    if (fd >= 0) close(fd);
    if (live_fd >= 0) close(live_fd);
    close(lock);
    return support::Fail(err);
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(lock, fd, live_fd, socket, std::move(handler)));
}

InstanceServer::InstanceServer(int lock, int listener, int live, std::string socket, Handler handler)
    : lock_(lock), listener_(listener), live_(live), socket_(std::move(socket)), handler_(std::move(handler)) {
  struct stat st {};
  if (lstat(socket_.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Only our own socket: another instance may have made the path anew.
  struct stat st {};
  if (lstat(socket_.c_str(), &st) == 0 && st.st_ino == socket_inode_) unlink(socket_.c_str());
  close(listener_);
  if (live_ >= 0) close(live_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  close(lock_);
}

void InstanceServer::Serve() {
  for (;;) {
    pollfd p[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {live_, POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Client(fd);
      close(fd);
    }
  }
}

void InstanceServer::Client(int fd) {
  if (!SameUser(fd)) return;
  std::string line;
  if (!ReadLine(fd, line, Clock::now() + std::chrono::seconds(2), kMaxLaunchLine)) return;
  auto launch = DecodeLaunch(line);
  if (!launch) return;
  WriteAll(fd, "ok\n", Clock::now() + std::chrono::seconds(2));
  if (handler_) handler_(*launch);
}

}  // namespace tovami::platform::app
