/*
 * Checks the key tables and paste plan as plain values, then runs the hold-key hook, the injected
 * Ctrl+V and the field probe on a virtual desktop. There xdotool plays the other programs'
 * keyboard, while platform::desktop::Keyboard sends the keys that count as our own. Hook events
 * reach a Seen, where each test waits for a number of them and compares the whole list, so order
 * and surplus events matter as well.
 */
#include "desktop/infrastructure/windows/keys.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/infrastructure/windows/hold_hook.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/desktop/testing/focus.h"

namespace tovami::windows {
namespace {

using platform::desktop::testing::VirtualDesktop;

TEST(PasteKeys, PlanReleasesHeldModifiersInTableOrder) {
  struct Case {
    std::vector<std::uint32_t> held;
    std::vector<std::uint32_t> releases;
  };
  // In the last case the held keys are listed Win, Shift, Alt, yet the releases come out Alt,
  // Shift, Win, each generic code ahead of its side.
  const Case cases[] = {
      {{}, {}},
      {{0xA2}, {}},                      // Ctrl is never released
      {{0xA0}, {0x10, 0xA0}},            // left Shift
      {{0xA5}, {0x12, 0xA5}},            // right Alt
      {{0x5C, 0xA1, 0xA4}, {0x12, 0xA4, 0x10, 0xA1, 0x5C}},
  };
  for (const auto& c : cases) {
    auto plan = PlanPaste(c.held);
    EXPECT_EQ(plan.releases, c.releases);
    EXPECT_EQ(plan.press, (std::vector<std::pair<std::uint32_t, bool>>{{0xA2, true}, {0x56, true}, {0x56, false}}));
  }
  EXPECT_EQ(VirtualKeyOf(0xfe03), 0xA5u);  // AltGr
  EXPECT_EQ(VirtualKeyOf(0xffea), 0xA5u);
  EXPECT_EQ(VirtualKeyOf('v'), 0x56u);
  EXPECT_EQ(VirtualKeyOf(0xffc2), 0x74u);  // F5
  EXPECT_EQ(KeysymOf(0x56), std::uint32_t('v'));
}

// Events the hook reported, waited for.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  // An event becomes "key:number". In the tests below 0 comes with the press of a hold key, 1 with
  // its release, and 2 when another key is struck while it is down.
  HoldCallback Callback() {
    return [this](const holdkey::HoldKey& key, holdkey::Event e) {
      std::lock_guard lock(mu);
      events.push_back(key + ":" + std::to_string(int(e)));
      cv.notify_all();
    };
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // The time limit turns a missing event into a failed comparison instead of a hang: whatever
    // has arrived by then is returned. The events stay stored until Take empties them.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    return events;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class KeysDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
  }
  // Stops the hook while the virtual desktop still exists, also after a test that ended early on a
  // failed assertion.
  void TearDown() override { StopHold(); }
  int Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return vd_->Run(args);
  }
  std::unique_ptr<VirtualDesktop> vd_;
};

TEST_F(KeysDesktop, HookMatchesOtherProgramsKeysAndSkipsOurOwn) {
  StopHold();  // none running
  Seen seen;
  auto started = StartHoldKeys({"right_alt", "ctrl+space"}, seen.Callback());
  ASSERT_EQ(started, nullptr) << support::MessageOf(started);
  // Were the first hook still running beside the second, each key would be reported twice and the
  // list below would begin with "right_alt:0" two times.
  ASSERT_EQ(StartHoldKeys({"right_alt", "ctrl+space"}, seen.Callback()), nullptr);  // replaces, one hook
  Xdotool({"keydown", "Alt_R"});
  Xdotool({"keyup", "Alt_R"});
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"right_alt:0", "right_alt:1"}));
  seen.Take();
  Xdotool({"keydown", "Alt_R"});
  // A key struck during the hold is reported between press and release, as the 2 in the middle.
  Xdotool({"key", "a"});
  Xdotool({"keyup", "Alt_R"});
  EXPECT_EQ(seen.WaitFor(3), (std::vector<std::string>{"right_alt:0", "right_alt:2", "right_alt:1"}));
  seen.Take();
  Xdotool({"key", "ctrl+space"});
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"ctrl+space:0", "ctrl+space:1"}));
  seen.Take();
  // Our own keys, even the hold key, are never seen; the next foreign key still is.
  auto kb = platform::desktop::Keyboard::Open();
  ASSERT_TRUE(kb);
  // 0xffea is the right Alt, the very key being watched, so only the sender can tell this press
  // from the next one.
  ASSERT_TRUE((*kb)->Send({{0xffea, true}, {0xffea, false}}));
  Xdotool({"key", "Alt_R"});
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"right_alt:0", "right_alt:1"}));
  StopHold();
  Xdotool({"key", "Alt_R"});
  // Leaves time for a late event to show up before the count. Two in all proves both points: our
  // own press would have added a pair, and so would the press after StopHold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.Take().size(), 2u);
}

TEST_F(KeysDesktop, RecorderAndHeldKeysAndBadKeys) {
  // A refused key gives an error, so the null callback is not needed here.
  auto bad = StartHoldKeys({"fn"}, nullptr);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(support::MessageOf(bad), "TARGET_UNSUPPORTED: hold key not available on Windows");
  Seen seen;
  ASSERT_EQ(StartHoldKeys({"record_shortcut"}, seen.Callback()), nullptr);
  Xdotool({"key", "a"});
  // The modifiers are pressed Shift first, but the recorder names them in its own order, Ctrl
  // before Shift. The plain "a" before it gives an event with an empty key.
  Xdotool({"key", "shift+ctrl+v"});
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{":4", "ctrl+shift+v:3"}));
  // A key held at registration reports nothing when let go.
  seen.Take();
  Xdotool({"keydown", "Alt_R"});
  auto again = StartHoldKeys({"right_alt"}, seen.Callback());
  ASSERT_EQ(again, nullptr) << support::MessageOf(again);
  // Had this release been reported, the list would start with "right_alt:1" and not with the press
  // that follows.
  Xdotool({"keyup", "Alt_R"});
  Xdotool({"key", "Alt_R"});
  EXPECT_EQ(seen.WaitFor(2), (std::vector<std::string>{"right_alt:0", "right_alt:1"}));
}

TEST_F(KeysDesktop, CtrlVReleasesHeldShiftAndTheProbeSeesLengthChanges) {
  auto win = vd_->Window({"entry:plain"});
  ASSERT_TRUE(win);
  ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(win->Window())}), 0);
  ASSERT_TRUE(win->Focus("plain"));
  auto d = platform::desktop::OpenDesktop();
  ASSERT_TRUE(d);
  // Waits are bounds, not timings: a loaded machine may take seconds to deliver a key.
  platform::desktop::testing::FocusReaches(**d, std::uint32_t(win->Pid()), "text");
  ASSERT_EQ(win->Ask("set plain \"abc\""), "ok");
  // The empty element reference lets the probe take whatever field has the focus in the window's
  // process.
  FieldProbe same(**d, std::uint32_t(win->Pid()), {});
  ASSERT_TRUE(same.Known());
  ASSERT_EQ(win->Ask("set plain \"xyz\""), "ok");
  EXPECT_FALSE(same.Landed());  // equal length
  // A new probe starts from the present length, 3, and the typed letters move it away from that.
  FieldProbe probe(**d, std::uint32_t(win->Pid()), {});
  Xdotool({"type", "de"});
  bool landed = false;
  // Allows at least 30 seconds, 1200 rounds of 25 ms, and stops at the first change.
  for (int i = 0; i < 1200 && !landed; ++i) {
    landed = probe.Landed();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(landed);
  EXPECT_EQ(win->Text("plain").size(), 7u);  // five characters, quoted

  auto kb = platform::desktop::Keyboard::Open();
  ASSERT_TRUE(kb);
  Xdotool({"keydown", "Shift_L"});
  auto held = (*kb)->HeldKeysyms();
  // Shift has to be seen as held first, or finding it released afterwards would prove nothing.
  ASSERT_NE(std::find(held.begin(), held.end(), 0xffe1u), held.end());
  ASSERT_TRUE(PostCtrlV(**kb));
  held = (*kb)->HeldKeysyms();
  EXPECT_EQ(std::find(held.begin(), held.end(), 0xffe1u), held.end());
  EXPECT_EQ(std::find(held.begin(), held.end(), 0xffe3u), held.end());  // Ctrl let go too

  // With a process id that is not the window's, no field is read, so the probe stays unknown and
  // never reports a landing.
  FieldProbe secret_free(**d, std::uint32_t(win->Pid()) + 100000, {});
  EXPECT_FALSE(secret_free.Known());
  EXPECT_FALSE(secret_free.Landed());
}

}  // namespace
}  // namespace tovami::windows
