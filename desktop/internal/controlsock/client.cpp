/*
 * Sends request lines over a local socket and cuts the byte stream that comes back into lines.
 * Bytes read past a line's end wait in pending_ for the next ReadLine, so replies match requests
 * by order alone.
 */
#include "desktop/internal/controlsock/client.h"

#include "core/support/json.h"

namespace tovami::controlsock {

support::Result<Client> Client::Dial(const std::string& path) {
  auto conn = platform::ipc::Connection::Dial(path);
  if (!conn) return support::Fail(conn.error());
  return Client(std::move(*conn));
}

support::Err Client::Send(const std::string& bytes) { return conn_->WriteAll(bytes); }

support::Result<std::string> Client::ReadLine(support::Duration timeout) {
  // Set once for the whole call, so bytes that trickle in do not extend the timeout.
  conn_->SetReadDeadline(support::Clock::Real().Now() + timeout);
  char chunk[4096];
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto n = conn_->Read(chunk, sizeof chunk);
    if (!n) return support::Fail(n.error());
    if (*n == 0) return support::Fail(platform::ipc::ErrConnectionClosed());
    pending_.append(chunk, *n);
  }
}

support::Result<nlohmann::json> Client::Call(const std::string& op, nlohmann::json extra, support::Duration timeout) {
  // Written last, so it replaces any "op" in `extra`, which must be an object or null.
  extra["op"] = op;
  if (auto err = Send(extra.dump() + "\n")) return support::Fail(err);
  auto line = ReadLine(timeout);
  if (!line) return support::Fail(line.error());
  return support::ParseJson(*line);
}

}  // namespace tovami::controlsock
