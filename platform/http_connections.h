// The sockets of an HTTP server's connections: the waiting room where a connection waits,
// without a thread of its own, until its whole request head has arrived, and the reads, writes
// and waits of the thread that then serves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tovami::platform {

struct HeadRoomLimits {
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle{5000};
  // A connection whose request line and headers are not all there this long after it began
  // waiting is closed.
  std::chrono::milliseconds head{10000};
  // A head that grows to this many bytes without ending goes on as it is, for the server to
  // refuse.
  size_t head_bytes = 65536;
};

// One thread polls every waiting connection. A connection whose head is whole (or too long to
// wait for) leaves the room for `ready` with the bytes read so far; one that ends, fails or
// misses its time is closed.
class HeadWaitingRoom {
 public:
  using Ready = std::function<void(int fd, std::string head, uint64_t tag)>;
  // Told of each connection the room closes itself.
  using Closed = std::function<void()>;
  HeadWaitingRoom(HeadRoomLimits limits, Ready ready, Closed closed);
  ~HeadWaitingRoom();
  HeadWaitingRoom(const HeadWaitingRoom&) = delete;
  HeadWaitingRoom& operator=(const HeadWaitingRoom&) = delete;

  // Takes the connection with the bytes of it already read; false when the room has stopped,
  // the connection then the caller's.
  bool admit(int fd, std::string pending, uint64_t tag);
  // Takes a connection that has had its answer, to read and drop the `bytes` of body its client
  // still sends before it reads that answer, then close it; one that stops sending for the idle
  // time is closed sooner. False when the room has stopped.
  bool discard(int fd, uint64_t bytes);
  // Closes every waiting connection and ends the thread; later admissions are refused.
  void stop();
  size_t waiting() const;

 private:
  struct Waiter {
    std::string bytes;
    uint64_t tag = 0;
    std::chrono::steady_clock::time_point since;
    // Bytes still to drop; 0 for a connection waiting for its head.
    uint64_t dropping = 0;
  };
  void run();
  // Whether the head in `bytes` is whole or already too long.
  bool head_done(const std::string& bytes) const;
  void hand_over(int fd, Waiter waiter);

  HeadRoomLimits limits_;
  Ready ready_;
  Closed closed_;
  mutable std::mutex mutex_;
  std::map<int, Waiter> waiters_;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// recv once, EINTR retried: the count, 0 at the end, -1 on an error.
std::ptrdiff_t ReceiveSome(int fd, char* buffer, size_t size);
// send once without SIGPIPE, EINTR retried.
std::ptrdiff_t SendSome(int fd, const char* data, size_t size);
// Whether the socket has bytes (or its end) to read within the time.
bool WaitReadable(int fd, std::chrono::microseconds timeout);
bool WaitWritable(int fd, std::chrono::microseconds timeout);
// Whether the peer has not closed its side: no end of stream is waiting and the socket has no error.
bool PeerOpen(int fd);
// The numeric address and port of the peer.
void PeerAddress(int fd, std::string& host, int& port);
void OwnAddress(int fd, std::string& host, int& port);
// Stops the writing side, reads briefly what the peer still sends so that the close is a FIN
// rather than a reset, and closes.
void CloseConnection(int fd);

}  // namespace tovami::platform
