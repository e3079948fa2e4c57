// A client of the control socket for scripted dictations: one request line out, one reply
// line back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "platform/ipc/unix_socket.h"

namespace tovami::controlsock {

class Client {
 public:
  static support::Result<Client> Dial(const std::string& path);

  // Sends the bytes as they are (add the line end yourself).
  support::Err Send(const std::string& bytes);
  // The next reply line without its end; an error when the server closed the connection or
  // nothing came within `timeout`.
  support::Result<std::string> ReadLine(support::Duration timeout = std::chrono::seconds(30));
  // Sends {"op": op, ...extra} and reads the reply as JSON.
  support::Result<nlohmann::json> Call(const std::string& op, nlohmann::json extra = nlohmann::json::object(),
                                       support::Duration timeout = std::chrono::seconds(30));

 private:
  explicit Client(std::shared_ptr<platform::ipc::Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<platform::ipc::Connection> conn_;
  std::string pending_;
};

}  // namespace tovami::controlsock
