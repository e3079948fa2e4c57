// The sockets of an HTTP server's connections: the waiting room where a connection waits,
// without a thread of its own, until its whole request head has arrived, and the reads, writes
// and waits of the thread that then serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovami::platform {

// A body's minimum pace: the first `grace` is free, and after it each byte buys `1/rate` of a
// second more, so that a body of n bytes has at most grace + n/rate for all of it, and a client
// that trickles its body is cut off soon after its grace.
struct BodyPace {
  std::chrono::milliseconds grace{10000};
  // Bytes a second; 0 takes away the bound.
  uint64_t rate = 65536;
  // When a body that began at `start` and has `received` bytes so far runs out of time.
  std::chrono::steady_clock::time_point due(std::chrono::steady_clock::time_point start, uint64_t received) const;
};

struct HeadRoomLimits {
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle{5000};
  // A connection whose request line and headers are not all there this long after it began
  // waiting is closed.
  std::chrono::milliseconds head{10000};
  // A head that grows to this many bytes without ending goes on as it is, for the server to
  // refuse.
  size_t head_bytes = 65536;
  // A request line that grows past this many bytes without ending goes on at once, for the
  // server to refuse, rather than wait for the rest of a head it will not read.
  size_t request_line = 8192;
  // Refused connections kept at once while their clients read why; past these the oldest is
  // closed, so that a client that floods the server cannot keep a new one from its answer.
  size_t refused = 64;
  // The pace of a body dropped after its answer: a client that sends it slower is closed, so
  // that a refused body cannot keep its connection for as long as its client likes.
  BodyPace drop_pace{};
};

// One thread polls every waiting connection, and it alone closes them (but in `stop`, after it
// has ended); `Closed` is told on that thread. A connection whose head is whole (or too long to
// wait for) leaves the room for `ready` with the bytes read so far; one that ends, fails or
// misses its time is closed.
class HeadWaitingRoom {
 public:
  using Ready = std::function<void(int fd, std::string head, uint64_t tag)>;
  // Told of each connection the room closes itself, just before its socket is closed.
  using Closed = std::function<void(int fd)>;
  HeadWaitingRoom(HeadRoomLimits limits, Ready ready, Closed closed);
  ~HeadWaitingRoom();
  HeadWaitingRoom(const HeadWaitingRoom&) = delete;
  HeadWaitingRoom& operator=(const HeadWaitingRoom&) = delete;

  // Takes the connection with the bytes of it already read; false when the room has stopped,
  // the connection then the caller's.
  bool admit(int fd, std::string pending, uint64_t tag);
  // Takes a connection that has had its answer, to read and drop the `bytes` of body its client
  // still sends before it reads that answer, then close it; one that stops sending for the idle
  // time, or falls behind the drop pace, is closed sooner. False when the room has stopped.
  bool discard(int fd, uint64_t bytes);
  // Sends a refused connection its short answer at once, then reads and drops what its client
  // still sends for at most the idle time, so that the client reads the answer rather than a
  // reset; then closes it. False when the room has stopped.
  bool refuse(int fd, const std::string& answer);
  // Closes the connection that waits for a head with nothing of it yet (new or kept alive
  // between requests) whose `weight` is highest, the one waiting longest among equals, to make
  // room for a newcomer; weight 0 keeps a connection. Gives its socket, which the room has shut
  // and closes itself, or -1 when none may go. `weight` is called under the room's lock.
  int evict_idle(const std::function<size_t(int fd)>& weight);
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
    // A refused connection's place in the order of refusals, 0 for others: its time runs from
    // its refusal, whatever it sends.
    uint64_t refused = 0;
    // Bytes dropped so far, for the drop pace.
    uint64_t dropped = 0;
    std::chrono::steady_clock::time_point drop_start{};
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
  // The refused connections in the order of their refusal, with their places.
  std::deque<std::pair<int, uint64_t>> refusals_;
  uint64_t refusal_count_ = 0;
  // Sockets taken out of the room by other threads, shut already, for the room's thread to
  // close: only the thread that polls them closes them, so that no number it polls is reused
  // under it by a new connection.
  std::vector<int> to_close_;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// What a server must know of a request head before it hands it to a parser: the faults of
// framing that end the connection at once, and where the body begins and how long it is.
struct HeadCheck {
  enum class Fault { none, bad_request, uri_too_long, head_too_large };
  Fault fault = Fault::none;
  // What is wrong, in a sentence for the client.
  std::string reason;
  // The bytes of the request line and the headers with the blank line after them.
  size_t head_size = 0;
  // The declared Content-Length, 0 without one; UINT64_MAX for a length past 64 bits.
  uint64_t body = 0;
  bool has_length = false;
  // A Transfer-Encoding was given: the body's end is in its framing, not in its head.
  bool chunked = false;
  std::string method;
  // The request target as sent, query and all.
  std::string target;
};

// The longest header line (with its CRLF) and the most header lines a head may have: the HTTP
// library's own bounds (connections.cpp holds them equal), said here with their words.
inline constexpr size_t kMostHeaderLine = 8192;
inline constexpr size_t kMostHeaderLines = 100;

// Checks the first head in `bytes`: every line ends in CRLF, the request line is a method, a
// target and HTTP/1.0 or HTTP/1.1 and at most `line_limit` bytes, every header line is a name,
// a colon and a value, at most kMostHeaderLine bytes and kMostHeaderLines of them (431 past
// either), the Content-Length values are all alike and all digits, and a Transfer-Encoding comes
// without a Content-Length and in HTTP/1.1 alone. A head that
// does not end within `bytes` is too large: the waiting room hands one over only when it is
// whole or past its limits.
HeadCheck check_request_head(std::string_view bytes, size_t line_limit = 8192);

// The sizes a chunked body declares, read as its bytes pass on to the HTTP library, so that a
// chunk past what the server takes is refused once its size line is in, not after the wait
// for the bytes that never come. Framing it cannot follow is left to the library to refuse.
class ChunkSizes {
 public:
  explicit ChunkSizes(uint64_t limit) : limit_(limit) {}
  void feed(std::string_view bytes);
  // Whether the chunks declared so far hold more than the limit.
  bool too_large() const { return too_large_; }

 private:
  enum class State { size, extension, data, data_end, done };
  void line_end();
  uint64_t limit_;
  State state_ = State::size;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  uint64_t declared_ = 0;
  bool digits_ = false;
  bool too_large_ = false;
};

// How much a peer that holds `held` places of a kind gives way to a newcomer whose peer holds
// `newcomer_held` when every place is taken: `held` when that is more than the newcomer's peer
// would hold with the newcomer, else 0. A full server so makes room for a new address from the
// addresses that hold the most, and never for one of those from a lesser one; connections, job
// places and body places all give way by it.
size_t giving_way_weight(size_t held, size_t newcomer_held);

// The connections open at once, in all and by the address of their peer. A new one past either
// cap is refused, and counted apart while it is told why.
class ConnectionCount {
 public:
  enum class Admission { open, refused };
  ConnectionCount(size_t total, size_t per_peer);
  Admission admit(int fd, const std::string& peer);
  // Ends the count of a connection, admitted or refused; an unknown one is ignored.
  void release(int fd);
  size_t open() const;
  size_t open_from(const std::string& peer) const;
  size_t refused() const;
  // How much the open connection `fd` is to make room for a newcomer from `newcomer` when all
  // the places are taken: the count of its peer's connections when that peer holds more than
  // the newcomer's would with the newcomer, else 0. A full server so gives room to a new
  // address from the addresses that hold the most, and never to one of those from a lesser one.
  size_t eviction_weight(int fd, const std::string& newcomer) const;
  size_t total_cap() const { return total_; }
  size_t peer_cap() const { return per_peer_; }

 private:
  size_t total_;
  size_t per_peer_;
  mutable std::mutex mutex_;
  // Each counted connection's peer, "" for a refused one.
  std::map<int, std::string> peers_;
  std::map<std::string, size_t> by_peer_;
  size_t open_ = 0;
  size_t refusing_ = 0;
};

// Places of one kind (jobs, body reads, sessions) held at once by each peer, so that a peer can
// be kept to its share of a cap whatever its pace.
class PeerShare {
 public:
  // One more place for `peer`; false, counting nothing, when it holds `share` already.
  bool take(const std::string& peer, size_t share);
  void give(const std::string& peer);
  size_t held_by(const std::string& peer) const;

  // A place held under a cap in all, which its holder gives back with give_place. One that may
  // still give way (its work has not begun) is given to a newcomer when every place is taken:
  // its flag is set, it counts no more at once, and its holder, which looks at the flag while it
  // waits, stops and says why.
  struct Place {
    uint64_t id = 0;
    std::string peer;
    std::shared_ptr<std::atomic<bool>> given_way;
    explicit operator bool() const { return id != 0; }
    bool gave_way() const { return given_way && given_way->load(); }
  };
  enum class Taken { yes, peer_full, full };
  // A place for `peer` within `total` places and `share` for one peer. When all are taken, the
  // newest place that may give way of the peer with the highest giving_way_weight gives way to
  // it (the newest, which has the least work to lose); `full` when none may.
  Taken take_place(const std::string& peer, size_t total, size_t share, Place& place);
  // Whether take_place would give the peer a place now.
  bool could_take(const std::string& peer, size_t total, size_t share) const;
  // From now on the place no longer gives way; false when it has given way already.
  bool keep(const Place& place);
  // Ends the place's count; nothing for one that gave way.
  void give_place(const Place& place);
  size_t places() const;

 private:
  struct Holder {
    std::string peer;
    uint64_t order = 0;
    bool kept = false;
    std::shared_ptr<std::atomic<bool>> given_way;
  };
  // The place that would give way to `peer`, or places_.end().
  std::map<uint64_t, Holder>::const_iterator giving_way_locked(const std::string& peer) const;
  size_t held_locked(const std::string& peer) const;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> held_;
  std::map<uint64_t, Holder> places_;
  uint64_t next_ = 0;
};

// The peer a connection counts under: an IPv4 address (one mapped into IPv6 as itself), or the
// /64 of an IPv6 address, which one host is commonly given whole ("2001:db8:1:2::/64"). A host
// that is no address is its own key.
std::string peer_key(const std::string& host);

// recv once, EINTR retried: the count, 0 at the end, -1 on an error.
std::ptrdiff_t receive_some(int fd, char* buffer, size_t size);
// recv of what has come, without waiting: the count, 0 at the end, -1 on an error, -2 when
// nothing is there (another reader of the socket took it first).
std::ptrdiff_t receive_ready(int fd, char* buffer, size_t size);
// send once without SIGPIPE, EINTR retried.
std::ptrdiff_t send_some(int fd, const char* data, size_t size);
// Whether the socket has bytes (or its end) to read within the time.
bool wait_readable(int fd, std::chrono::microseconds timeout);
bool wait_writable(int fd, std::chrono::microseconds timeout);
// Whether the peer has not closed its side: no end of stream is waiting and the socket has no error.
bool peer_open(int fd);
// The numeric address and port of the peer.
void peer_address(int fd, std::string& host, int& port);
void own_address(int fd, std::string& host, int& port);
// Stops the writing side, reads briefly what the peer still sends so that the close is a FIN
// rather than a reset, and closes.
void close_connection(int fd);

}  // namespace tovami::platform
