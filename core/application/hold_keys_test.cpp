#include "core/application/hold_keys.h"

#include <gtest/gtest.h>

namespace tovami::application {
namespace {

using namespace std::chrono_literals;

TEST(HoldKeys, Lists) {
  auto win = HoldKeysFor("windows");
  ASSERT_EQ(win.size(), 7u + 24u);
  EXPECT_EQ(win.front(), "right_alt");
  EXPECT_EQ(win.back(), "f24");
  auto mac = HoldKeysFor("darwin");
  ASSERT_EQ(mac.size(), 9u + 20u);
  EXPECT_EQ(mac.front(), "fn");
  EXPECT_TRUE(HoldKeysFor("linux").empty());
  EXPECT_EQ(ShortcutKeysFor("windows").size(), 24u + 26u + 10u + 24u);
  EXPECT_EQ(ShortcutKeysFor("darwin").size(), 24u + 26u + 10u + 20u);
  EXPECT_TRUE(ShortcutKeysFor("linux").empty());
}

TEST(HoldKeys, FunctionKeys) {
  for (const char* k : {"f1", "f01", "f24"}) EXPECT_TRUE(IsFunctionKey(k)) << k;
  for (const char* k : {"", "f", "f0", "f25", "F5", "fx", "f-1"}) EXPECT_FALSE(IsFunctionKey(k)) << k;
}

TEST(HoldKeys, HoldShortcut) {
  EXPECT_EQ(HoldShortcut("windows", 0, "f5").text, "f5");
  EXPECT_TRUE(HoldShortcut("windows", 0, "f5").ok);
  EXPECT_FALSE(HoldShortcut("windows", 0, "a").ok);
  EXPECT_EQ(HoldShortcut("windows", 5, "v").text, "ctrl+shift+v");
  EXPECT_EQ(HoldShortcut("darwin", 15, "space").text, "ctrl+alt+shift+super+space");
  EXPECT_FALSE(HoldShortcut("windows", 16, "v").ok);
  EXPECT_FALSE(HoldShortcut("windows", 1, "right_alt").ok);
}

TEST(HoldKeys, Parse) {
  auto p = ParseHoldShortcut("windows", "shift+ctrl+v");
  EXPECT_EQ(p.modifiers, 5);
  EXPECT_EQ(p.key, "v");
  EXPECT_FALSE(p.ok);
  for (const char* bad : {"ctrl+ctrl+v", "cmd+v"}) {
    auto q = ParseHoldShortcut("windows", bad);
    EXPECT_EQ(q.modifiers, 0) << bad;
    EXPECT_EQ(q.key, "") << bad;
    EXPECT_FALSE(q.ok) << bad;
  }
  EXPECT_TRUE(ParseHoldShortcut("windows", "ctrl+shift+v").ok);
}

TEST(HoldKeys, Known) {
  EXPECT_FALSE(KnownHoldKey("windows", "ctrl"));
  EXPECT_FALSE(KnownHoldKey("windows", "ctrl+right_alt"));
  EXPECT_TRUE(KnownHoldKey("windows", "super+space"));
  EXPECT_FALSE(KnownHoldKey("darwin", "f21"));
  EXPECT_TRUE(KnownHoldKey("linux", ""));
  EXPECT_FALSE(KnownHoldKey("linux", "right_alt"));
  EXPECT_TRUE(KnownSecondHoldKey("windows", "off"));
  EXPECT_FALSE(KnownSecondHoldKey("linux", "off"));
  EXPECT_TRUE(KnownTranslateKey("linux", ""));
  EXPECT_TRUE(KnownTranslateKey("linux", "off"));
  EXPECT_FALSE(KnownTranslateKey("linux", "f5"));
  EXPECT_FALSE(HoldKeysConflict("off", "off"));
  EXPECT_FALSE(HoldKeysConflict("", ""));
  EXPECT_TRUE(HoldKeysConflict("right_alt", "right_alt"));
}

TEST(HoldGesture, Sequences) {
  const support::TimePoint t0{std::chrono::hours(1)};
  using A = HoldAction;
  {
    HoldGesture g;
    EXPECT_EQ(g.Press(t0, HoldSession::kIdleReady), A::kStart);
    EXPECT_EQ(g.Release(t0 + 299ms), A::kNone);  // a tap leaves the dictation running
  }
  {
    HoldGesture g;
    EXPECT_EQ(g.Press(t0, HoldSession::kIdleReady), A::kStart);
    EXPECT_EQ(g.Release(t0 + 300ms), A::kStop);
  }
  {
    HoldGesture g;
    EXPECT_EQ(g.Press(t0, HoldSession::kRunning), A::kStop);
    EXPECT_EQ(g.Release(t0 + 5s), A::kNone);
  }
  {
    HoldGesture g;
    EXPECT_EQ(g.Press(t0, HoldSession::kIdleReady), A::kStart);
    EXPECT_EQ(g.Press(t0 + 50ms, HoldSession::kRunning), A::kNone);  // key repeat
  }
  {
    HoldGesture g;
    EXPECT_EQ(g.Press(t0, HoldSession::kIdleReady), A::kStart);
    EXPECT_EQ(g.Other(), A::kCancel);
    EXPECT_EQ(g.Release(t0 + 1s), A::kNone);
  }
  {
    HoldGesture g;
    g.Threshold = 100ms;
    EXPECT_EQ(g.Press(t0, HoldSession::kBusy), A::kNone);
    EXPECT_EQ(g.Other(), A::kNone);
    g.Reset();
    EXPECT_EQ(g.Release(t0), A::kNone);
    EXPECT_EQ(g.Press(t0, HoldSession::kIdleReady), A::kStart);
    EXPECT_EQ(g.Release(t0 + 100ms), A::kStop);
  }
}

}  // namespace
}  // namespace tovami::application
