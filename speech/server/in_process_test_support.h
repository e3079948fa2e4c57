// What the in-process tests of the speech server share: a server over the stand-in families on
// a port of loopback, WAVE audio and forms, clients on bare sockets that send what they like when
// they like, and a Realtime client that writes its frames in the pieces it is told.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "speech/server/connections.h"
#include "speech/server/front.h"
#include "speech/server/jobs.h"
#include "speech/server/model_table.h"
#include "speech/server/page.h"
#include "speech/server/realtime.h"
#include "speech/server/server_test_support.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace speech::server::testing_support {

using namespace std::chrono_literals;

inline std::string wave_bytes(int rate, double seconds, double amplitude) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(static_cast<double>(i) * 0.05)));
  }
  return wave_of(pcm, static_cast<uint32_t>(rate));
}

struct InProcess {
  fixtures::TestFamilies families;
  fixtures::TempDir dir;
  worker::ModelSettings settings;
  std::unique_ptr<ModelTable> table;
  std::unique_ptr<RequestGuard> guard;
  std::unique_ptr<RouteContext> context;
  RealtimeSessions sessions;
  std::unique_ptr<httplib::Server> made;
  std::thread loop;
  int port = 0;
  std::atomic<bool> fail_threads{false};

  // With `page`, the page's routes too, whose handlers read their bodies whole; `keep_alive` is
  // how long a connection may idle between requests, in seconds; a `listener_audio_limit` above 0,
  // the most samples the recognizer takes.
  explicit InProcess(ServerLimits limits = {}, bool page = false, time_t keep_alive = 5, time_t read_timeout = 5,
                     uint32_t listener_audio_limit = 0)
      : made(make_http_server(limits)) {
    httplib::Server& server = *made;
    server.set_keep_alive_timeout(keep_alive);
    server.set_read_timeout(read_timeout, 0);
    table = std::make_unique<ModelTable>(settings);
    fixtures::TestModel speaker{"irodori-tts", "Test Speaker"};
    fixtures::TestModel listener{"qwen3-asr", "Test Listener"};
    listener.audio_limit = listener_audio_limit;
    fixtures::TestModel detector{"silero-vad", "Test Detector"};
    table->add(fixtures::write_test_model(dir.path(), speaker, "tts.gguf"), "");
    table->add(fixtures::write_test_model(dir.path(), listener, "asr.gguf"), "");
    table->add(fixtures::write_test_model(dir.path(), detector, "vad.gguf"), "");
    port = server.bind_to_any_port("127.0.0.1");
    guard = std::make_unique<RequestGuard>("127.0.0.1", port, std::vector<std::string>{});
    context.reset(new RouteContext{*table, *guard, limits, {}, &sessions, {}});
    context->start_thread = [this](std::function<void()> body) {
      if (fail_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      start_detached(std::move(body));
    };
    register_routes(*context, server);
    register_realtime_route(server, *context);
    if (page) add_page_routes(*context, server);
    loop = std::thread([this] { made->listen_after_bind(); });
    server.wait_until_ready();
  }
  ~InProcess() {
    context->stopping = true;
    sessions.close_all(context->limits.session_close_wait);
    made->stop();
    loop.join();
    tovami::testsupport::Eventually([] { return job_threads().load() == 0; });
  }
  std::unique_ptr<httplib::Client> client(time_t read_timeout = 30) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(read_timeout, 0);
    return c;
  }
};

inline httplib::UploadFormDataItems form_of(const std::string& wave, const std::string& prompt) {
  httplib::UploadFormDataItems items = {{"file", wave, "a.wav", "audio/wav"}};
  if (!prompt.empty()) items.push_back({"prompt", prompt, "", ""});
  return items;
}

// A raw client's own end: from `address`, one of 127.0.0.0/8, when given, a peer of its own to
// the server; a `receive_buffer` above 0 is set before the connection is made, so that a client
// that stops reading holds little of what the server sends.
struct ClientEnd {
  const char* address = nullptr;
  int receive_buffer = 0;
};

// Connects `fd` to the server's port from `end`; whether it could.
inline bool connect_client(int fd, int port, const ClientEnd& end) {
  if (end.receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &end.receive_buffer, sizeof end.receive_buffer);
  if (end.address != nullptr) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, end.address, &own.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A client on a bare socket, which sends what it likes when it likes.
class RawConnection {
 public:
  // From `from`, an address of 127.0.0.0/8, when given: a peer of its own to the server.
  explicit RawConnection(int port, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), connected_(connect_client(fd_, port, ClientEnd{from})) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What the server sends until its answer's head is whole, it closes, or the time is up.
  std::string read_head(std::chrono::milliseconds limit = 30s) { return read_until("\r\n\r\n", limit); }
  // What the server sends until `end` has come, it closes, or the time is up.
  std::string read_until(const std::string& end, std::chrono::milliseconds limit = 30s) {
    return read_while([&end](const std::string& got) { return got.find(end) == std::string::npos; }, limit);
  }
  // All the server sends until it closes or the time is up.
  std::string read_all(std::chrono::milliseconds limit = 30s) {
    return read_while([](const std::string&) { return true; }, limit);
  }
  // Whether the server has closed its side (an end of stream or a reset is waiting).
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  template <typename More>
  std::string read_while(More more, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (more(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Sends the connections a start, then one byte each every 100 ms until it is stopped, as a slow
// client does: by default the start of a header that never ends, or a head whose declared body
// then trickles.
class Dribbler {
 public:
  explicit Dribbler(std::vector<RawConnection*> connections,
                    const std::string& start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
      : connections_(std::move(connections)) {
    for (RawConnection* c : connections_) c->send(start);
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopped_) {
        for (RawConnection* c : connections_) c->send("a");
        wake_.wait_for(lock, 100ms);
      }
    });
  }
  ~Dribbler() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::vector<RawConnection*> connections_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// `n` connections to the server, each connected.
inline std::vector<std::unique_ptr<RawConnection>> connections(int port, int n) {
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < n; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(open.back()->connected());
  }
  return open;
}

inline std::vector<RawConnection*> pointers(const std::vector<std::unique_ptr<RawConnection>>& connections) {
  std::vector<RawConnection*> raw;
  for (const auto& c : connections) raw.push_back(c.get());
  return raw;
}

inline std::string slow_form_head(const std::string& path, int port, uint64_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A client's frame, masked as a client's must be: its header takes 2 bytes, then 2 or 8 of
// length past 125 and 65535 bytes, then the 4 of the mask.
inline std::string client_frame(uint8_t first, const std::string& payload, const std::string& mask = "\x37\xfa\x21\x3d") {
  std::string out(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  out += mask;
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// What is still unread on the server's side of the loopback connection between the two ports,
// from the kernel's table; -1 when the connection is not there.
inline long server_unread(int server_port, int client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues;
    fields >> slot >> own >> peer >> state >> queues;
    const bool ours = own.size() >= 5 && peer.size() >= 5 && own.substr(own.size() - 5) == local &&
                      peer.substr(peer.size() - 5) == remote;
    if (!ours) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
  }
  return -1;
}

// A Realtime session over a raw socket, which writes its frames in the pieces it is told and
// reads the server's frames one by one, each read bounded by the time it is given.
class FrameClient {
 public:
  explicit FrameClient(int port, const std::string& version = "13",
                       const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                       const std::string& connection = "Upgrade")
      : FrameClient(port, ClientEnd{}, version, key, connection) {}
  FrameClient(int port, const ClientEnd& end, const std::string& version = "13",
              const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string& connection = "Upgrade")
      : server_port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect_client(fd_, port, end);
    if (!connected_) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size);
    own_port_ = ntohs(own.sin_port);
    if (!send_all("GET /v1/realtime HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: " + connection + "\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n")) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got_.find("\r\n\r\n") == std::string::npos && receive(deadline)) {
    }
    const size_t end_of_head = got_.find("\r\n\r\n");
    head_ = got_.substr(0, end_of_head == std::string::npos ? got_.size() : end_of_head + 4);
    got_.erase(0, head_.size());
  }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  const std::string& head() const { return head_; }
  bool upgraded() const { return head_.rfind("HTTP/1.1 101 ", 0) == 0; }

  // All the bytes, or false; a send that cannot go on for `stall` gives up, as against a client
  // that has stopped reading.
  bool send_all(const std::string& bytes, std::chrono::milliseconds stall = 30s) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) return false;
    }
    return true;
  }
  // The bytes in two writes cut at `at`, the second only once the server has read the first.
  bool send_cut(const std::string& bytes, size_t at) {
    if (!send_all(bytes.substr(0, at))) return false;
    if (!tovami::testsupport::Eventually([&] { return server_unread(server_port_, own_port_) == 0; })) return false;
    return send_all(bytes.substr(at));
  }
  // The bytes in writes of `piece` bytes each, one after the other.
  bool send_pieces(const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!send_all(bytes.substr(at, piece))) return false;
    }
    return true;
  }

  struct Frame {
    int opcode = -1;  // -1: the connection ended (or the time was up) first
    std::string payload;
  };
  Frame next(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (got_.size() >= 2) {
        const auto* b = reinterpret_cast<const uint8_t*>(got_.data());
        uint64_t n = b[1] & 0x7f;
        size_t head = 2;
        if (n == 126) head = 4;
        if (n == 127) head = 10;
        if (got_.size() >= head) {
          if (head > 2) {
            n = 0;
            for (size_t i = 2; i < head; ++i) n = (n << 8) | b[i];
          }
          if (got_.size() >= head + n) {
            Frame frame{b[0] & 0x0f, got_.substr(head, n)};
            got_.erase(0, head + n);
            return frame;
          }
        }
      }
      if (!receive(deadline)) return {};
    }
  }
  // The next text frame that holds `text`; empty when none came.
  std::string text_with(const std::string& text, std::chrono::milliseconds limit = 30s) {
    for (;;) {
      const Frame frame = next(limit);
      if (frame.opcode < 0 || frame.opcode == 8) return "";
      if (frame.opcode == 1 && frame.payload.find(text) != std::string::npos) return frame.payload;
    }
  }
  // The close the server sends, skipping what comes before it; opcode -1 when none came.
  Frame close_frame() {
    for (;;) {
      const Frame frame = next();
      if (frame.opcode < 0 || frame.opcode == 8) return frame;
    }
  }
  // Whether the server ended the connection within `limit`: what it sent stays in unread().
  bool ended(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (receive(deadline)) {
    }
    return closed_;
  }
  // What came and has not been read as a frame.
  const std::string& unread() const { return got_; }

 private:
  bool receive(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int server_port_ = 0;
  int own_port_ = 0;
  bool connected_ = false;
  std::string head_;
  std::string got_;
  bool closed_ = false;
};

// The close a client sends: 1000 and no reason.
inline std::string client_close() { return client_frame(0x88, std::string("\x03\xe8", 2)); }

}  // namespace speech::server::testing_support
