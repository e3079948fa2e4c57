// Live recognition over one loaded model: sessions that turn microphone frames into a growing
// draft, committing stable pieces at pauses, and the finalizer that recognizes a whole
// utterance again in pieces cut at quiet points.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "core/ports/ports.h"
#include "desktop/infrastructure/asr/engine.h"

namespace tovami::asr {

// The samples cut into consecutive pieces of at most `seconds`, each cut in the middle of the
// first quietest 20 ms window among those starting at two thirds of the limit; the pieces are
// views of `samples`.
std::vector<std::span<const float>> SplitAtQuiet(std::span<const float> samples, std::int64_t rate, std::int64_t seconds);

// Offers the time spent decoding a recognizer's audio.
class ComputeTimer {
 public:
  virtual ~ComputeTimer() = default;
  virtual std::chrono::nanoseconds ComputeTime() = 0;
};

class Streaming : public ports::RecognizerFactory {
 public:
  Streaming(std::shared_ptr<asr::Engine> engine, std::int64_t rate, std::int64_t silence)
      : engine_(std::move(engine)), rate_(rate), silence_(silence) {}
  ~Streaming() override;
  // Never fails; starts the session's preview task.
  support::Result<std::shared_ptr<ports::Recognizer>> NewRecognizer(const support::Context& ctx,
                                                                    const ports::RecognitionRequest& request) override;
  void Close();
  std::int64_t Silence() const { return silence_; }
  asr::Engine& Engine() { return *engine_; }

 private:
  std::shared_ptr<asr::Engine> engine_;
  std::int64_t rate_;
  std::int64_t silence_;
};

class Offline : public ports::Finalizer {
 public:
  Offline(std::shared_ptr<asr::Engine> engine, std::int64_t rate) : engine_(std::move(engine)), rate_(rate) {}
  ~Offline() override;
  support::Result<std::string> Finalize(const support::Context& ctx, const ports::FinalizeRequest& request) override;
  void Close();
  asr::Engine& Engine() { return *engine_; }

 private:
  std::shared_ptr<asr::Engine> engine_;
  std::int64_t rate_;
};

support::Result<std::shared_ptr<Streaming>> LoadStreamingContext(const support::Context& ctx, const ModelConfig& config,
                                                                 support::Clock& clock = support::Clock::Real());
support::Result<std::shared_ptr<Offline>> LoadOffline(const ModelConfig& config, support::Clock& clock = support::Clock::Real());

}  // namespace tovami::asr
