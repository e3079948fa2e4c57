#include "platform/speech/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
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

// getpeername or getsockname.
using SocketName = int (*)(int, sockaddr*, socklen_t*);

// The numeric host and port `name` gives of the socket; empty and 0 when it gives none.
void address_of(int fd, SocketName name, std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool named = name(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  char buf[INET6_ADDRSTRLEN] = {};
  if (named && ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (named && ss.ss_family == AF_INET6) {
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
  if (bytes.size() >= limits_.head_bytes || bytes.find("\r\n\r\n") != std::string::npos ||
      bytes.find("\n\n") != std::string::npos) {
    return true;
  }
  // A request line past its limit is refused from what has come of it.
  const size_t line_end = bytes.find('\n');
  return (line_end == std::string::npos ? bytes.size() : line_end) > limits_.request_line + 1;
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
  const auto now = Clock::now();
  waiters_[fd] = Waiter{"", 0, now, bytes, 0, 0, now};
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  return true;
}

bool HeadWaitingRoom::refuse(int fd, const std::string& answer) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  // The answer is short and the socket new, so its buffer takes it whole without a wait.
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    const uint64_t place = ++refusal_count_;
    waiters_[fd] = Waiter{"", 0, Clock::now(), std::numeric_limits<uint64_t>::max(), place};
    refusals_.emplace_back(fd, place);
    size_t kept = 0;
    for (const auto& [waiting, waiter] : waiters_) kept += waiter.refused != 0 ? 1 : 0;
    // The oldest has had its answer longest: it makes room for the newest.
    while (kept > std::max<size_t>(limits_.refused, 1) && !refusals_.empty()) {
      const auto [old_fd, old_place] = refusals_.front();
      refusals_.pop_front();
      const auto it = waiters_.find(old_fd);
      if (it == waiters_.end() || it->second.refused != old_place) continue;
      waiters_.erase(it);
      to_close_.push_back(old_fd);
      break;
    }
    // Places of connections that have left already are dropped as the order grows.
    while (!refusals_.empty()) {
      const auto it = waiters_.find(refusals_.front().first);
      if (it != waiters_.end() && it->second.refused == refusals_.front().second) break;
      refusals_.pop_front();
    }
    const char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }
  return true;
}

int HeadWaitingRoom::evict_idle(const std::function<size_t(int fd)>& weight) {
  std::lock_guard lock(mutex_);
  if (stopped_) return -1;
  auto chosen = waiters_.end();
  size_t most = 0;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    const Waiter& w = it->second;
    if (!w.bytes.empty() || w.dropping > 0 || w.refused != 0) continue;
    const size_t n = weight(it->first);
    if (n == 0) continue;
    if (n > most || (n == most && w.since < chosen->second.since)) {
      most = n;
      chosen = it;
    }
  }
  if (chosen == waiters_.end()) return -1;
  const int fd = chosen->first;
  waiters_.erase(chosen);
  // Its client hears the end at once; the number stays taken until the room's thread closes it.
  ::shutdown(fd, SHUT_RDWR);
  to_close_.push_back(fd);
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  return fd;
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
    refusals_.clear();
    for (const int fd : to_close_) left.emplace(fd, Waiter{});
    to_close_.clear();
  }
  for (const auto& [fd, waiter] : left) {
    if (closed_) closed_(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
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
      closing.swap(to_close_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        const Waiter& w = it->second;
        auto limit = w.since + (w.bytes.empty() || w.dropping > 0 ? limits_.idle : limits_.head);
        if (w.dropping > 0 && w.refused == 0) limit = std::min(limit, limits_.drop_pace.due(w.drop_start, w.dropped));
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
      if (closed_) closed_(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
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
        if (!it->second.refused) it->second.since = Clock::now();
        it->second.dropped += static_cast<uint64_t>(n);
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
      if (closed_) closed_(fd);
      ::close(fd);
    }
    closing.clear();
    for (auto& [fd, waiter] : done) hand_over(fd, std::move(waiter));
    done.clear();
  }
}

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadCheck fault(HeadCheck::Fault kind, std::string reason) {
  HeadCheck check;
  check.fault = kind;
  check.reason = std::move(reason);
  return check;
}

}  // namespace

HeadCheck check_request_head(std::string_view bytes, size_t line_limit) {
  using Fault = HeadCheck::Fault;
  const size_t first_lf = bytes.find('\n');
  const size_t line_size = first_lf == std::string_view::npos ? bytes.size() : first_lf;
  if (line_size > line_limit + 1) {
    return fault(Fault::uri_too_long, "The request line is longer than " + std::to_string(line_limit) + " bytes.");
  }
  const size_t end = bytes.find("\r\n\r\n");
  // A bare LF ends no line here; one before the head's end is a fault of its own.
  const std::string_view scope = end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
  const size_t bare = [&] {
    for (size_t at = scope.find('\n'); at != std::string_view::npos; at = scope.find('\n', at + 1)) {
      if (at == 0 || scope[at - 1] != '\r') return at;
    }
    return std::string_view::npos;
  }();
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    return fault(Fault::bad_request, "A line of the request head ends in a bare LF; end each line with CRLF.");
  }
  if (end == std::string_view::npos) {
    return fault(Fault::head_too_large, "The request head does not end within " + std::to_string(bytes.size()) +
                                            " bytes.");
  }
  HeadCheck check;
  check.head_size = end + 4;
  const std::string_view head = bytes.substr(0, end + 2);
  if (head.substr(0, head.size() - 2).find('\r') != std::string_view::npos) {
    for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1)) {
      if (at + 1 >= head.size() || head[at + 1] != '\n') {
        return fault(Fault::bad_request, "The request head holds a CR that ends no line.");
      }
    }
  }
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fault(Fault::bad_request, "The request line is not a method, a target and a version, one blank apart.");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) {
    return fault(Fault::bad_request, "The request line is not a method, a target and a version, one blank apart.");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return fault(Fault::bad_request, "The request is not of HTTP/1.0 or HTTP/1.1.");
  }
  check.method = std::string(method);
  check.target = std::string(target);
  std::optional<std::string_view> length;
  size_t hosts = 0;
  size_t fields = 0;
  for (size_t at = line.size() + 2; at < head.size();) {
    const size_t stop = head.find("\r\n", at);
    const std::string_view field = head.substr(at, stop - at);
    at = stop + 2;
    // The HTTP library's own bounds, said here with the limit they keep to: past them it would
    // refuse the head without a word.
    if (field.size() + 2 > kMostHeaderLine) {
      return fault(Fault::head_too_large, "A header line of the request is longer than " +
                                              std::to_string(kMostHeaderLine) + " bytes, the most the server reads.");
    }
    if (++fields > kMostHeaderLines) {
      return fault(Fault::head_too_large, "The request has more than " + std::to_string(kMostHeaderLines) +
                                              " header lines, the most the server reads.");
    }
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      return fault(Fault::bad_request, "A header line of the request is not a name, a colon and a value.");
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (same_letters(name, "Transfer-Encoding")) check.chunked = true;
    if (same_letters(name, "Host")) ++hosts;
    if (!same_letters(name, "Content-Length")) continue;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
      return fault(Fault::bad_request, "The request's Content-Length is not a number of bytes in decimal digits.");
    }
    if (length && *length != value) {
      return fault(Fault::bad_request, "The request gives two different Content-Length values.");
    }
    length = value;
  }
  // HTTP/1.1 names its host once; with two, the guards and the router could read different ones.
  if (hosts > 1) return fault(Fault::bad_request, "The request gives more than one Host header; give one.");
  if (hosts == 0 && version == "HTTP/1.1") {
    return fault(Fault::bad_request, "The request gives no Host header, which every request of HTTP version 1.1 must have.");
  }
  // A body framed two ways, or by a coding HTTP/1.0 does not have, could end where a proxy before
  // the server reads another's end: the rest would be read as a next request.
  if (check.chunked && version == "HTTP/1.0") {
    return fault(Fault::bad_request,
                 "An HTTP/1.0 request cannot give a Transfer-Encoding; send its body with a Content-Length.");
  }
  if (check.chunked && length) {
    return fault(Fault::bad_request, "The request gives both a Transfer-Encoding and a Content-Length; give one.");
  }
  if (length) {
    check.has_length = true;
    const std::string_view digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
    uint64_t n = 0;
    for (const char c : digits) {
      const auto d = static_cast<uint64_t>(c - '0');
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        n = std::numeric_limits<uint64_t>::max();
        break;
      }
      n = n * 10 + d;
    }
    check.body = n;
  }
  return check;
}

void ChunkSizes::line_end() {
  if (size_ == 0) {
    state_ = State::done;  // the last chunk: only trailers follow
    return;
  }
  declared_ += size_;
  left_ = size_;
  state_ = State::data;
}

void ChunkSizes::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::done) {
    switch (state_) {
      case State::size: {
        const char c = bytes[i++];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) {
          if (!digits_) {
            state_ = State::done;
          } else if (c == '\n') {
            line_end();
          } else {
            state_ = State::extension;
          }
          break;
        }
        digits_ = true;
        // What is left of the limit, checked before the digit so that nothing overflows.
        const uint64_t room = limit_ - declared_;
        if (size_ > room / 16 || size_ * 16 + static_cast<uint64_t>(digit) > room) {
          too_large_ = true;
          state_ = State::done;
          break;
        }
        size_ = size_ * 16 + static_cast<uint64_t>(digit);
        break;
      }
      case State::extension:
        if (bytes[i++] == '\n') line_end();
        break;
      case State::data: {
        const uint64_t take = std::min<uint64_t>(left_, bytes.size() - i);
        i += static_cast<size_t>(take);
        left_ -= take;
        if (left_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end:
        if (bytes[i++] == '\n') {
          state_ = State::size;
          size_ = 0;
          digits_ = false;
        }
        break;
      case State::done:
        break;
    }
  }
}

std::chrono::steady_clock::time_point BodyPace::due(std::chrono::steady_clock::time_point start,
                                                    uint64_t received) const {
  if (rate == 0) return std::chrono::steady_clock::time_point::max();
  // Whole seconds and the rest apart, and at most some 34 years, so that no count of bytes
  // overflows the clock.
  const uint64_t whole = received / rate;
  const uint64_t rest = received % rate;
  const auto bought = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(whole, 1ULL << 30))) +
                      std::chrono::microseconds(static_cast<int64_t>(rest * 1000000 / rate));
  return start + grace + bought;
}

ConnectionCount::ConnectionCount(size_t total, size_t per_peer) : total_(total), per_peer_(per_peer) {}

ConnectionCount::Admission ConnectionCount::admit(int fd, const std::string& address) {
  // "" marks a refused connection, so a peer without an address counts under a name of its own.
  const std::string peer = address.empty() ? "?" : address;
  std::lock_guard lock(mutex_);
  size_t& from = by_peer_[peer];
  if (open_ < total_ && from < per_peer_) {
    ++open_;
    ++from;
    peers_[fd] = peer;
    return Admission::open;
  }
  if (from == 0) by_peer_.erase(peer);
  ++refusing_;
  peers_[fd] = "";
  return Admission::refused;
}

void ConnectionCount::release(int fd) {
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(fd);
  if (it == peers_.end()) return;
  if (it->second.empty()) {
    --refusing_;
  } else {
    --open_;
    const auto peer = by_peer_.find(it->second);
    if (peer != by_peer_.end() && --peer->second == 0) by_peer_.erase(peer);
  }
  peers_.erase(it);
}

size_t ConnectionCount::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionCount::refused() const {
  std::lock_guard lock(mutex_);
  return refusing_;
}

size_t ConnectionCount::open_from(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = by_peer_.find(address.empty() ? "?" : address);
  return it == by_peer_.end() ? 0 : it->second;
}

size_t ConnectionCount::eviction_weight(int fd, const std::string& address) const {
  const std::string newcomer = address.empty() ? "?" : address;
  std::lock_guard lock(mutex_);
  const auto it = peers_.find(fd);
  if (it == peers_.end() || it->second.empty() || it->second == newcomer) return 0;
  const auto count_of = [&](const std::string& peer) -> size_t {
    const auto found = by_peer_.find(peer);
    return found == by_peer_.end() ? 0 : found->second;
  };
  return giving_way_weight(count_of(it->second), count_of(newcomer));
}

size_t giving_way_weight(size_t held, size_t newcomer_held) { return held > newcomer_held + 1 ? held : 0; }

bool PeerShare::take(const std::string& peer, size_t share) {
  std::lock_guard lock(mutex_);
  size_t& held = held_[peer];
  if (held >= share) {
    if (held == 0) held_.erase(peer);
    return false;
  }
  ++held;
  return true;
}

void PeerShare::give(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(peer);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

size_t PeerShare::held_by(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  return held_locked(peer);
}

size_t PeerShare::held_locked(const std::string& peer) const {
  const auto it = held_.find(peer);
  return it == held_.end() ? 0 : it->second;
}

std::map<uint64_t, PeerShare::Holder>::const_iterator PeerShare::giving_way_locked(const std::string& peer) const {
  const size_t newcomer = held_locked(peer);
  auto chosen = places_.end();
  size_t most = 0;
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    if (it->second.kept || it->second.peer == peer) continue;
    const size_t weight = giving_way_weight(held_locked(it->second.peer), newcomer);
    if (weight == 0) continue;
    if (weight > most || (weight == most && it->second.order > chosen->second.order)) {
      most = weight;
      chosen = it;
    }
  }
  return chosen;
}

PeerShare::Taken PeerShare::take_place(const std::string& peer, size_t total, size_t share, Place& place) {
  std::lock_guard lock(mutex_);
  if (held_locked(peer) >= share) return Taken::peer_full;
  if (places_.size() >= total) {
    const auto giving = giving_way_locked(peer);
    if (giving == places_.end()) return Taken::full;
    giving->second.given_way->store(true);
    const auto it = held_.find(giving->second.peer);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    places_.erase(giving);
  }
  place.id = ++next_;
  place.peer = peer;
  place.given_way = std::make_shared<std::atomic<bool>>(false);
  places_[place.id] = Holder{peer, place.id, false, place.given_way};
  ++held_[peer];
  return Taken::yes;
}

bool PeerShare::could_take(const std::string& peer, size_t total, size_t share) const {
  std::lock_guard lock(mutex_);
  if (held_locked(peer) >= share) return false;
  return places_.size() < total || giving_way_locked(peer) != places_.end();
}

bool PeerShare::keep(const Place& place) {
  std::lock_guard lock(mutex_);
  const auto it = places_.find(place.id);
  if (it == places_.end()) return false;
  it->second.kept = true;
  return true;
}

void PeerShare::give_place(const Place& place) {
  std::lock_guard lock(mutex_);
  const auto it = places_.find(place.id);
  if (it == places_.end()) return;
  const auto held = held_.find(it->second.peer);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
  places_.erase(it);
}

size_t PeerShare::places() const {
  std::lock_guard lock(mutex_);
  return places_.size();
}

std::string peer_key(const std::string& host) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return host;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
    return text;
  }
  std::fill(address.s6_addr + 8, address.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return std::string(text) + "/64";
}

std::ptrdiff_t receive_some(int fd, char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t receive_ready(int fd, char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    if (errno != EINTR) return -1;
  }
}

std::ptrdiff_t send_some(int fd, const char* data, size_t size) {
  while (true) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wait_readable(int fd, std::chrono::microseconds timeout) { return wait_for(fd, POLLIN, timeout); }

bool wait_writable(int fd, std::chrono::microseconds timeout) { return wait_for(fd, POLLOUT, timeout); }

bool peer_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void peer_address(int fd, std::string& host, int& port) { address_of(fd, ::getpeername, host, port); }

void own_address(int fd, std::string& host, int& port) { address_of(fd, ::getsockname, host, port); }

void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  char buffer[4096];
  size_t total = 0;
  while (total < 1024 * 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tovami::platform
