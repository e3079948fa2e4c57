// Dictation in the shell: the coordinator's listeners, the harness, model and polish status,
// hold keys, keyboard wiring and edit learning.
#include <ctime>
#include <iostream>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/bootstrap/keyboard_rankers.h"
#include "desktop/bootstrap/shell_actions.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/imebridge/ime.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/usage/store.h"
#include "desktop/infrastructure/windows/capture.h"
#include "platform/desktop/hotkeys.h"
#include "platform/platform_id.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {
namespace {

// The vocabulary store the snapshot holds, as learning uses it.
class SnapshotMemory : public LearnStore {
 public:
  explicit SnapshotMemory(std::shared_ptr<vocabulary::Store> store) : store_(std::move(store)) {}
  support::Result<std::vector<domain::LearnResult>> Learn(const std::vector<domain::Replacement>& pairs,
                                                          support::WallTime now) override {
    return store_->Learn(pairs, now);
  }
  support::Err Recall(const std::vector<domain::Replacement>& pairs, support::WallTime now) override {
    return store_->Recall(pairs, now);
  }

 private:
  // Shared ownership: an edit still being learned keeps its store alive even if the snapshot has
  // moved on to another one.
  std::shared_ptr<vocabulary::Store> store_;
};

// Flattens the runtime's status into the value the UI state keeps. The result owns its fields, so
// it can be captured in a posted closure after the listener's reference is gone.
ModelStatus ModelStatusOf(const modelruntime::Status& s) {
  const provision::Trouble& t = s.Trouble;
  // Both initializers go by position, so their order must follow the field order of ModelStatus
  // and ModelTrouble. Swapping two byte counts would still compile.
  return {s.State, s.Bundle, s.Artifact, s.Phase, s.Done, s.Total, s.Failure,
          runtime::ModelTrouble{t.NeedBytes, t.FreeBytes, t.Folder, t.File, t.HTTPStatus, t.Text, t.KeptBytes,
                                t.Redirect, t.Cause, t.Source, t.PinnedBytes}};
}

// One conversion for the rewriter's and the keyboard ranker's status types, which share these
// field names without sharing a base.
template <typename S>
ServiceStatus ServiceStatusOf(const S& s) {
  ServiceStatus out{std::string(s.State), s.Phase, s.Done, s.Total, s.Failure, s.Installed, s.SizeBytes, s.Name, false};
  // Only some status types have Unpinned. For the others this line is dropped at compile time and
  // the false set above stays.
  if constexpr (requires { s.Unpinned; }) out.Unpinned = s.Unpinned;
  return out;
}

WorkArea AreaOf(const platform::app::Rect& r) { return {r.X, r.Y, r.W, r.H}; }

}  // namespace

// Pairs the instant with the offset from UTC in force at that instant, so a change to summer time
// is followed without a restart. Two hours east of UTC gives 7200 seconds. Instant and offset come
// from one clock reading and cannot disagree.
domain::LocalTime App::LocalNow() const {
  const auto now = clock_.WallNow();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return {now, std::chrono::seconds(local.tm_gmtoff)};
}

// The dictation units over State; made in `New` before the coordinator, which calls some of them.
void App::NewDictation() {
  const auto post = [this](std::function<void()> fn) { Post(std::move(fn)); };
  const auto record = [this](const std::string& event, const support::Err& err) { Record(event, err); };
  // Hooks may run while there is no coordinator, and they then see an empty snapshot. core_ is
  // looked up on each call, so wiring these units before the coordinator is made works.
  const auto snapshot = [this] { return core_ ? core_->Snapshot() : application::Snapshot{}; };

  LearningHooks l;
  l.RecordEdit = [this](const EditLearningEntry& e) {
    if (!diag_) return;
    diagnostics::Entry entry;
    entry.Event = "edit_learning";
    entry.Reason = e.Reason;
    entry.Outcome = e.Outcome;
    entry.Count = e.Count;
    entry.Reads = e.Reads;
    entry.Failures = e.Failures;
    diag_->RecordEntry(std::move(entry));
  };
  l.Record = record;
  l.Preferences = [this] { return snapshot_.Preferences(); };
  l.Post = post;
  l.LoadVocabulary = [this](bool create) { LoadVocabulary(create); };
  // Null means there is no vocabulary store yet. Otherwise each call wraps the store the snapshot
  // holds at that moment, so a replaced store is picked up by the next call.
  l.MemoryStore = [this]() -> std::shared_ptr<LearnStore> {
    auto store = snapshot_.Memory();
    if (!store) return nullptr;
    return std::make_shared<SnapshotMemory>(std::move(store));
  };
  l.OverlayExists = [this] { return overlay_ != nullptr; };
  l.WorkAreaNearCursor = [this] { return AreaOf(app_->NearestMonitor(app_->Cursor()).WorkArea); };
  l.PlaceOverlay = [this](const WorkArea& a) {
    if (overlay_) overlay_->SetBounds({a.X, a.Y, a.W, a.H});
  };
  l.SetOverlayClickThrough = [this](bool on) {
    if (overlay_) overlay_->SetClickThrough(on);
  };
  l.ShowOverlayInactive = [this] {
    // An overlay that is already visible is left alone, as a dictation's pill may be using it.
    if (overlay_ && !overlay_->Visible()) overlay_->ShowInactive();
  };
  l.PositionOverlay = [this] { PositionOverlay(); };
  // The apply hooks below call learning_ without a null check, so it has to exist before the first
  // event is applied.
  learning_ = std::make_unique<bootstrap::EditLearning>(state_, std::move(l), resource_jobs_);

  ApplyHooks a;
  a.Now = [this] { return LocalNow(); };
  a.SaveUsage = [this](const domain::UsageLog& log) {
    // Saving would overwrite the damaged file. The refusal is returned as an error, so the caller
    // doesn't take the log for saved.
    if (usage_kept_) return support::NewError("the damaged usage file is kept as it is");
    return usage::Store(platform::JoinPath(opts_.DataDir, "usage.json")).Save(log);
  };
  a.RecordUsageUpload = [this](const domain::Usage& usage, const domain::LocalTime& now) {
    // The argument order turns round here: the hook gives usage then time, the method takes
    // instant then usage, and the offset is dropped.
    RecordUsageUpload(now.instant, usage);
  };
  a.Record = record;
  a.RecordClipboardDictation = [this](const contracts::Event& e) {
    // Actions() runs before actions_ is used, here and in Apply. Keep the pair together.
    Actions();
    actions_->RecordClipboardDictation(e);
  };
  a.IsTranslating = [this] { return snapshot_.IsTranslating(); };
  a.DismissLearned = [this] { learning_->DismissLearned(); };
  a.CloseUpdateReminder = [this] { CloseReminderWindow(); };
  // A dictation takes the microphone from the settings' meter, which listens again after it.
  a.StopMonitor = [this] {
    // Paused, not stopped: Apply resumes the monitor later if it is still wanted.
    if (monitor_) monitor_->Pause();
  };
  a.PositionOverlay = [this] { PositionOverlay(); };
  a.PolishNote = [this](const contracts::Event& e) { return learning_->PolishNote(e); };
  a.PolishNoteTold = [this](const std::string& note) { learning_->PolishNoteTold(note); };
  a.Snapshot = snapshot;
  a.PlayCue = [this](bool start) {
    // Each cue has its own flag: true looks at start_cue_, false at stop_cue_, so one can sound
    // while the other is silent.
    if (start ? start_cue_ : stop_cue_) PlayCue(start);
  };
  a.RegisterEscape = [this](std::function<void()> handler) {
    if (!hotkeys_) {
      // Opened when first needed; without a display the registration fails and is retried.
      auto opened = platform::desktop::Hotkeys::Open([this](std::function<void()> fn) { Post(std::move(fn)); });
      // hotkeys_ stays null on failure, so the next dictation tries to open it again.
      if (!opened) return false;
      hotkeys_ = std::move(*opened);
    }
    // Register gives back an error, so null means success. The id must match the one
    // UnregisterEscape uses, or Escape would stay grabbed after the dictation.
    return hotkeys_->Register("dictation_escape", "Escape", std::move(handler)) == nullptr;
  };
  a.UnregisterEscape = [this] {
    if (hotkeys_) hotkeys_->Unregister("dictation_escape");
  };
  a.CancelAny = [this] { CancelDictation(); };
  a.UpdateTray = [this] {
    // The state's text is copied to dictation_ before the tray is refreshed, so the refresh sees
    // the new state and not the previous one.
    dictation_ = state_.Dictation.State.Text();
    UpdateTray();
  };
  events_ = std::make_unique<DictationEvents>(state_, std::move(a));

  PolishHooks p;
  // The update policy's hold: nothing starts while an update is being put in place.
  p.Blocked = [this] { return resourcesHeld && resourcesHeld(); };
  // These hooks use rewriter_ and keyboard_model_ without a check, so both must exist before a
  // polish start runs. StartStatusListeners tests for both first.
  p.DisableRewriter = [this] { rewriter_->Disable(); };
  p.DisableRanker = [this] { keyboard_model_->Disable(); };
  p.RefreshRewriter = [this] { rewriter_->Refresh(); };
  // Their failures reach State through the status listeners.
  p.EnableRanker = [this](const support::Context& ctx) { (void)keyboard_model_->Enable(ctx); };
  p.EnableRewriter = [this](const support::Context& ctx, bool download) {
    (void)(download ? rewriter_->Download(ctx) : rewriter_->Enable(ctx));
  };
  p.Preferences = [this] { return snapshot_.Preferences(); };
  polish_ = std::make_unique<PolishStarter>(std::move(p), resource_jobs_);

  HoldHooks h;
  h.StartHoldKeys = [this](const std::vector<application::HoldKey>& keys, HoldCallback callback) {
    return platform_->StartHoldKeys(keys, std::move(callback));
  };
  h.StopHoldKey = [this] { platform_->StopHoldKey(); };
  h.Post = post;
  h.Invalidate = [this] { Invalidate(); };
  h.Record = record;
  h.Snapshot = snapshot;
  h.StartShortcut = [this](const domain::TranslationLanguage& language) {
    if (core_) core_->StartShortcut(language);
  };
  h.Stop = [this] {
    if (core_) core_->Stop();
  };
  h.CancelAny = [this] { CancelDictation(); };
  h.SetTranslating = [this](bool on) { snapshot_.SetTranslating(on); };
  holds_ = std::make_unique<bootstrap::HoldKeys>(state_, std::move(h));

  KeyboardVocabularyHooks v;
  v.Post = post;
  v.Record = record;
  // The busy error is recognised by its message anywhere in the error chain, so one wrapped with
  // more context still counts as busy.
  v.HostBusy = [](const support::Err& err) { return ChainHasMessage(err, support::MessageOf(imebridge::ErrVocabularyBusy())); };
  // Decided once, here: ime_ must be set before NewDictation runs. Without an input method the
  // hook stays empty.
  if (ime_) {
    v.SetKeyboardVocabulary = [this](const std::vector<domain::KeyboardTerm>& terms, std::function<void(support::Err)> done) {
      return ime_->Server().SetKeyboardVocabulary(terms, std::move(done));
    };
  }
  keyboard_vocabulary_ = std::make_unique<bootstrap::KeyboardVocabulary>(state_, std::move(v));
}

// Before the members go: no hook, socket, playback or polish task may call into the App then.
void App::TeardownDictation() {
  // Each unsubscriber is called only while the coordinator exists, then cleared either way, so a
  // second teardown finds nothing left to do.
  for (auto* off : {&unsubscribe_harness_, &unsubscribe_apply_, &unsubscribe_session_}) {
    if (*off && core_) (*off)();
    *off = nullptr;
  }
  // Hold.Active tells whether the platform hook is running. StopHoldKey clears it, so a hook
  // already stopped isn't stopped again here.
  if (holds_ && state_.Hold.Active && platform_) platform_->StopHoldKey();
  if (harness_) harness_->Close();
  if (polish_) polish_->Cancel();
}

// The coordinator's listeners: the recorder's session log, then the keyboard-speech priority
// rule and the posted `apply`. Both run on the coordinator's emitting thread.
void App::SubscribeCoordinator() {
  if (!core_) return;
  unsubscribe_session_ = core_->Subscribe([this](contracts::Event e) {
    if (diag_) diag_->Session(e);
  });
  unsubscribe_apply_ = core_->Subscribe([this](contracts::Event e) {
    // The priority rule runs straight away on the emitting thread, so keyboard models yield to
    // speech without waiting for the UI queue. It must come before the Post, which moves the event
    // away.
    ObserveKeyboardSpeechPriority([this](bool on) { keyboard_model_->SuspendKeyboard(on); },
                                  [this](bool on) { rewriter_->SuspendKeyboard(on); }, e);
    Post([this, e = std::move(e)] { Apply(e); });
  });
}

// Runs on the UI thread, after the event has been posted. The level monitor is looked at after
// every event, not just the last of a dictation: if it is still wanted but not running, it is
// resumed with the current lock state.
void App::Apply(const contracts::Event& event) {
  events_->Apply(event);
  if (monitor_ && monitor_->Wanted() && !monitor_->Running()) {
    Actions();
    monitor_->Resume(actions_->Locked());
  }
}

// The automation harness's observer and control socket.
support::Err App::StartHarness() {
  if (!harness_ || !core_) return support::NewError("no automation harness");
  // Subscribed before the socket is served, so a client that connects at once and starts a
  // dictation has its first events observed. If Serve fails, TeardownDictation still removes the
  // subscription.
  unsubscribe_harness_ = core_->Subscribe([this](contracts::Event e) { harness_->Observe(e); });
  if (auto err = harness_->Serve(opts_.E2EControl)) return err;
  // The socket closes before the coordinator goes.
  app_->OnQuit([this] { harness_->Close(); });
  return nullptr;
}

// The status listeners, each applied at once, the polish start without downloading and the
// cloud service's Load.
void App::StartStatusListeners() {
  if (manager_) {
    // The status is converted on the notifying thread, while its reference is valid, and the copy
    // is applied on the UI thread.
    manager_->OnStatus([this](const modelruntime::Status& st) { Post([this, s = ModelStatusOf(st)] { ApplyModel(s); }); });
  }
  if (rewriter_) {
    rewriter_->OnStatus([this](const rewriting::Status& st) { Post([this, s = ServiceStatusOf(st)] { ApplyPolish(s); }); });
    // Read after the listener is registered: a change between the two is posted as well, so none
    // falls in the gap.
    ApplyPolish(ServiceStatusOf(rewriter_->CurrentStatus()));
  }
  if (keyboard_model_) {
    keyboard_model_->OnStatus([this](const keyboardmodel::Status& st) {
      Post([this, s = ServiceStatusOf(st)] { ApplyKeyboardModel(state_, s); });
    });
    ApplyKeyboardModel(state_, ServiceStatusOf(keyboard_model_->CurrentStatus()));
  }
  // The polish start works on both services, so one alone doesn't begin it.
  if (rewriter_ && keyboard_model_) StartPolish(false);
  // The task captures its own copy of cloud_ and not the App.
  if (cloud_) SpawnJoined([cloud = cloud_] { cloud->Load(); });
}

bootstrap::StatusRecord App::StatusRecord() {
  // With diagnostics closed the result is an empty function, so the receiver can tell that nothing
  // is recorded.
  if (!diag_ || !diag_->IsOpen()) return nullptr;
  return [this](const std::string& event, const std::string& model, const std::string& outcome,
                const std::string& phase, const domain::ErrorCode& code, const std::string& reason,
                const std::string& file) {
    diagnostics::Entry e;
    e.Event = event;
    e.ModelID = model;
    e.Outcome = outcome;
    e.Phase = phase;
    e.Code = code.Text();
    // The reason is passed through DiagnosticReason before it is written; the other fields go in
    // as given.
    e.Reason = diagnostics::DiagnosticReason(reason);
    e.File = file;
    diag_->RecordEntry(std::move(e));
  };
}

void App::ApplyModel(const ModelStatus& status) {
  // The recorder is built anew for each status, so a diagnostics log opened or closed since the
  // last one is taken into account.
  bootstrap::ApplyModel(state_, status, StatusRecord(), core_ ? core_->Snapshot() : application::Snapshot{}, [this] { UpdateTray(); });
}

void App::ApplyPolish(const ServiceStatus& status) { bootstrap::ApplyPolish(state_, status, StatusRecord()); }

void App::StartPolish(bool download) {
  if (polish_) polish_->Start(download);
}

// Quit: cancel the polish start, disable the local rewrite and ranker services.
void App::StopPolish() {
  // The pending start is cancelled before the services are disabled, since it could otherwise
  // enable one of them again.
  if (polish_) polish_->Cancel();
  if (rewriter_) rewriter_->Disable();
  if (keyboard_model_) keyboard_model_->Disable();
}

// Quit: end any dictation and wait for its threads, stop the level monitor, close the
// microphone and the model runtime. A dictation still finalizing would otherwise go on using
// the model runtime, the targets and the windows while they are taken down.
void App::StopDictation() {
  // The order runs from the users to what they use: the coordinator, the monitor, the microphone
  // and last the model runtime.
  if (core_) core_->Close();
  StopMonitor();
  if (mic_) mic_->Close();
  if (manager_) manager_->Close();
}

// The hold key's consent check.
void App::RefreshHoldConsent(const Consent& previous) {
  if (holds_) holds_->RefreshHoldConsent(previous);
}

// Keyboard ranking over the candidate ranker and the keyboard settings of the input method.
void App::ConfigureKeyboardRanking() {
  // Rankings are served to the input method, so without one there is nothing to configure.
  if (!ime_) return;
  RankingHooks h;
  h.ConfigureStages = [this](std::shared_ptr<ports::KeyboardRanker> fast, std::shared_ptr<ports::KeyboardRanker> settled) {
    return ime_->Server().ConfigureKeyboardRankingStages(std::move(fast), std::move(settled));
  };
  h.OnRankingDiagnostic = [this](std::function<void(const std::string&, std::int64_t)> fn) {
    // The server counts in unsigned 64 bits and the hook takes signed ones, hence the adapter.
    ime_->Server().OnKeyboardRankingDiagnostic(
        [fn = std::move(fn)](const std::string& reason, std::uint64_t count) { fn(reason, static_cast<std::int64_t>(count)); });
  };
  // Preferences are read at the time of the call, here and for DeveloperMode, so the value isn't
  // frozen when ranking is configured.
  h.NeuralRanking = [this] { return snapshot_.Preferences().Keyboard.NeuralRanking; };
  h.CandidateRanker = keyboard_model_;
  // The settled stage is built over both the rewriter and the candidate ranker, while the fast one
  // gets the candidate ranker alone.
  h.CompletionRanker = NewSettledRanker(rewriter_, keyboard_model_);
  KeyboardDiagnostics keep;
  keep.DeveloperMode = [this] { return snapshot_.Preferences().DeveloperMode; };
  keep.Recorder = [this](const KeyboardEntry& k) {
    if (!diag_) return;
    diagnostics::Entry e;
    e.Event = k.Event;
    e.Reason = k.Reason;
    e.ModelID = k.ModelID;
    e.Outcome = k.Outcome;
    e.Count = k.Count;
    e.DurationMs = static_cast<double>(k.DurationMs);
    e.Code = k.Code.Text();
    diag_->RecordEntry(std::move(e));
  };
  h.Record = keep;
  h.RecordResult = [this](const std::string& event, const support::Err& err) { Record(event, err); };
  bootstrap::ConfigureKeyboardRanking(h);
}

// The keyboard vocabulary publisher.
void App::QueueKeyboardVocabulary(const std::vector<vocabulary::Entry>& entries) {
  // Queue takes a Result. The entries here are already loaded, so it is given a success, even for
  // an empty list.
  if (keyboard_vocabulary_) keyboard_vocabulary_->Queue(support::Result<domain::Memory>(vocabulary::Memory(entries)));
}

// Hold keys through the platform's hook.
void App::StartHoldKey() {
  if (holds_) holds_->StartHoldKey();
}
void App::StopHoldKey() {
  // The hook stops before the gesture is reset, so a late key press can't begin a new gesture on
  // the cleared state.
  if (platform_) platform_->StopHoldKey();
  if (holds_) holds_->ResetGesture();
  state_.Hold.Active = false;
}

// The recognition bundles this platform runs, and the model activation.
std::vector<ui::runtime::Bundle> App::Bundles() {
  if (!catalog_) return {};
  auto list = bootstrap::Bundles(*catalog_, modelruntime::SelectDefault(*catalog_), recommended_, platform::kPlatformID);
  // Besides returning the list, this updates State, so call it on the UI thread.
  state_.Model.LatencyMeasured = recommended_.LatencyMeasured;
  return list;
}

// On a resource task; `ctx` is the App's stop, so a long download ends with the program.
void App::ActivateModel(const support::Context& ctx, const std::string& override, bool download) {
  if (!catalog_ || !manager_) return;
  ActivationHooks h;
  // Activation runs off the UI thread and must not touch state_ itself. Each change is posted, and
  // the tray is refreshed right after it.
  h.Post = [this](std::function<void(runtime::State&)> change) {
    Post([this, change = std::move(change)] {
      change(state_);
      UpdateTray();
    });
  };
  h.Installed = [this](const models::Bundle& b) { return manager_->Installed(b); };
  h.Room = [this](const models::Bundle& b, runtime::Model& m) {
    const auto room = manager_->RoomFor(b);
    m.NeedBytes = room.NeedBytes;
    m.FreeBytes = room.FreeBytes;
    m.Folder = room.Folder;
    m.FetchedBytes = room.FetchedBytes;
  };
  // The context the hook is handed is ignored. The activation runs under a child of the App's stop
  // context, so it ends either with the program or through CancelModel.
  h.Activate = [this, ctx](const support::Context&, const models::Bundle& b, bool allowed) {
    auto [activation, cancel] = support::WithCancel(ctx);
    {
      // The lock covers only the handover of the cancel function. Held through Activation, it
      // would make CancelModel wait for the very download it should end. A later activation
      // replaces the function, so CancelModel reaches the latest one.
      std::lock_guard lock(model_cancel_mu_);
      model_cancel_ = cancel;
    }
    return manager_->Activation(activation, b, allowed);
  };
  h.Record = [this](const std::string& event, const support::Err& err) { Record(event, err); };
  bootstrap::ActivateModel(*catalog_, recommended_.Recommended, override, download, h);
}

void App::DiscardModelDownload(const std::string& override) {
  // The partial download goes first. Activating again with download false then brings the model
  // state up to date without fetching anything.
  if (manager_) manager_->DiscardDownload();
  ActivateModel(StopContext(), override, false);
}

void App::CancelModel() {
  std::lock_guard lock(model_cancel_mu_);
  // Null until the first activation has stored its cancel function.
  if (model_cancel_) (*model_cancel_)();
}

// The capture reset's parts: the pending hold, the live dictation, the level monitor and the
// microphone's device reset.
void App::ClearHold() {
  if (holds_) holds_->ClearDeferredHold();
}
void App::CancelDictation() {
  if (core_) core_->CancelMode(domain::InputMode());
}
void App::StopMonitor() {
  if (monitor_) monitor_->Stop();
  else state_.MonitorLevels.clear();
}
void App::ResetMicrophone() {
  if (mic_) mic_->Reset();
}

// The harness's scripted audio, gated finalizer and counting targets replace audio_,
// finalizer_, target_provider_ and input_ here.
void App::WrapForHarness() {
  // The hooks look core_ up when they are called, so the harness can be made before the
  // coordinator. Whatever is to use the replaced ports must be built after this method.
  harness::HarnessHooks h;
  h.Start = [this] {
    if (core_) core_->Start();
  };
  h.Stop = [this] {
    if (core_) core_->Stop();
  };
  h.Toggle = [this] {
    if (core_) core_->Toggle();
  };
  h.Cancel = [this] { CancelDictation(); };
  h.CommitReviewed = [this] {
    if (core_) core_->CommitReviewed();
  };
  h.SetMode = [this](const domain::InputMode& mode) {
    if (core_) core_->SetMode(mode);
  };
  h.PostWait = [this](std::function<void()> fn) { return queue_.PostWait(std::move(fn)); };
  // Quit is posted to the framework, so the harness's calling thread never runs it itself.
  h.Quit = [this] { app_->Post([this] { app_->Quit(); }); };
  h.DictationMode = [this] { return DictationMode(); };
  h.ModelStatus = [this] {
    const auto s = manager_ ? manager_->Status() : modelruntime::Status{};
    return std::pair<std::string, std::string>(s.State, s.Bundle);
  };
  harness_ = std::make_unique<harness::Harness>(std::move(h));
  audio_ = harness_->Audio();
  // An absent finalizer stays absent and isn't wrapped.
  if (finalizer_) finalizer_ = harness_->WrapFinalizer(finalizer_);
  // Provider and input are wrapped in one call and replaced together; replacing just one would
  // leave the other bypassing the harness.
  auto wrapped = harness_->WrapTargets(target_provider_, input_);
  target_provider_ = wrapped.Provider;
  input_ = wrapped.Input;
}

// Edit learning and the recalled vocabulary entries.
bool App::Learning() { return snapshot_.Preferences().LearnEdits; }
void App::Recalled(std::vector<domain::Replacement> entries) {
  if (learning_) learning_->Recalled(entries);
}
void App::LearnEdit(const application::EditReport& report) {
  if (learning_) learning_->LearnEdit(report);
}

// The window action ToggleDictation: a new dictation only with a ready model.
void App::ToggleDictation() {
  if (!core_) return;
  ToggleHooks h;
  // core_ is used unchecked in these hooks because the method has already returned if it is null,
  // and the hooks are only handed to the call below.
  h.Snapshot = [this] { return core_->Snapshot(); };
  h.SetTranslating = [this](bool on) { snapshot_.SetTranslating(on); };
  h.Toggle = [this] { core_->Toggle(); };
  bootstrap::ToggleDictation(state_, h);
}

}  // namespace tovami::bootstrap
