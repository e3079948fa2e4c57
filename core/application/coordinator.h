// The dictation coordinator: runs one dictation at a time from the user's request to the
// committed, copied, cancelled or failed text. It reaches the outside only through the ports
// and tells what happens only through events. Start, stop, delivery, commit and events are in
// coordinator.cpp, the capture pump in coordinator_capture.cpp, live refinement and the final
// rewrite in coordinator_live.cpp; the record of one dictation they share in coordinator_run.h.
//
// Locks: `emit_mu_` (event delivery and the listener list) is always taken before `mu_` (the
// current dictation, the generation and maintenance), never after it. Listeners run under
// `emit_mu_`; they may read `Snapshot` but must not emit, subscribe or unsubscribe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/application/collaborators.h"
#include "core/application/context_policy.h"
#include "core/contracts/contracts.h"
#include "core/domain/correction.h"
#include "core/domain/rewrite_context.h"
#include "core/domain/scene.h"
#include "core/domain/session.h"
#include "core/domain/speech_cleanup.h"
#include "core/domain/vocabulary.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "core/support/sync.h"

namespace tovami::application {

// The rewrite settings of one dictation.
struct RewritePolicy {
  bool Enabled = false;  // polish or translate the final text
  domain::TranslationLanguage TargetLanguage;  // empty: no translation
  domain::Scene Scene;  // replaced during preparation when FollowApp is on
  bool FollowApp = false;
  domain::SceneOverrides SceneOverrides;
  ContextPolicy Context;
  std::vector<std::string> Terms;  // first in every final rewrite's term list
  std::shared_ptr<const domain::Vocabulary> Vocabulary;  // source of further terms; may be absent
  domain::Punctuation Punctuation;
  support::Duration Timeout{0};  // 10 s when not above 0
};

struct Dependencies {
  std::function<domain::InputMode()> SelectMode;         // optional
  std::shared_ptr<ports::Diagnostics> Diagnostics;       // optional
  std::shared_ptr<ports::AudioCapture> Audio;            // required
  std::shared_ptr<ports::RecognizerFactory> Recognizers;  // required
  std::shared_ptr<ports::Finalizer> Finalizer;           // optional
  std::shared_ptr<ports::TargetProvider> Targets;        // with AutoCommit
  std::shared_ptr<ports::InputTarget> Input;             // with AutoCommit
  std::shared_ptr<ports::TargetProvider> IMETargets;     // optional
  std::shared_ptr<ports::InputTarget> IMEInput;          // optional
  std::shared_ptr<ports::CompositionTarget> Composition;  // optional
  std::shared_ptr<ports::Rewriter> Rewriter;             // optional
  std::shared_ptr<DictationHistory> History;             // optional
  std::shared_ptr<EditWatcher> Edits;                    // optional
  std::function<std::string()> NewID;                    // required
  // Event times and time limits; the real clock when absent.
  support::Clock* Clock = nullptr;
};

struct Options {
  domain::InputMode Mode;  // "shortcut" when empty
  bool AutoCommit = false;
  bool Correction = false;
  std::function<domain::CorrectionPolicy()> Policy;   // asked at every use
  std::function<std::vector<std::string>()> Hotwords;  // asked once per dictation
  std::function<RewritePolicy()> Rewrite;              // asked once per dictation
  bool SegmentFinalize = false;
  std::function<bool()> Learning;
  std::function<void(std::vector<domain::Replacement>)> Recalled;
  std::int64_t QueueFrames = 0;  // 256 below 1
  support::Duration MaxAudio{0};  // 5 minutes below 1
  // The rule-based speech cleanup behind the rewrite's fallback text; unchanged when absent.
  // Its `Fault` is observed as the diagnostic stage "speech_cleanup".
  std::function<domain::SpeechCleanup(const std::string&)> CleanSpeech;
};

inline constexpr std::int64_t kDefaultQueueFrames = 256;
inline constexpr std::size_t kLiveUnits = 64;

struct Snapshot {
  domain::InputMode Mode;
  contracts::Identity Identity;
  domain::SessionState State;
  std::string Draft;
  std::string Final;
  domain::ErrorCode Failure;
  bool Active = false;  // the dictation is not terminal
};

using Listener = std::function<void(contracts::Event)>;

// A granted maintenance window; `release` clears it on its first call only.
struct MaintenanceGrant {
  std::function<void()> release;
  bool granted = false;
};

// The audio level of one frame, 0 (-60 dB and below) to 1 (-10 dB and above).
float Level(std::span<const float> samples);

// Where a segment's audio should end within [from, to): the middle of the longest pause
// (at least 100 ms of 20 ms windows at most a hundredth of the loudest one's energy) in the
// last 2.5 seconds; `to` when there is none.
std::size_t QuietCut(std::span<const float> samples, std::size_t from, std::size_t to,
                     std::int64_t rate);

class Coordinator {
 public:
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  void Start();
  void StartShortcut(const domain::TranslationLanguage& language);
  void StartTranslation(const domain::TranslationLanguage& language);
  void Toggle();
  void SetMode(const domain::InputMode& mode);
  void Stop();
  void Cancel();
  void CancelMode(const domain::InputMode& mode);
  void CommitReviewed();

  // Gives the function that removes the listener again (harmless to call twice).
  std::function<void()> Subscribe(Listener listener);
  application::Snapshot Snapshot();

  // Granted only when no dictation is live and no coordinator task runs. While held no
  // dictation starts and no commit begins.
  MaintenanceGrant TryMaintenance();

  // Coordinator operations and tasks in flight.
  std::int64_t Busy() const { return workers_.load(); }

  // For the program's end: no dictation starts from now on, the live one is cancelled and
  // every task is waited for, so that nothing the dictation uses goes while it still runs.
  void Close();

  struct Run;
  struct Live;

 private:
  friend support::Result<std::unique_ptr<Coordinator>> NewCoordinator(Dependencies deps,
                                                                       Options opts);
  Coordinator(Dependencies deps, Options opts);

  using RunPtr = std::shared_ptr<Run>;

  struct RewriteOutcome {
    std::string text;
    domain::RewriteVerdict verdict;
    support::Err err;
    bool go_on = true;
  };

  void StartWith(domain::TranslationLanguage language, domain::InputMode mode);
  void Spawn(std::function<void()> fn);
  std::unique_ptr<Live> NewLive(const domain::TranslationLanguage& language);

  // Start and preparation.
  void Prepare(const RunPtr& run, bool auto_commit);
  bool CaptureTarget(const RunPtr& run);
  void StartContext(const RunPtr& run);
  void ContextTask(const RunPtr& run, ContextPolicy flags);
  ports::FrameSink SinkFor(const RunPtr& run);

  // Capture pump and drafts (coordinator_capture.cpp).
  void StopAudio(const RunPtr& run);
  void Pump(const RunPtr& run);
  support::Result<contracts::Draft> FinishRecognizer(const RunPtr& run);
  void AcceptDisplay(const RunPtr& run, const std::string& text);

  // Stop, cancel, deliver and commit.
  void CancelWith(const domain::InputMode& mode);
  void FailErr(const RunPtr& run, const support::Err& err, const domain::ErrorCode& fallback);
  void FailDetail(const RunPtr& run, const domain::ErrorCode& code, const std::string& detail);
  void ReleaseComposition(const RunPtr& run);
  void Finalize(const RunPtr& run);
  void Deliver(const RunPtr& run, const std::string& recognised, const RewritePolicy& policy);
  void Commit(const RunPtr& run, std::uint64_t revision, const std::string& text);
  std::shared_ptr<ports::FieldReader> Follower(const RunPtr& run,
                                               const std::shared_ptr<ports::InputTarget>& input);
  bool ComposingLocked(const Run& run) const;
  bool Translating(const Run& run) const;

  // Live refinement and the final rewrite (coordinator_live.cpp).
  bool QueueClosed(const RunPtr& run, const contracts::Draft& draft);
  void AcceptLiveDraft(const RunPtr& run, const contracts::Draft& draft);
  void PublishLive(const RunPtr& run);
  void LiveWorker(const RunPtr& run);
  support::Result<std::string> Refine(const RunPtr& run, const std::string& text,
                                      std::span<const float> samples);
  std::string Correct(const std::string& text) const;
  void FinalizeLive(const RunPtr& run);
  RewriteOutcome RewriteFinal(const RunPtr& run, const std::string& text,
                              const RewritePolicy& policy);
  domain::RewriteContext ContextFor(const RunPtr& run, support::Duration wait);
  std::string PreviousStableSource(const RunPtr& run, const std::string& text);

  // Events and diagnostics.
  void Emit(const RunPtr& run, contracts::Event event);
  void EmitState(const RunPtr& run, const domain::SessionState& state);
  void EmitCurrentState(const RunPtr& run, const domain::SessionState& state);
  void Publish(const RunPtr& run, contracts::Event event);
  void Diagnose(const RunPtr& run, const char* stage, support::TimePoint started,
                const support::Err& err);

  const Dependencies deps_;
  Options opts_;  // fixed after construction except Mode (mu_)
  support::Clock& clock_;

  std::mutex mu_;
  std::uint64_t generation_ = 0;  // mu_
  RunPtr current_;                // mu_
  bool maintenance_ = false;      // mu_
  bool closed_ = false;           // mu_
  std::atomic<std::int64_t> workers_{0};

  std::mutex emit_mu_;
  std::vector<Listener> listeners_;  // emit_mu_; removed slots stay empty

  // Last: destroyed first, so every task has ended before the fields above go.
  support::TaskGroup tasks_;
};

// Fails with CONTRACT_UNSUPPORTED when a required adapter is missing.
support::Result<std::unique_ptr<Coordinator>> NewCoordinator(Dependencies deps, Options opts);

// The rewrite's term list: the policy's terms, then up to 8 vocabulary terms found in the
// two texts.
std::vector<std::string> TermsForFinal(const RewritePolicy& policy, const std::string& text,
                                       const std::string& previous);

}  // namespace tovami::application
