/*
 * Turns model and service status into the runtime state the UI shows, and starts models and the
 * local rewriter. ActivateModel changes state only through posted functions, while the Apply
 * functions write straight into the state they are given. PolishStarter runs start-ups one at a
 * time: Start cancels the one before, and the new task waits for that one's Done before it touches
 * the rewriter or the ranker.
 */
#include "desktop/bootstrap/dictation/model_activation.h"

#include <algorithm>
#include <latch>

#include "models/pins.h"

namespace tovami::bootstrap {

std::vector<runtime::Bundle> Bundles(const models::Catalog& catalog,
                                     const support::Result<std::pair<models::Bundle, domain::Selection>>& choice,
                                     DefaultChoice& current, std::string_view platform) {
  // A failed choice leaves current as it was, so the earlier recommendation still marks its bundle
  // below.
  if (choice) {
    current.Recommended = choice->first.ID;
    current.LatencyMeasured = choice->second.LatencyMeasured;
  }
  // An empty or unknown ID counts as 0 bytes, so a bundle without a finalizer has the size of its
  // streaming artifact.
  auto size_of = [&](const std::string& id) -> std::int64_t {
    if (id.empty()) return 0;
    auto artifact = catalog.Artifact(id);
    return artifact ? models::FetchBytes(*artifact) : 0;
  };
  std::vector<runtime::Bundle> out;
  for (const auto& b : catalog.Bundles) {
    auto streaming = catalog.Artifact(b.Streaming);
    // A bundle is left out when its streaming artifact is not in the catalog or does not list this
    // platform.
    if (!streaming ||
        std::find(streaming->Platforms.begin(), streaming->Platforms.end(), platform) == streaming->Platforms.end()) {
      continue;
    }
    runtime::Bundle r;
    r.ID = b.ID;
    r.Streaming = b.Streaming;
    r.Finalizer = b.Finalizer;
    r.SizeBytes = size_of(b.Streaming) + size_of(b.Finalizer);
    r.Recommended = b.ID == current.Recommended;
    auto finalizer = b.Finalizer.empty() ? std::nullopt : catalog.Artifact(b.Finalizer);
    r.Unpinned = !models::Pinned(*streaming) || (finalizer && !models::Pinned(*finalizer));
    // The last evaluation on this platform wins; without one, the first evaluation.
    for (const auto& e : b.Evaluations) {
      // With evaluations for another platform, this one, then another, the first is taken, the
      // second replaces it and the third is skipped.
      if (e.Hardware != platform && r.Evaluated) continue;
      r.Evaluated = true;
      r.ErrorRates = e.ErrorRates;
      r.ReviewP95Ms = e.StopToReviewP95Ms;
      r.RTF = e.RealTimeFactor;
    }
    out.push_back(std::move(r));
  }
  return out;
}

domain::ErrorCode FilterCode(const domain::ErrorCode& code) {
  // An empty code means no failure and passes unchanged; a code that is not known is replaced, so
  // its raw text does not reach the record.
  if (code.Text().empty() || code.Known()) return code;
  return domain::ErrorCode::kContractUnsupported;
}

void ActivateModel(const models::Catalog& catalog, const std::string& recommended, const std::string& id,
                   bool download, const ActivationHooks& hooks) {
  // An empty id asks for the recommended bundle; if that is empty too, no lookup is made and the
  // model ends up unselected.
  const std::string wanted = id.empty() ? recommended : id;
  auto bundle = wanted.empty() ? std::nullopt : catalog.Bundle(wanted);
  if (!bundle) {
    hooks.Post([](runtime::State& s) {
      s.Model.State = "unselected";
      s.Model.Failure = domain::ErrorCode::kEvaluationUnavailable;
    });
    return;
  }
  hooks.Post([automatic = id.empty(), bundle_id = bundle->ID](runtime::State& s) {
    s.Model.Automatic = automatic;
    // Active changes only if the bundle is in the state's list; otherwise the previous one stays.
    for (const auto& b : s.Model.Bundles) {
      if (b.ID == bundle_id) s.Model.Active = b;
    }
  });
  // Without an explicit download request, a bundle that is not installed stops here and waits for
  // the user. A missing Installed hook counts as not installed.
  if (!download && !(hooks.Installed && hooks.Installed(*bundle))) {
    // Room fills a scratch model here, and the posted function copies just these fields, so the
    // rest of the state's model is not overwritten.
    runtime::Model room;
    if (hooks.Room) hooks.Room(*bundle, room);
    hooks.Post([room](runtime::State& s) {
      s.Model.State = "awaiting_download";
      s.Model.NeedBytes = room.NeedBytes;
      s.Model.FreeBytes = room.FreeBytes;
      s.Model.Folder = room.Folder;
      s.Model.FetchedBytes = room.FetchedBytes;
    });
    return;
  }
  if (!hooks.Activate) return;
  if (auto err = hooks.Activate(support::Context::Background(), *bundle, download); err && hooks.Record) {
    hooks.Record("model_activate", err);
  }
}

void ApplyModel(runtime::State& state, const ModelStatus& status, const StatusRecord& record,
                const application::Snapshot& snapshot, const std::function<void()>& update_tray) {
  auto& m = state.Model;
  // Compared before the fields are overwritten below. Done and Total are left out, so progress
  // alone adds no record.
  if ((status.State != m.State || status.Phase != m.Phase || status.Failure != m.Failure) && record) {
    const bool failed = status.State == "failed";
    record("model_status", status.Bundle, status.State, status.Phase, FilterCode(status.Failure),
           failed ? status.Trouble.Cause : std::string(), failed ? status.Trouble.File : std::string());
  }
  m.Done = status.Done;
  m.Total = status.Total;
  m.Failure = status.Failure;
  m.Trouble = status.Trouble;
  m.Phase = status.Phase;
  static const std::vector<std::string> kShown = {"ready", "failed", "loading", "unselected", "provisioning"};
  // A state outside the list leaves m.State as it was, while phase, progress and failure are still
  // updated.
  if (std::find(kShown.begin(), kShown.end(), status.State) != kShown.end()) m.State = status.State;
  // A cancelled download waits for the next click, which resumes it.
  if (status.State == "failed" && status.Failure == domain::ErrorCode::kCancelled) {
    m.State = "awaiting_download";
    m.Failure = {};
  }
  if (status.State == "ready") ClearUnavailableModelFailure(state, snapshot);
  // Comes last, so the tray is refreshed after the state has its final values.
  if (update_tray) update_tray();
}

namespace {

runtime::PolishState ShownPolishState(const std::string& state) {
  static const std::vector<std::string> kShown = {"unsupported", "off", "provisioning", "loading", "ready", "failed"};
  // An unlisted state becomes empty here, whereas ApplyModel keeps the previous one.
  return std::find(kShown.begin(), kShown.end(), state) != kShown.end() ? state : std::string();
}

void CopyService(runtime::Polish& into, const ServiceStatus& status) {
  into.Phase = status.Phase;
  into.Done = status.Done;
  into.Total = status.Total;
  into.Failure = status.Failure;
  into.Installed = status.Installed;
  into.SizeBytes = status.SizeBytes;
  into.Unpinned = status.Unpinned;
  into.State = ShownPolishState(status.State);
}

}  // namespace

void ApplyPolish(runtime::State& state, const ServiceStatus& status, const StatusRecord& record) {
  const auto& p = state.Polish;
  // p refers to the state that CopyService overwrites, so the comparison has to come first.
  if ((status.State != p.State || status.Phase != p.Phase || status.Failure != p.Failure) && record) {
    record("rewrite_status", std::string(models::kLocalRewriterID), status.State, status.Phase, FilterCode(status.Failure),
           "", "");
  }
  CopyService(state.Polish, status);
}

void ApplyKeyboardModel(runtime::State& state, const ServiceStatus& status) { CopyService(state.KeyboardModel, status); }

void ToggleDictation(const runtime::State& state, const ToggleHooks& hooks) {
  const auto snapshot = hooks.Snapshot ? hooks.Snapshot() : application::Snapshot{};
  // The ready check applies only to starting: with a session active, the toggle goes through
  // whatever the model's state, and the translating flag is left alone.
  if (!snapshot.Active) {
    if (state.Model.State != "ready") return;
    if (hooks.SetTranslating) hooks.SetTranslating(false);
  }
  if (hooks.Toggle) hooks.Toggle();
}

// ---- Polish start-ups ----

// Closed once, when its task ends whichever way.
struct PolishStarter::Done {
  // A latch may not be counted below zero, so Close must run only once; Finish in Run sees to
  // that.
  std::latch closed{1};
  void Close() { closed.count_down(); }
  void Wait() { closed.wait(); }
};

PolishStarter::~PolishStarter() {
  // Cancelling first lets a start-up that is still waiting return early, so the wait is shorter.
  Cancel();
  tasks_.Wait();
}

void PolishStarter::Cancel() { cancel_(); }

void PolishStarter::Start(bool download) {
  // Returns before the cancel, so a blocked call leaves a running start-up alone.
  if (hooks_.Blocked && hooks_.Blocked()) return;
  cancel_();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto done = std::make_shared<Done>();
  // Each task holds its predecessor's Done, which forms a chain; the shared pointer keeps the
  // latch alive for whichever task ends last.
  auto previous = std::exchange(done_, done);
  cancel_ = cancel;
  ++resource_jobs_;
  // The closure owns copies of these values, because Run takes them by reference and works on them
  // after Start has returned.
  tasks_.Go([this, ctx = ctx, cancel = cancel, previous, done, download] { Run(ctx, cancel, previous, done, download); });
}

void PolishStarter::Run(const support::Context& ctx, const support::CancelFunc& cancel,
                        const std::shared_ptr<Done>& previous, const std::shared_ptr<Done>& done, bool download) {
  // Whichever way the task ends.
  struct Finish {
    const support::CancelFunc& cancel;
    const std::shared_ptr<Done>& done;
    std::atomic<std::int64_t>& jobs;
    // Runs on every return from Run, including the early one. Without Close here, the next
    // start-up would wait forever.
    ~Finish() {
      cancel();
      done->Close();
      --jobs;
    }
  } finish{cancel, done, resource_jobs_};
  // Waits even when already cancelled. With start-ups A, B and C, C waits only for B; if B left
  // early, C could begin while A was still running.
  if (previous) previous->Wait();
  if (ctx.Done()) return;
  // Both are switched off first, so each start-up begins from the same point and a preference that
  // is now off stays off.
  if (hooks_.DisableRewriter) hooks_.DisableRewriter();
  if (hooks_.DisableRanker) hooks_.DisableRanker();
  auto prefs = hooks_.Preferences ? hooks_.Preferences() : application::Preferences{};
  if (!ctx.Done() && prefs.Keyboard.NeuralRanking && hooks_.EnableRanker) hooks_.EnableRanker(ctx);
  if (hooks_.RefreshRewriter) hooks_.RefreshRewriter();
  // Read again, so that a change made during the calls above still counts.
  prefs = hooks_.Preferences ? hooks_.Preferences() : application::Preferences{};
  const bool local = prefs.Polish && prefs.PolishEngine == "local";
  // The rewriter is needed by local polishing and by neural ranking, so either one enables it;
  // cancellation is checked once more before this step.
  if (!ctx.Done() && (local || prefs.Keyboard.NeuralRanking) && hooks_.EnableRewriter) {
    hooks_.EnableRewriter(ctx, download);
  }
}

}  // namespace tovami::bootstrap
