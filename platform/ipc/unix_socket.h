// Per-user local stream sockets: a listener that one live process at a time may hold, and
// connections with read and write deadlines that another thread may move or cut short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::platform::ipc {

using support::Err;
using support::Result;
using support::TimePoint;

// What the kernel says of the process at the other end of a connection.
struct PeerCredentials {
  std::uint32_t Pid = 0;
  std::uint32_t Uid = 0;
};

const Err& ErrListenerClosed();   // "input method listener closed"
const Err& ErrDeadline();         // "i/o deadline exceeded"
const Err& ErrConnectionClosed(); // "connection closed"

// The folder for this user's sockets: "$XDG_RUNTIME_DIR/tovami", else "tovami-<uid>" in the
// temporary folder. Created owner-only when missing; refused when another user owns it, when
// it is not a plain folder, or when others may write to it.
Result<std::string> UserSocketFolder();

class Connection {
 public:
  // Takes the connected socket.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Some bytes, 0 at the end of the stream; ErrDeadline when the read deadline passes first.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // All of the bytes; ErrDeadline (some bytes may be out) when the write deadline passes.
  Err WriteAll(std::string_view bytes);
  // None clears the deadline; a change wakes an operation that waits.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);
  // Ends both directions at once; blocked calls return. Safe from any thread, many times.
  void Close();
  bool Closed() const { return closed_.load(); }
  Result<PeerCredentials> Peer() const;

  static Result<std::shared_ptr<Connection>> Dial(const std::string& path);

 private:
  Err Wait(short events, bool reading);

  int fd_;
  int read_wake_;
  int write_wake_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
};

class Listener {
 public:
  // Binds `path` after taking its lock file; a live listener on the same path makes this fail.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks for the next client; ErrListenerClosed once Close was called.
  Result<std::shared_ptr<Connection>> Accept();
  // Wakes a blocked Accept; connections already handed out are untouched.
  void Close();
  // Removes the socket file and gives up the lock (after Close).
  void Release();
  const std::string& Path() const { return path_; }

 private:
  Listener(std::string path, int fd, int lock_fd);
  std::string path_;
  int fd_;
  int lock_fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex release_mu_;
  bool released_ = false;
};

}  // namespace tovami::platform::ipc
