/*
 * Runs live recognition in sessions with two sides: Accept gathers samples on the caller's thread
 * and marks pauses, and a preview thread decodes them through the engine. Accept wakes that thread
 * after a further second of audio or at a pause. The preview then either replaces the tail text or
 * turns the audio up to a cut into a lasting segment. One mutex guards the state both sides
 * change. Finish and Close stop the thread and wait for its end first; Finish then decodes what is
 * left. The finalizer needs no thread and decodes an utterance piece by piece.
 */
#include "desktop/infrastructure/asr/streaming.h"

#include <mutex>
#include <thread>

#include "core/domain/correction.h"
#include "core/domain/errors.h"
#include "core/support/sync.h"
#include "desktop/infrastructure/asr/pcm.h"

namespace tovami::asr {

using domain::ErrorCode;
using support::Context;
using support::Err;
using support::Result;

namespace {

Err RecognizerClosed() { return domain::Fail(ErrorCode::kModelMissing, "recognizer closed"); }

// The positions in endpoints_, decoded_ and scheduled_ count from the first sample of samples_,
// which holds only audio not yet committed, so a commit must shift or reset all three.
class Session : public ports::Recognizer, public ComputeTimer {
 public:
  Session(std::shared_ptr<Engine> engine, std::int64_t rate, std::int64_t silence, const Context& parent,
          const ports::RecognitionRequest& request)
      : hotwords_(request.Hotwords), engine_(std::move(engine)), rate_(rate), silence_(silence), id_(request.Identity) {
    std::tie(ctx_, cancel_) = support::WithCancel(parent);
    // Made from the background context and not from parent, so that only the end of Preview raises
    // it. Finish and Close rely on this to know that samples_ is no longer being read.
    std::tie(done_, raise_done_) = support::WithCancel(Context::Background());
    preview_ = std::thread([this] { Preview(); });
  }

  ~Session() override {
    // Destroying a joinable std::thread ends the program, so the preview is stopped and joined
    // even when Close was not called.
    cancel_();
    if (preview_.joinable()) preview_.join();
  }

  Err Accept(const Context& ctx, const contracts::Frame& frame) override {
    if (ctx.Done()) return ctx.Error();
    if (static_cast<std::int64_t>(frame.SampleRate) != rate_ || frame.Channels != 1) {
      return domain::Fail(ErrorCode::kModelUnsupported, "frame format differs from model");
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || finishing_) return RecognizerClosed();
      if (failure_ != nullptr) return failure_;
      // A preview decode reads `samples_` without the lock; what comes meanwhile waits beside it.
      auto& into = decoding_ ? arriving_ : samples_;
      // An append to samples_ may move its storage and leave the preview's span dangling.
      into.insert(into.end(), frame.Samples.begin(), frame.Samples.end());
      const auto n = static_cast<std::int64_t>(frame.Samples.size());
      // Endpoints follow the microphone's frames; whether audio reaches the worker at all is
      // DecodeDraft's check, over 20 ms windows of exactly the audio it is given.
      if (n > 0 && RootMeanSquare(frame.Samples) >= kSpeechRMS) {
        speech_ = true;
        quiet_ = 0;
      } else {
        quiet_ += n;
        if (speech_ && quiet_ >= silence_) {
          // The endpoint is the middle of the pause: 16000 samples of speech and 12800 quiet ones
          // give 28800 - 6400 = 22400.
          endpoints_.push_back(LengthLocked() - quiet_ / 2);
          // A pause that goes on marks no second endpoint; the next loud frame sets this again.
          speech_ = false;
          wake = true;
        }
      }
      const auto length = LengthLocked();
      if (length - scheduled_ >= rate_) {
        scheduled_ = length;
        wake = true;
      }
    }
    // The push may fail without harm: a wake carries no data, and the preview reads the current
    // state when it runs.
    if (wake) (void)wake_.TryPush(true);
    return nullptr;
  }

  // Decodes nothing; audio that came after the last preview is not in this draft yet.
  Result<contracts::Draft> Partial(const Context&) override {
    std::lock_guard lock(mu_);
    if (failure_ != nullptr) return support::Fail(failure_);
    return DraftLocked(false);
  }

  Result<contracts::Draft> Finish(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return support::Fail(RecognizerClosed());
      // Set before the preview is stopped, so no frame can be added while the rest is decoded.
      finishing_ = true;
    }
    cancel_();
    // From here on arriving_ is empty and samples_ holds the whole rest.
    done_.Wait();
    std::lock_guard lock(mu_);
    if (failure_ != nullptr) return support::Fail(failure_);
    // If the last preview covered every sample, tail_ is already the text. Otherwise all
    // uncommitted audio is decoded again, not just the new part.
    if (static_cast<std::int64_t>(samples_.size()) != decoded_) {
      std::vector<std::string> texts;
      bool first = true;
      for (const auto& piece : SplitAtQuiet(samples_, rate_, 25)) {
        const auto started = std::chrono::steady_clock::now();
        // Takes the caller's context because ctx_ is cancelled by now. The old tail was heard at
        // the start of this audio, so it is a draft for the first piece only.
        auto text = engine_->DecodeDraft(ctx, piece, first ? tail_ : std::string(), hotwords_);
        compute_ += std::chrono::steady_clock::now() - started;
        if (!text) return support::Fail(text.error());
        texts.push_back(std::move(*text));
        first = false;
      }
      tail_ = domain::JoinText(texts);
    }
    ++revision_;
    return DraftLocked(true);
  }

  Err Close() override {
    cancel_();
    // A second Close passes at once, since done_ stays done.
    done_.Wait();
    std::lock_guard lock(mu_);
    closed_ = true;
    samples_ = {};
    arriving_ = {};
    return nullptr;
  }

  std::chrono::nanoseconds ComputeTime() override {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(compute_);
  }

 private:
  // The caller holds mu_. Counting both buffers keeps a position right when arriving_ is later
  // appended to samples_.
  std::int64_t LengthLocked() const { return static_cast<std::int64_t>(samples_.size() + arriving_.size()); }

  contracts::Draft DraftLocked(bool final) const {
    contracts::Draft d;
    d.Identity = id_;
    d.Revision = revision_;
    std::vector<std::string> parts = segments_;
    parts.push_back(tail_);
    d.Text = domain::JoinText(parts);
    d.Final = final;
    d.Segments = segments_;
    d.Tail = tail_;
    return d;
  }

  void Preview() {
    // Raises done_ on every way out of the loop; without it Finish and Close would wait forever.
    struct Raise {
      support::CancelFunc& f;
      ~Raise() { f(); }
    } raise{raise_done_};
    while (true) {
      if (!wake_.Pop(ctx_)) break;
      std::span<const float> audio;
      std::string draft;
      bool commit = false;
      std::size_t cut = 0;
      {
        std::lock_guard lock(mu_);
        if (finishing_ || closed_) break;
        // A pause, or more than 20 seconds without one, makes this decode final for its audio;
        // otherwise it is only a new tail.
        commit = static_cast<std::int64_t>(samples_.size()) > 20 * rate_ || !endpoints_.empty();
        if (!endpoints_.empty()) {
          cut = static_cast<std::size_t>(endpoints_.front());
        } else if (commit) {
          cut = SplitAtQuiet(samples_, rate_, 20).front().size();
        } else {
          cut = samples_.size();
        }
        cut = std::min(cut, samples_.size());
        // Decoded in place: until the decode ends, Accept appends to `arriving_` instead.
        audio = std::span<const float>(samples_).first(cut);
        decoding_ = true;
        draft = tail_;
      }
      const auto started = std::chrono::steady_clock::now();
      // Runs without the lock, so Accept and Partial go on meanwhile.
      auto text = engine_->DecodeDraft(ctx_, audio, draft, hotwords_);
      const auto took = std::chrono::steady_clock::now() - started;
      bool again = false;
      {
        std::lock_guard lock(mu_);
        decoding_ = false;
        // Comes before every exit below, so that frames accepted during a cancelled decode are
        // still there for Finish.
        samples_.insert(samples_.end(), arriving_.begin(), arriving_.end());
        arriving_.clear();
        compute_ += took;
        // A cancellation is not kept as a failure, because Finish cancels too and then decodes the
        // audio itself.
        if (ctx_.Done()) break;
        if (!text) {
          failure_ = text.error();
          break;
        }
        if (commit) {
          // Empty text adds no segment, but its audio is dropped all the same.
          if (!text->empty()) segments_.push_back(*text);
          std::vector<std::int64_t> kept;
          for (std::size_t i = 0; i < endpoints_.size(); ++i) {
            // After a cut at 22400 an endpoint at 50000 becomes 27600; those at or before the cut
            // leave with the audio.
            if (endpoints_[i] > static_cast<std::int64_t>(cut)) kept.push_back(endpoints_[i] - static_cast<std::int64_t>(cut));
          }
          endpoints_ = std::move(kept);
          samples_ = std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(cut), samples_.end());
          tail_.clear();
          decoded_ = 0;
          scheduled_ = 0;
          // Without this wake, a second or more of leftover audio would wait for the next frame.
          again = static_cast<std::int64_t>(samples_.size()) >= rate_;
        } else {
          tail_ = *text;
          // Frames that came during the decode are not in this text, so only the cut counts as
          // decoded.
          decoded_ = static_cast<std::int64_t>(cut);
        }
        ++revision_;
      }
      if (again) (void)wake_.TryPush(true);
    }
  }

  const std::vector<std::string> hotwords_;
  const std::shared_ptr<Engine> engine_;
  const std::int64_t rate_;
  const std::int64_t silence_;
  const contracts::Identity id_;
  Context ctx_ = Context::Background();
  support::CancelFunc cancel_;
  support::BoundedQueue<bool> wake_{1};
  Context done_ = Context::Background();  // done once the preview task has ended
  support::CancelFunc raise_done_;

  std::mutex mu_;
  std::vector<float> samples_;
  std::vector<float> arriving_;  // frames accepted while a preview decodes `samples_`
  bool decoding_ = false;
  std::vector<std::string> segments_;
  std::string tail_;
  std::int64_t decoded_ = 0;
  std::int64_t scheduled_ = 0;
  std::uint64_t revision_ = 0;
  Err failure_;
  std::chrono::steady_clock::duration compute_{0};
  bool closed_ = false;
  bool finishing_ = false;
  std::int64_t quiet_ = 0;
  bool speech_ = false;
  std::vector<std::int64_t> endpoints_;
  std::thread preview_;
};

}  // namespace

std::vector<std::span<const float>> SplitAtQuiet(std::span<const float> samples, std::int64_t rate, std::int64_t seconds) {
  std::vector<std::span<const float>> pieces;
  const auto limit = static_cast<std::size_t>(seconds * rate);
  const auto window = static_cast<std::size_t>(rate / 50);
  // With a zero limit the loop below might never end, so the samples stay in one piece.
  if (limit == 0) {
    if (!samples.empty()) pieces.push_back(samples);
    return pieces;
  }
  while (samples.size() > limit) {
    std::size_t cut = limit;
    bool found = false;
    float best = 0;
    for (std::size_t start = limit * 2 / 3; window > 0 && start + window <= limit; start += window) {
      float energy = 0;
      for (std::size_t i = start; i < start + window; ++i) energy += samples[i] * samples[i];
      // The strict comparison keeps the first of equally quiet windows. At 16000 Hz and 20 seconds
      // the first starts at 213333, which puts the cut at 213493.
      if (!found || energy < best) {
        best = energy;
        cut = start + window / 2;
        found = true;
      }
    }
    pieces.push_back(samples.first(cut));
    samples = samples.subspan(cut);
  }
  if (!samples.empty()) pieces.push_back(samples);
  return pieces;
}

Streaming::~Streaming() = default;

Result<std::shared_ptr<ports::Recognizer>> Streaming::NewRecognizer(const Context& ctx,
                                                                     const ports::RecognitionRequest& request) {
  return std::shared_ptr<ports::Recognizer>(std::make_shared<Session>(engine_, rate_, silence_, ctx, request));
}

void Streaming::Close() { engine_->Close(); }

Offline::~Offline() = default;

Result<std::string> Offline::Finalize(const Context& ctx, const ports::FinalizeRequest& request) {
  if (request.SampleRate != rate_) return support::Fail(domain::Fail(ErrorCode::kModelUnsupported, "sample rate differs from model"));
  std::vector<std::string> texts;
  for (const auto& piece : SplitAtQuiet(request.Samples, rate_, 25)) {
    // Each piece is decoded without a draft, and the first failure gives up the texts already
    // found.
    auto text = engine_->DecodeDraft(ctx, piece, "", request.Hotwords);
    if (!text) return support::Fail(text.error());
    texts.push_back(std::move(*text));
  }
  return domain::JoinText(texts);
}

void Offline::Close() { engine_->Close(); }

Result<std::shared_ptr<Streaming>> LoadStreamingContext(const Context& ctx, const ModelConfig& config, support::Clock& clock) {
  auto engine = Engine::Load(ctx, config, clock);
  if (!engine) return support::Fail(engine.error());
  // Turns the pause from seconds into samples.
  const float silence = static_cast<float>(config.SampleRate) * config.EndpointSilence;
  return std::make_shared<Streaming>(std::move(*engine), config.SampleRate, static_cast<std::int64_t>(silence));
}

Result<std::shared_ptr<Offline>> LoadOffline(const ModelConfig& config, support::Clock& clock) {
  auto engine = Engine::Load(Context::Background(), config, clock);
  if (!engine) return support::Fail(engine.error());
  return std::make_shared<Offline>(std::move(*engine), config.SampleRate);
}

}  // namespace tovami::asr
