#include "platform/tsf/tsf_system.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/proc/proc_entry.h"

namespace tovami::platform::tsf {

std::optional<ProcessToken> CurrentProcessToken() {
  ProcessToken t;
  t.userSid = std::to_string(geteuid());
  return t;
}

std::optional<ProcessToken> ProcessTokenOf(std::uint32_t pid, std::uint32_t uid) {
  if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return std::nullopt;
  ProcessToken t;
  t.userSid = std::to_string(uid);
  return t;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::string> ProcessSession(std::uint32_t pid) {
  const auto text = platform::ReadProcEntry(static_cast<int>(pid), "sessionid");
  if (!text) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
    return std::string();
  }
  std::string id;
  std::istringstream(*text) >> id;
  return id;
}

bool UserLanguageIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::strncmp(v, "zh", 2) == 0;
  }
  return false;
}

std::string RoamingFolder() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return c;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.config";
  return {};
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return {};
  return resolved;
}

std::string PipeFolder() {
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (!r || *r != '/') return {};
  return std::string(r) + "/tovami";
}

Event::Event(bool manualReset) : manual_(manualReset) { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}
void Event::set() {
  std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}
void Event::reset() {
  std::uint64_t v;
  if (fd_ >= 0) (void)!::read(fd_, &v, sizeof v);
}

int WaitAny(std::initializer_list<Event*> events, int timeoutMs) {
  std::vector<pollfd> fds;
  for (Event* e : events) fds.push_back(pollfd{e->fd(), POLLIN, 0});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) return -1;
    int i = 0;
    for (Event* e : events) {
      if (fds[i].revents & POLLIN) {
        if (!e->manualReset()) {
          std::uint64_t v;
          if (::read(e->fd(), &v, sizeof v) != sizeof v) {
            ++i;
            continue;  // another waiter took it
          }
        }
        return i;
      }
      ++i;
    }
  }
}

Pipe::~Pipe() { close(); }

bool Pipe::open(const std::string& path) {
  close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Pipe::peer(std::uint32_t& pid, std::uint32_t& uid) const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  pid = static_cast<std::uint32_t>(cred.pid);
  uid = static_cast<std::uint32_t>(cred.uid);
  return true;
}

Io Pipe::read(char* buffer, std::size_t capacity, std::size_t& got, Event& stop) {
  got = 0;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::failed;
    if (fds[1].revents & POLLIN) return Io::stopped;
    ssize_t r = ::recv(fd_, buffer, capacity, 0);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return Io::done;
    }
    if (r == 0) return Io::ended;
    if (errno == EAGAIN || errno == EINTR) continue;
    return Io::failed;
  }
}

Io Pipe::write(const char* data, std::size_t size, std::size_t& wrote, Event& stop, int timeoutMs) {
  wrote = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ssize_t w = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (w > 0) {
      wrote = static_cast<std::size_t>(w);
      return Io::done;
    }
    if (w == 0) return Io::failed;
    if (errno != EAGAIN && errno != EINTR) return Io::failed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Io::timeout;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::failed;
    if (n == 0) return Io::timeout;
    if (fds[1].revents & POLLIN) return Io::stopped;
  }
}

std::uint64_t TickCount() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace tovami::platform::tsf
