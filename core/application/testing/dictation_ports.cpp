#include "core/application/testing/dictation_ports.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/domain/correction.h"
#include "testsupport/wait.h"

namespace tovami::application::testing {

void Gate::Open() {
  {
    // The flag changes under the mutex, so a waiter cannot check it, find it false and then miss
    // the notification before it sleeps.
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::Wait(const Context& ctx) {
  // Wakes the wait below when the context ends. It is registered before this function locks mu_,
  // because the callback takes mu_ too: run on this thread with the lock held, it would lock the
  // mutex twice.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_ || ctx.Done(); });
  // An open gate wins: when the gate is open and the context has ended as well, the result is
  // true.
  return open_;
}

bool Gate::IsOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

bool Eventually(const std::function<bool()>& condition, double seconds) {
  // The cast cuts to whole milliseconds: 1.5 becomes 1500 ms, and anything below 0.001 becomes 0
  // ms.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  return testsupport::Eventually(condition, bound, std::chrono::milliseconds(1));
}

// ---- Audio --------------------------------------------------------------------------------

class AudioStreamImpl : public ports::AudioStream {
 public:
  explicit AudioStreamImpl(PlayingAudio* audio) : audio_(audio) {}
  Err Stop() override {
    audio_->StopCapture();
    return nullptr;
  }

 private:
  // Not owned: the PlayingAudio must outlive each stream it hands out.
  PlayingAudio* audio_;
};

Result<std::shared_ptr<ports::AudioStream>> PlayingAudio::Start(const Context& ctx,
                                                                const Identity& identity,
                                                                ports::FrameSink sink) {
  // Waits before taking mu_, so Starts, Running and StopCapture are not blocked meanwhile. An
  // ended context only ends the wait; the start then goes on.
  if (start_gate != nullptr) start_gate->Wait(ctx);
  std::lock_guard lock(mu_);
  // Counted before the error check, so failed starts show up in Starts too.
  ++starts_;
  if (start_error) return support::Fail(start_error);
  sink_ = std::move(sink);
  identity_ = identity;
  running_ = true;
  // Each capture numbers its frames and samples from zero again.
  sequence_ = 0;
  offset_ = 0;
  return std::make_shared<AudioStreamImpl>(this);
}

void PlayingAudio::StopCapture() {
  std::lock_guard lock(mu_);
  // Counts every call, also a repeated Stop on a capture that has already ended.
  ++stops_;
  running_ = false;
  sink_ = nullptr;
}

// The sink runs on the caller's thread with mu_ held. It must therefore not stop the stream or
// call this object's methods from inside the delivery, since the mutex is not recursive.
bool PlayingAudio::Push(std::vector<float> samples, bool discontinuity, std::uint32_t rate) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  Frame f;
  f.Identity = identity_;
  f.Sequence = sequence_++;
  // The offset is that of the frame's first sample, so it is stored before the size is added:
  // three frames of 160 samples get 0, 160 and 320. The size must be read before the samples are
  // moved into the frame.
  f.SampleOffset = offset_;
  f.SampleRate = rate;
  f.Channels = 1;
  offset_ += samples.size();
  f.Samples = std::move(samples);
  f.Discontinuity = discontinuity;
  sink_(std::move(f));
  return true;
}

// Cuts the samples into frames, the last one possibly shorter: 400 samples with frame 160 give
// 160, 160 and 80, and the result 3. `frame` must be above zero, as the loop advances by it. Push
// locks for each frame separately, so a stop can come between two frames; the loop then ends and
// returns the count so far.
int PlayingAudio::Play(const std::vector<float>& samples, std::size_t frame) {
  int delivered = 0;
  for (std::size_t at = 0; at < samples.size(); at += frame) {
    const std::size_t end = std::min(samples.size(), at + frame);
    if (!Push(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(end)))) {
      break;
    }
    ++delivered;
  }
  return delivered;
}

int PlayingAudio::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}
int PlayingAudio::Stops() {
  std::lock_guard lock(mu_);
  return stops_;
}
bool PlayingAudio::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

// ---- Recognizer ---------------------------------------------------------------------------

namespace {

class ScriptedRecognizer : public ports::Recognizer {
 public:
  ScriptedRecognizer(ScriptedRecognizers* owner, RecognizerScript script, Identity identity)
      : owner_(owner), script_(std::move(script)), identity_(std::move(identity)) {}

  Err Accept(const Context& ctx, const Frame&) override {
    if (script_.accept_gate != nullptr) script_.accept_gate->Wait(ctx);
    if (script_.accept_error) return script_.accept_error;
    // Only frames that pass the gate and the error check count. This count picks the partial for
    // this recognizer, while Note adds to the total over all recognizers of the factory.
    ++accepted_;
    owner_->Note(0, 1);
    return nullptr;
  }
  Err Close() override {
    owner_->Note(1, 0);
    return nullptr;
  }
  Result<Draft> Finish(const Context&) override {
    if (script_.finish_error) return support::Fail(script_.finish_error);
    Draft d = script_.final_draft;
    // The script's drafts carry no useful identity, so the one from the request replaces it here
    // and in Partial.
    d.Identity = identity_;
    d.Final = true;
    return d;
  }
  Result<Draft> Partial(const Context&) override {
    if (script_.partials.empty()) return Draft{identity_, 0, "", false, {}, {}, ""};
    // The index is capped at the last entry: with three partials, the second frame gives min(1, 2)
    // = 1 and the fifth gives min(4, 2) = 2.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(accepted_ - 1),
                                                 script_.partials.size() - 1);
    Draft d = script_.partials[i];
    d.Identity = identity_;
    return d;
  }

 private:
  // Not owned: the factory must outlive its recognizers, which report to it up to Close.
  ScriptedRecognizers* owner_;
  RecognizerScript script_;
  Identity identity_;
  int accepted_ = 0;
};

}  // namespace

Result<std::shared_ptr<ports::Recognizer>> ScriptedRecognizers::NewRecognizer(
    const Context&, const ports::RecognitionRequest& request) {
  std::lock_guard lock(mu_);
  // A refused creation is not counted, so Made tells only the recognizers handed out.
  if (create_error) return support::Fail(create_error);
  ++made_;
  // Replaces the earlier list: Hotwords shows the latest successful request only.
  hotwords_ = request.Hotwords;
  // Each recognizer gets its own copy of the script and starts at its first partial. The gate in
  // the script is a pointer, so all of them wait at the same one.
  return std::make_shared<ScriptedRecognizer>(this, script_, request.Identity);
}

namespace {

// Accepts frames without looking at them and blocks in Finish. Its flags live in the factory, so
// they are shared by all recognizers made there and are never set back.
class HeldRecognizer : public ports::Recognizer {
 public:
  explicit HeldRecognizer(HeldRecognizers& owner) : owner_(owner) {}
  Err Accept(const Context&, const Frame&) override { return nullptr; }
  Result<Draft> Partial(const Context&) override { return Draft{}; }
  Result<Draft> Finish(const Context& ctx) override {
    // Set before the wait, so a test can wait for this flag and then end the context, knowing that
    // Finish has been entered.
    owner_.finishing = true;
    ctx.Wait();
    return support::Fail(ctx.Error());
  }
  Err Close() override {
    owner_.closed = true;
    return nullptr;
  }

 private:
  HeldRecognizers& owner_;
};

}  // namespace

Result<std::shared_ptr<ports::Recognizer>> HeldRecognizers::NewRecognizer(const Context&,
                                                                         const ports::RecognitionRequest&) {
  return std::shared_ptr<ports::Recognizer>(std::make_shared<HeldRecognizer>(*this));
}

// Adds to both totals under one lock; a caller passes 0 for the one it does not change. It takes
// mu_, so it must not be called from code that already holds it.
void ScriptedRecognizers::Note(int closes, int accepted) {
  std::lock_guard lock(mu_);
  closes_ += closes;
  accepted_ += accepted;
}
int ScriptedRecognizers::Made() {
  std::lock_guard lock(mu_);
  return made_;
}
int ScriptedRecognizers::Closes() {
  std::lock_guard lock(mu_);
  return closes_;
}
int ScriptedRecognizers::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}
std::vector<std::string> ScriptedRecognizers::Hotwords() {
  std::lock_guard lock(mu_);
  return hotwords_;
}

Draft TextDraft(const std::string& text) { return Draft{{}, 0, text, false, {}, {}, ""}; }

Draft SegmentDraft(const std::vector<std::string>& segments, const std::string& tail) {
  // The text is joined from the closed segments and the tail together, while the draft also keeps
  // the two apart.
  std::vector<std::string> all = segments;
  all.push_back(tail);
  return Draft{{}, 0, domain::JoinText(all), false, {}, segments, tail};
}

// Made member by member: GCC 12 at -O3 reads the braced temporary's empty identity as
// uninitialized.
contracts::ContextSnapshot Readable(std::string selected, std::string before, std::string after, std::string screen,
                                    double screen_ms) {
  contracts::ContextSnapshot s;
  s.SafeToRead = true;
  s.Selected = std::move(selected);
  s.Before = std::move(before);
  s.After = std::move(after);
  s.Screen = std::move(screen);
  s.ScreenCaptureMs = screen_ms;
  return s;
}

// ---- Finalizer ----------------------------------------------------------------------------

Result<std::string> ScriptedFinalizer::Finalize(const Context& ctx,
                                                const ports::FinalizeRequest& request) {
  {
    // Counted in a lock of its own that ends before the gate, so Entered can be read while the
    // call is held there.
    std::lock_guard lock(mu_);
    ++entered_;
  }
  // A call whose context ends at the gate leaves no request behind, so Requests can be shorter
  // than Entered.
  if (gate != nullptr && !gate->Wait(ctx)) return support::Fail(ctx.Error());
  {
    std::lock_guard lock(mu_);
    ports::FinalizeRequest kept = request;
    // Drops the audio from the kept copy. The count below comes from the original request, and
    // both lists grow under one lock, so entry i of each belongs to the same call.
    kept.Samples = {};
    requests_.push_back(kept);
    sample_counts_.push_back(request.Samples.size());
  }
  // Called without the lock, so the answer function may block or read this object's records.
  if (answer) return answer(request);
  return request.Draft;
}

std::vector<ports::FinalizeRequest> ScriptedFinalizer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}
int ScriptedFinalizer::Entered() {
  std::lock_guard lock(mu_);
  return entered_;
}
std::vector<std::size_t> ScriptedFinalizer::SampleCounts() {
  std::lock_guard lock(mu_);
  return sample_counts_;
}

// ---- Target -------------------------------------------------------------------------------

Result<contracts::TargetSnapshot> RecordingTarget::Capture(const Context&, const Identity& identity) {
  std::lock_guard lock(mu_);
  // Counts failed captures too.
  ++captures_;
  if (capture_error) return support::Fail(capture_error);
  // Works on a copy, so the configured snapshot stays as set for the next capture.
  contracts::TargetSnapshot s = snapshot;
  s.Identity = identity;
  // Without a configured target each session gets its own: session "s1" gives "field-s1".
  if (s.Target.empty()) s.Target = "field-" + identity.SessionID;
  return s;
}

Result<contracts::CommitResult> RecordingTarget::Commit(const Context& ctx,
                                                        const contracts::CommitRequest& request) {
  // The commit goes on and is recorded even when the context ended before the gate opened.
  if (commit_gate != nullptr) commit_gate->Wait(ctx);
  std::lock_guard lock(mu_);
  // Recorded before the error check, so Commits also lists the attempts that fail with
  // commit_error.
  commits_.push_back(request);
  if (commit_error) return support::Fail(commit_error);
  return contracts::CommitResult{request.Identity, false, outcome, failure};
}

Result<contracts::ContextSnapshot> RecordingTarget::ReadContext(const Context& ctx, const Identity& identity,
                                                                const TargetToken& target) {
  if (context_gate != nullptr) context_gate->Wait(ctx);
  std::lock_guard lock(mu_);
  ++context_reads_;
  // Identity and target come from the call, whatever the configured context holds in those fields.
  contracts::ContextSnapshot c = context;
  c.Identity = identity;
  c.Target = target;
  return c;
}

Err RecordingTarget::Cancel(const Context&, const Identity&, const TargetToken&) {
  std::lock_guard lock(mu_);
  ++cancels_;
  return nullptr;
}

Err RecordingTarget::Update(const Context&, const TargetToken&, const Draft& draft) {
  std::lock_guard lock(mu_);
  // The draft is kept even when update_error is set; a null error means success.
  updates_.push_back(draft);
  return update_error;
}

bool RecordingTarget::Follow(const TargetToken&) { return follow; }

Result<ports::FieldRead> RecordingTarget::ReadField(const Context&, const TargetToken&) {
  return ports::FieldRead{"", true};
}

void RecordingTarget::Release(const TargetToken&) {
  std::lock_guard lock(mu_);
  ++releases_;
}

int RecordingTarget::Captures() {
  std::lock_guard lock(mu_);
  return captures_;
}
std::vector<contracts::CommitRequest> RecordingTarget::Commits() {
  std::lock_guard lock(mu_);
  return commits_;
}
std::vector<Draft> RecordingTarget::Updates() {
  std::lock_guard lock(mu_);
  return updates_;
}
int RecordingTarget::Cancels() {
  std::lock_guard lock(mu_);
  return cancels_;
}
int RecordingTarget::Releases() {
  std::lock_guard lock(mu_);
  return releases_;
}
int RecordingTarget::ContextReads() {
  std::lock_guard lock(mu_);
  return context_reads_;
}

// ---- Rewriter -----------------------------------------------------------------------------

void ScriptedRewriter::End(const Identity&) {
  std::lock_guard lock(mu_);
  ++ends_;
}

Result<ports::RewriteResult> ScriptedRewriter::Rewrite(const Context& ctx,
                                                       const ports::RewriteRequest& request) {
  {
    std::lock_guard lock(mu_);
    // Recorded first, so a test can see the request while the call hangs or after it failed.
    requests_.push_back(request);
  }
  // Comes before the error check: with both set, the call hangs and fails with the context's
  // error.
  if (hang) {
    ctx.Wait();
    return support::Fail(ctx.Error());
  }
  if (error) return support::Fail(error);
  ports::RewriteResult r;
  r.Text = answer.empty() ? request.Text : answer;
  r.Truncated = truncated;
  return r;
}

std::vector<ports::RewriteRequest> ScriptedRewriter::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}
int ScriptedRewriter::Ends() {
  std::lock_guard lock(mu_);
  return ends_;
}

// ---- Recorders ----------------------------------------------------------------------------

void RecordingDiagnostics::Observe(const ports::Diagnostic& diagnostic) {
  std::lock_guard lock(mu_);
  all_.push_back(diagnostic);
}
std::vector<ports::Diagnostic> RecordingDiagnostics::All() {
  std::lock_guard lock(mu_);
  return all_;
}
std::optional<ports::Diagnostic> RecordingDiagnostics::Find(const std::string& stage) {
  std::lock_guard lock(mu_);
  // Gives a copy of the earliest diagnostic of that stage; later ones are found through All.
  for (const auto& d : all_) {
    if (d.Stage == stage) return d;
  }
  return std::nullopt;
}

void RecordingHistory::Add(const std::string& place, const std::string& text) {
  std::lock_guard lock(mu_);
  items_[place].push_back(text);
}
std::vector<std::string> RecordingHistory::Recent(const std::string& place) {
  std::lock_guard lock(mu_);
  ++reads_;
  // Looks up with find, as operator[] would add an empty entry for an unknown place, which Items
  // would then show. Such a read still counts in Reads.
  auto it = items_.find(place);
  return it == items_.end() ? std::vector<std::string>{} : it->second;
}
std::map<std::string, std::vector<std::string>> RecordingHistory::Items() {
  std::lock_guard lock(mu_);
  return items_;
}
int RecordingHistory::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

void RecordingEdits::Settle() {
  std::lock_guard lock(mu_);
  ++settles_;
}
void RecordingEdits::Track(std::shared_ptr<ports::FieldReader> reader, const TargetToken& token,
                           const Identity&, const std::string& inserted) {
  {
    // The lock ends before the reader is called, so no foreign code runs under it.
    std::lock_guard lock(mu_);
    tracked_.push_back(inserted);
  }
  // The watch is over at once here: give the token back as a real watch would at its end.
  reader->Release(token);
}
int RecordingEdits::Settles() {
  std::lock_guard lock(mu_);
  return settles_;
}
std::vector<std::string> RecordingEdits::Tracked() {
  std::lock_guard lock(mu_);
  return tracked_;
}

Listener EventLog::AsListener() {
  // The listener holds a plain pointer to this log, so the log must outlive whatever it is
  // subscribed to.
  return [this](Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  };
}

std::vector<Event> EventLog::All() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> EventLog::Of(const contracts::EventKind& kind) {
  std::vector<Event> out;
  // Goes over a copy, so the lock is not held while filtering, and events that arrive meanwhile
  // are left out.
  for (auto& e : All()) {
    if (e.Envelope.Kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<std::string> EventLog::States() {
  std::vector<std::string> out;
  for (auto& e : Of(contracts::EventKind::kSessionState)) out.push_back(e.State.Text());
  return out;
}

// Looks through the whole log on each wake-up, so an event that came before the call matches at
// once. To wait for a second event of the same sort, `match` must tell it from the first. `match`
// runs with mu_ held and must not call this log's methods. On timeout the result is that of one
// last check.
bool EventLog::WaitFor(const std::function<bool(const Event&)>& match, double seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (const auto& e : events_) {
      if (match(e)) return true;
    }
    return false;
  });
}

bool EventLog::WaitForState(const domain::SessionState& state, double seconds) {
  // Compares the state field of every event, not only of those of the session state kind.
  return WaitFor([&](const Event& e) { return e.State == state; }, seconds);
}

bool EventLog::WaitForKind(const contracts::EventKind& kind, double seconds) {
  return WaitFor([&](const Event& e) { return e.Envelope.Kind == kind; }, seconds);
}

// ---- Rig ----------------------------------------------------------------------------------

Rig::Rig(RecognizerScript script)
    : recognizers(std::make_shared<ScriptedRecognizers>(std::move(script))) {}

Dependencies Rig::Deps() {
  Dependencies d;
  d.Diagnostics = diagnostics;
  d.Audio = audio;
  d.Recognizers = recognizers;
  d.Finalizer = finalizer;
  // One object serves as both target provider and input, so its captures and commits land in one
  // record. The input method's side is a second object with its own counts. A test may replace or
  // clear single entries before it passes the result to Make.
  d.Targets = target;
  d.Input = target;
  d.IMETargets = ime;
  d.IMEInput = ime;
  d.Composition = ime;
  d.Rewriter = rewriter;
  d.History = history;
  d.Edits = edits;
  // The lambda shares ownership of the counter, so ids go on across several Deps calls instead of
  // starting again at "s1", and the counter lives as long as any copy of the lambda.
  d.NewID = [ids = ids_] { return std::string("s").append(std::to_string(++*ids)); };
  return d;
}

Coordinator& Rig::Make(Dependencies deps, Options opts) {
  auto made = NewCoordinator(std::move(deps), std::move(opts));
  // A failed creation throws, so a broken setup ends the test here rather than at a later use of
  // the coordinator.
  if (!made) throw std::runtime_error(support::MessageOf(made.error()));
  // A second Make destroys the earlier coordinator, and references to it become invalid.
  coordinator = std::move(*made);
  coordinator->Subscribe(events.AsListener());
  return *coordinator;
}

// The coordinator goes first, while the event log its listener points to and the rig's ports still
// exist.
Rig::~Rig() { coordinator.reset(); }

std::vector<float> Tone(std::size_t n) {
  std::vector<float> s(n);
  // The peak of 0.5 gives an RMS of 0.5 / √2 ≈ 0.354, which is about -9 dBFS. A step of 0.2
  // radians makes a period of about 31.4 samples, near 509 Hz at 16 kHz. The phase starts at zero
  // on each call, so two tones played in a row need not join smoothly.
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
  return s;
}

std::vector<float> Silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

}  // namespace tovami::application::testing
