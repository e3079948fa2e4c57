// The automation control socket: a local stream socket that only this user can reach, and
// its exchange of one request line for one reply line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/support/error.h"
#include "core/support/sync.h"
#include "platform/ipc/owner_socket.h"

namespace tovami::controlsock {

// A request line may hold this many bytes with its line end.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Takes one request line (its line end and a carriage return before it dropped) and gives the
// reply without its line end.
using Handler = std::function<std::string(std::string_view line)>;

// Answers the lines of `conn` until the peer ends the stream, a line is longer than
// kMaxLineBytes with its end, or a read or write fails. A last piece without a line end is
// not a request.
void ServeLines(platform::ipc::Connection& conn, const Handler& handler);

// Accepts clients on a task and serves each on a task of its own.
class Server {
 public:
  // Fails when the socket cannot be made owner-only at `path` (see OwnerListener).
  static support::Result<std::unique_ptr<Server>> Listen(const std::string& path, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, closes every connection, waits for their tasks (a handler that is
  // still running is waited for) and removes the socket. Call from one thread.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  Server(std::unique_ptr<platform::ipc::OwnerListener> listener, Handler handler);
  void AcceptLoop();

  std::string path_;
  std::unique_ptr<platform::ipc::OwnerListener> listener_;
  Handler handler_;
  std::mutex mu_;
  bool closed_ = false;                                              // mu_
  std::set<std::shared_ptr<platform::ipc::Connection>> connections_;  // mu_
  support::TaskGroup tasks_;
};

}  // namespace tovami::controlsock
