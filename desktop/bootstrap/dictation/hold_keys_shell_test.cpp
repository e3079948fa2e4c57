/*
 * Runs HoldKeys against fake hooks and checks two things: the order of the calls it makes and the
 * state it leaves behind. A key event enters through the callback that registration hands over,
 * may wait in a queue standing in for the UI thread, and takes effect when the queue is drained.
 * Time moves only when a test advances the fake clock, so hold lengths and the 300 ms deferral are
 * exact. The fake coordinator changes its snapshot inside its own calls, so later key events meet
 * the session that earlier ones produced. A test has to register before it sends a key, because
 * registration is what fills in the callback.
 */
#include "desktop/bootstrap/dictation/hold_keys_shell.h"

#include <gtest/gtest.h>

#include <deque>

namespace tovami::bootstrap {
namespace {

using holdkey::Event;
using std::chrono::milliseconds;
using Calls = std::vector<std::string>;

// The shell around the hold keys: a hook that remembers its callback, a UI queue drained by
// the test, and a coordinator whose state the test sets.
struct Rig {
  support::FakeClock clock;
  runtime::State state;
  Calls calls;
  std::deque<std::function<void()>> posted;
  HoldCallback hook;
  std::vector<application::HoldKey> registered;
  support::Err register_error;
  application::Snapshot snapshot;
  std::unique_ptr<HoldKeys> keys;

  Rig() {
    state.Preferences.HoldKey = "right_alt";
    state.Preferences.SecondHoldKey = "off";
    state.Preferences.TranslateKey = "";
    state.Model.State = "ready";
    HoldHooks h;
    h.StartHoldKeys = [this](const std::vector<application::HoldKey>& list, HoldCallback cb) {
      registered = list;
      // Stored even when register_error makes the registration fail. Each new registration
      // overwrites it, so a test that needs the earlier callback must copy it first.
      hook = std::move(cb);
      return register_error;
    };
    h.StopHoldKey = [this] { calls.push_back("StopHook"); };
    h.Post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    h.Invalidate = [] {};
    h.Record = [this](const std::string& event, const support::Err& err) {
      // Success leaves the bare event name; a failure adds its code, as in
      // "hold_register:DEVICE_UNAVAILABLE".
      calls.push_back(event + (err ? ":" + domain::CodeOf(err).Text() : ""));
    };
    h.Snapshot = [this] { return snapshot; };
    // The snapshot turns to capturing within the call, so the next key event already sees a
    // running session. Without a translation language the entry reads "Start:", with Japanese
    // "Start:ja".
    h.StartShortcut = [this](const domain::TranslationLanguage& l) {
      calls.push_back("Start:" + l.Text());
      snapshot.Identity.SessionID = "s";
      snapshot.State = domain::SessionState::kCapturing;
      snapshot.Active = true;
    };
    h.Stop = [this] {
      calls.push_back("Stop");
      // Stopping only moves on to finalizing: Active and the session ID stay set. Tests that go on
      // to a second dictation therefore clear the snapshot themselves.
      snapshot.State = domain::SessionState::kFinalizing;
    };
    h.CancelAny = [this] {
      calls.push_back("Cancel");
      snapshot.State = domain::SessionState::kCancelled;
      snapshot.Active = false;
    };
    h.SetTranslating = [this](bool on) { calls.push_back(on ? "Translating" : "NotTranslating"); };
    keys = std::make_unique<HoldKeys>(state, std::move(h), clock);
  }
  // Destroys HoldKeys first, while the state, the clock and the containers its hooks refer to
  // still exist.
  ~Rig() { keys.reset(); }

  // Clears the log so that "StopHook" and "hold_register" do not show up in the expectations of
  // tests about key events.
  void Register() {
    keys->StartHoldKey();
    calls.clear();
  }
  // The hook thread reports a key now; the UI thread then runs what was posted.
  void Key(const std::string& key, Event event) {
    hook(key, event);
    Drain();
  }
  // The clock moves before the queue is drained, so work posted because a time was reached runs
  // within the same call.
  void After(milliseconds d) {
    clock.Advance(d);
    Drain();
  }
  void Drain() {
    while (!posted.empty()) {
      // Taken off the queue before it runs: a function may post another one, and the loop then
      // runs that in the same drain.
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  // Hands out the log and empties it, so each expectation covers only the calls made since the
  // previous Take.
  Calls Take() { return std::exchange(calls, {}); }
};

TEST(ShellHold, RegistrationOfTheDistinctKeys) {
  struct Case {
    const char* hold;
    const char* second;
    const char* translate;
    const char* recording;
    Calls want;
  };
  // Both "off" and an empty string add no key. In the second row the translate key repeats the
  // hold key and is registered once; the order stays hold, second, translate. In the last row a
  // recording in progress replaces the whole list with "record_shortcut".
  const std::vector<Case> cases = {
      {"right_alt", "off", "", "", {"right_alt"}},
      {"right_alt", "right_ctrl", "right_alt", "", {"right_alt", "right_ctrl"}},
      {"ctrl+shift+d", "", "alt+t", "", {"ctrl+shift+d", "alt+t"}},
      {"right_alt", "off", "alt+t", "settings", {"record_shortcut"}},
  };
  for (const auto& k : cases) {
    Rig rig;
    rig.state.Preferences.HoldKey = k.hold;
    rig.state.Preferences.SecondHoldKey = k.second;
    rig.state.Preferences.TranslateKey = k.translate;
    rig.state.Hold.Recording = k.recording;
    rig.keys->StartHoldKey();
    EXPECT_EQ(rig.registered, k.want) << k.hold;
    EXPECT_TRUE(rig.state.Hold.Active);
    // The old hook is stopped before every registration, even the first one, and the result is
    // recorded afterwards.
    EXPECT_EQ(rig.Take(), (Calls{"StopHook", "hold_register"}));
  }
  // Nothing to register; a failed registration shows its code.
  Rig none;
  none.state.Preferences.HoldKey = "off";
  none.keys->StartHoldKey();
  EXPECT_TRUE(none.registered.empty());
  EXPECT_FALSE(none.state.Hold.Active);
  Rig failing;
  // The state keeps the error's code; the message text does not appear in the recorded call.
  failing.register_error = domain::Fail(domain::ErrorCode::kDeviceUnavailable, "no XInput2");
  failing.keys->StartHoldKey();
  EXPECT_FALSE(failing.state.Hold.Active);
  EXPECT_EQ(failing.state.Hold.Failure, domain::ErrorCode::kDeviceUnavailable);
  EXPECT_EQ(failing.Take(), (Calls{"StopHook", "hold_register:DEVICE_UNAVAILABLE"}));
}

// A hold of 1000 ms ends the dictation on release, unlike the 100 ms tap in the next test. The
// translating flag is set before the session starts, so the order in the expected list matters.
TEST(ShellHold, AHoldStartsAndItsReleaseStops) {
  Rig rig;
  rig.Register();
  rig.Key("right_alt", Event::Press);
  EXPECT_TRUE(rig.state.Hold.Holding);
  EXPECT_EQ(rig.state.Hold.PressedKey, "right_alt");
  rig.After(milliseconds(1000));
  rig.Key("right_alt", Event::Release);
  EXPECT_FALSE(rig.state.Hold.Holding);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:", "hold_stop", "Stop"}));
}

TEST(ShellHold, ATapRunsHandsFreeUntilTheNextPress) {
  Rig rig;
  rig.Register();
  rig.Key("", Event::Press);  // empty: the preference's hold key
  rig.After(milliseconds(100));
  rig.Key("", Event::Release);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:"}));
  // The key is up and Holding is false, yet no stop was recorded: from here the dictation runs
  // without a key.
  EXPECT_FALSE(rig.state.Hold.Holding);
  rig.After(milliseconds(2000));
  rig.Key("right_alt", Event::Press);
  EXPECT_EQ(rig.Take(), (Calls{"hold_stop", "Stop"}));
  // The press has already stopped the dictation, so its own release, however late, must neither
  // stop again nor start anything.
  rig.After(milliseconds(500));
  rig.Key("right_alt", Event::Release);
  EXPECT_EQ(rig.Take(), Calls{});
}

// A suspend or screen lock during a hold: the release never comes, and after the capture reset
// the next press starts a dictation again (not taken as the held key's repeat).
TEST(ShellHold, TheCaptureResetForgetsAKeyStillDown) {
  Rig rig;
  rig.Register();
  rig.Key("right_alt", Event::Press);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:"}));
  rig.keys->ResetGesture();
  // Puts the fake coordinator back to no session; otherwise it would still report the capture
  // begun by the first press.
  rig.snapshot = {};
  EXPECT_FALSE(rig.state.Hold.Holding);
  rig.After(milliseconds(5000));
  rig.Key("right_alt", Event::Press);
  EXPECT_TRUE(rig.state.Hold.Holding);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:"}));
  EXPECT_TRUE(rig.state.Hold.Active);  // still registered
}

TEST(ShellHold, AnotherKeyDuringTheHoldCancels) {
  Rig rig;
  rig.Register();
  rig.Key("right_alt", Event::Press);
  // The event carries the name of the held key, not of the other key that was struck.
  rig.Key("right_alt", Event::Other);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:", "hold_cancel", "Cancel"}));
  EXPECT_FALSE(rig.state.Hold.Holding);
  // A press of a second key while the first is held cancels the first and starts anew.
  rig.state.Preferences.SecondHoldKey = "right_ctrl";
  // Registers again so that the newly set second key is part of the registration.
  rig.Register();
  rig.snapshot = {};
  rig.Key("right_alt", Event::Press);
  rig.snapshot = {};  // the dictation ended meanwhile: the new press may start again
  rig.Key("right_ctrl", Event::Press);
  // The takeover calls Cancel without a "hold_cancel" record, unlike the Other event above, and
  // does so although the snapshot was just cleared. The cancel comes before the new start.
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:", "Cancel", "hold_start", "NotTranslating",
                               "Start:"}));
  rig.Key("right_alt", Event::Release);  // not the owner any more: ignored
  EXPECT_TRUE(rig.state.Hold.Holding);
}

TEST(ShellHold, APressWhileTheModelIsNotReadyOnlyNotesThePress) {
  Rig rig;
  rig.state.Model.State = "loading";
  rig.Register();
  // Moves the clock on after registration, so the stamp checked below must come from the press
  // itself.
  rig.After(milliseconds(10));
  rig.Key("right_alt", Event::Press);
  EXPECT_EQ(rig.Take(), Calls{});
  EXPECT_EQ(rig.state.Hold.Pressed, rig.clock.WallNow());
  EXPECT_EQ(rig.state.Hold.PressedKey, "right_alt");
}

// Right Ctrl is the hold key and Ctrl also begins the translate chord, so a lone Ctrl cannot count
// as a press at once. The four parts cover how the wait can end: time runs out, an early release,
// the chord, or another key.
TEST(ShellHold, ADeferredSoloModifierBecomesAPressAt300MillisecondsAfterItWentDown) {
  Rig rig;
  rig.state.Preferences.HoldKey = "right_ctrl";
  rig.state.Preferences.TranslateKey = "ctrl+shift+t";
  rig.state.Preferences.TranslateLanguage = domain::TranslationLanguage("ja");
  rig.Register();
  // Held alone: the press comes 300 ms after the key went down, stamped with that time.
  rig.hook("right_ctrl", Event::DeferredPress);
  rig.clock.Advance(milliseconds(120));  // the UI thread is late
  const auto down = rig.clock.WallNow() - milliseconds(120);
  rig.Drain();
  // 120 + 179 = 299 ms since the key went down, so nothing may start yet; the next millisecond
  // makes 300. Counting from the late drain instead would put the press at 420 ms.
  rig.After(milliseconds(179));
  EXPECT_EQ(rig.Take(), Calls{});
  rig.After(milliseconds(1));
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:"}));
  // The stamp is the time the key went down, not the time the deferred press took effect.
  EXPECT_EQ(rig.state.Hold.Pressed, down);
  rig.After(milliseconds(700));
  rig.Key("right_ctrl", Event::Release);
  EXPECT_EQ(rig.Take(), (Calls{"hold_stop", "Stop"}));

  // Tapped: a press at its key-down time, then the release: hands-free.
  rig.snapshot = {};
  rig.Key("right_ctrl", Event::DeferredPress);
  rig.After(milliseconds(100));
  rig.Key("right_ctrl", Event::Release);
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "NotTranslating", "Start:"}));
  // Now 600 ms after key-down, past the 300 ms mark: the deferral that the release settled must
  // not produce a second start.
  rig.After(milliseconds(500));
  EXPECT_EQ(rig.Take(), Calls{});

  // Then the chord: the chord's press replaces the deferred one and translates.
  rig.snapshot = {};
  rig.Key("right_ctrl", Event::DeferredPress);
  rig.After(milliseconds(50));
  rig.Key("ctrl+shift+t", Event::Press);
  // Carries the time to 550 ms after Ctrl went down, so a deferred press that had survived the
  // chord would show up as a second start.
  rig.After(milliseconds(500));
  EXPECT_EQ(rig.Take(), (Calls{"hold_start", "Translating", "Start:ja"}));
  rig.Key("ctrl+shift+t", Event::Release);
  EXPECT_EQ(rig.Take(), (Calls{"hold_stop", "Stop"}));

  // Another key while it is held drops it.
  rig.snapshot = {};
  rig.Key("right_ctrl", Event::DeferredPress);
  rig.Key("right_ctrl", Event::Other);
  rig.After(milliseconds(500));
  // No "hold_cancel" either, since the deferred press had not started a dictation.
  EXPECT_EQ(rig.Take(), Calls{});
}

TEST(ShellHold, ARegistrationDropsADeferredPressAndLateHookEvents) {
  Rig rig;
  rig.state.Preferences.HoldKey = "right_ctrl";
  rig.Register();
  // A copy, because the registration below overwrites rig.hook.
  auto old_hook = rig.hook;
  rig.Key("right_ctrl", Event::DeferredPress);
  rig.state.Preferences.HoldKey = "right_alt";
  // Called directly rather than through Register, which would clear the calls that the last
  // expectation checks.
  rig.keys->StartHoldKey();
  rig.After(milliseconds(400));
  // Names the key that is configured now, so the key name cannot be the reason it is ignored; only
  // the outdated registration can.
  old_hook("right_alt", Event::Press);  // an event of the old registration
  rig.Drain();
  EXPECT_EQ(rig.Take(), (Calls{"StopHook", "hold_register"}));
  EXPECT_FALSE(rig.state.Hold.Holding);
}

TEST(ShellHold, WhileRecordingOnlyOutcomesCountEachOnce) {
  Rig rig;
  rig.state.Hold.Recording = "hold";
  rig.Register();
  // A plain press is not an outcome: the sequence number is still 1 after the recorded chord that
  // follows.
  rig.Key("record_shortcut", Event::Press);
  rig.Key("ctrl+alt+d", Event::Recorded);
  EXPECT_EQ(rig.state.Hold.RecordedSeq, 1u);
  EXPECT_EQ(rig.state.Hold.RecordedKey, "ctrl+alt+d");
  rig.Key("x", Event::RecordInvalid);
  EXPECT_EQ(rig.state.Hold.RecordedSeq, 2u);
  // The rejected key "x" is not kept, and the chord recorded earlier is cleared as well.
  EXPECT_EQ(rig.state.Hold.RecordedKey, "");
  EXPECT_TRUE(rig.state.Hold.RecordInvalid);
  rig.Key("", Event::RecordCancelled);
  EXPECT_EQ(rig.state.Hold.RecordedSeq, 3u);
  EXPECT_FALSE(rig.state.Hold.RecordInvalid);
  EXPECT_TRUE(rig.state.Hold.RecordCancelled);
  EXPECT_EQ(rig.Take(), Calls{});
}

TEST(ShellHold, FinishingAndTheSessionSituation) {
  Rig rig;
  using S = domain::SessionState;
  struct Case {
    const char* id;
    S state;
    const char* model;
    application::HoldSession want;
  };
  // A session that is preparing or capturing counts as running even while the model loads. After a
  // finished session the model decides: completed with a ready model is idle, failed with a failed
  // model is busy.
  const std::vector<Case> cases = {
      {"s", S::kPreparing, "ready", application::HoldSession::kRunning},
      {"s", S::kCapturing, "loading", application::HoldSession::kRunning},
      {"s", S::kFinalizing, "ready", application::HoldSession::kBusy},
      {"s", S::kCompleted, "ready", application::HoldSession::kIdleReady},
      {"s", S::kFailed, "failed", application::HoldSession::kBusy},
      {"", S::kIdle, "ready", application::HoldSession::kIdleReady},
  };
  for (const auto& k : cases) {
    rig.snapshot.Identity.SessionID = k.id;
    rig.snapshot.State = k.state;
    rig.state.Model.State = k.model;
    EXPECT_EQ(rig.keys->HoldSession(), k.want) << k.state.Text();
  }
  // Finishing depends on the state: preparing has nothing to finalize and is cancelled, capturing
  // is stopped, and reviewing is left alone. The state is set anew each time because the fake
  // Cancel and Stop change it.
  rig.snapshot.State = S::kPreparing;
  rig.keys->FinishDictation();
  rig.snapshot.State = S::kCapturing;
  rig.keys->FinishDictation();
  rig.snapshot.State = S::kReviewing;
  rig.keys->FinishDictation();
  EXPECT_EQ(rig.Take(), (Calls{"Cancel", "Stop"}));
}

TEST(ShellHold, ConsentWithdrawnStopsTheHookAndGrantedRegistersAgain) {
  Rig rig;
  rig.state.Permissions.InputMonitoring = "granted";
  rig.Register();
  rig.Key("right_alt", Event::Press);
  rig.Take();
  const auto generation = rig.keys->Generation();
  rig.state.Permissions.InputMonitoring = "denied";
  // The argument is the permission as it was before; the present one is read from the state. Here
  // it goes from granted to denied.
  rig.keys->RefreshHoldConsent("granted");
  EXPECT_FALSE(rig.state.Hold.Active);
  EXPECT_FALSE(rig.state.Hold.Holding);
  EXPECT_EQ(rig.state.Hold.Failure, domain::ErrorCode::kPermissionDenied);
  // The generation rises on withdrawal too, not just the Active flag.
  EXPECT_GT(rig.keys->Generation(), generation);
  EXPECT_EQ(rig.Take(), (Calls{"StopHook", "Cancel"}));
  rig.state.Permissions.InputMonitoring = "granted";
  rig.keys->RefreshHoldConsent("denied");
  EXPECT_TRUE(rig.state.Hold.Active);
  EXPECT_EQ(rig.state.Hold.Failure.Text(), "");
  rig.keys->RefreshHoldConsent("granted");  // nothing changed: no registration
  EXPECT_EQ(rig.Take(), (Calls{"StopHook", "hold_register"}));
}

}  // namespace
}  // namespace tovami::bootstrap
