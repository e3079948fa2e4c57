/*
 * Turns key events into dictation starts, stops and cancels. StartHoldKey registers the keys with
 * a callback that stamps the time and posts to the UI thread; there OnHoldKeyEvent sorts out
 * recording results and undecided presses, and Handle asks the gesture hold_ what to do and
 * carries the answer out through the hooks. ResetHold raises generation_, so an event posted under
 * an earlier registration is dropped when it arrives. Progress and failures go into state_.Hold.
 */
#include "desktop/bootstrap/dictation/hold_keys_shell.h"

#include <algorithm>

#include "core/domain/errors.h"

namespace tovami::bootstrap {
namespace {

using application::HoldAction;
using application::HoldKey;
using holdkey::Event;

bool Usable(const HoldKey& key) { return !key.empty() && key != application::kKeyOff; }

}  // namespace

HoldKeys::~HoldKeys() { ClearDeferredHold(); }

void HoldKeys::Record(const std::string& event, const support::Err& err) {
  if (hooks_.Record) hooks_.Record(event, err);
}

void HoldKeys::Invalidate() {
  if (hooks_.Invalidate) hooks_.Invalidate();
}

// Turns a stamp into wall time by its age: a stamp 200 ms old gives the wall time of 200 ms ago.
support::WallTime HoldKeys::WallOf(support::TimePoint at) {
  return clock_.WallNow() - std::chrono::duration_cast<support::WallTime::duration>(clock_.Now() - at);
}

void HoldKeys::ResetHold() {
  ++generation_;
  if (hooks_.StopHoldKey) hooks_.StopHoldKey();
  ClearDeferredHold();
  hold_.Reset();
  hold_key_.clear();
  state_.Hold.Active = false;
  state_.Hold.Holding = false;
}

void HoldKeys::ResetGesture() {
  ClearDeferredHold();
  hold_.Reset();
  hold_key_.clear();
  state_.Hold.Holding = false;
  Invalidate();
}

void HoldKeys::StartHoldKey() {
  ResetHold();
  state_.Hold.Failure = domain::ErrorCode();
  const auto& p = state_.Preferences;
  std::vector<HoldKey> keys;
  for (const auto& k : {p.HoldKey, p.SecondHoldKey, p.TranslateKey}) {
    if (Usable(k) && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  if (keys.empty()) return;
  if (!state_.Hold.Recording.empty()) keys = {"record_shortcut"};
  const auto generation = generation_;
  HoldCallback callback = [this, generation, post = hooks_.Post, &clock = clock_](const HoldKey& key, Event event) {
    // Stamped on the hook thread before posting, so a slow UI thread does not make a hold look
    // longer.
    const auto at = clock.Now();
    if (!post) return;
    post([this, generation, key, event, at] {
      if (generation_ == generation) OnHoldKeyEvent(key, event, at);
    });
  };
  auto err = hooks_.StartHoldKeys ? hooks_.StartHoldKeys(keys, std::move(callback))
                                  : support::NewError("no keyboard hook");
  Record("hold_register", err);
  if (err) {
    state_.Hold.Failure = domain::CodeOf(err);
    return;
  }
  state_.Hold.Active = true;
}

application::HoldSession HoldKeys::HoldSession() {
  const auto snap = hooks_.Snapshot ? hooks_.Snapshot() : application::Snapshot{};
  // An unfinished session is looked at before the model: preparing and capturing are running,
  // other unfinished states are busy. With none, a model that is not ready counts as busy too.
  if (!snap.Identity.SessionID.empty() && !domain::IsTerminal(snap.State)) {
    return snap.State == domain::SessionState::kPreparing || snap.State == domain::SessionState::kCapturing
               ? application::HoldSession::kRunning
               : application::HoldSession::kBusy;
  }
  return state_.Model.State == "ready" ? application::HoldSession::kIdleReady : application::HoldSession::kBusy;
}

void HoldKeys::FinishDictation() {
  const auto snap = hooks_.Snapshot ? hooks_.Snapshot() : application::Snapshot{};
  if (snap.State == domain::SessionState::kCapturing) {
    if (hooks_.Stop) hooks_.Stop();
  } else if (snap.State == domain::SessionState::kPreparing) {
    if (hooks_.CancelAny) hooks_.CancelAny();
  }
}

void HoldKeys::OnHoldKeyEvent(const HoldKey& key, Event event, support::TimePoint at) {
  auto& h = state_.Hold;
  // 1. A running recording takes only its outcomes.
  if (!h.Recording.empty()) {
    if (event != Event::Recorded && event != Event::RecordInvalid && event != Event::RecordCancelled) return;
    // Goes up with each outcome, so that two equal results in a row can be told apart.
    ++h.RecordedSeq;
    h.RecordedKey = event == Event::Recorded ? key : HoldKey();
    h.RecordInvalid = event == Event::RecordInvalid;
    h.RecordCancelled = event == Event::RecordCancelled;
    Invalidate();
    return;
  }
  // 2.
  if (event == Event::DeferredPress) {
    DeferHold(key, at);
    return;
  }
  // 3. A waiting press goes first; released, it counts as a tap at its own time.
  if (pending_) {
    const auto deferred_key = pending_->key;
    const auto deferred_at = pending_->at;
    ClearDeferredHold();
    // For a key pressed at 0 ms and released at 120 ms, the press is handled here with time 0 and
    // the release below with time 120. Other events just drop the waiting press.
    if (event == Event::Release && key == deferred_key) Handle(deferred_key, Event::Press, deferred_at);
  }
  Handle(key, event, at);
}

void HoldKeys::Handle(const HoldKey& raw_key, Event event, support::TimePoint at) {
  auto& h = state_.Hold;
  const auto& prefs = state_.Preferences;
  const HoldKey key = raw_key.empty() ? prefs.HoldKey : raw_key;
  // 4.
  if (event == Event::Press) {
    h.Pressed = WallOf(at);
    h.PressedKey = key;
    Invalidate();
  }
  const bool other_key = !key.empty() && !hold_key_.empty() && key != hold_key_;
  // 5.
  if (event == Event::Release && other_key) return;
  // 6. Another key takes over the gesture.
  if (event == Event::Press && other_key) {
    if (hold_.Other() == HoldAction::kCancel && hooks_.CancelAny) hooks_.CancelAny();
    hold_.Reset();
    h.Holding = false;
  }
  // 7.
  HoldAction action = HoldAction::kNone;
  if (event == Event::Press) {
    // HoldSession is asked after the cancel above, so the gesture sees the session as that left
    // it.
    action = hold_.Press(at, HoldSession());
    if (action != HoldAction::kNone) hold_key_ = key;
  } else if (event == Event::Release) {
    action = hold_.Release(at);
  } else if (event == Event::Other) {
    action = hold_.Other();
  }
  // 8.
  const bool translation = Usable(key) && key == prefs.TranslateKey && key != prefs.HoldKey &&
                           key != prefs.SecondHoldKey;
  // 9.
  switch (action) {
    case HoldAction::kStart:
      Record("hold_start");
      h.Holding = true;
      // A translate key that is also a hold key means plain dictation, so translation is true only
      // for a key with that single use. Plain dictation passes an empty language.
      if (hooks_.SetTranslating) hooks_.SetTranslating(translation);
      if (hooks_.StartShortcut) {
        hooks_.StartShortcut(translation ? prefs.TranslateLanguage : domain::TranslationLanguage());
      }
      break;
    case HoldAction::kStop:
      Record("hold_stop");
      h.Holding = false;
      FinishDictation();
      break;
    case HoldAction::kCancel:
      Record("hold_cancel");
      h.Holding = false;
      if (hooks_.CancelAny) hooks_.CancelAny();
      break;
    case HoldAction::kNone:
      break;
  }
  // 10.
  if (event == Event::Release && action == HoldAction::kNone) h.Holding = false;
  Invalidate();
}

void HoldKeys::DeferHold(const HoldKey& key, support::TimePoint at) {
  ClearDeferredHold();
  auto d = std::make_unique<Deferred>();
  d->id = ++deferred_ids_;
  d->key = key;
  d->at = at;
  // Measured from the hook's stamp, so a late UI thread shortens the wait.
  const auto delay = std::max(support::Duration::zero(), at + application::HoldGesture::kDefaultThreshold - clock_.Now());
  // With the 300 ms threshold, a press handled 80 ms after its stamp waits 220 ms, and one handled
  // after 350 ms waits none. The timer's callback only posts, leaving pending_ to the UI thread.
  d->timer = clock_.AfterFunc(delay, [this, id = d->id, generation = generation_, post = hooks_.Post] {
    if (post) post([this, id, generation] { ActivateDeferredHold(id, generation); });
  });
  pending_ = std::move(d);
}

void HoldKeys::ActivateDeferredHold(std::uint64_t id, std::uint64_t generation) {
  // Stopping a timer can come too late to hold back a post already made; the id and generation_
  // tell that the press was replaced or reset meanwhile.
  if (!pending_ || pending_->id != id || generation != generation_) return;
  const auto key = pending_->key;
  const auto at = pending_->at;
  ClearDeferredHold();
  Handle(key, Event::Press, at);
}

void HoldKeys::ClearDeferredHold() {
  if (!pending_) return;
  if (pending_->timer) pending_->timer->Stop();
  pending_.reset();
}

void HoldKeys::RefreshHoldConsent(const runtime::Consent& previous) {
  const auto& current = state_.Permissions.InputMonitoring;
  if (current != "granted" && state_.Hold.Active) {
    ResetHold();
    state_.Hold.Failure = domain::ErrorCode::kPermissionDenied;
    // With the hook stopped, the release that would end the dictation can no longer arrive.
    if (hooks_.CancelAny) hooks_.CancelAny();
  }
  // Only the change to granted registers the keys here; StartHoldKey also clears the failure left
  // by the lost consent.
  if (previous != "granted" && current == "granted" && !state_.Preferences.HoldKey.empty() && !state_.Hold.Active) {
    StartHoldKey();
  }
}

}  // namespace tovami::bootstrap
