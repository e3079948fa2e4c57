// A text-service stand-in for tests: a real socket client that writes and reads JSON lines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ipc/unix_socket.h"

namespace tovami::imebridge::testing {

class Client {
 public:
  explicit Client(const std::string& path) {
    auto conn = platform::ipc::Connection::Dial(path);
    if (conn) conn_ = *conn;
  }
  bool Connected() const { return conn_ != nullptr; }
  bool Send(const nlohmann::json& line) { return SendRaw(line.dump() + "\n"); }
  bool SendRaw(const std::string& bytes) {
    conn_->SetWriteDeadline(platform::ipc::TimePoint::clock::now() + std::chrono::seconds(2));
    return conn_->WriteAll(bytes) == nullptr;
  }
  // The next line as JSON; none on a time-out or the end of the stream (Ended tells). The default
  // is a bound for a line that should come, which a loaded machine can hold up for seconds.
  std::optional<nlohmann::ordered_json> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    conn_->SetReadDeadline(platform::ipc::TimePoint::clock::now() + timeout);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::ordered_json::parse(line);
      }
      char chunk[65536];
      auto n = conn_->Read(chunk, sizeof chunk);
      if (!n) return std::nullopt;
      if (*n == 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, *n);
    }
  }
  // Whether the server closed the connection within the time-out (lines before are skipped).
  bool EndsWithin(std::chrono::milliseconds timeout) {
    const auto until = platform::ipc::TimePoint::clock::now() + timeout;
    while (!ended_ && platform::ipc::TimePoint::clock::now() < until) {
      Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::ipc::TimePoint::clock::now()) +
           std::chrono::milliseconds(1));
    }
    return ended_;
  }
  void Close() { conn_->Close(); }
  platform::ipc::Connection& Conn() { return *conn_; }

 private:
  std::shared_ptr<platform::ipc::Connection> conn_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace tovami::imebridge::testing
