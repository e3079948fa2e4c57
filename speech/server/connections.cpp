#include "speech/server/connections.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/http_connections.h"

namespace speech::server {

namespace {

namespace platform = tovami::platform;
using std::chrono::microseconds;
using std::chrono::seconds;

thread_local uint64_t body_to_drop = 0;

microseconds time_of(time_t sec, time_t usec) { return seconds(sec) + microseconds(usec); }

// One connection's socket, with the bytes the waiting room read for it first.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string head, microseconds read_timeout, microseconds write_timeout)
      : fd_(fd),
        buffer_(std::move(head)),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        start_(std::chrono::steady_clock::now()) {
    platform::PeerAddress(fd, remote_host_, remote_port_);
    platform::OwnAddress(fd, local_host_, local_port_);
  }

  // A WebSocket's heartbeat thread reads the close reply while the handler's thread may be
  // reading too, so the buffer and the timeout are guarded; the waits and receives are not.
  bool is_readable() const override {
    std::lock_guard lock(mutex_);
    return offset_ < buffer_.size();
  }
  bool wait_readable() const override { return is_readable() || platform::WaitReadable(fd_, read_timeout_); }
  bool wait_writable() const override { return platform::WaitWritable(fd_, write_timeout_); }
  bool is_peer_alive() const override { return platform::PeerOpen(fd_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (const size_t n = take_buffered(ptr, size); n > 0) return static_cast<ssize_t>(n);
    if (!platform::WaitReadable(fd_, read_timeout_)) {
      fail(httplib::Error::Timeout);
      return -1;
    }
    if (size >= kBuffer) return received(platform::ReceiveSome(fd_, ptr, size));
    char chunk[kBuffer];
    const ssize_t n = received(platform::ReceiveSome(fd_, chunk, kBuffer));
    if (n <= 0) return n;
    const size_t given = std::min(size, static_cast<size_t>(n));
    std::memcpy(ptr, chunk, given);
    if (given < static_cast<size_t>(n)) {
      std::lock_guard lock(mutex_);
      buffer_.append(chunk + given, static_cast<size_t>(n) - given);
    }
    return static_cast<ssize_t>(given);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_writable()) return -1;
    return platform::SendSome(fd_, ptr, size);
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

  ssize_t received(std::ptrdiff_t n) {
    if (n == 0) fail(httplib::Error::ConnectionClosed);
    if (n < 0) fail(httplib::Error::Read);
    return static_cast<ssize_t>(n);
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
    consume_locked(n);
    return n;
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
};

class ConnectionQueue;

// A connection waits in the room until its request head is whole, and only then takes a thread
// of the pool, so that connections that dribble their heads or idle between requests cannot
// take the pool from the rest.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const ServerLimits& limits);

  // From the listening loop: false when the connections already open reach the cap, which
  // closes the new one at once.
  bool open_one() {
    if (open_.fetch_add(1) < limits_.connections) return true;
    open_.fetch_sub(1);
    return false;
  }
  void closed_one() { open_.fetch_sub(1); }
  void serve(int fd, std::string head, uint64_t requests_left);
  void close(int fd) {
    platform::CloseConnection(fd);
    closed_one();
  }
  const ServerLimits& limits() const { return limits_; }
  microseconds idle_time() const { return seconds(keep_alive_timeout_sec_); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  ServerLimits limits_;
  std::atomic<size_t> open_{0};
  std::atomic<ConnectionQueue*> queue_{nullptr};
};

class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(GuardedServer& server)
      : server_(server),
        pool_(server.limits().threads, server.limits().threads),
        room_(
            platform::HeadRoomLimits{std::chrono::duration_cast<std::chrono::milliseconds>(server.idle_time()),
                                     server.limits().head_time, 65536},
            [this](int fd, std::string head, uint64_t left) { dispatch(fd, std::move(head), left); },
            [this] { server_.closed_one(); }) {}

  // A new connection, on the listening loop's thread: `task` puts it in the waiting room.
  bool enqueue(std::function<void()> task) override {
    if (!server_.open_one()) return false;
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

 private:
  void dispatch(int fd, std::string head, uint64_t left) {
    auto task = [this, fd, head = std::move(head), left]() mutable { server_.serve(fd, std::move(head), left); };
    if (!pool_.enqueue(std::move(task))) server_.close(fd);
  }

  GuardedServer& server_;
  httplib::ThreadPool pool_;
  platform::HeadWaitingRoom room_;
};

GuardedServer::GuardedServer(const ServerLimits& limits) : limits_(limits) {
  new_task_queue = [this] {
    auto* queue = new ConnectionQueue(*this);
    queue_.store(queue);
    return queue;
  };
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  ConnectionQueue* queue = queue_.load();
  if (queue != nullptr && queue->wait(sock, "", keep_alive_max_count_)) return true;
  close(sock);
  return false;
}

void GuardedServer::serve(int fd, std::string head, uint64_t requests_left) {
  ConnectionStream stream(fd, std::move(head), time_of(read_timeout_sec_, read_timeout_usec_),
                          time_of(write_timeout_sec_, write_timeout_usec_));
  while (svr_sock_ != INVALID_SOCKET) {
    bool connection_closed = false;
    bool upgraded = false;
    const bool last = requests_left <= 1;
    body_to_drop = 0;
    const bool ok = process_request(stream, stream.remote_host(), stream.remote_port(), stream.local_host(),
                                    stream.local_port(), last, connection_closed, nullptr, &upgraded);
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

std::unique_ptr<httplib::Server> make_http_server(const ServerLimits& limits) {
  auto server = std::make_unique<GuardedServer>(limits);
  server->set_payload_max_length(limits.body_limit);
  server->set_tcp_nodelay(true);
  // A peer that stops answering pings ends its session.
  server->set_websocket_ping_interval(20);
  server->set_websocket_max_missed_pongs(2);
  return server;
}

}  // namespace speech::server
