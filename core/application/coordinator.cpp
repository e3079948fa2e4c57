/*
 * Runs one dictation at a time from start to commit. StartWith creates a run and makes it current,
 * Prepare opens recognizer, audio and target and hands over to the pump, and Finalize and Deliver
 * turn the recognised words into text that Commit puts into the target. mu_ guards the current run
 * and its session, and slow steps run without it, so code that takes it again must check that its
 * run is still current. emit_mu_ orders the events and is taken before mu_ where both are held.
 * workers_ counts work in progress for Close and TryMaintenance.
 */
#include "core/application/coordinator.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/application/coordinator_run.h"
#include "core/domain/errors.h"
#include "core/support/context.h"
#include "core/support/scope_exit.h"

namespace tovami::application {

using contracts::CommitOutcome;
using contracts::Event;
using contracts::EventKind;
using domain::ErrorCode;
using domain::InputMode;
using domain::SessionState;
using support::Err;
using internal::AudioPhase;
using internal::Blank;
using internal::Kinded;
using support::ScopeExit;

namespace {

constexpr support::Duration kDefaultMaxAudio = std::chrono::minutes(5);

// Gives the code the error carries, or the caller's fallback when it carries none.
ErrorCode CodeOr(const Err& err, const ErrorCode& fallback) {
  ErrorCode code = domain::DiagnosticCodeOf(err);
  return code.empty() ? fallback : code;
}

// The note of a translation that did not happen; the dictation goes on with the words as spoken.
std::string UntranslatedNote(const domain::RewriteVerdict& verdict, const Err& err) {
  // With kUnavailable, a null error means a missing model. An error without a code falls back to
  // kModelUnsupported and so reads "translation failed".
  if (verdict == domain::RewriteVerdict::kTimeout) return "translation timeout";
  if (verdict == domain::RewriteVerdict::kUnavailable &&
      (!err || CodeOr(err, ErrorCode::kModelUnsupported) == ErrorCode::kModelMissing)) {
    return "translation model missing";
  }
  return "translation failed";
}

// The note of a polish that did not run: the words go in as cleaned. A rewriter that is missing
// or has no model says so; other failures keep the detail they carry, if any.
std::string UnpolishedNote(const Err& err) {
  std::string detail = domain::DetailOf(err);
  if (detail.empty() && (!err || CodeOr(err, ErrorCode::kModelUnsupported) == ErrorCode::kModelMissing)) {
    return "polish model missing";
  }
  return detail;
}

std::string CodedDetail(const Err& err) {
  const auto* coded = support::FindIn<domain::Error>(err);
  return coded == nullptr ? std::string() : coded->Detail();
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

support::Result<std::unique_ptr<Coordinator>> NewCoordinator(Dependencies deps, Options opts) {
  if (!deps.Audio || !deps.Recognizers || !deps.NewID) {
    return support::Fail(domain::Fail(ErrorCode::kContractUnsupported,
                                      "audio, recognizer and id adapters are required"));
  }
  // Only the plain target adapters are demanded here. Those of the input method are looked up per
  // dictation, and CaptureTarget fails the run if they are absent.
  if (opts.AutoCommit && (!deps.Targets || !deps.Input)) {
    return support::Fail(
        domain::Fail(ErrorCode::kContractUnsupported, "auto commit requires target adapters"));
  }
  if (opts.Mode.empty()) opts.Mode = InputMode::kShortcut;
  if (opts.QueueFrames < 1) opts.QueueFrames = kDefaultQueueFrames;
  if (opts.MaxAudio < support::Duration(1)) opts.MaxAudio = kDefaultMaxAudio;
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(deps), std::move(opts)));
}

// deps_ must stay declared before clock_: members are initialised in declaration order, and clock_
// reads the member, not the moved-from parameter.
Coordinator::Coordinator(Dependencies deps, Options opts)
    : deps_(std::move(deps)),
      opts_(std::move(opts)),
      clock_(deps_.Clock != nullptr ? *deps_.Clock : support::Clock::Real()) {}

Coordinator::~Coordinator() {
  // A live dictation would keep its pump waiting for audio that nobody stops.
  CancelWith({});
  // Tasks hold a raw `this`, so they must all have ended before the members go.
  tasks_.Wait();
}

// Must not be called from a listener or a task of this coordinator: the caller's own count in
// workers_ would keep the loop below from ending.
void Coordinator::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the cancel, so that a start which takes the lock later is refused and cannot
    // bring in a new run.
    closed_ = true;
  }
  CancelWith({});
  tasks_.Wait();
  // A start that began before the close may still hand its preparation over.
  while (workers_.load() != 0) {
    std::this_thread::yield();
    CancelWith({});
    tasks_.Wait();
  }
}

void Coordinator::Spawn(std::function<void()> fn) {
  // Raised before the task is queued, so work that spawns more work never lets the count touch
  // zero in between.
  ++workers_;
  tasks_.Go([this, fn = std::move(fn)] {
    fn();
    --workers_;
  });
}

// ---- Start and preparation ----------------------------------------------------------------

void Coordinator::Start() { StartWith({}, {}); }

void Coordinator::StartShortcut(const domain::TranslationLanguage& language) {
  StartWith(language, InputMode::kShortcut);
}

void Coordinator::StartTranslation(const domain::TranslationLanguage& language) {
  // An empty language means English here, whereas in StartWith it means no translation. The empty
  // mode leaves the choice to StartWith.
  StartWith(language.empty() ? domain::TranslationLanguage("en") : language, {});
}

void Coordinator::StartWith(domain::TranslationLanguage language, InputMode mode) {
  {
    std::lock_guard lock(mu_);
    if (maintenance_ || closed_) return;
    // Raised under the same lock as the check: either this start sees the maintenance flag, or
    // TryMaintenance sees the worker.
    ++workers_;
  }
  ScopeExit lower([this] { --workers_; });

  if (deps_.Edits) deps_.Edits->Settle();
  const bool explicit_mode = !mode.empty();
  // Called without mu_, as it is outside code. The mode is chosen in this order: the caller's,
  // SelectMode's, then opts_.Mode.
  if (!explicit_mode && deps_.SelectMode) mode = deps_.SelectMode();

  std::unique_lock lock(mu_);
  // Checked again because Close may have run while the lock was not held.
  if (maintenance_ || closed_) return;
  if (current_ && !current_->session.Terminal()) {
    RunPtr busy = current_;
    SessionState state = busy->session.State();
    // Events are sent without mu_. EmitCurrentState takes emit_mu_ and then mu_, so emitting with
    // mu_ held would reverse that order and could deadlock.
    lock.unlock();
    Event e = Kinded(EventKind::kError, state);
    e.Error = ErrorCode::kSessionBusy;
    Emit(busy, std::move(e));
    return;
  }
  ++generation_;
  if (!explicit_mode && !deps_.SelectMode) mode = opts_.Mode;
  auto session = domain::NewSession(deps_.NewID(), generation_, mode);
  // A refused session leaves the current run in place and sends no event.
  if (!session) return;
  auto run = std::make_shared<Run>(std::move(*session), static_cast<std::size_t>(opts_.QueueFrames),
                                   clock_.Now());
  run->live = NewLive(language);
  run->session.Advance(SessionState::kPreparing);
  current_ = run;
  // A second count, which belongs to the preparation. It outlives the one lowered on return and is
  // given back either by the language check below or at the end of the task.
  ++workers_;
  run->auto_commit = opts_.AutoCommit;
  lock.unlock();

  EmitState(run, SessionState::kPreparing);
  // Checked only once the run is current and announced, so the refusal reaches listeners as a
  // failure of this very run.
  if (!language.empty() && !language.Known()) {
    --workers_;
    FailDetail(run, ErrorCode::kContractUnsupported, "unknown translation target");
    return;
  }
  // Uses tasks_ directly, since Spawn would raise the count a second time.
  tasks_.Go([this, run] {
    Prepare(run, run->auto_commit);
    --workers_;
  });
}

void Coordinator::Toggle() {
  std::unique_lock lock(mu_);
  RunPtr run = current_;
  if (run && !run->session.Terminal()) {
    SessionState state = run->session.State();
    lock.unlock();
    // Capturing stops, preparing cancels, and any other live state, such as reviewing, answers
    // busy. Stop checks the state again itself, as it may change once the lock is released.
    if (state == SessionState::kCapturing) {
      Stop();
    } else if (state == SessionState::kPreparing) {
      CancelWith({});
    } else {
      Event e = Kinded(EventKind::kError, state);
      e.Error = ErrorCode::kSessionBusy;
      Emit(run, std::move(e));
    }
    return;
  }
  lock.unlock();
  Start();
}

void Coordinator::SetMode(const InputMode& mode) {
  // Ends a live dictation first, because a run keeps the mode it began with. It comes before the
  // lock, which CancelWith takes itself.
  CancelWith({});
  std::lock_guard lock(mu_);
  opts_.Mode = mode;
}

void Coordinator::Prepare(const RunPtr& run, bool auto_commit) {
  std::shared_ptr<ports::Recognizer> recognizer;
  bool handed = false;
  ScopeExit close([&] {
    // Until the pump takes over, the recognizer belongs to this function, and each early return
    // closes it here.
    if (recognizer && !handed) recognizer->Close();
  });

  if (opts_.Hotwords) run->hotwords = opts_.Hotwords();
  auto t0 = clock_.Now();
  auto made = deps_.Recognizers->NewRecognizer(run->ctx, {run->identity, run->hotwords});
  Diagnose(run, "recognizer_create", t0, made ? nullptr : made.error());
  if (!made) {
    FailErr(run, made.error(), ErrorCode::kModelMissing);
    return;
  }
  recognizer = std::move(*made);

  bool captured = false;
  // The input method's target is read before the microphone opens. In the other modes it is read
  // after the audio has started, so that reading it does not delay the recording.
  if (auto_commit && run->session.Mode() == InputMode::kSystemIme) {
    if (!CaptureTarget(run)) return;
    captured = true;
  }
  // A dictation cancelled while the recognizer was being made never opens the microphone.
  if (run->ctx.Done()) {
    std::lock_guard lock(mu_);
    run->AbandonEarlyAudio();
    return;
  }

  t0 = clock_.Now();
  auto stream = deps_.Audio->Start(run->ctx, run->identity, SinkFor(run));
  Diagnose(run, "audio_start", t0, stream ? nullptr : stream.error());
  if (!stream) {
    FailErr(run, stream.error(), ErrorCode::kDeviceUnavailable);
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Stored before the check, so that the stream has exactly one stopper. A cancel that came
    // earlier saw no stream and leaves the stop to the branch below; a later one sees it and stops
    // it itself.
    run->stream = *stream;
    if (current_ != run || run->session.Terminal()) {
      run->AbandonEarlyAudio();
      lock.unlock();
      StopAudio(run);
      return;
    }
    run->session.Advance(SessionState::kCapturing);
    run->audio = AudioPhase::kStarted;
  }
  EmitState(run, SessionState::kCapturing);

  // On failure the audio needs no stop here: the stream is already stored, so whatever ended the
  // run stops it.
  if (auto_commit && !captured && !CaptureTarget(run)) {
    std::lock_guard lock(mu_);
    run->AbandonEarlyAudio();
    return;
  }

  if (run->live && run->live->policy.Enabled && run->live->policy.FollowApp) {
    domain::SceneHints hints;
    {
      std::lock_guard lock(mu_);
      if (run->has_target) hints = run->target.SceneHints();
    }
    // Decided before LiveWorker and Pump are spawned, so both start with the final scene.
    run->live->policy.Scene = domain::DecideScene(hints, run->live->policy.SceneOverrides).scene;
  }
  StartContext(run);

  std::unique_lock lock(mu_);
  // A cancel or failure since the audio started shows up here, and the recognizer is then closed
  // on return. Stop does not itself change the phase, so an early stop alone does not keep the
  // pump from starting.
  if (current_ == run && run->audio == AudioPhase::kStarted) {
    run->recognizer = recognizer;
    handed = true;
    run->audio = AudioPhase::kPumping;
    lock.unlock();
    if (run->live) Spawn([this, run] { LiveWorker(run); });
    Spawn([this, run] { Pump(run); });
    return;
  }
  run->AbandonEarlyAudio();
}

// False tells Prepare to give up: the run has either been failed here or had already ended.
bool Coordinator::CaptureTarget(const RunPtr& run) {
  const bool ime = run->session.Mode() == InputMode::kSystemIme;
  const auto& provider = ime ? deps_.IMETargets : deps_.Targets;
  if (!provider) {
    FailDetail(run, ErrorCode::kTargetUnsupported, "input mode unavailable");
    return false;
  }
  auto t0 = clock_.Now();
  auto snap = provider->Capture(run->ctx, run->identity);
  Diagnose(run, "target_capture", t0, snap ? nullptr : snap.error());
  if (!snap) {
    FailErr(run, snap.error(), ErrorCode::kPermissionDenied);
    return false;
  }
  // Refused before the snapshot is stored, so has_target stays false and nothing later can use the
  // field.
  if (snap->Sensitive) {
    FailDetail(run, ErrorCode::kSecureFieldBlocked, "");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // Capture ran without the lock, so the snapshot is kept only if the run is still current and
    // live.
    if (current_ == run && !run->session.Terminal()) {
      run->target = *snap;
      run->has_target = true;
      return true;
    }
  }
  // The dictation ended meanwhile: the input method may already show a composition for it.
  if (ime && deps_.Composition) {
    // ReleaseComposition could not do this, as has_target was never set. The background context is
    // needed because the run's own may already be cancelled.
    deps_.Composition->Cancel(support::Context::Background(), run->identity, snap->Target);
  }
  return false;
}

void Coordinator::StartContext(const RunPtr& run) {
  if (!run->live || !run->live->policy.Enabled || !run->live->policy.Context.Any()) return;
  contracts::TargetSnapshot target;
  {
    std::lock_guard lock(mu_);
    if (!run->has_target) return;
    target = run->target;
  }
  // For a denied application neither the place nor any context is set, and no task is started.
  if (domain::ContextDenied(target.Application)) return;
  run->place = domain::SceneKey(target.Application, target.Field, target.Site);
  // Used as a ready signal rather than to stop work: ContextTask ends it on return, whatever path
  // it took.
  auto [ready, close] = support::WithCancel(support::Context::Background());
  run->context_ready = ready;
  run->close_context = close;
  ContextPolicy flags = run->live->policy.Context;
  Spawn([this, run, flags] { ContextTask(run, flags); });
}

void Coordinator::ContextTask(const RunPtr& run, ContextPolicy flags) {
  ScopeExit close([&] { run->close_context(); });
  domain::RewriteContext context;
  if (flags.History && deps_.History) context.History = deps_.History->Recent(run->place);
  const auto& input =
      run->session.Mode() == InputMode::kSystemIme ? deps_.IMEInput : deps_.Input;
  contracts::TargetToken token;
  {
    std::lock_guard lock(mu_);
    token = run->target.Target;
  }
  if (input && (flags.Cursor || flags.Screen)) {
    auto t0 = clock_.Now();
    auto snap = input->ReadContext(run->ctx, run->identity, token);
    Diagnose(run, "context_read", t0, snap ? nullptr : snap.error());
    // A failed or refused read is not fatal. The rewrite merely goes without cursor and screen
    // text, while the history fetched above is kept.
    if (snap && snap->SafeToRead) {
      if (flags.Cursor) {
        context.Before = snap->Before;
        context.After = snap->After;
      }
      if (flags.Screen) context.Screen = snap->Screen;
    }
  }
  // Written before the scope exit gives the signal, so whoever waits for context_ready finds the
  // complete value.
  run->rewrite_context = context.Bounded();
}

// ---- Stop, cancel, deliver and commit -----------------------------------------------------

void Coordinator::Stop() {
  RunPtr run;
  {
    std::lock_guard lock(mu_);
    // The state moves on under the same lock, so a second Stop finds no capturing session and
    // returns.
    if (!current_ || current_->session.State() != SessionState::kCapturing ||
        current_->audio == AudioPhase::kAbandoned) {
      return;
    }
    run = current_;
    run->session.Advance(SessionState::kFinalizing);
    run->stop_asked = true;
  }
  EmitState(run, SessionState::kFinalizing);
  // Runs as a task, so the caller does not wait for the audio device.
  Spawn([this, run] { StopAudio(run); });
}

void Coordinator::Cancel() { CancelWith({}); }

void Coordinator::CancelMode(const InputMode& mode) { CancelWith(mode); }

void Coordinator::CancelWith(const InputMode& mode) {
  RunPtr run;
  bool had_stream = false;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->session.Terminal()) return;
    // An empty mode cancels any dictation; a named one leaves a dictation of another mode alone.
    if (!mode.empty() && mode != current_->session.Mode()) return;
    run = current_;
    // No pump exists yet in this phase. Prepare sees the change, does not start one and closes the
    // recognizer.
    if (run->audio == AudioPhase::kStarted) run->audio = AudioPhase::kAbandoned;
    // Once the session is cancelled it no longer blocks TryMaintenance, so this count does until
    // the composition is released and the event sent.
    ++workers_;
    ++generation_;
    run->session.Advance(SessionState::kCancelled);
    run->cancel();
    had_stream = run->stream != nullptr;
  }
  ScopeExit lower([this] { --workers_; });
  ReleaseComposition(run);
  EmitState(run, SessionState::kCancelled);
  if (had_stream) Spawn([this, run] { StopAudio(run); });
}

void Coordinator::FailErr(const RunPtr& run, const Err& err, const ErrorCode& fallback) {
  // An audio error without a code, for example, becomes kDeviceUnavailable with an empty detail.
  FailDetail(run, CodeOr(err, fallback), CodedDetail(err));
}

void Coordinator::FailDetail(const RunPtr& run, const ErrorCode& code, const std::string& detail) {
  std::string text;
  bool had_stream = false;
  {
    std::lock_guard lock(mu_);
    // The first ending wins: FailWith refuses a session that cannot fail any more, and no second
    // event is sent.
    if (current_ != run || run->session.FailWith(code)) return;
    run->AbandonEarlyAudio();
    run->cancel();
    // The event carries the best text so far, so a late failure does not lose words already heard.
    text = run->final_text.empty() ? run->draft : run->final_text;
    had_stream = run->stream != nullptr;
  }
  ReleaseComposition(run);
  Event e = Kinded(EventKind::kError, SessionState::kFailed);
  e.Error = code;
  e.Detail = detail;
  e.Text = text;
  Emit(run, std::move(e));
  if (had_stream) Spawn([this, run] { StopAudio(run); });
}

// The caller must hold mu_. Without a captured target there is no token to cancel a composition
// with.
bool Coordinator::ComposingLocked(const Run& run) const {
  return run.session.Mode() == InputMode::kSystemIme && deps_.Composition && run.has_target;
}

bool Coordinator::Translating(const Run& run) const {
  return run.live && !run.live->policy.TargetLanguage.empty();
}

void Coordinator::ReleaseComposition(const RunPtr& run) {
  contracts::TargetToken token;
  {
    std::lock_guard lock(mu_);
    if (!ComposingLocked(*run)) return;
    token = run->target.Target;
  }
  // Called without mu_ and with the background context, because a cancel or failure has already
  // ended the run's own.
  deps_.Composition->Cancel(support::Context::Background(), run->identity, token);
}

void Coordinator::Finalize(const RunPtr& run) {
  auto draft = FinishRecognizer(run);
  if (!draft) {
    FailErr(run, draft.error(), ErrorCode::kModelUnsupported);
    return;
  }
  std::string text = draft->Text;
  // The second pass works on the kept samples and gets the draft as a hint; its answer replaces
  // the draft. Without samples the draft stands.
  if (deps_.Finalizer && !run->samples.empty()) {
    auto t0 = clock_.Now();
    auto pass = deps_.Finalizer->Finalize(
        run->ctx, {run->identity, run->sample_rate, run->samples, text, run->hotwords});
    Diagnose(run, "acoustic_finalize", t0, pass ? nullptr : pass.error());
    if (!pass) {
      FailErr(run, pass.error(), ErrorCode::kModelUnsupported);
      return;
    }
    text = std::move(*pass);
  }
  Deliver(run, text, RewritePolicy{});
}

void Coordinator::Deliver(const RunPtr& run, const std::string& recognised,
                          const RewritePolicy& policy) {
  std::string corrected = recognised;
  if (opts_.Correction) {
    auto outcome = domain::Correct(recognised, opts_.Policy ? opts_.Policy() : domain::CorrectionPolicy{});
    corrected = outcome.Text;
    if (!outcome.Recalled.empty() && opts_.Recalled) {
      // Runs as its own task, so the callback cannot hold up the delivery.
      Spawn([this, recalled = std::move(outcome.Recalled)] { opts_.Recalled(recalled); });
    }
  }

  std::string final_text;
  domain::RewriteVerdict verdict;
  std::string detail;
  if (!Blank(corrected)) {
    RewriteOutcome rewritten = RewriteFinal(run, corrected, policy);
    if (!rewritten.go_on) return;
    verdict = rewritten.verdict;
    if (verdict == domain::RewriteVerdict::kTimeout) {
      detail = "timeout";
    } else if (verdict == domain::RewriteVerdict::kUnavailable) {
      detail = UnpolishedNote(rewritten.err);
    }
    final_text = rewritten.text;
    // The translation note replaces the polish note: a timeout reads "timeout" for a polish, but
    // "translation timeout" when a language was asked for.
    if (!policy.TargetLanguage.empty() && verdict != domain::RewriteVerdict::kAccepted) {
      // The words were heard: they go in as spoken, and the note says why.
      detail = UntranslatedNote(verdict, rewritten.err);
      if (Blank(final_text)) final_text = corrected;
    }
    if (policy.Enabled) final_text = domain::FinishScene(policy.Scene, final_text);
  } else {
    final_text = corrected;
  }

  std::unique_lock lock(mu_);
  // Correction and rewrite ran without the lock, so a dictation cancelled meanwhile is dropped
  // here without an event.
  if (current_ != run || run->ctx.Done()) return;
  // Commit later claims exactly this number. If the session stands at 3, the text goes out as
  // revision 4.
  const std::uint64_t revision = run->session.Revision() + 1;
  if (run->session.AcceptRevision(revision)) return;
  run->raw = recognised;
  run->draft = recognised;
  if (!Blank(final_text)) {
    run->session.Advance(SessionState::kReviewing);
    run->final_text = final_text;
    lock.unlock();
    Event e = Kinded(EventKind::kCorrectionReady, SessionState::kReviewing);
    e.Envelope.Revision = revision;
    e.Raw = recognised;
    e.Source = corrected;
    e.Rewrite = verdict.Text();
    if (!verdict.empty()) e.Scene = policy.Scene.Text();
    e.Detail = detail;
    e.Text = final_text;
    Emit(run, std::move(e));
    // Without auto commit the run stays in kReviewing, a live state that keeps new starts busy.
    if (run->auto_commit) Commit(run, revision, final_text);
    return;
  }
  // Reached when the words are blank, or become so during correction or finishing. The session is
  // failed directly because mu_ is already held, and FailDetail would take it again.
  run->session.FailWith(ErrorCode::kNoSpeech);
  lock.unlock();
  ReleaseComposition(run);
  Event e = Kinded(EventKind::kError, SessionState::kFailed);
  e.Error = ErrorCode::kNoSpeech;
  Emit(run, std::move(e));
}

void Coordinator::CommitReviewed() {
  RunPtr run;
  std::uint64_t revision = 0;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->session.State() != SessionState::kReviewing ||
        !current_->has_target) {
      return;
    }
    run = current_;
    // Text and revision are copied under one lock so that they belong together.
    revision = run->session.Revision();
    text = run->final_text;
  }
  Commit(run, revision, text);
}

void Coordinator::Commit(const RunPtr& run, std::uint64_t revision, const std::string& text) {
  contracts::TargetToken token;
  {
    std::lock_guard lock(mu_);
    // The claim is made under mu_ before the field is touched, so a refused one inserts nothing.
    if (maintenance_ || current_ != run || run->session.ClaimCommit(revision)) return;
    ++workers_;
    token = run->target.Target;
  }
  ScopeExit lower([this] { --workers_; });
  EmitCurrentState(run, SessionState::kCommitting);

  const auto& input =
      run->session.Mode() == InputMode::kSystemIme ? deps_.IMEInput : deps_.Input;
  // Asked for before the commit, so that the reader already follows the token when the text goes
  // in. From here each path must either release the token or pass it to Track.
  auto reader = Follower(run, input);
  auto t0 = clock_.Now();
  // Starts as a failure, which stands when the mode has no input adapter.
  support::Result<contracts::CommitResult> committed =
      support::Fail(domain::Fail(ErrorCode::kTargetUnsupported, "input mode unavailable"));
  if (input) committed = input->Commit(run->ctx, {run->identity, token, revision, text});
  Diagnose(run, "target_commit", t0, committed ? nullptr : committed.error());
  contracts::CommitResult result;
  if (committed) {
    result = *committed;
  } else {
    result.Identity = run->identity;
    result.Outcome = CommitOutcome::kNotApplied;
    result.Failure = CodeOr(committed.error(), ErrorCode::kTargetUnsupported);
  }

  // kUnknown counts as done, since the text may have gone in. The session completes and the field
  // is watched, but only kApplied adds to the history.
  const bool done = result.Outcome == CommitOutcome::kApplied ||
                    result.Outcome == CommitOutcome::kCopied ||
                    result.Outcome == CommitOutcome::kUnknown;
  Event e;
  bool remember = false;
  {
    std::unique_lock lock(mu_);
    // A dictation cancelled during the commit has already sent its last state, so no result
    // follows.
    if (current_ != run || run->ctx.Done() ||
        run->session.State() != SessionState::kCommitting) {
      lock.unlock();
      if (reader) reader->Release(token);
      return;
    }
    if (done) {
      run->session.Advance(SessionState::kCompleted);
      remember = result.Outcome == CommitOutcome::kApplied && run->live &&
                 run->live->policy.Context.History;
      e = Kinded(EventKind::kCommitResult, SessionState::kCompleted);
      e.Outcome = result.Outcome;
      e.NoInput = result.NoInput;
      e.Error = result.Failure;
    } else {
      ErrorCode code = result.Failure.empty() ? ErrorCode::kTargetUnsupported : result.Failure;
      run->session.FailWith(code);
      e = Kinded(EventKind::kCommitResult, SessionState::kFailed);
      e.Outcome = CommitOutcome::kNotApplied;
      e.Error = code;
    }
    e.Envelope.Revision = revision;
    e.Text = text;
  }
  if (reader) {
    // Copied text never reached the field, so there is nothing to watch there.
    if (result.Outcome == CommitOutcome::kNotApplied || result.Outcome == CommitOutcome::kCopied ||
        !done) {
      reader->Release(token);
    } else {
      deps_.Edits->Track(reader, token, run->identity, text);
    }
  }
  if (remember && deps_.History) deps_.History->Add(run->place, text);
  if (!done) ReleaseComposition(run);
  // Sent last, so a listener that hears of the result finds the history already updated.
  Emit(run, std::move(e));
}

std::shared_ptr<ports::FieldReader> Coordinator::Follower(
    const RunPtr& run, const std::shared_ptr<ports::InputTarget>& input) {
  if (!deps_.Edits || !opts_.Learning || !input) return nullptr;
  contracts::TargetToken token;
  {
    std::lock_guard lock(mu_);
    // Nothing is learned from sensitive fields, from input method compositions, or from
    // translations, where the text is not in the words spoken.
    if (run->target.Sensitive || ComposingLocked(*run) || Translating(*run)) return nullptr;
    token = run->target.Target;
  }
  if (!opts_.Learning()) return nullptr;
  auto reader = std::dynamic_pointer_cast<ports::FieldReader>(input);
  // When Follow refuses, no reader is returned and the caller has nothing to release.
  if (!reader || !reader->Follow(token)) return nullptr;
  return reader;
}

// ---- Events and diagnostics ---------------------------------------------------------------

std::function<void()> Coordinator::Subscribe(Listener listener) {
  std::size_t slot = 0;
  {
    std::lock_guard lock(emit_mu_);
    slot = listeners_.size();
    listeners_.push_back(std::move(listener));
  }
  return [this, slot] {
    std::lock_guard lock(emit_mu_);
    // The slot is emptied, not erased, so the indexes held by other subscribers stay valid;
    // Publish skips it. The returned function uses `this` and must not outlive the coordinator.
    listeners_[slot] = nullptr;
  };
}

application::Snapshot Coordinator::Snapshot() {
  std::lock_guard lock(mu_);
  application::Snapshot snap;
  // A finished run stays current until the next start, so its text and failure can still be read
  // here.
  if (!current_) {
    snap.State = SessionState::kIdle;
    return snap;
  }
  const auto& session = current_->session;
  snap.Mode = session.Mode();
  snap.Identity = current_->identity;
  snap.State = session.State();
  snap.Draft = current_->draft;
  snap.Final = current_->final_text;
  snap.Failure = session.Failure();
  snap.Active = !session.Terminal();
  return snap;
}

MaintenanceGrant Coordinator::TryMaintenance() {
  std::lock_guard lock(mu_);
  if (maintenance_ || workers_.load() != 0) return {};
  // Needed beside the worker count: a dictation waiting in review has no worker but is still live.
  if (current_ && !current_->session.Terminal()) return {};
  maintenance_ = true;
  // Shared by all copies of the release function. Without it, a second call could clear the flag
  // of a later grant.
  auto once = std::make_shared<std::once_flag>();
  return {[this, once] {
            std::call_once(*once, [this] {
              std::lock_guard inner(mu_);
              maintenance_ = false;
            });
          },
          true};
}

void Coordinator::Emit(const RunPtr& run, Event event) {
  std::lock_guard lock(emit_mu_);
  Publish(run, std::move(event));
}

void Coordinator::EmitState(const RunPtr& run, const SessionState& state) {
  Emit(run, Kinded(EventKind::kSessionState, state));
}

void Coordinator::EmitCurrentState(const RunPtr& run, const SessionState& state) {
  std::lock_guard emit_lock(emit_mu_);
  {
    std::lock_guard lock(mu_);
    // Checked with emit_mu_ held, so the state cannot be announced after a cancel's event: an
    // earlier cancel fails this check, and a later one must wait to emit.
    if (current_ != run || run->session.State() != state || run->ctx.Done()) return;
  }
  Publish(run, Kinded(EventKind::kSessionState, state));
}

// The caller must hold emit_mu_, which keeps the sequence numbers in the order listeners receive
// them. A slow listener holds up all other events.
void Coordinator::Publish(const RunPtr& run, Event event) {
  event.Envelope.Version = contracts::kEventVersion;
  event.Envelope.Identity = run->identity;
  event.Envelope.Sequence = ++run->sequence;
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - run->started).count();
  // Milliseconds since the run started, with microsecond steps: 1234567 becomes 1234.567.
  event.AtMs = static_cast<double>(micros) / 1000.0;
  for (const auto& listener : listeners_) {
    if (listener) listener(event);
  }
}

void Coordinator::Diagnose(const RunPtr& run, const char* stage, support::TimePoint started,
                           const Err& err) {
  if (!deps_.Diagnostics) return;
  ports::Diagnostic d;
  d.Identity = run->identity;
  d.Stage = stage;
  d.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - started);
  if (err) {
    // The deadline is tested first, so an error that matches both tests is reported as a timeout.
    const bool deadline = support::IsDeadlineExceeded(err);
    const bool cancelled = !deadline && support::IsCancelled(err);
    if (deadline) {
      d.Failure = ErrorCode::kRewriteTimeout;
    } else if (cancelled) {
      d.Failure = ErrorCode::kCancelled;
    } else {
      d.Failure = domain::DiagnosticCodeOf(err);
      // An error without a code still gets one, so a failed stage never looks like a success.
      if (d.Failure.empty()) d.Failure = ErrorCode::kContractUnsupported;
    }
    d.Phase = domain::PhaseOf(err);
    d.Reason = domain::ReasonOf(err);
    // A reason carried by the error wins; these two only fill a gap.
    if (d.Reason.empty() && deadline) d.Reason = "rewrite_timeout";
    if (d.Reason.empty() && cancelled) d.Reason = "rewrite_cancelled";
  }
  deps_.Diagnostics->Observe(d);
}

}  // namespace tovami::application
