#include "desktop/bootstrap/holdhook/holdhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "desktop/infrastructure/windows/hold_hook.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using platform::desktop::testing::VirtualDesktop;
using Calls = std::vector<std::string>;

// The shell's UI thread with the hold keys on it, the real hook and a coordinator stand-in.
class HoldDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_ = VirtualDesktop::Start();
    ASSERT_TRUE(vd_);
    state_.Model.State = "ready";
    ui_ = std::thread([this] { Loop(); });
  }
  void TearDown() override {
    OnUi([this] {
      if (keys_) keys_->ClearDeferredHold();
    });
    windows::StopHold();
    OnUi([this] { keys_.reset(); });
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (ui_.joinable()) ui_.join();
  }

  void Register(const std::string& hold, const std::string& translate = "") {
    OnUi([this, hold, translate] {
      state_.Preferences.HoldKey = hold;
      state_.Preferences.SecondHoldKey = "off";
      state_.Preferences.TranslateKey = translate;
      HoldHooks h;
      UseDesktopHook(h);
      h.Post = [this](std::function<void()> fn) {
        Post(std::move(fn));
        // The keys are registered again right after the next hook event was handled.
        if (reregister_.exchange(false)) Post([this] { keys_->StartHoldKey(); });
      };
      h.Record = [this](const std::string& event, const support::Err&) { Note(event); };
      h.Snapshot = [this] { return snapshot_; };
      h.StartShortcut = [this](const domain::TranslationLanguage& l) {
        Note("Start:" + l.Text());
        snapshot_.Identity.SessionID = "s";
        snapshot_.State = domain::SessionState::kCapturing;
        snapshot_.Active = true;
      };
      h.Stop = [this] {
        Note("Stop");
        snapshot_ = {};
      };
      h.CancelAny = [this] {
        Note("Cancel");
        snapshot_ = {};
      };
      if (!keys_) keys_ = std::make_unique<HoldKeys>(state_, std::move(h));
      keys_->StartHoldKey();
    });
    ASSERT_TRUE(WaitCalls({"hold_register"}));
    bool active = false;
    OnUi([&] { active = state_.Hold.Active; });
    ASSERT_TRUE(active);
  }

  int Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return vd_->Run(args);
  }
  // Waits (a bound, not a timing) until the calls so far are `want`, then takes them.
  bool WaitCalls(const Calls& want, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, bound, [&] { return calls_.size() >= want.size(); });
    EXPECT_EQ(calls_, want);
    calls_.clear();
    return ok;
  }
  // Waits until at least `d` has passed since the last call was noted.
  void HeldFor(support::Duration d) {
    std::unique_lock lock(mu_);
    const auto until = last_note_ + d;
    while (support::Clock::Real().Now() < until) {
      cv_.wait_until(lock, until);
    }
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void OnUi(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    Post([&] {
      fn();
      std::lock_guard l(m);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    ASSERT_TRUE(tovami::testsupport::WaitFor(cv, l, [&] { return ran; })) << "the step did not run on the loop";
  }

  std::unique_ptr<VirtualDesktop> vd_;
  std::atomic<bool> reregister_{false};

  void Note(const std::string& c) {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    last_note_ = support::Clock::Real().Now();
    cv_.notify_all();
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  runtime::State state_;                // UI thread
  application::Snapshot snapshot_;      // UI thread
  std::unique_ptr<HoldKeys> keys_;      // UI thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  Calls calls_;
  support::TimePoint last_note_{};
  bool stop_ = false;
  std::thread ui_;
};

TEST_F(HoldDesktop, AHeldRightAltStartsAndItsReleaseStops) {
  Register("right_alt");
  Xdotool({"keydown", "Alt_R"});
  ASSERT_TRUE(WaitCalls({"hold_start", "Start:"}));
  HeldFor(std::chrono::seconds(1));
  Xdotool({"keyup", "Alt_R"});
  EXPECT_TRUE(WaitCalls({"hold_stop", "Stop"}));
}

TEST_F(HoldDesktop, ATapRunsOnUntilTheNextPressAndAnotherKeyCancels) {
  Register("right_alt");
  // No pause between the press and the release: a tap however slow the machine is to run xdotool.
  Xdotool({"key", "--delay", "0", "Alt_R"});
  ASSERT_TRUE(WaitCalls({"hold_start", "Start:"}));
  Xdotool({"keydown", "Alt_R"});
  ASSERT_TRUE(WaitCalls({"hold_stop", "Stop"}));
  Xdotool({"keyup", "Alt_R"});
  Xdotool({"keydown", "Alt_R"});
  ASSERT_TRUE(WaitCalls({"hold_start", "Start:"}));
  Xdotool({"key", "a"});
  ASSERT_TRUE(WaitCalls({"hold_cancel", "Cancel"}));
  Xdotool({"keyup", "Alt_R"});
}

TEST_F(HoldDesktop, ARightCtrlThatAChordUsesWaitsThenStartsOrGivesWayToTheChord) {
  Register("right_ctrl", "ctrl+t");
  // Alone: a press 300 ms after it went down.
  Xdotool({"keydown", "Control_R"});
  ASSERT_TRUE(WaitCalls({"hold_start", "Start:"}));
  HeldFor(std::chrono::milliseconds(500));
  Xdotool({"keyup", "Control_R"});
  ASSERT_TRUE(WaitCalls({"hold_stop", "Stop"}));
  // With the chord's key: the chord translates instead. One xdotool sends both, so the key
  // comes well within the 300 ms however slow a loaded machine is to start a process.
  Xdotool({"keydown", "--delay", "0", "Control_R", "key", "--delay", "0", "t"});
  ASSERT_TRUE(WaitCalls({"hold_start", "Start:en"}));
  Xdotool({"keyup", "Control_R"});
}

TEST_F(HoldDesktop, ARegistrationDropsADeferredPress) {
  Register("right_ctrl", "ctrl+t");
  reregister_ = true;
  Xdotool({"keydown", "Control_R"});
  ASSERT_TRUE(WaitCalls({"hold_register"}));
  HeldFor(std::chrono::milliseconds(800));  // well past the deferred press's 300 ms
  Xdotool({"keyup", "Control_R"});
  Xdotool({"key", "a"});  // something the hook reports nothing for, to flush the posts
  bool holding = true;
  OnUi([&] { holding = state_.Hold.Holding; });
  EXPECT_FALSE(holding);
  EXPECT_TRUE(WaitCalls({}, std::chrono::seconds(0)));
}

}  // namespace
}  // namespace tovami::bootstrap
