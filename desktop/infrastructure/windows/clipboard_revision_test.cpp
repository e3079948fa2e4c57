/*
 * Checks the ignore verdict on a private X session and the process-wide clipboard lock across
 * threads. One client writes through the marking call, while a second client and xclip stand for
 * foreign programs; the verdict is then read through the first client. The last own revision is
 * state shared by the process, so the foreign cases first make sure that it does not match.
 */
#include "desktop/infrastructure/windows/clipboard_revision.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/x11/testing/x_session.h"
#include "platform/x11/x11_clipboard.h"
#include "testsupport/wait.h"

namespace tovami::windows {
namespace {

using namespace std::chrono_literals;
using platform::x11::X11Clipboard;

class ClipboardRevisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::x11::testing::XSession::Start();
    ASSERT_TRUE(s) << support::MessageOf(s.error());
    session = std::move(*s);
    ours = Open();
    other = Open();  // another client on its own connection, like a password manager
  }
  // The checks here are non-fatal because a fatal gtest assertion needs a function returning void.
  // A failed open is therefore recorded and gives null.
  std::unique_ptr<X11Clipboard> Open() {
    auto c = X11Clipboard::Open({.display = session->Display()});
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // Both clients close before the session whose display they are connected to.
  void TearDown() override {
    ours.reset();
    other.reset();
    session.reset();
  }
  std::unique_ptr<platform::x11::testing::XSession> session;
  std::unique_ptr<X11Clipboard> ours, other;
};

TEST_F(ClipboardRevisionTest, OwnWritesAndExcludedContentAreIgnored) {
  auto own = MarkInternalClipboard(*ours, {{platform::kClipText, "dictated"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(LastOwnWriteRevision(), *own);
  auto v = ClipboardRevision(*ours);
  EXPECT_EQ(v.revision, *own);
  EXPECT_TRUE(v.ignore);
  // The own-write revision decides even when the content lacks the marker.
  auto bare = MarkInternalClipboard(*ours, {{platform::kClipText, "x"}});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(ClipboardRevision(*ours).ignore);

  // Each case is written by the other client, so its revision is not the noted own one and the
  // verdict has to come from the content. The hint excludes only by its value: "secret" is
  // ignored, "public" is not.
  struct Case {
    const char* name;
    platform::ClipContent content;
    bool ignore;
  } cases[] = {
      {"plain copy", {{platform::kClipText, "user text"}}, false},
      {"marked by a payload write", {{platform::kClipInternalMarker, std::string(16, 'r')}, {platform::kClipText, "clip"}}, true},
      {"password manager", {{platform::kClipText, "hunter2"}, {platform::kClipPasswordHint, "secret"}}, true},
      {"other hint value", {{platform::kClipText, "shown"}, {platform::kClipPasswordHint, "public"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rev = other->Write(c.content);
    ASSERT_TRUE(rev);
    auto verdict = ClipboardRevision(*ours);
    EXPECT_NE(verdict.revision, 0u);
    EXPECT_NE(verdict.revision, LastOwnWriteRevision());
    EXPECT_EQ(verdict.ignore, c.ignore);
  }
  // xclip, another program, copies.
  auto before = ours->Revision();
  auto xclip = session->Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "from xclip");
  ASSERT_TRUE(xclip);
  testsupport::Eventually([&] { return ours->Revision() != before; }, testsupport::kWaitBound, 10ms);
  auto verdict = ClipboardRevision(*ours);
  EXPECT_NE(verdict.revision, before);
  EXPECT_FALSE(verdict.ignore);
}

// The holds live outside the threads. Were they local to each thread, the first could release on
// exit and a second thread would then also succeed, making the count depend on timing.
TEST(ClipboardLockTest, OneHolderAtATime) {
  std::atomic<int> got{0};
  std::vector<platform::ClipboardLock::Hold> holds(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      holds[static_cast<std::size_t>(i)] = TryClipboard();
      if (holds[static_cast<std::size_t>(i)]) ++got;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_FALSE(TryClipboard());
  for (auto& h : holds) h.Release();
  auto again = TryClipboard();
  EXPECT_TRUE(again);
  // Take waits where TryClipboard gives up. The pause lets the waiter reach the held lock, and its
  // own hold ends with the lambda, so after the join the lock is free again.
  std::thread waiter([] { auto h = platform::ProcessClipboardLock().Take(); });
  std::this_thread::sleep_for(20ms);
  again.Release();
  waiter.join();
  EXPECT_TRUE(TryClipboard());
}

}  // namespace
}  // namespace tovami::windows
