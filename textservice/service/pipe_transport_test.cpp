/*
 * Runs the transport against a real server on a pipe in a temporary folder, with a message-only
 * window as the receiver. record() notes each posted line and closed message in got_, and the
 * tests pump the window's queue until the closed message shows up. They cover line cutting, the
 * size and time limits, stale generations and the check of the server's user.
 */
#include "textservice/service/pipe_transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/tsf/tsf_peers.h"
#include "testsupport/temp_dir.h"
#include "textservice/service/wire.h"

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;
using namespace platform::tsf;

struct Received {
  UINT message;
  WPARAM generation;
  std::string text;
};
// The window procedure is a plain function, so it reaches the running test's list through this
// pointer, set in SetUp and cleared in TearDown.
std::vector<Received>* received = nullptr;

LRESULT record(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Creation is abandoned if WM_NCCREATE returns zero.
  if (message == WM_NCCREATE) return 1;
  if (message == 0x8029) {
    // The posted pointer belongs to the receiver, which frees it here.
    std::unique_ptr<WireMessage> m(reinterpret_cast<WireMessage*>(lParam));
    received->push_back({message, wParam, utf8(m->text)});
    return 0;
  }
  if (message == 0x802A) received->push_back({message, wParam, {}});
  return DefWindowProcW(window, message, wParam, lParam);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    received = &got_;
    dir_ = temp_.Path();
    path_ = (dir_ / "pipe").string();
    WNDCLASSEXW wc{&record, nullptr, u"Tovami.Test.Pipe"};
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, u"Tovami.Test.Pipe", u"", 0, HWND_MESSAGE, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // Comes before DestroyWindow, because it joins the threads that post to the window and frees
    // the lines still in its queue.
    transport_.disconnect();
    server_.reset();
    DestroyWindow(window_);
    UnregisterClassW(u"Tovami.Test.Pipe", nullptr);
    received = nullptr;
  }
  // The server must exist before connect(), which opens the path and checks the process behind it.
  void open() {
    server_ = std::make_unique<platform::tsf::LineServer>(path_);
    ASSERT_TRUE(transport_.connect(path_, window_, 0x8029, 0x802A));
    ASSERT_TRUE(server_->accept(30000));
  }
  // Pumps posted messages until the closed message arrives or the time is up; the default is
  // long, as the reader and writer threads of a loaded machine can lag by seconds.
  bool pumpUntilClosed(int ms = 30000) {
    for (std::uint64_t end = platform::tsf::TickCount() + static_cast<std::uint64_t>(ms); platform::tsf::TickCount() < end;) {
      TovamiWaitMessage(20);
      MSG msg;
      while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      for (auto& r : got_)
        if (r.message == 0x802A) return true;
    }
    return false;
  }
  std::size_t closedCount() const {
    std::size_t n = 0;
    for (auto& r : got_) n += r.message == 0x802A;
    return n;
  }

  testsupport::TempDir temp_{"tovami-pipe"};
  fs::path dir_;
  std::string path_;
  HWND window_ = nullptr;
  PipeTransport transport_;
  std::unique_ptr<platform::tsf::LineServer> server_;
  std::vector<Received> got_;
};

// Builds a valid message of exactly `total` bytes by padding the text. The fixed parts take 18 + 2
// = 20 bytes; `total` must cover these and `text`, or the subtraction wraps.
std::string lineOf(std::size_t total, const std::string& text = "") {
  std::string head = R"({"op":"x","text":")" + text;
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST_F(TransportTest, DeliversLinesInOrderThenOneClosedMessage) {
  open();
  std::string longest = lineOf(1048576, "L");
  ASSERT_EQ(longest.size(), 1048576u);
  ASSERT_TRUE(server_->writeRaw(R"({"op":"x","text":"1"})" "\n" R"({"op":"x","text":"2"})" "\n"));
  // One line arrives in two writes, cut inside a key, and must be joined again.
  ASSERT_TRUE(server_->writeRaw(R"({"op":"x","te)"));
  ASSERT_TRUE(server_->writeRaw(R"(xt":"3"})" "\n"));
  // The line that is not JSON is skipped without ending the connection, and a carriage return
  // before the newline does no harm.
  ASSERT_TRUE(server_->writeRaw("not json\n" R"({"op":"x","text":"4"})" "\r\n"));
  // The longest line allowed, then a line without a newline, which is never delivered because the
  // connection closes first.
  ASSERT_TRUE(server_->writeRaw(longest + "\n" + R"({"op":"x","text":"tail"})", 10000));
  server_->closeConnection();
  ASSERT_TRUE(pumpUntilClosed());
  // Five lines and one closed message.
  ASSERT_EQ(got_.size(), 6u);
  EXPECT_EQ(got_[0].text, "1");
  EXPECT_EQ(got_[1].text, "2");
  EXPECT_EQ(got_[2].text, "3");
  EXPECT_EQ(got_[3].text, "4");
  // The text is what remains after the 20 bytes of fixed parts.
  EXPECT_EQ(got_[4].text.size(), 1048576u - 20);
  EXPECT_EQ(got_[5].message, 0x802Au);
  for (auto& r : got_) EXPECT_EQ(r.generation, transport_.generation());
}

TEST_F(TransportTest, AnOverlongLineEndsTheConnection) {
  open();
  // One byte over the limit. The good line before it must still arrive.
  ASSERT_TRUE(server_->writeRaw(R"({"op":"x","text":"before"})" "\n" + lineOf(1048577) + "\n", 10000));
  ASSERT_TRUE(pumpUntilClosed());
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0].text, "before");
  EXPECT_EQ(closedCount(), 1u);
}

TEST_F(TransportTest, WritesLinesAndDropsThemWhenNotConnected) {
  // Nothing is connected yet, so this line is dropped, not kept for later: the first line the
  // server reads is "a".
  transport_.send("{\"op\":\"early\"}\n");
  open();
  transport_.send("{\"op\":\"a\"}\n");
  transport_.send("{\"op\":\"b\"}\n");
  EXPECT_EQ(server_->readLine(30000), "{\"op\":\"a\"}");
  EXPECT_EQ(server_->readLine(30000), "{\"op\":\"b\"}");
}

TEST_F(TransportTest, AFullQueueEndsTheConnection) {
  open();
  // The server reads nothing, so the writer stalls and the queue fills.
  std::string line(8192, 'q');
  line += "\n";
  // Each line has 8193 bytes, so 64 of them make 524352, about half the byte limit: the count of
  // lines is what fills up first. Pumping inside the loop lets it stop as soon as the closed
  // message arrives.
  for (int i = 0; i < 400 && closedCount() == 0; ++i) {
    transport_.send(line);
    MSG msg;
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  ASSERT_TRUE(pumpUntilClosed());
  EXPECT_EQ(closedCount(), 1u);
  transport_.send(line);  // ended: dropped without a second closed message
  pumpUntilClosed(100);
  EXPECT_EQ(closedCount(), 1u);
}

TEST_F(TransportTest, TooManyQueuedBytesEndTheConnection) {
  open();
  // With the newline 600001 bytes, so one line fits but two waiting together make 1200002, over
  // 1048576. Three are sent because the writer may already have taken the first, which then no
  // longer counts.
  std::string line(600000, 'q');
  line += "\n";
  for (int i = 0; i < 3; ++i) transport_.send(line);
  ASSERT_TRUE(pumpUntilClosed());
  EXPECT_EQ(closedCount(), 1u);
}

TEST_F(TransportTest, ALineOverTheLimitEndsTheConnection) {
  open();
  // One byte more than a single line may have, so send() ends the connection without queuing it.
  transport_.send(std::string(1048577, 'q'));
  ASSERT_TRUE(pumpUntilClosed());
  EXPECT_EQ(closedCount(), 1u);
}

TEST_F(TransportTest, AServerThatStopsReadingIsLeft) {
  open();
  // One line larger than the socket buffers: the write cannot finish.
  transport_.send(std::string(1048575, 'q') + "\n");
  ASSERT_TRUE(pumpUntilClosed());  // the write gives up after a second
  EXPECT_EQ(closedCount(), 1u);
}

TEST_F(TransportTest, DisconnectMakesPostedMessagesStaleAndFreesThem) {
  std::uint64_t before = transport_.generation();
  transport_.disconnect();
  // disconnect() raises the generation even when nothing was connected, and connect() raises it
  // once more.
  EXPECT_EQ(transport_.generation(), before + 1);
  open();
  EXPECT_EQ(transport_.generation(), before + 2);
  ASSERT_TRUE(server_->writeRaw(R"({"op":"x"})" "\n" R"({"op":"y"})" "\n"));
  // Until a line is posted, or the disconnect below would have nothing to make stale.
  for (std::uint64_t end = platform::tsf::TickCount() + 30000;
       platform::tsf::TickCount() < end && !PeekMessageW(nullptr, window_, 0x8029, 0x8029, PM_NOREMOVE);)
    TovamiWaitMessage(20);
  // PM_NOREMOVE leaves the line in the queue, so disconnect() has something to free.
  ASSERT_TRUE(PeekMessageW(nullptr, window_, 0x8029, 0x8029, PM_NOREMOVE));
  transport_.disconnect();
  EXPECT_EQ(transport_.generation(), before + 3);
  // The range covers both message numbers, so neither a line nor a closed message may remain.
  EXPECT_FALSE(PeekMessageW(nullptr, window_, 0x8029, 0x802A, PM_NOREMOVE));
  EXPECT_FALSE(transport_.connected());
}

TEST_F(TransportTest, RefusesAServerOfAnotherUser) {
  if (platform::tsf::CurrentUserId() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // The server runs under another user id and needs access to this folder to create its pipe.
  fs::permissions(dir_, fs::perms::all);
  server_ = std::make_unique<platform::tsf::LineServer>(path_, 65534u);
  // Shows that the refusal below is not just a missing server.
  ASSERT_TRUE(server_->listening());
  EXPECT_FALSE(transport_.connect(path_, window_, 0x8029, 0x802A));
  EXPECT_FALSE(transport_.connected());
  // The same server as this user is accepted.
  server_.reset();
  server_ = std::make_unique<platform::tsf::LineServer>(path_);
  EXPECT_TRUE(transport_.connect(path_, window_, 0x8029, 0x802A));
}

TEST(PipeNames, NameTheUsersPipeInTheRuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  // The expected name ends with the user id, which serves as the SID here.
  EXPECT_EQ(userPipe(), "/run/user/7/tovami/Tovami.Voice.TSF." + std::to_string(platform::tsf::CurrentUserId()));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(userPipe(), "");
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  // A default token is ordinary: not elevated, at level 0x2000. The cases below change one
  // property at a time.
  platform::tsf::ProcessToken t;
  std::uint32_t level = 0;
  EXPECT_TRUE(ordinaryToken(t, level));
  EXPECT_EQ(level, 0x2000u);
  t.elevated = true;
  EXPECT_FALSE(ordinaryToken(t, level));
  t.elevated = false;
  // The upper bound itself is already outside the range.
  t.integrity = 0x3000;
  EXPECT_FALSE(ordinaryToken(t, level));
  t.integrity = 0x1000;
  EXPECT_FALSE(ordinaryToken(t, level));
}

}  // namespace
}  // namespace tovami::textservice
