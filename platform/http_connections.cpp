#include "platform/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tovami::platform {

namespace {

using Clock = std::chrono::steady_clock;

int poll_ms(std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return 0;
  const auto ms = (timeout.count() + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

bool wait_for(int fd, short events, std::chrono::microseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pollfd p{fd, events, 0};
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    const int r = ::poll(&p, 1, poll_ms(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_of(const sockaddr_storage& ss, std::string& host, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  } else {
    port = 0;
  }
  host = buf;
}

}  // namespace

HeadWaitingRoom::HeadWaitingRoom(HeadRoomLimits limits, Ready ready, Closed closed)
    : limits_(limits), ready_(std::move(ready)), closed_(std::move(closed)) {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  thread_ = std::thread([this] { run(); });
}

HeadWaitingRoom::~HeadWaitingRoom() {
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool HeadWaitingRoom::head_done(const std::string& bytes) const {
  return bytes.size() >= limits_.head_bytes || bytes.find("\r\n\r\n") != std::string::npos ||
         bytes.find("\n\n") != std::string::npos;
}

void HeadWaitingRoom::hand_over(int fd, Waiter waiter) { ready_(fd, std::move(waiter.bytes), waiter.tag); }

bool HeadWaitingRoom::admit(int fd, std::string pending, uint64_t tag) {
  Waiter waiter{std::move(pending), tag, Clock::now()};
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (!head_done(waiter.bytes)) {
      waiters_[fd] = std::move(waiter);
      const char one = 1;
      (void)!::write(wake_[1], &one, 1);
      return true;
    }
  }
  // A pipelined head that is already whole goes on at once.
  hand_over(fd, std::move(waiter));
  return true;
}

bool HeadWaitingRoom::discard(int fd, uint64_t bytes) {
  if (bytes == 0) return false;
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  waiters_[fd] = Waiter{"", 0, Clock::now(), bytes};
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  return true;
}

void HeadWaitingRoom::stop() {
  std::map<int, Waiter> left;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
  }
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
  }
  for (const auto& [fd, waiter] : left) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (closed_) closed_();
  }
}

size_t HeadWaitingRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void HeadWaitingRoom::run() {
  std::vector<pollfd> polled;
  std::vector<int> closing;
  std::vector<std::pair<int, Waiter>> done;
  std::vector<char> buffer(limits_.head_bytes);
  while (true) {
    polled.clear();
    polled.push_back({wake_[0], POLLIN, 0});
    const auto now = Clock::now();
    auto next = now + std::chrono::hours(1);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        const Waiter& w = it->second;
        const auto limit = w.since + (w.bytes.empty() || w.dropping > 0 ? limits_.idle : limits_.head);
        if (limit <= now) {
          closing.push_back(it->first);
          it = waiters_.erase(it);
          continue;
        }
        next = std::min(next, limit);
        polled.push_back({it->first, POLLIN, 0});
        ++it;
      }
    }
    // Nothing is owed to a connection that missed its time: it is closed at once.
    for (const int fd : closing) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      if (closed_) closed_();
    }
    closing.clear();
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - now) + std::chrono::milliseconds(1);
    const int r = ::poll(polled.data(), polled.size(), poll_ms(wait));
    if (r < 0) {
      // Out of memory for the poll set, say: the room tries again rather than strand its waiters.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (r == 0) continue;
    if (polled[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const int fd = polled[i].fd;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(fd);
      if (it == waiters_.end()) continue;
      if (n <= 0) {
        closing.push_back(fd);
        waiters_.erase(it);
        continue;
      }
      if (it->second.dropping > 0) {
        it->second.since = Clock::now();
        if (static_cast<uint64_t>(n) < it->second.dropping) {
          it->second.dropping -= static_cast<uint64_t>(n);
          continue;
        }
        // All of the body is in: the client reads its answer, and the close is a clean one.
        ::shutdown(fd, SHUT_WR);
        closing.push_back(fd);
        waiters_.erase(it);
        continue;
      }
      it->second.bytes.append(buffer.data(), static_cast<size_t>(n));
      if (head_done(it->second.bytes)) {
        done.emplace_back(fd, std::move(it->second));
        waiters_.erase(it);
      }
    }
    for (const int fd : closing) {
      ::close(fd);
      if (closed_) closed_();
    }
    closing.clear();
    for (auto& [fd, waiter] : done) hand_over(fd, std::move(waiter));
    done.clear();
  }
}

std::ptrdiff_t ReceiveSome(int fd, char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t SendSome(int fd, const char* data, size_t size) {
  while (true) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WaitReadable(int fd, std::chrono::microseconds timeout) { return wait_for(fd, POLLIN, timeout); }

bool WaitWritable(int fd, std::chrono::microseconds timeout) { return wait_for(fd, POLLOUT, timeout); }

bool PeerOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void PeerAddress(int fd, std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    host.clear();
    port = 0;
    return;
  }
  address_of(ss, host, port);
}

void OwnAddress(int fd, std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    host.clear();
    port = 0;
    return;
  }
  address_of(ss, host, port);
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  char buffer[4096];
  size_t total = 0;
  while (total < 1024 * 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tovami::platform
