#include "speech/server/connections.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/freed_memory.h"
#include "platform/loopback_socket.h"
#include "platform/speech/http_connections.h"
#include "platform/speech/speech_server_signals.h"
#include "speech/server/api_error.h"
#include "speech/server/client_frames.h"

// GuardedServer below overrides httplib::Server::process_and_close_socket, a private virtual,
// and drives process_request, svr_sock_, keep_alive_max_count_, keep_alive_timeout_sec_ and the
// read and write timeouts itself. A new cpp-httplib may rename or reorder any of them silently.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.53.1",
              "cpp-httplib is not 0.53.1: re-check GuardedServer in speech/server/connections.cpp against the new "
              "httplib.cpp (Server::process_and_close_socket, process_request, listen_internal and the members it "
              "uses), rerun the InProcessServer tests, then change this version");

// The head's check says the library's bounds on header lines with words before the library
// refuses them without any.
static_assert(tovami::platform::kMostHeaderLine == CPPHTTPLIB_HEADER_MAX_LENGTH &&
                  tovami::platform::kMostHeaderLines == CPPHTTPLIB_HEADER_MAX_COUNT,
              "the head's check and cpp-httplib disagree on the longest header line or the most header lines");

namespace speech::server {

namespace {

namespace platform = tovami::platform;
using std::chrono::microseconds;
using std::chrono::seconds;

thread_local uint64_t body_to_drop = 0;
// Set by the library's error logger when it refuses a request's line or headers: the rest of
// such a connection's bytes are no further requests.
thread_local bool head_refused = false;
// Set when the body of the request this thread serves fell behind its pace, for its answer.
thread_local bool body_late = false;
// Set when the chunks of the body of the request this thread serves declared more than a body
// may hold.
thread_local bool body_chunks_large = false;
// How long the body of the request this thread serves stopped for when it was cut off for it,
// ahead of its pace or not; zero when it was not.
thread_local std::chrono::milliseconds body_stall{0};
// What to undo when the request this thread serves is not answered with an upgrade.
thread_local std::function<void()> upgrade_undo;
// The flag of the place the body of the request this thread serves holds, and whether the read
// stopped because it was set.
thread_local std::shared_ptr<const std::atomic<bool>> body_place;
thread_local bool body_place_lost = false;
// How often a body's read looks at its place's flag.
constexpr microseconds kPlaceLook{100000};

// Requests with a large body being served: when the last of them ends its body's memory is
// given back, or a burst of uploads would leave the server at its peak for good.
constexpr uint64_t kLargeBody = 1 << 20;
std::atomic<int> large_bodies{0};

microseconds time_of(time_t sec, time_t usec) { return seconds(sec) + microseconds(usec); }

// Upgraded connections whose client's close has come and is being taken in: marked before the
// bytes leave the socket, so that one looking at the socket sees the close there or the mark.
std::mutex closing_mutex;
std::set<int> closing_sockets;

// One connection's socket, with the bytes the waiting room read for it first.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string head, microseconds read_timeout, microseconds write_timeout)
      : fd_(fd),
        buffer_(std::move(head)),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        start_(std::chrono::steady_clock::now()) {
    platform::peer_address(fd, remote_host_, remote_port_);
    platform::own_address(fd, local_host_, local_port_);
  }

  // A WebSocket's heartbeat thread reads the close reply while the handler's thread may be
  // reading too, so the buffer and the timeout are guarded; the waits and receives are not.
  bool is_readable() const override {
    std::lock_guard lock(mutex_);
    return offset_ < buffer_.size() || ready_offset_ < ready_.size();
  }
  bool wait_readable() const override { return is_readable() || platform::wait_readable(fd_, read_timeout_); }
  bool wait_writable() const override { return platform::wait_writable(fd_, write_timeout_); }
  bool is_peer_alive() const override { return platform::peer_open(fd_); }

  // From now on reads keep to the body's pace; `read` of its bytes has come with the head.
  void pace(const platform::BodyPace& pace, uint64_t read) {
    pace_ = pace;
    paced_ = true;
    body_start_ = std::chrono::steady_clock::now();
    body_received_ = read;
  }
  void unpace() { paced_ = false; }
  // From now on the sizes of a chunked body's chunks are read as they pass: past `limit` the
  // next read fails at once. The first `head` bytes given out are the request's head.
  void watch_chunks(uint64_t limit, size_t head) {
    chunks_.emplace(limit);
    chunk_skip_ = head;
  }
  // Whether the chunks declared more than the limit: the library may refuse a size past 64 bits
  // itself before it reads on.
  bool chunks_too_large() const { return chunks_refused_ || (chunks_ && chunks_->too_large()); }
  // Calls `done` once `length` bytes of body have come, those with the head among them.
  void on_body_read(uint64_t length, std::function<void()> done) {
    body_length_ = length;
    body_done_ = std::move(done);
    check_body_done();
  }
  // Whether a read was cut off because the body fell behind its pace, or stopped for longer
  // than a read waits.
  bool late() const { return late_; }
  bool stalled() const { return stalled_; }
  // Why a client's WebSocket frame was refused ("1002: …"); empty when none was.
  std::string frame_fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
  }
  // Whether a read was stopped because the body's place went to another address.
  bool gave_way() const { return gave_way_; }
  // The bytes of body read so far, those that came with the head among them.
  uint64_t body_read() const { return body_received_; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (frames_.load()) return read_frames(ptr, size);
    if (chunks_ && chunks_->too_large()) {
      chunks_refused_ = true;
      body_chunks_large = true;
      fail(httplib::Error::Read);
      return -1;
    }
    if (const size_t n = take_buffered(ptr, size); n > 0) return static_cast<ssize_t>(n);
    const microseconds timeout = read_timeout_;
    microseconds wait = timeout;
    if (paced_) {
      const auto left = pace_.due(body_start_, body_received_) - std::chrono::steady_clock::now();
      wait = std::min(wait, std::chrono::duration_cast<microseconds>(left));
    }
    if (wait.count() <= 0 || !wait_for_body(wait)) {
      if (gave_way_) {
        fail(httplib::Error::Read);
        return -1;
      }
      // A wait cut short by the pace ran out with it; one of the whole timeout is a pause,
      // however far ahead of its pace the body was.
      if (paced_ && (wait < timeout || std::chrono::steady_clock::now() >= pace_.due(body_start_, body_received_))) {
        late_ = true;
        body_late = true;
      } else if (paced_) {
        stalled_ = true;
        body_stall = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
      }
      fail(httplib::Error::Timeout);
      return -1;
    }
    if (size >= kBuffer) {
      const ssize_t n = received(platform::receive_some(fd_, ptr, size));
      if (n > 0) passed(ptr, static_cast<size_t>(n));
      return n;
    }
    char chunk[kBuffer];
    const ssize_t n = received(platform::receive_some(fd_, chunk, kBuffer));
    if (n <= 0) return n;
    const size_t given = std::min(size, static_cast<size_t>(n));
    std::memcpy(ptr, chunk, given);
    passed(ptr, given);
    if (given < static_cast<size_t>(n)) {
      std::lock_guard lock(mutex_);
      buffer_.append(chunk + given, static_cast<size_t>(n) - given);
    }
    return static_cast<ssize_t>(given);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The library answers an upgrade it accepts with one write of its 101; every byte the
    // client sends after it is a WebSocket frame.
    static constexpr std::string_view kSwitching = "HTTP/1.1 101 ";
    if (!frames_.load() && std::string_view(ptr, size).substr(0, kSwitching.size()) == kSwitching) frames_.store(true);
    if (!wait_writable()) return -1;
    return platform::send_some(fd_, ptr, size);
  }

  ~ConnectionStream() override {
    if (!closing_) return;
    std::lock_guard mark(closing_mutex);
    closing_sockets.erase(fd_);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_host_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_host_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }
  time_t duration() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  void set_read_timeout(time_t sec, time_t usec) override { read_timeout_ = time_of(sec, usec); }

  // Only while one thread parses a request, so the pointer stays good until it consumes.
  const char* buffered_data(size_t& size) const override {
    std::lock_guard lock(mutex_);
    size = buffer_.size() - offset_;
    return size > 0 ? buffer_.data() + offset_ : nullptr;
  }
  void consume_buffered(size_t size) override {
    std::lock_guard lock(mutex_);
    passed(buffer_.data() + offset_, std::min(size, buffer_.size() - offset_));
    consume_locked(size);
  }

  // The bytes read past the last request, which begin the next one.
  std::string leftover() {
    std::lock_guard lock(mutex_);
    std::string rest = buffer_.substr(offset_);
    buffer_.clear();
    offset_ = 0;
    return rest;
  }

  const std::string& remote_host() const { return remote_host_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_host() const { return local_host_; }
  int local_port() const { return local_port_; }

 private:
  static constexpr size_t kBuffer = 4096;
  static constexpr size_t kFrameChunk = 65536;

  // After the upgrade the library reads each field of a frame's header in one read and takes
  // fewer bytes than it asked for as the end, so every read gives all it asks for, however the
  // network cut the frames. Each header is checked whole before the library sees it: a frame
  // the library would drop the connection over, without a word, is given to it as the client's
  // close of 1002 (1009 for a message too large) with the reason, which it echoes.
  ssize_t read_frames(char* ptr, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + read_timeout_.load();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    size_t got = 0;
    while (got < size) {
      // A frame begun by another thread (the reply to a close, read beside the session's
      // own read) is that thread's to the end.
      if (frame_reader_ != std::thread::id() && frame_reader_ != me) {
        if (!frame_done_.wait_until(lock, deadline, [&] { return frame_reader_ == std::thread::id(); })) {
          error_ = httplib::Error::Timeout;
          return -1;
        }
        continue;
      }
      if (ready_offset_ < ready_.size()) {
        frame_reader_ = me;
        const size_t n = std::min(size - got, ready_.size() - ready_offset_);
        std::memcpy(ptr + got, ready_.data() + ready_offset_, n);
        ready_offset_ += n;
        got += n;
        if (ready_offset_ == ready_.size()) {
          ready_.clear();
          ready_offset_ = 0;
        }
        end_frame_locked();
        continue;
      }
      if (payload_left_ > 0) {
        const size_t n = std::min<uint64_t>({size - got, buffer_.size() - offset_, payload_left_});
        if (n > 0) {
          frame_reader_ = me;
          std::memcpy(ptr + got, buffer_.data() + offset_, n);
          consume_locked(n);
          payload_left_ -= n;
          got += n;
          end_frame_locked();
          continue;
        }
      } else if (refused_) {
        // Nothing follows the close given in place of a refused frame.
        error_ = httplib::Error::ConnectionClosed;
        return got > 0 ? static_cast<ssize_t>(got) : 0;
      } else if (check_frame_locked()) {
        continue;
      }
      if (!receive_locked(lock, deadline)) return -1;
    }
    return static_cast<ssize_t>(got);
  }

  void end_frame_locked() {
    if (ready_offset_ < ready_.size() || payload_left_ > 0) return;
    frame_reader_ = std::thread::id();
    frame_done_.notify_all();
  }

  // More of the client's bytes, waited for outside the lock and taken under it, so that two
  // readers keep them in order; false at the end, on an error or past the deadline.
  bool receive_locked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
    lock.unlock();
    const bool readable = left.count() > 0 && platform::wait_readable(fd_, left);
    lock.lock();
    if (!readable) {
      error_ = httplib::Error::Timeout;
      return false;
    }
    // A close (FIN and its opcode) first at a frame's start is marked before it is taken in.
    if (!closing_ && offset_ == buffer_.size() && payload_left_ == 0 && platform::next_byte(fd_) == 0x88) {
      closing_ = true;
      std::lock_guard mark(closing_mutex);
      closing_sockets.insert(fd_);
    }
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + kFrameChunk);
    const std::ptrdiff_t n = platform::receive_ready(fd_, buffer_.data() + old, kFrameChunk);
    buffer_.resize(old + static_cast<size_t>(std::max<std::ptrdiff_t>(n, 0)));
    if (n == 0) error_ = httplib::Error::ConnectionClosed;
    if (n == -1) error_ = httplib::Error::Read;
    // -2: another reader took what had come; the caller looks again.
    return n > 0 || n == -2;
  }

  // Whether the buffer holds the next frame's header (with the payload of a control frame),
  // which is then ready for the library, or a fault, whose close is then ready in its place;
  // false while more bytes are needed.
  bool check_frame_locked() {
    const FrameCheck check = frames_checked_.check(std::string_view(buffer_).substr(offset_));
    switch (check.kind) {
      case FrameCheck::Kind::more:
        return false;
      case FrameCheck::Kind::frame:
        ready_.assign(buffer_, offset_, check.head);
        consume_locked(check.head);
        payload_left_ = check.payload;
        return true;
      case FrameCheck::Kind::fault:
        // Nothing of the client's is read after it.
        ready_ = client_close_frame(check.code, check.reason);
        ready_offset_ = 0;
        refused_ = true;
        fault_ = std::to_string(check.code) + ": " + check.reason;
        buffer_.clear();
        offset_ = 0;
        return true;
    }
    return false;
  }

  // Waits for bytes; a body's wait looks at its place's flag every 100 ms on the way.
  bool wait_for_body(microseconds wait) {
    if (!paced_ || !body_place) return platform::wait_readable(fd_, wait);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (body_place->load()) {
        gave_way_ = true;
        body_place_lost = true;
        return false;
      }
      const auto left = std::chrono::duration_cast<microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (platform::wait_readable(fd_, std::min(left, kPlaceLook))) return true;
    }
  }

  ssize_t received(std::ptrdiff_t n) {
    if (n == 0) fail(httplib::Error::ConnectionClosed);
    if (n < 0) fail(httplib::Error::Read);
    // Only a body is counted: a WebSocket's heartbeat thread may read beside the serving one.
    if (n > 0 && paced_) {
      body_received_ += static_cast<uint64_t>(n);
      check_body_done();
    }
    return static_cast<ssize_t>(n);
  }
  void check_body_done() {
    if (!body_done_ || body_received_ < body_length_) return;
    const std::function<void()> done = std::exchange(body_done_, nullptr);
    done();
  }
  void fail(httplib::Error error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  size_t take_buffered(char* ptr, size_t size) {
    std::lock_guard lock(mutex_);
    if (offset_ >= buffer_.size()) return 0;
    const size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    passed(ptr, n);
    consume_locked(n);
    return n;
  }
  // Bytes given to the library, for the chunks' sizes.
  void passed(const char* bytes, size_t size) {
    if (!chunks_) return;
    const size_t skip = std::min(chunk_skip_, size);
    chunk_skip_ -= skip;
    chunks_->feed(std::string_view(bytes + skip, size - skip));
  }
  void consume_locked(size_t size) {
    offset_ += size;
    if (offset_ >= buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::string buffer_;
  size_t offset_ = 0;
  std::atomic<microseconds> read_timeout_;
  microseconds write_timeout_;
  std::chrono::steady_clock::time_point start_;
  std::string remote_host_;
  int remote_port_ = 0;
  std::string local_host_;
  int local_port_ = 0;
  // Only the thread that serves the request reads these.
  platform::BodyPace pace_;
  bool paced_ = false;
  bool late_ = false;
  bool stalled_ = false;
  bool gave_way_ = false;
  std::chrono::steady_clock::time_point body_start_;
  uint64_t body_received_ = 0;
  uint64_t body_length_ = 0;
  std::function<void()> body_done_;
  std::optional<platform::ChunkSizes> chunks_;
  size_t chunk_skip_ = 0;
  bool chunks_refused_ = false;
  // The WebSocket frames once the upgrade is answered, under the mutex: checked bytes the
  // library reads first (a header, a control frame, a close in place of a refused frame), the
  // current data frame's payload still to come, the message it belongs to, and the thread
  // that reads the frame under way.
  std::atomic<bool> frames_{false};
  ClientFrames frames_checked_{CPPHTTPLIB_WEBSOCKET_MAX_PAYLOAD_LENGTH};
  bool closing_ = false;
  std::string ready_;
  size_t ready_offset_ = 0;
  uint64_t payload_left_ = 0;
  bool refused_ = false;
  std::string fault_;
  std::thread::id frame_reader_;
  std::condition_variable frame_done_;
};

// A whole answer of the server's own, for a connection it closes after it: an error object
// as every other refusal has.
std::string closing_answer(const openai::ApiError& error, bool retry) {
  const std::string body = error_document(error);
  std::string out = "HTTP/1.1 " + std::to_string(error.status) + " " + httplib::status_message(error.status) + "\r\n";
  if (retry) out += "Retry-After: 5\r\n";
  out += "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  return out;
}

// Whether the request's route bounds its bodies by the job places it takes before reading them.
bool job_route(const platform::HeadCheck& head) {
  if (head.method != "POST") return false;
  const std::string path = head.target.substr(0, head.target.find('?'));
  return path == "/v1/audio/speech" || path == "/v1/audio/transcriptions";
}

class ConnectionQueue;

// A connection waits in the room until its request head is whole, and only then takes a thread
// of the pool, so that connections that dribble their heads or idle between requests cannot
// take the pool from the rest.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const ServerLimits& limits);

  void closed_one(int fd) { count_.release(fd); }
  void serve(int fd, std::string head, uint64_t requests_left);
  void close(int fd) {
    closed_one(fd);
    platform::close_connection(fd);
  }
  const ServerLimits& limits() const { return limits_; }
  microseconds idle_time() const { return seconds(keep_alive_timeout_sec_); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers a head whose framing is at fault and closes its connection.
  void refuse_head(int fd, const platform::HeadCheck& check);
  // Answers `error` on a connection about to send a body of `body` bytes, which is read and
  // dropped without a thread so that the client hears why, and closes it.
  void refuse_body(int fd, const openai::ApiError& error, const platform::HeadCheck& check, uint64_t buffered);

  ServerLimits limits_;
  platform::ConnectionCount count_;
  platform::PeerShare body_places_;
  std::atomic<ConnectionQueue*> queue_{nullptr};
};

class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(GuardedServer& server)
      : server_(server),
        pool_(server.limits().threads, server.limits().threads),
        room_(
            platform::HeadRoomLimits{std::chrono::duration_cast<std::chrono::milliseconds>(server.idle_time()),
                                     server.limits().head_time, 65536, 8192, server.limits().refusing,
                                     platform::BodyPace{server.limits().body_grace, server.limits().body_rate}},
            [this](int fd, std::string head, uint64_t left) { dispatch(fd, std::move(head), left); },
            [this](int fd) { server_.closed_one(fd); }) {}

  // A new connection, on the listening loop's thread: `task` counts it and puts it in the
  // waiting room, or refuses it.
  bool enqueue(std::function<void()> task) override {
    task();
    return true;
  }
  void shutdown() override {
    room_.stop();
    pool_.shutdown();
  }
  // Whether the room took the connection; when not, it is the caller's to close.
  bool wait(int fd, std::string pending, uint64_t left) { return room_.admit(fd, std::move(pending), left); }
  bool drop(int fd, uint64_t bytes) { return room_.discard(fd, bytes); }
  int evict_idle(const std::function<size_t(int)>& weight) { return room_.evict_idle(weight); }
  bool refuse(int fd, const std::string& answer) { return room_.refuse(fd, answer); }

 private:
  void dispatch(int fd, std::string head, uint64_t left) {
    auto task = [this, fd, head = std::move(head), left]() mutable { server_.serve(fd, std::move(head), left); };
    if (!pool_.enqueue(std::move(task))) server_.close(fd);
  }

  GuardedServer& server_;
  httplib::ThreadPool pool_;
  platform::HeadWaitingRoom room_;
};

GuardedServer::GuardedServer(const ServerLimits& limits)
    : limits_(limits), count_(limits.connections, limits.connections_per_peer) {
  new_task_queue = [this] {
    auto* queue = new ConnectionQueue(*this);
    queue_.store(queue);
    return queue;
  };
  set_error_logger([](httplib::Error error, const httplib::Request*) {
    switch (error) {
      case httplib::Error::InvalidRequestLine:
      case httplib::Error::InvalidHeaders:
      case httplib::Error::InvalidHTTPMethod:
      case httplib::Error::InvalidHTTPVersion:
      case httplib::Error::HTTPParsing:
      case httplib::Error::ExceedUriMaxLength:
        head_refused = true;
        break;
      default:
        break;
    }
  });
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  ConnectionQueue* queue = queue_.load();
  std::string host;
  int port = 0;
  platform::peer_address(sock, host, port);
  const std::string peer = platform::peer_key(host);
  auto admission = count_.admit(sock, peer);
  // A full server makes room for a newcomer by closing an idle connection of the address that
  // holds the most, so that a few addresses cannot keep every other one out.
  if (admission == platform::ConnectionCount::Admission::refused && queue != nullptr &&
      count_.open() >= limits_.connections && count_.open_from(peer) < limits_.connections_per_peer) {
    const int idle = queue->evict_idle([&](int fd) { return count_.eviction_weight(fd, peer); });
    if (idle >= 0) {
      count_.release(idle);
      count_.release(sock);
      admission = count_.admit(sock, peer);
    }
  }
  switch (admission) {
    case platform::ConnectionCount::Admission::open:
      if (queue != nullptr && queue->wait(sock, "", keep_alive_max_count_)) return true;
      break;
    case platform::ConnectionCount::Admission::refused: {
      const bool whole = count_.open() >= limits_.connections;
      const std::string message =
          whole ? "The server holds " + std::to_string(limits_.connections) +
                      " connections at once, its limit; connect again shortly."
                : "The server holds " + std::to_string(limits_.connections_per_peer) + " connections from " + host +
                      " at once, its limit for one address; close some of them or connect again shortly.";
      if (queue != nullptr && queue->refuse(sock, closing_answer(server_busy(message), true))) return true;
      break;
    }
  }
  closed_one(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return false;
}

void GuardedServer::refuse_head(int fd, const platform::HeadCheck& check) {
  using Fault = platform::HeadCheck::Fault;
  const int status = check.fault == Fault::uri_too_long     ? 414
                     : check.fault == Fault::head_too_large ? 431
                                                            : 400;
  const std::string answer = closing_answer({status, check.reason, "", ""}, false);
  const microseconds write_time = time_of(write_timeout_sec_, write_timeout_usec_);
  size_t sent = 0;
  while (sent < answer.size() && platform::wait_writable(fd, write_time)) {
    const std::ptrdiff_t n = platform::send_some(fd, answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string host;
  int port = 0;
  platform::peer_address(fd, host, port);
  write_request_line(check.method.empty() ? "?" : check.method, check.target, std::to_string(status), check.reason,
                     host);
  close(fd);
}

void GuardedServer::refuse_body(int fd, const openai::ApiError& error, const platform::HeadCheck& check,
                                uint64_t buffered) {
  const std::string answer = closing_answer(error, true);
  const microseconds write_time = time_of(write_timeout_sec_, write_timeout_usec_);
  size_t sent = 0;
  while (sent < answer.size() && platform::wait_writable(fd, write_time)) {
    const std::ptrdiff_t n = platform::send_some(fd, answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string host;
  int port = 0;
  platform::peer_address(fd, host, port);
  write_request_line(check.method, check.target, std::to_string(error.status), error.message, host);
  ConnectionQueue* queue = queue_.load();
  if (check.has_length && check.body <= limits_.body_limit && check.body > buffered && queue != nullptr &&
      queue->drop(fd, check.body - buffered)) {
    return;
  }
  close(fd);
}

void GuardedServer::serve(int fd, std::string head, uint64_t requests_left) {
  const platform::HeadCheck check = platform::check_request_head(head);
  if (check.fault != platform::HeadCheck::Fault::none) {
    refuse_head(fd, check);
    return;
  }
  const bool has_body = (check.has_length && check.body > 0) || check.chunked;
  const uint64_t buffered = head.size() - check.head_size;
  // Bodies of other routes than the jobs' take one of a few places to be read in.
  struct ReaderPlace {
    platform::PeerShare* share = nullptr;
    platform::PeerShare::Place place;
    void release() {
      if (share != nullptr) share->give_place(place);
      share = nullptr;
    }
    ~ReaderPlace() { release(); }
  } reader;
  body_place.reset();
  if (has_body && !job_route(check)) {
    std::string host;
    int port = 0;
    platform::peer_address(fd, host, port);
    const std::string peer = platform::peer_key(host);
    // One address keeps to its share of the places, so that bodies it paces just fast enough
    // cannot hold them all; a new address takes the place of one that holds more.
    switch (body_places_.take_place(peer, limits_.body_readers, limits_.body_readers_per_peer, reader.place)) {
      case platform::PeerShare::Taken::yes:
        break;
      case platform::PeerShare::Taken::peer_full:
        refuse_body(fd,
                    server_busy("The server reads " + std::to_string(limits_.body_readers_per_peer) +
                                " request bodies at once from " + host +
                                ", its limit for one address besides its jobs; send the request again once one is in."),
                    check, buffered);
        return;
      case platform::PeerShare::Taken::full:
        refuse_body(fd,
                    server_busy("The server reads " + std::to_string(limits_.body_readers) +
                                " request bodies at once besides its jobs, its limit; send the request again shortly."),
                    check, buffered);
        return;
    }
    reader.share = &body_places_;
    body_place = reader.place.given_way;
  }
  struct LargeBody {
    bool counted;
    explicit LargeBody(bool large) : counted(large) {
      if (counted) large_bodies.fetch_add(1);
    }
    ~LargeBody() {
      if (counted && large_bodies.fetch_sub(1) == 1) platform::GiveBackFreedMemory();
    }
  } large(check.chunked || (check.has_length && check.body >= kLargeBody));
  ConnectionStream stream(fd, std::move(head), time_of(read_timeout_sec_, read_timeout_usec_),
                          time_of(write_timeout_sec_, write_timeout_usec_));
  if (has_body) stream.pace(platform::BodyPace{limits_.body_grace, limits_.body_rate}, buffered);
  if (check.chunked) stream.watch_chunks(limits_.body_limit, check.head_size);
  // A place is for reading a body: it goes back as soon as the body is in, before the answer,
  // so that a client that sends its next request on reading the answer finds it free.
  if (reader.share != nullptr && check.has_length && !check.chunked) {
    stream.on_body_read(check.body, [&reader] { reader.release(); });
  }
  while (svr_sock_ != INVALID_SOCKET) {
    bool connection_closed = false;
    bool upgraded = false;
    const bool last = requests_left <= 1;
    body_to_drop = 0;
    head_refused = false;
    body_late = false;
    body_chunks_large = false;
    body_stall = std::chrono::milliseconds(0);
    upgrade_undo = nullptr;
    body_place_lost = false;
    const bool ok = process_request(stream, stream.remote_host(), stream.remote_port(), stream.local_host(),
                                    stream.local_port(), last, connection_closed, nullptr, &upgraded);
    if (const std::function<void()> undo = std::exchange(upgrade_undo, nullptr); undo && !upgraded) undo();
    // The body is read (or never will be): its place goes back before the connection closes or
    // waits for its next request, which its client may send at once.
    reader.release();
    body_place.reset();
    stream.unpace();
    if (stream.gave_way()) {
      // Its place went to another address: the client reads why while the rest of its body is
      // dropped at the body's pace.
      ConnectionQueue* queue = queue_.load();
      const uint64_t rest = check.has_length && check.body > stream.body_read() ? check.body - stream.body_read() : 0;
      (void)stream.leftover();
      if (rest > 0 && queue != nullptr && queue->drop(fd, rest)) return;
      break;
    }
    // The rest of a chunk too large to take is no next request either.
    if (stream.chunks_too_large()) {
      server_log_line("closed the connection of " + stream.remote_host() +
                      ", whose chunked request body declared more than the server takes");
      break;
    }
    if (stream.late()) {
      server_log_line("closed the connection of " + stream.remote_host() +
                      ", whose request body came slower than the server takes");
      break;
    }
    // The rest of a body that stopped is no next request.
    if (stream.stalled()) {
      server_log_line("closed the connection of " + stream.remote_host() + ", whose request body stopped for " +
                      std::to_string(std::chrono::duration_cast<seconds>(body_stall).count()) + " s");
      break;
    }
    if (const std::string fault = stream.frame_fault(); !fault.empty()) {
      server_log_line("closed the WebSocket of " + stream.remote_host() + " with " + fault);
    }
    if (std::exchange(head_refused, false)) break;
    ConnectionQueue* queue = queue_.load();
    const uint64_t dropping = std::exchange(body_to_drop, 0);
    if (ok && dropping > 0 && queue != nullptr) {
      // What of the body came with the head is dropped here, the rest by the room.
      const uint64_t read = stream.leftover().size();
      if (read < dropping && queue->drop(fd, dropping - read)) return;
    }
    if (!ok || connection_closed || last || upgraded) break;
    --requests_left;
    if (svr_sock_ != INVALID_SOCKET && queue != nullptr && queue->wait(fd, stream.leftover(), requests_left)) return;
    break;
  }
  close(fd);
}

}  // namespace

void drop_body_after_answer(uint64_t bytes) { body_to_drop = bytes; }

bool client_closing(int socket) {
  if (platform::next_byte(socket) == 0x88) return true;
  std::lock_guard mark(closing_mutex);
  return closing_sockets.count(socket) > 0;
}

void undo_unless_upgraded(std::function<void()> undo) { upgrade_undo = std::move(undo); }

bool body_fell_behind() { return body_late; }

bool body_chunks_too_large() { return body_chunks_large; }

std::chrono::milliseconds body_stalled() { return body_stall; }

void watch_body_place(std::shared_ptr<const std::atomic<bool>> given_way) { body_place = std::move(given_way); }

bool body_gave_way() { return body_place_lost; }

std::unique_ptr<httplib::Server> make_http_server(const ServerLimits& limits) {
  auto server = std::make_unique<GuardedServer>(limits);
  server->set_payload_max_length(limits.body_limit);
  server->set_tcp_nodelay(true);
  // Address reuse alone: the library's default shares the port (SO_REUSEPORT), so a second
  // server on a port in use would start without a word and take half its connections.
  server->set_socket_options([](socket_t sock) { tovami::platform::ReuseAddress(sock); });
  // A peer that stops answering pings ends its session.
  server->set_websocket_ping_interval(static_cast<time_t>(limits.ping_interval.count()));
  server->set_websocket_max_missed_pongs(2);
  return server;
}

}  // namespace speech::server
