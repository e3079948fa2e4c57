/*
 * Stands between an outside driver and the program. Each request line goes through Handle, which
 * parses it, and Run, which calls a shell hook or changes the harness's own state and then
 * attaches a fresh set of observations. The wrappers given to the shell feed those observations:
 * the scripted audio reports its captures, the target wrapper its commits, and Observe the
 * coordinator's events. Finalizations can be parked at a shared gate until it is opened. The
 * wrappers keep plain references to the Harness, so it has to outlive their use.
 */
#include "desktop/bootstrap/harness/harness.h"

#include <chrono>
#include <map>
#include <utility>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "core/support/sha256.h"
#include "desktop/infrastructure/audio/replay.h"
#include "platform/ipc/process_identity.h"

namespace tovami::harness {
namespace {

// 320 samples at 16,000 per second make a block of 20 ms.
constexpr std::size_t kFrameSamples = 320;
constexpr std::int64_t kRate = 16000;

// The observations carry this digest of a committed text, not the text itself.
std::string Sha256Hex(std::string_view text) {
  support::Sha256 h;
  h.Update(text);
  return h.HexDigest();
}

// Compact, keys in byte order, one line; text that is not UTF-8 is replaced, never thrown on.
std::string Line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A gate opens once and stays open; holding back again takes a new gate, which DelayFinal makes.
// The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
// the wake-up.
void FinalGate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool FinalGate::IsOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

void FinalGate::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return open_; });
}

// ---- Scripted audio ----

struct ScriptedAudio::Playback {
  // Fires when no further frame can come from this playback: at the end of Run, or in Play when
  // there is no capture to play into.
  support::Context done;
  support::CancelFunc fire;
  explicit Playback(std::pair<support::Context, support::CancelFunc> p)
      : done(std::move(p.first)), fire(std::move(p.second)) {}
};

// What one Start set up. The sink and the playback list are guarded by the audio's mu_, and a null
// sink marks a stopped capture.
struct ScriptedAudio::Capture {
  ports::FrameSink sink;
  contracts::Identity id;
  support::Context stop;
  support::CancelFunc fire_stop;
  // A second play does not end the first, so the list keeps each one for Stop to wait on.
  std::vector<std::shared_ptr<Playback>> playbacks;
  explicit Capture(std::pair<support::Context, support::CancelFunc> p)
      : stop(std::move(p.first)), fire_stop(std::move(p.second)) {}
};

class ScriptedStream : public ports::AudioStream {
 public:
  ScriptedStream(ScriptedAudio& audio, std::shared_ptr<ScriptedAudio::Capture> capture)
      : audio_(audio), capture_(std::move(capture)) {}
  support::Err Stop() override {
    audio_.StopCapture(capture_);
    return nullptr;
  }

 private:
  ScriptedAudio& audio_;
  std::shared_ptr<ScriptedAudio::Capture> capture_;
};

ScriptedAudio::ScriptedAudio(Harness& h, support::Clock& clock)
    : h_(h), clock_(clock), closing_(support::WithCancel(support::Context::Background())) {}

ScriptedAudio::~ScriptedAudio() {
  // Playback tasks use the clock and the mutex of this object, so they are told to stop and then
  // joined before any member goes. Without the cancel the join would last as long as the remaining
  // audio.
  closing_.second();
  tasks_.Wait();
}

support::Result<std::shared_ptr<ports::AudioStream>> ScriptedAudio::Start(const support::Context&,
                                                                          const contracts::Identity& identity,
                                                                          ports::FrameSink sink) {
  // The stop context derives from closing_, so one Shutdown ends the playbacks of every capture. A
  // capture started after it is born stopped, and its playbacks end before their first frame.
  auto capture = std::make_shared<Capture>(support::WithCancel(closing_.first));
  capture->sink = std::move(sink);
  capture->id = identity;
  {
    // A newer capture takes over as the target of Play, while the older stream can still be
    // stopped by its own handle.
    std::lock_guard lock(mu_);
    current_ = capture;
  }
  ++h_.audio_starts_;
  h_.capture_live_ = true;
  return std::shared_ptr<ports::AudioStream>(std::make_shared<ScriptedStream>(*this, std::move(capture)));
}

// Ends one capture in three steps: detach it under the lock, signal its playbacks, then wait for
// them with the lock free. Run needs the same lock to fetch its sink, so waiting while holding it
// would deadlock. The sink must not call Stop itself, because the playback would then wait for its
// own end.
void ScriptedAudio::StopCapture(const std::shared_ptr<Capture>& capture) {
  std::vector<std::shared_ptr<Playback>> playbacks;
  {
    std::lock_guard lock(mu_);
    playbacks = capture->playbacks;
    // A playback task that has not fetched the sink yet finds null, skips its loop and still fires
    // its end.
    capture->sink = nullptr;
    if (current_ == capture) current_ = nullptr;
  }
  capture->fire_stop();
  // Every playback into this capture has ended before Stop returns: no frame comes later.
  for (const auto& p : playbacks) p->done.Wait();
  std::lock_guard lock(mu_);
  // If capture B started before capture A was stopped, current_ is B here and the live flag stays
  // true.
  if (!current_) h_.capture_live_ = false;
}

support::Err ScriptedAudio::Play(const std::string& path) {
  // The file is read before the capture is looked up, so a bad file gives the reader's error
  // whether or not a capture runs.
  auto samples = audio::ReadWAV(path);
  if (!samples) return samples.error();
  // Built on the background context on purpose: it must mean that the task has ended, not that
  // somebody asked it to. Cancellation goes through the capture's stop context instead.
  auto playback = std::make_shared<Playback>(support::WithCancel(support::Context::Background()));
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(mu_);
    // Set before the capture check and fired on failure, so a WaitPlayback after a refused play
    // returns at once.
    playback_ = playback;
    capture = current_;
    if (!capture) {
      playback->fire();
      return domain::Fail(domain::ErrorCode::kDeviceUnavailable, "no active capture");
    }
    // Listed under the same lock that found the capture, so a concurrent Stop either waits for
    // this playback or makes Play fail.
    capture->playbacks.push_back(playback);
  }
  tasks_.Go([this, capture, playback, s = std::move(*samples)]() mutable {
    Run(std::move(capture), std::move(playback), std::move(s));
  });
  return nullptr;
}

void ScriptedAudio::Run(std::shared_ptr<Capture> capture, std::shared_ptr<Playback> playback,
                        std::vector<float> samples) {
  ports::FrameSink sink;
  contracts::Identity id;
  {
    std::lock_guard lock(mu_);
    sink = capture->sink;
    id = capture->id;
  }
  // Due times are counted from this one start, so a late wake-up does not shift the later blocks.
  // The first block ends at sample 320 and is due after 320 * 1,000,000,000 / 16,000 ns, which is
  // 20 ms.
  const auto t0 = clock_.Now();
  for (std::size_t n = 0; sink && n * kFrameSamples < samples.size(); ++n) {
    const std::size_t from = n * kFrameSamples;
    // The last block may be short: 16,010 samples give 50 full blocks and one of 10 samples.
    const std::size_t end = std::min(samples.size(), from + kFrameSamples);
    // Each block is due when its last sample would have been spoken.
    const auto due = t0 + std::chrono::duration_cast<support::Duration>(
                              std::chrono::nanoseconds(static_cast<std::int64_t>(end) * 1'000'000'000 / kRate));
    const auto wait = due - clock_.Now();
    if (wait > support::Duration::zero()) {
      if (!support::Sleep(capture->stop, clock_, wait)) break;
    } else if (capture->stop.Done()) {
      break;
    }
    contracts::Frame frame;
    frame.Identity = id;
    frame.Sequence = n;
    frame.SampleOffset = from;
    frame.SampleRate = kRate;
    frame.Channels = 1;
    frame.Samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(from),
                         samples.begin() + static_cast<std::ptrdiff_t>(end));
    sink(std::move(frame));
  }
  // Reached on every way out of the loop; StopCapture and WaitPlayback would hang without it.
  playback->fire();
}

void ScriptedAudio::WaitPlayback() {
  std::shared_ptr<Playback> p;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied so that the wait runs without the lock, which Play and StopCapture
    // need.
    p = playback_;
  }
  if (p) p->done.Wait();
}

// ---- Gated finalizer and counting targets ----

class GatedFinalizer : public ports::Finalizer {
 public:
  GatedFinalizer(Harness& h, std::shared_ptr<ports::Finalizer> inner) : h_(h), inner_(std::move(inner)) {}

  support::Result<std::string> Finalize(const support::Context&, const ports::FinalizeRequest& request) override {
    // A release between this check and the lock below does no harm: the gate taken is then already
    // open, or a later release opens it.
    if (h_.delay_final_) {
      std::shared_ptr<FinalGate> gate;
      {
        std::lock_guard lock(h_.release_mu_);
        gate = h_.release_;
        // Several passes can wait at once, so the pending flag drops only when the last one has
        // left the gate.
        ++h_.waiting_finals_;
        h_.final_pending_ = true;
      }
      gate->Wait();
      // The count goes down before the inner pass runs, so "pending" means held at the gate, not
      // still working.
      std::lock_guard lock(h_.release_mu_);
      if (--h_.waiting_finals_ == 0) h_.final_pending_ = false;
    }
    // A dictation cancelled while held back still gets its whole pass.
    return inner_->Finalize(support::Context::Background(), request);
  }

 private:
  Harness& h_;
  std::shared_ptr<ports::Finalizer> inner_;
};

class CountingTargets : public ports::TargetProvider, public ports::InputTarget {
 public:
  CountingTargets(Harness& h, std::shared_ptr<ports::TargetProvider> provider,
                  std::shared_ptr<ports::InputTarget> input)
      : h_(h), provider_(std::move(provider)), input_(std::move(input)) {}

  support::Result<contracts::TargetSnapshot> Capture(const support::Context& ctx,
                                                     const contracts::Identity& identity) override {
    return provider_->Capture(ctx, identity);
  }
  support::Result<contracts::ContextSnapshot> ReadContext(const support::Context& ctx,
                                                          const contracts::Identity& identity,
                                                          const contracts::TargetToken& target) override {
    return input_->ReadContext(ctx, identity, target);
  }
  support::Result<contracts::CommitResult> Commit(const support::Context& ctx,
                                                  const contracts::CommitRequest& request) override {
    // Digest and count are recorded before the inner call, so a commit that fails still shows as
    // an attempt.
    h_.commit_text_hash_.Set(Sha256Hex(request.Text));
    ++h_.commits_;
    auto result = input_->Commit(ctx, request);
    // The text has already gone to the inner target; only the answer is changed. A call that
    // returned an error is passed on as it is.
    if (result && h_.lose_ack_) {
      result->Outcome = contracts::CommitOutcome::kUnknown;
      result->Failure = domain::ErrorCode();
    }
    return result;
  }

 private:
  Harness& h_;
  std::shared_ptr<ports::TargetProvider> provider_;
  std::shared_ptr<ports::InputTarget> input_;
};

// ---- Harness ----

Harness::Harness(HarnessHooks hooks, support::Clock& clock)
    : hooks_(std::move(hooks)), audio_(std::make_shared<ScriptedAudio>(*this, clock)) {}

Harness::~Harness() { Close(); }

support::Err Harness::Serve(const std::string& path) {
  auto server = controlsock::Server::Listen(path, [this](std::string_view line) { return Handle(line); });
  if (!server) return server.error();
  server_ = std::move(*server);
  return nullptr;
}

void Harness::Close() {
  // Nothing may stay held back once the harness goes.
  delay_final_ = false;
  {
    std::lock_guard lock(release_mu_);
    release_->Open();
  }
  // A client waiting for a playback is let go before the connections are joined.
  audio_->Shutdown();
  if (server_) server_->Close();
}

void Harness::DelayFinal() {
  std::lock_guard lock(release_mu_);
  // A shut gate is kept, so the finalizations already waiting at it are released with the
  // new ones by the next "release-final".
  if (release_->IsOpen()) release_ = std::make_shared<FinalGate>();
  delay_final_ = true;
}

void Harness::ReleaseFinal() {
  delay_final_ = false;
  std::lock_guard lock(release_mu_);
  release_->Open();
}

std::optional<domain::InputMode> Harness::RouteOverride() {
  std::lock_guard lock(route_mu_);
  return route_override_;
}

std::shared_ptr<ports::Finalizer> Harness::WrapFinalizer(std::shared_ptr<ports::Finalizer> inner) {
  // A missing finalizer stays missing, so the caller can still tell that there is none.
  if (!inner) return nullptr;
  return std::make_shared<GatedFinalizer>(*this, std::move(inner));
}

Harness::Targets Harness::WrapTargets(std::shared_ptr<ports::TargetProvider> provider,
                                      std::shared_ptr<ports::InputTarget> input) {
  // One object serves as both provider and input.
  auto counting = std::make_shared<CountingTargets>(*this, std::move(provider), std::move(input));
  return {counting, counting};
}

void Harness::Observe(const contracts::Event& event) {
  const auto& kind = event.Envelope.Kind;
  // Other kinds, such as audio levels, may carry a state too, but must not move the observed one.
  if ((kind == contracts::EventKind::kError || kind == contracts::EventKind::kCommitResult ||
       kind == contracts::EventKind::kSessionState || kind == contracts::EventKind::kCorrectionReady) &&
      !event.State.Text().empty()) {
    session_state_.Set(event.State.Text());
  }
  if (kind == contracts::EventKind::kCommitResult) last_outcome_.Set(event.Outcome.Text());
  // A refused second dictation is not a failure of the one that is running, so it leaves the last
  // failure alone.
  if (!event.Error.Text().empty() && event.Error != domain::ErrorCode::kSessionBusy) {
    last_failure_.Set(event.Error.Text());
  }
}

nlohmann::json Harness::Observations() {
  std::string model_state, model_bundle;
  if (hooks_.ModelStatus) std::tie(model_state, model_bundle) = hooks_.ModelStatus();
  const std::string mode = hooks_.DictationMode ? hooks_.DictationMode().Text() : std::string();
  // Read once so that both commit numbers in a reply agree.
  const std::int32_t commits = commits_;
  return {
      {"capture", {{"active", capture_live_.load()}, {"starts", audio_starts_.load()}}},
      {"commit", {{"status", last_outcome_.Get()}, {"textSHA256", commit_text_hash_.Get()}}},
      {"commitCount", commits},
      {"error", {{"code", last_failure_.Get()}}},
      {"finalizer", {{"pending", final_pending_.load()}}},
      {"input", {{"mode", mode}}},
      {"insertionAttemptCount", commits},
      {"model", {{"bundle", model_bundle}, {"state", model_state}}},
      {"session", {{"state", session_state_.Get()}}},
  };
}

std::string Harness::Handle(std::string_view line) {
  static const std::string kInvalid = Line({{"error", "invalid command"}});
  auto parsed = support::ParseJson(line);
  if (!parsed || !parsed->is_object()) return kInvalid;
  std::string op, path, mode;
  support::ObjectReader reader(*parsed, support::Decoding::kLenient);
  reader.Field("op", op);
  reader.Field("path", path);
  reader.Field("mode", mode);
  // A field of the wrong type, such as a number for "op", ends here; an absent "path" or "mode"
  // just stays empty.
  if (reader.Finish()) return kInvalid;
  return Line(Run(op, path, mode));
}

nlohmann::json Harness::Run(const std::string& op, const std::string& path, const std::string& mode) {
  auto call = [](const std::function<void()>& fn) {
    if (fn) fn();
  };
  nlohmann::json reply = nlohmann::json::object();
  if (op == "hello") {
    reply["pid"] = platform::ipc::OwnProcessId();
  } else if (op == "start") {
    call(hooks_.Start);
  } else if (op == "stop") {
    call(hooks_.Stop);
  } else if (op == "toggle") {
    call(hooks_.Toggle);
  } else if (op == "cancel") {
    call(hooks_.Cancel);
  } else if (op == "commit-reviewed") {
    call(hooks_.CommitReviewed);
  } else if (op == "state") {
  } else if (op == "play") {
    if (auto err = audio_->Play(path)) {
      const auto code = domain::CodeOf(err);
      // A coded failure answers with its code, such as DEVICE_UNAVAILABLE; one without a code
      // answers with its message.
      reply["error"] = code.Text().empty() ? support::MessageOf(err) : code.Text();
    }
  } else if (op == "wait-audio") {
    audio_->WaitPlayback();
  } else if (op == "set-mode") {
    const domain::InputMode chosen(mode);
    auto step = [this, chosen] {
      {
        // The lock is released before the hook runs, because the hook may lead back to
        // RouteOverride, which takes the same mutex.
        std::lock_guard lock(route_mu_);
        route_override_ = chosen;
      }
      if (hooks_.SetMode) hooks_.SetMode(chosen);
    };
    if (hooks_.PostWait) {
      hooks_.PostWait(step);
    } else {
      step();
    }
  } else if (op == "delay-final") {
    DelayFinal();
  } else if (op == "release-final") {
    ReleaseFinal();
  } else if (op == "lose-ack") {
    lose_ack_ = true;
  } else if (op == "reset") {
    // The session state is not cleared: it belongs to the coordinator and moves only with its
    // events.
    commits_ = 0;
    audio_starts_ = 0;
    commit_text_hash_.Set("");
    last_outcome_.Set("");
    last_failure_.Set("");
    lose_ack_ = false;
    // Nothing is held back any more, so a finalization waiting at the gate goes on too.
    ReleaseFinal();
    call(hooks_.Cancel);
  } else if (op == "quit") {
    call(hooks_.Quit);
  } else {
    reply["error"] = "unknown op";
  }
  // Read after the command, so the reply to "set-mode" can already show the new mode. Work that a
  // hook merely starts may show up only in a later "state".
  reply["observations"] = Observations();
  return reply;
}

}  // namespace tovami::harness
