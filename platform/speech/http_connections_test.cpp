// The waiting room over real loopback connections, and the checks a server makes of a head, a
// body's pace and the connections it holds.
#include "platform/speech/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <limits>
#include <set>
#include <vector>

namespace tovami::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One loopback TCP connection: the client's end and the server's accepted end.
struct Pair {
  int client = -1;
  int server = -1;
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    ::close(fd_);
    for (const int fd : clients_) ::close(fd);
  }
  Pair connect() {
    Pair pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.server = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(pair.server, 0);
    clients_.push_back(pair.client);
    return pair;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// What the room hands over and closes, for the test's thread to wait on.
class Outcomes {
 public:
  HeadWaitingRoom::Ready ready() {
    return [this](int fd, std::string head, uint64_t tag) {
      std::lock_guard lock(mutex_);
      ready_.push_back({fd, std::move(head), tag});
      changed_.notify_all();
    };
  }
  HeadWaitingRoom::Closed closed() {
    return [this](int fd) {
      // Told before the socket is closed, so the number is still this connection's.
      EXPECT_NE(::fcntl(fd, F_GETFD), -1);
      std::lock_guard lock(mutex_);
      closed_.insert(fd);
      ++closes_;
      closers_.insert(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The threads that closed connections.
  std::set<std::thread::id> closers() {
    std::lock_guard lock(mutex_);
    return closers_;
  }
  struct Handed {
    int fd;
    std::string head;
    uint64_t tag;
  };
  std::vector<Handed> handed(size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ready_.size() >= count; });
    return ready_;
  }
  bool closed(int fd, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_.count(fd) > 0; });
  }
  bool was_closed(int fd) {
    std::lock_guard lock(mutex_);
    return closed_.count(fd) > 0;
  }
  // How many closes were told, whatever numbers they had: a number closed may be taken again.
  size_t closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handed> ready_;
  std::set<int> closed_;
  size_t closes_ = 0;
  std::set<std::thread::id> closers_;
};

// Whether the peer sends just `answer` and then closes its side, within 30 s.
testing::AssertionResult hears_then_end(int fd, const std::string& answer) {
  std::string got;
  bool ended = false;
  const auto deadline = Clock::now() + 30s;
  while (!ended && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
    } else {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (got == answer && ended) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "heard \"" << got << "\"" << (ended ? " and the end" : " and no end")
                                     << ", not \"" << answer << "\" and the end";
}

// Sends `bytes` every 20 ms, so that the client never falls silent, until the room closes the
// server's side or 30 s pass; whether it closed it.
bool closed_while_sending(Outcomes& out, const Pair& pair, std::string_view bytes) {
  const auto start = Clock::now();
  while (!out.was_closed(pair.server) && Clock::now() - start < 30s) {
    (void)::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  return out.was_closed(pair.server);
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A room over a listener of its own, with what it tells.
struct Room {
  explicit Room(HeadRoomLimits limits) : room(limits, out.ready(), out.closed()) {}
  Pair connect() { return listener.connect(); }

  Listener listener;
  Outcomes out;
  HeadWaitingRoom room;
};

TEST(HeadWaitingRoom, HandsOverAHeadOnceItIsWholeAndClosesOneThatIdles) {
  Room r({300ms, 60s, 65536, 8192});
  const Pair pieces = r.connect();
  const Pair idle = r.connect();
  ASSERT_TRUE(r.room.admit(pieces.server, "GET / HT", 7));
  ASSERT_TRUE(r.room.admit(idle.server, "", 1));
  send_all(pieces.client, "TP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(r.out.handed(1, 100ms).size(), 0u);
  send_all(pieces.client, "\r\nGET /next");
  const auto handed = r.out.handed(1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].fd, pieces.server);
  // What came with the head, the start of the next request too, goes with it.
  EXPECT_EQ(handed[0].head, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next");
  EXPECT_EQ(handed[0].tag, 7u);
  // The one that sends nothing is closed at its idle time, and its client sees the end.
  EXPECT_TRUE(r.out.closed(idle.server));
  EXPECT_TRUE(hears_then_end(idle.client, ""));
  EXPECT_FALSE(r.out.was_closed(pieces.server));
  ::close(pieces.server);
}

TEST(HeadWaitingRoom, AHeadThatKeepsComingIsClosedAtItsDeadline) {
  Room r({60s, 400ms, 65536, 8192});
  const Pair slow = r.connect();
  ASSERT_TRUE(r.room.admit(slow.server, "GET / HTTP/1.1\r\n", 1));
  EXPECT_TRUE(closed_while_sending(r.out, slow, "X-A: b\r\n"));
  EXPECT_EQ(r.out.handed(0).size(), 0u);
}

TEST(HeadWaitingRoom, HandsOverHeadsItWillNotWaitForWithoutTheirEnd) {
  struct Case {
    std::string bytes;
    // Handed over once this much of it has come.
    size_t at_least;
    const char* what;
  };
  for (const Case& c : {Case{"GET /" + std::string(200, 'a'), 102, "a request line past its limit"},
                        Case{"GET / HTTP/1.1\nHost: x\n\n", 24, "a head that ends in bare LFs"},
                        Case{"GET / HTTP/1.1\r\nX: " + std::string(600, 'b'), 512, "a head past its size"}}) {
    Room r({60s, 60s, 512, 100});
    const Pair pair = r.connect();
    ASSERT_TRUE(r.room.admit(pair.server, "", 1));
    send_all(pair.client, c.bytes);
    const auto handed = r.out.handed(1);
    ASSERT_EQ(handed.size(), 1u) << c.what;
    EXPECT_EQ(handed[0].head, c.bytes.substr(0, handed[0].head.size())) << c.what;
    EXPECT_GE(handed[0].head.size(), c.at_least) << c.what;
    ::close(pair.server);
  }
}

TEST(HeadWaitingRoom, DropsABodyAfterItsAnswerAndRefusesWithAnAnswerTheClientReads) {
  Room r({30s, 60s, 65536, 8192});
  // The answer is out; the room reads the 100000 bytes the client still sends, then closes.
  const Pair dropping = r.connect();
  send_all(dropping.server, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r.room.discard(dropping.server, 100000));
  const std::string body(100000, 'x');
  size_t sent = 0;
  while (sent < body.size()) {
    const ssize_t n = ::send(dropping.client, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << errno;
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(hears_then_end(dropping.client, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(r.out.closed(dropping.server));

  // A refused connection hears its answer whatever it sends meanwhile, and is closed after
  // the idle time even though it keeps sending.
  Room refusing({500ms, 60s, 65536, 8192});
  const Pair refused = refusing.connect();
  send_all(refused.client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(refusing.room.refuse(refused.server, "HTTP/1.1 503 Full\r\nConnection: close\r\n\r\n"));
  // The answer comes at once, and the end of the server's side after it.
  EXPECT_TRUE(hears_then_end(refused.client, "HTTP/1.1 503 Full\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(closed_while_sending(refusing.out, refused, "more"));
}

TEST(HeadWaitingRoom, RefusedConnectionsPastTheirLimitMakeRoomOldestFirst) {
  Room r({60s, 60s, 65536, 8192, 2});
  std::vector<Pair> refused;
  for (int i = 0; i < 4; ++i) {
    refused.push_back(r.connect());
    ASSERT_TRUE(r.room.refuse(refused.back().server, "HTTP/1.1 503 " + std::to_string(i) + "\r\n\r\n"));
  }
  // The two oldest made room; every one of them had its answer first.
  EXPECT_TRUE(r.out.closed(refused[0].server));
  EXPECT_TRUE(r.out.closed(refused[1].server));
  // Closed by the room's own thread, never by the one that refused: the room polls every socket
  // it holds, and one closed under its poll could have its number taken by the next connection
  // (as the client end of the next pair here), whose answer the room would then read away.
  EXPECT_EQ(r.out.closers().count(std::this_thread::get_id()), 0u);
  // The two newest are kept. Counted, not looked up by number: the last connection may have
  // been given the number of one the room had just closed.
  EXPECT_EQ(r.out.closes(), 2u);
  EXPECT_EQ(r.room.waiting(), 2u);
  // Each answer is followed by the end of the server's side at once.
  for (int i = 0; i < 4; ++i) {
    const std::string answer = "HTTP/1.1 503 " + std::to_string(i) + "\r\n\r\n";
    EXPECT_TRUE(hears_then_end(refused[static_cast<size_t>(i)].client, answer)) << i;
  }
}

TEST(HeadWaitingRoom, ADroppedBodyBehindItsPaceIsClosedThoughItKeepsComing) {
  // The idle time alone would never end it: each byte comes well inside it.
  Room r({60s, 60s, 65536, 8192, 64, BodyPace{300ms, 1000}});
  const Pair dribbling = r.connect();
  send_all(dribbling.server, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r.room.discard(dribbling.server, 100000));
  EXPECT_TRUE(closed_while_sending(r.out, dribbling, "x"));
  // One that keeps the pace is dropped whole and closed cleanly after it.
  const Pair steady = r.connect();
  ASSERT_TRUE(r.room.discard(steady.server, 4000));
  send_all(steady.client, std::string(4000, 'x'));
  EXPECT_TRUE(r.out.closed(steady.server));
}

TEST(HeadWaitingRoom, EvictsTheIdleConnectionOfTheHeaviestPeerOldestFirst) {
  Room r({60s, 60s, 65536, 8192});
  const Pair older = r.connect();
  const Pair newer = r.connect();
  const Pair other = r.connect();
  const Pair heading = r.connect();
  const Pair dropping = r.connect();
  ASSERT_TRUE(r.room.admit(older.server, "", 1));
  ASSERT_TRUE(r.room.admit(newer.server, "", 1));
  ASSERT_TRUE(r.room.admit(other.server, "", 1));
  // Neither a head on its way nor a body being dropped is idle.
  ASSERT_TRUE(r.room.admit(heading.server, "GET / HTTP/1.1\r\n", 1));
  ASSERT_TRUE(r.room.discard(dropping.server, 10));
  const auto weight = [&](int fd) -> size_t {
    if (fd == other.server) return 1;
    return fd == older.server || fd == newer.server ? 2 : 5;
  };
  EXPECT_EQ(r.room.evict_idle(weight), older.server);
  // Its client hears the end at once.
  EXPECT_TRUE(hears_then_end(older.client, ""));
  EXPECT_EQ(r.room.evict_idle(weight), newer.server);
  EXPECT_EQ(r.room.evict_idle(weight), other.server);
  EXPECT_EQ(r.room.evict_idle(weight), -1);
  EXPECT_EQ(r.room.waiting(), 2u);
  EXPECT_TRUE(r.out.closed(older.server));
  EXPECT_EQ(r.out.closers().count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(r.room.evict_idle([](int) -> size_t { return 0; }), -1);
}

TEST(HeadWaitingRoom, StopClosesEveryWaitingConnectionAndRefusesLaterOnes) {
  Room r({60s, 60s, 65536, 8192});
  const Pair a = r.connect();
  const Pair b = r.connect();
  ASSERT_TRUE(r.room.admit(a.server, "GET", 1));
  ASSERT_TRUE(r.room.discard(b.server, 10));
  EXPECT_EQ(r.room.waiting(), 2u);
  r.room.stop();
  EXPECT_TRUE(r.out.was_closed(a.server));
  EXPECT_TRUE(r.out.was_closed(b.server));
  const Pair late = r.connect();
  EXPECT_FALSE(r.room.admit(late.server, "", 1));
  EXPECT_FALSE(r.room.refuse(late.server, "HTTP/1.1 503 x\r\n\r\n"));
  ::close(late.server);
}

// `n` header lines besides the Host of the table's request line.
std::string many(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
  return lines;
}

TEST(CheckRequestHead, FindsTheBodyAndRefusesFaultsOfFraming) {
  using Fault = HeadCheck::Fault;
  struct Case {
    std::string bytes;
    Fault fault;
    uint64_t body;
    bool chunked;
  };
  const std::string line = "POST /a?b=c HTTP/1.1\r\nHost: x\r\n";
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  for (const Case& c : {
           Case{line + "\r\nbody", Fault::none, 0, false},
           Case{"GET / HTTP/1.1\r\nhOST: x\r\n\r\n", Fault::none, 0, false},
           Case{"GET / HTTP/1.0\r\nHost: x\r\n\r\n", Fault::none, 0, false},
           Case{line + "Host: x\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "host: y\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "content-length: 12\r\n\r\n", Fault::none, 12, false},
           Case{line + "Content-Length:  007 \r\nContent-Length: 007\r\n\r\n", Fault::none, 7, false},
           Case{line + "Content-Length: 99999999999999999999999\r\n\r\n", Fault::none, huge, false},
           Case{line + "Content-Length: 18446744073709551615\r\n\r\n", Fault::none, huge, false},
           Case{line + "Transfer-Encoding: chunked\r\n\r\n", Fault::none, 0, true},
           Case{"GET / HTTP/1.0\r\n\r\n", Fault::none, 0, false},
           Case{line + "Content-Length: abc\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: +3221225472\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: -1\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: 0x40000000\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: 1 2\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length:\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: 5\r\ncontent-length: 6\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\nHost: x\n\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\nHost: x\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GARBAGE\r\nX: 1\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET  / HTTP/1.1\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1 x\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/2\r\n\r\n", Fault::bad_request, 0, false},
           Case{"G(T / HTTP/1.1\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\nNo colon\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\nSpace : x\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET / HTTP/1.1\r\n folded\r\n\r\n", Fault::bad_request, 0, false},
           Case{"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", Fault::uri_too_long, 0, false},
           Case{"GET /" + std::string(8200, 'a'), Fault::uri_too_long, 0, false},
           Case{"GET / HTTP/1.1\r\nX: y\r\n", Fault::head_too_large, 0, false},
           // A body framed two ways, or chunked in HTTP/1.0, has no one end.
           Case{line + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", Fault::bad_request, 0, false},
           Case{line + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::bad_request, 0, false},
           Case{"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", Fault::bad_request, 0,
                false},
           Case{line + "X: " + std::string(8187, 'a') + "\r\n\r\n", Fault::none, 0, false},
           Case{line + "X: " + std::string(8188, 'a') + "\r\n\r\n", Fault::head_too_large, 0, false},
           Case{line + many(99) + "\r\n", Fault::none, 0, false},
           Case{line + many(100) + "\r\n", Fault::head_too_large, 0, false},
       }) {
    const HeadCheck check = check_request_head(c.bytes);
    const std::string shown = c.bytes.substr(0, 80);
    EXPECT_EQ(check.fault, c.fault) << shown;
    if (c.fault != Fault::none) {
      EXPECT_FALSE(check.reason.empty()) << shown;
      continue;
    }
    EXPECT_EQ(check.body, c.body) << shown;
    EXPECT_EQ(check.chunked, c.chunked) << shown;
    EXPECT_EQ(c.bytes.substr(check.head_size - 4, 4), "\r\n\r\n") << shown;
  }
  const HeadCheck parts = check_request_head(line + "\r\n");
  EXPECT_EQ(parts.method, "POST");
  EXPECT_EQ(parts.target, "/a?b=c");
  EXPECT_FALSE(parts.has_length);
}

// A chunked body's sizes are read as its bytes pass, in any pieces: past the limit at once,
// within it through extensions, data and the last chunk.
TEST(ChunkSizes, SaysOnceTheChunksDeclareMoreThanTheLimit) {
  struct Case {
    std::string body;
    bool too_large;
  };
  for (const Case& c : {Case{"5\r\nhello\r\n0\r\n\r\n", false}, Case{"a;x=1\r\n0123456789\r\n", false},
                        Case{"64\r\n", false}, Case{"65\r\n", true}, Case{"7fffffffffffffff\r\n", true},
                        Case{"ffffffffffffffffffffff", true}, Case{"32\r\n" + std::string(50, 'x') + "\r\n33\r\n", true},
                        Case{"0\r\n\r\nffffff\r\n", false}, Case{"zz\r\nffffff\r\n", false}}) {
    ChunkSizes whole(100), bytewise(100);
    whole.feed(c.body);
    for (const char b : c.body) bytewise.feed(std::string_view(&b, 1));
    EXPECT_EQ(whole.too_large(), c.too_large) << c.body.substr(0, 40);
    EXPECT_EQ(bytewise.too_large(), c.too_large) << c.body.substr(0, 40);
  }
}

TEST(BodyPace, EachByteBuysTimeAfterTheGrace) {
  const BodyPace pace{10s, 1000};
  const Clock::time_point start{};
  EXPECT_EQ(pace.due(start, 0), start + 10s);
  EXPECT_EQ(pace.due(start, 1000), start + 11s);
  EXPECT_EQ(pace.due(start, 1500), start + 11500ms);
  // A count of bytes no client sends still gives a time, not an overflow into the past.
  EXPECT_GT(pace.due(start, std::numeric_limits<uint64_t>::max()), start + 10s);
  EXPECT_EQ((BodyPace{1s, 0}).due(start, 0), Clock::time_point::max());
}

TEST(ConnectionCount, CapsAllAndEachPeerAndCountsTheRefusedApart) {
  ConnectionCount count(4, 2);
  using A = ConnectionCount::Admission;
  EXPECT_EQ(count.admit(10, "127.0.0.2"), A::open);
  EXPECT_EQ(count.admit(11, "127.0.0.2"), A::open);
  EXPECT_EQ(count.admit(12, "127.0.0.2"), A::refused);
  EXPECT_EQ(count.admit(14, "127.0.0.3"), A::open);
  EXPECT_EQ(count.admit(15, ""), A::open);
  EXPECT_EQ(count.open(), 4u);
  EXPECT_EQ(count.open_from("127.0.0.2"), 2u);
  EXPECT_EQ(count.admit(16, "127.0.0.4"), A::refused);
  EXPECT_EQ(count.refused(), 2u);
  count.release(12);
  count.release(16);
  EXPECT_EQ(count.refused(), 0u);
  EXPECT_EQ(count.open(), 4u);
  count.release(10);
  count.release(10);
  count.release(99);
  EXPECT_EQ(count.open(), 3u);
  EXPECT_EQ(count.open_from("127.0.0.2"), 1u);
  EXPECT_EQ(count.open_from("127.0.0.4"), 0u);
  EXPECT_EQ(count.admit(17, "127.0.0.2"), A::open);
}

TEST(PeerKey, CountsAMappedIpv4AddressAsItselfAndAnIpv6AddressByIts64) {
  struct Case {
    const char* host;
    const char* key;
  };
  for (const Case& c : {
           Case{"::ffff:127.0.0.2", "127.0.0.2"},
           Case{"::FFFF:10.0.0.1", "10.0.0.1"},
           Case{"127.0.0.1", "127.0.0.1"},
           // Addresses of one /64 are one peer, however they are written; the next /64 is another.
           Case{"::1", "::/64"},
           Case{"2001:db8:1:2::ffff:1", "2001:db8:1:2::/64"},
           Case{"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           Case{"", ""},
           Case{"not an address", "not an address"},
       }) {
    EXPECT_EQ(peer_key(c.host), c.key) << c.host;
  }
}

TEST(ConnectionCount, AFullServerMakesRoomForANewcomerOnlyFromAHeavierPeer) {
  ConnectionCount count(6, 4);
  int fd = 10;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(count.admit(fd++, "127.0.0.2"), ConnectionCount::Admission::open);
  ASSERT_EQ(count.admit(fd++, "127.0.0.3"), ConnectionCount::Admission::open);
  ASSERT_EQ(count.admit(fd++, "127.0.0.3"), ConnectionCount::Admission::open);
  // A new address may take from either, the heavier first.
  EXPECT_EQ(count.eviction_weight(10, "127.0.0.4"), 4u);
  EXPECT_EQ(count.eviction_weight(14, "127.0.0.4"), 2u);
  // The peer of two may take from the peer of four (it would hold three), not from itself.
  EXPECT_EQ(count.eviction_weight(10, "127.0.0.3"), 4u);
  EXPECT_EQ(count.eviction_weight(14, "127.0.0.3"), 0u);
  // The heaviest never takes from a lesser peer, and a refused or unknown one is no place.
  EXPECT_EQ(count.eviction_weight(14, "127.0.0.2"), 0u);
  EXPECT_EQ(count.admit(fd, "127.0.0.5"), ConnectionCount::Admission::refused);
  EXPECT_EQ(count.eviction_weight(fd, "127.0.0.4"), 0u);
  EXPECT_EQ(count.eviction_weight(99, "127.0.0.4"), 0u);
}

TEST(PeerShare, KeepsEachPeerToItsShare) {
  PeerShare share;
  EXPECT_TRUE(share.take("a", 2));
  EXPECT_TRUE(share.take("a", 2));
  EXPECT_FALSE(share.take("a", 2));
  EXPECT_TRUE(share.take("b", 2));
  EXPECT_EQ(share.held_by("a"), 2u);
  share.give("a");
  EXPECT_TRUE(share.take("a", 2));
  EXPECT_FALSE(share.take("c", 0));
  EXPECT_EQ(share.held_by("c"), 0u);
  share.give("unknown");
  EXPECT_EQ(share.held_by("b"), 1u);
}

// The places of a full cap go to a newcomer from the peer that holds the most, its newest place
// that has not begun, as connections give way; a place whose work has begun stays.
TEST(PeerShare, AFullCapGivesANewcomerTheNewestWaitingPlaceOfTheHeaviestPeer) {
  PeerShare share;
  const auto take = [&](const std::string& peer) {
    PeerShare::Place place;
    const PeerShare::Taken taken = share.take_place(peer, 6, 4, place);
    return std::make_pair(taken, place);
  };
  std::vector<PeerShare::Place> a, b;
  for (int i = 0; i < 4; ++i) a.push_back(take("a").second);
  for (int i = 0; i < 2; ++i) b.push_back(take("b").second);
  EXPECT_EQ(take("a").first, PeerShare::Taken::peer_full);
  ASSERT_TRUE(share.keep(a[3]));
  struct Step {
    std::string peer;
    PeerShare::Taken taken;
    PeerShare::Place* gives_way;  // the place that goes to it, if any
  };
  // a (4) gives its newest waiting place to c, then to d; with a and b at 2 each, e takes b's
  // newest; b, which would hold as many as a with it, takes nothing from a.
  for (const Step& step : {Step{"c", PeerShare::Taken::yes, &a[2]}, Step{"d", PeerShare::Taken::yes, &a[1]},
                           Step{"e", PeerShare::Taken::yes, &b[1]}, Step{"b", PeerShare::Taken::full, nullptr},
                           Step{"f", PeerShare::Taken::yes, &a[0]}, Step{"g", PeerShare::Taken::full, nullptr}}) {
    std::vector<bool> before;
    for (const auto* list : {&a, &b}) {
      for (const auto& p : *list) before.push_back(p.gave_way());
    }
    EXPECT_EQ(share.could_take(step.peer, 6, 4), step.taken == PeerShare::Taken::yes) << step.peer;
    EXPECT_EQ(take(step.peer).first, step.taken) << step.peer;
    size_t i = 0;
    for (auto* list : {&a, &b}) {
      for (auto& p : *list) {
        EXPECT_EQ(p.gave_way(), before[i] || &p == step.gives_way) << step.peer << " " << p.peer << " " << p.id;
        ++i;
      }
    }
    EXPECT_EQ(share.places(), 6u) << step.peer;
  }
  EXPECT_EQ(share.held_by("a"), 1u);
  // A place that gave way is kept no more and counts nothing when it is given back.
  EXPECT_FALSE(share.keep(a[0]));
  share.give_place(a[0]);
  EXPECT_EQ(share.places(), 6u);
  share.give_place(a[3]);
  EXPECT_EQ(share.places(), 5u);
  EXPECT_EQ(share.held_by("a"), 0u);
  EXPECT_EQ(take("a").first, PeerShare::Taken::yes);
}

}  // namespace
}  // namespace tovami::platform
