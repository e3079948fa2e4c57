// In-process implementations of every port of the dictation coordinator, for its tests: a
// microphone that plays given samples, a scripted recognizer, a target that records what it
// got, a rewriter that can be slow, fail or answer with markup, and recorders for events,
// diagnostics, history and edit watches. All are safe for calls from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/application/collaborators.h"
#include "core/application/coordinator.h"
#include "core/contracts/contracts.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::application::testing {

using contracts::Draft;
using contracts::Event;
using contracts::Frame;
using contracts::Identity;
using contracts::TargetToken;
using support::Context;
using support::Err;
using support::Result;

// A gate that tests open to let a blocked call go on.
class Gate {
 public:
  void Open();
  // Waits until open or the context is done; false when the context ended first.
  bool Wait(const Context& ctx);
  bool IsOpen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a condition that other threads make true; gives up after `seconds` of real time
// (a bound for a hang: a sanitized build on a loaded machine can take seconds).
bool Eventually(const std::function<bool()>& condition, double seconds = 30);

class AudioStreamImpl;

// The microphone: Start hands out a stream; Push and Play feed the coordinator's sink from
// the calling thread, like a capture callback. Nothing reaches the sink after Stop.
class PlayingAudio : public ports::AudioCapture {
 public:
  Result<std::shared_ptr<ports::AudioStream>> Start(const Context& ctx, const Identity& identity,
                                                    ports::FrameSink sink) override;

  // Delivers one frame of these samples (16 kHz mono unless told otherwise); false when no
  // capture runs.
  bool Push(std::vector<float> samples, bool discontinuity = false, std::uint32_t rate = 16000);
  // Plays the samples in frames of `frame` samples; gives how many frames were delivered.
  int Play(const std::vector<float>& samples, std::size_t frame = 160);

  int Starts();
  int Stops();
  bool Running();

  Err start_error;     // Start fails with this
  Gate* start_gate = nullptr;  // Start waits for this gate (or its context) first

 private:
  friend class AudioStreamImpl;
  void StopCapture();

  std::mutex mu_;  // held while a frame is delivered, so Stop waits for a running delivery
  ports::FrameSink sink_;
  Identity identity_;
  bool running_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t offset_ = 0;
  int starts_ = 0;
  int stops_ = 0;
};

// A recognizer whose partial text after n accepted frames is partials[n-1] (the last one
// repeats), and whose final result is `final_draft`.
struct RecognizerScript {
  std::vector<Draft> partials;
  Draft final_draft;
  Err accept_error;          // every Accept fails with this
  Err finish_error;          // Finish fails with this
  Gate* accept_gate = nullptr;  // each Accept waits for this gate (the pump is stuck)
};

class ScriptedRecognizers : public ports::RecognizerFactory {
 public:
  explicit ScriptedRecognizers(RecognizerScript script) : script_(std::move(script)) {}
  Result<std::shared_ptr<ports::Recognizer>> NewRecognizer(
      const Context& ctx, const ports::RecognitionRequest& request) override;

  Err create_error;
  int Made();
  int Closes();
  int Accepted();
  std::vector<std::string> Hotwords();

  void Note(int closes, int accepted);

 private:
  std::mutex mu_;
  RecognizerScript script_;
  int made_ = 0;
  int closes_ = 0;
  int accepted_ = 0;
  std::vector<std::string> hotwords_;
};

// Recognition whose last pass, like the engine's, ends only with its context; it tells when
// that pass began and when its session was closed.
class HeldRecognizers : public ports::RecognizerFactory {
 public:
  Result<std::shared_ptr<ports::Recognizer>> NewRecognizer(
      const Context& ctx, const ports::RecognitionRequest& request) override;

  std::atomic<bool> finishing{false}, closed{false};
};

// Drafts of plain text (no segments) or of closed segments plus an open tail.
Draft TextDraft(const std::string& text);
Draft SegmentDraft(const std::vector<std::string>& segments, const std::string& tail);

class ScriptedFinalizer : public ports::Finalizer {
 public:
  // Gives `answer(draft)`; the draft itself when no answer function is set.
  Result<std::string> Finalize(const Context& ctx, const ports::FinalizeRequest& request) override;

  std::function<Result<std::string>(const ports::FinalizeRequest&)> answer;
  Gate* gate = nullptr;  // each call waits for this gate first
  std::vector<ports::FinalizeRequest> Requests();  // samples not kept
  std::vector<std::size_t> SampleCounts();
  int Entered();  // calls begun, also those still waiting at the gate

 private:
  std::mutex mu_;
  int entered_ = 0;
  std::vector<ports::FinalizeRequest> requests_;
  std::vector<std::size_t> sample_counts_;
};

// A context the target lets be read.
contracts::ContextSnapshot Readable(std::string selected, std::string before, std::string after, std::string screen,
                                    double screen_ms);

// The focused field: captures a snapshot, takes the commit, answers context reads, shows the
// input method's composition and can be watched after a commit.
class RecordingTarget : public ports::TargetProvider,
                        public ports::InputTarget,
                        public ports::CompositionTarget,
                        public ports::FieldReader {
 public:
  Result<contracts::TargetSnapshot> Capture(const Context& ctx, const Identity& identity) override;
  Result<contracts::CommitResult> Commit(const Context& ctx,
                                         const contracts::CommitRequest& request) override;
  Result<contracts::ContextSnapshot> ReadContext(const Context& ctx, const Identity& identity,
                                                 const TargetToken& target) override;
  Err Cancel(const Context& ctx, const Identity& identity, const TargetToken& target) override;
  Err Update(const Context& ctx, const TargetToken& target, const Draft& draft) override;
  bool Follow(const TargetToken& target) override;
  Result<ports::FieldRead> ReadField(const Context& ctx, const TargetToken& target) override;
  void Release(const TargetToken& target) override;

  // Settings, set before the dictation starts.
  contracts::TargetSnapshot snapshot;  // Capture answers this (identity filled in)
  Err capture_error;
  contracts::ContextSnapshot context;  // ReadContext answers this
  contracts::CommitOutcome outcome = contracts::CommitOutcome::kApplied;
  domain::ErrorCode failure;
  Err commit_error;
  Gate* commit_gate = nullptr;  // Commit waits for this gate (or its context) first
  Gate* context_gate = nullptr;  // ReadContext waits for this gate first
  Err update_error;
  bool follow = true;

  int Captures();
  std::vector<contracts::CommitRequest> Commits();
  std::vector<Draft> Updates();
  int Cancels();
  int Releases();
  int ContextReads();

 private:
  std::mutex mu_;
  int captures_ = 0;
  std::vector<contracts::CommitRequest> commits_;
  std::vector<Draft> updates_;
  int cancels_ = 0;
  int releases_ = 0;
  int context_reads_ = 0;
};

class ScriptedRewriter : public ports::Rewriter {
 public:
  void End(const Identity& identity) override;
  Result<ports::RewriteResult> Rewrite(const Context& ctx, const ports::RewriteRequest& request) override;

  std::string answer;  // the rewritten text; empty: the request's text
  bool truncated = false;
  Err error;           // fails with this
  bool hang = false;   // waits until its context ends, then fails with the context's error
  std::vector<ports::RewriteRequest> Requests();
  int Ends();

 private:
  std::mutex mu_;
  std::vector<ports::RewriteRequest> requests_;
  int ends_ = 0;
};

class RecordingDiagnostics : public ports::Diagnostics {
 public:
  void Observe(const ports::Diagnostic& diagnostic) override;
  std::vector<ports::Diagnostic> All();
  std::optional<ports::Diagnostic> Find(const std::string& stage);

 private:
  std::mutex mu_;
  std::vector<ports::Diagnostic> all_;
};

class RecordingHistory : public DictationHistory {
 public:
  void Add(const std::string& place, const std::string& text) override;
  std::vector<std::string> Recent(const std::string& place) override;
  std::map<std::string, std::vector<std::string>> Items();
  int Reads();

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> items_;
  int reads_ = 0;
};

class RecordingEdits : public EditWatcher {
 public:
  void Settle() override;
  void Track(std::shared_ptr<ports::FieldReader> reader, const TargetToken& token,
             const Identity& identity, const std::string& inserted) override;
  int Settles();
  std::vector<std::string> Tracked();

 private:
  std::mutex mu_;
  int settles_ = 0;
  std::vector<std::string> tracked_;
};

// Collects the coordinator's events.
class EventLog {
 public:
  Listener AsListener();
  std::vector<Event> All();
  std::vector<Event> Of(const contracts::EventKind& kind);
  // The states of the "session_state" events, in order.
  std::vector<std::string> States();
  // Waits until an event matches.
  bool WaitFor(const std::function<bool(const Event&)>& match, double seconds = 30);
  bool WaitForState(const domain::SessionState& state, double seconds = 30);
  bool WaitForKind(const contracts::EventKind& kind, double seconds = 30);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A complete set of test ports with a coordinator over them.
struct Rig {
  std::shared_ptr<PlayingAudio> audio = std::make_shared<PlayingAudio>();
  std::shared_ptr<ScriptedRecognizers> recognizers;
  std::shared_ptr<ScriptedFinalizer> finalizer = std::make_shared<ScriptedFinalizer>();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::shared_ptr<RecordingTarget> ime = std::make_shared<RecordingTarget>();
  std::shared_ptr<ScriptedRewriter> rewriter = std::make_shared<ScriptedRewriter>();
  std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
  std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
  std::shared_ptr<RecordingEdits> edits = std::make_shared<RecordingEdits>();
  EventLog events;
  std::unique_ptr<Coordinator> coordinator;

  explicit Rig(RecognizerScript script);
  // Dependencies with every port set (the finalizer, the rewriter and the input method's
  // ports included) and ids "s1", "s2", ...
  Dependencies Deps();
  // Makes the coordinator and subscribes `events`.
  Coordinator& Make(Dependencies deps, Options opts);
  ~Rig();

 private:
  std::shared_ptr<std::atomic<int>> ids_ = std::make_shared<std::atomic<int>>(0);
};

// Samples of a sine tone at about -9 dBFS (level 1) and of silence.
std::vector<float> Tone(std::size_t n);
std::vector<float> Silence(std::size_t n);

}  // namespace tovami::application::testing
