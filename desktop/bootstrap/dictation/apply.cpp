/*
 * Turns the coordinator's events into the dictation state the interface shows, and calls the
 * shell's hooks for the side effects. Apply counts usage first, then drops events of other
 * dictations, updates the state by kind, and last brings the Escape registration and the tray up
 * to date. Hooks may be empty, so each is tested before it is called.
 */
#include "desktop/bootstrap/dictation/apply.h"

namespace tovami::bootstrap {
namespace {

// The number of newest audio levels kept.
constexpr std::size_t kLevels = 48;

void Call(const std::function<void()>& fn) {
  if (fn) fn();
}

}  // namespace

// Resets a "model missing" failure to idle once the model is ready. A failure with any other code
// or detail stays.
void ClearUnavailableModelFailure(runtime::State& state, const application::Snapshot& snapshot) {
  const auto& d = state.Dictation;
  if (state.Model.State != "ready") return;
  if (d.State != domain::SessionState::kFailed || d.Failure != domain::ErrorCode::kModelMissing ||
      d.FailureDetail != "no verified model loaded") {
    return;
  }
  // Text on show or an active session means there is something to lose, so the failure stays.
  if (!d.Draft.empty() || !d.Final.empty() || !d.Original.empty() || snapshot.Active) return;
  runtime::Dictation cleared;
  // The session ID is kept, so later events of this dictation still pass the check in Apply. It is
  // copied before the assignment because d refers to the object being replaced.
  cleared.SessionID = d.SessionID;
  cleared.State = domain::SessionState::kIdle;
  state.Dictation = std::move(cleared);
}

application::Snapshot DictationEvents::CoordinatorSnapshot() const {
  return hooks_.Snapshot ? hooks_.Snapshot() : application::Snapshot{};
}

void DictationEvents::ChangeState(const domain::SessionState& to) {
  // A repeated state leaves Changed alone, so it holds the time the current state began.
  if (to == state_.Dictation.State) return;
  state_.Dictation.State = to;
  state_.Dictation.Changed = hooks_.Now ? hooks_.Now().instant : support::WallTime{};
}

void DictationEvents::Apply(const contracts::Event& event) {
  using K = contracts::EventKind;
  // 1. Usage, for every event.
  if (auto usage = meter_.Observe(event)) {
    // This runs before the session check, so usage from an older dictation still counts.
    const auto now = hooks_.Now ? hooks_.Now() : domain::LocalTime{};
    state_.Usage = state_.Usage.Add(now, *usage);
    if (hooks_.RecordUsageUpload) hooks_.RecordUsageUpload(*usage, now);
    if (hooks_.SaveUsage) {
      if (auto err = hooks_.SaveUsage(state_.Usage); err && hooks_.Record) hooks_.Record("usage_save", err);
    }
  }
  // 2. Only the newest dictation's events; a new one opens with its "preparing".
  const auto& kind = event.Envelope.Kind;
  auto& d = state_.Dictation;
  if (event.Envelope.Identity.SessionID != d.SessionID) {
    // With session A on show, a late draft from B is dropped; only B's "preparing" replaces A.
    if (kind != K::kSessionState || event.State != domain::SessionState::kPreparing) return;
    d = runtime::Dictation{};
    d.SessionID = event.Envelope.Identity.SessionID;
    d.Translating = hooks_.IsTranslating && hooks_.IsTranslating();
    Call(hooks_.DismissLearned);
    Call(hooks_.CloseUpdateReminder);
    Call(hooks_.StopMonitor);
    Call(hooks_.PositionOverlay);
  }
  // 3. By kind.
  if (kind == K::kError) {
    if (event.Error == domain::ErrorCode::kSessionBusy) return;  // a refused second dictation
    d.Failure = event.Error;
    d.FailureDetail = event.Detail;
    ChangeState(event.State);
    // The model may have become ready before this error arrived, in which case the failure is
    // cleared at once.
    ClearUnavailableModelFailure(state_, CoordinatorSnapshot());
  } else if (kind == K::kAudioLevel) {
    d.Levels.push_back(event.Level);
    // With 49 levels the oldest one is erased and 48 remain.
    if (d.Levels.size() > kLevels) d.Levels.erase(d.Levels.begin(), d.Levels.end() - kLevels);
  } else if (kind == K::kCommitResult) {
    if (hooks_.RecordClipboardDictation) hooks_.RecordClipboardDictation(event);
    d.Outcome = event.Outcome;
    d.Failure = event.Error;
    if (event.Error.Text().empty() && event.Outcome != contracts::CommitOutcome::kNotApplied &&
        hooks_.PolishNoteTold) {
      hooks_.PolishNoteTold(d.PolishNote);
    }
    // Counts as pasted only in shortcut mode, and not when the text was merely copied or not
    // applied.
    d.Pasted = CoordinatorSnapshot().Mode == domain::InputMode::kShortcut &&
               event.Outcome != contracts::CommitOutcome::kNotApplied &&
               event.Outcome != contracts::CommitOutcome::kCopied;
    ChangeState(event.State);
  } else if (kind == K::kSessionState) {
    ChangeState(event.State);
    // The cues play for every such event, also when the state repeats.
    if (state_.Preferences.Sounds && hooks_.PlayCue) {
      if (event.State == domain::SessionState::kCapturing) hooks_.PlayCue(true);
      if (event.State == domain::SessionState::kFinalizing) hooks_.PlayCue(false);
    }
  } else if (kind == K::kDraftReplaced) {
    d.Draft = event.Text;
  } else if (kind == K::kRewriteStarted) {
    d.Rewriting = true;
  } else if (kind == K::kCorrectionReady) {
    d.Final = event.Text;
    // Kept only when the correction changed the text; an empty value means there is no difference
    // to show.
    d.Original = event.Source != event.Text ? event.Source : std::string();
    d.PolishNote = hooks_.PolishNote ? hooks_.PolishNote(event) : std::string();
    ChangeState(domain::SessionState::kReviewing);
  }
  // 4.
  UpdateEscape();
  Call(hooks_.UpdateTray);
}

void DictationEvents::UpdateEscape() {
  const auto& s = state_.Dictation.State;
  const bool want = s == domain::SessionState::kPreparing || s == domain::SessionState::kCapturing ||
                    s == domain::SessionState::kFinalizing;
  // Acts only when the need changes, so moving from preparing to capturing does not register
  // twice.
  if (want == escape_active_) return;
  if (want) {
    if (!hooks_.RegisterEscape) return;
    // A registration that returns false leaves the flag false, so the next applied event tries
    // again. The hooks are copied into the handler, which therefore does not depend on this
    // object.
    escape_active_ = hooks_.RegisterEscape([record = hooks_.Record, cancel = hooks_.CancelAny] {
      if (record) record("dictation_cancel", nullptr);
      if (cancel) cancel();
    });
    return;
  }
  Call(hooks_.UnregisterEscape);
  escape_active_ = false;
}

}  // namespace tovami::bootstrap
