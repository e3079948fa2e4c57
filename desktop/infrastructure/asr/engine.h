// One loaded recognition model: the speech worker started as a hidden child, its handshake,
// one transcription at a time, cancellation with a grace before a kill, a lazy restart after a
// kill, and shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::asr {

// The model family.
using Kind = std::string;
inline constexpr std::string_view kKindGGUF = "qwen3-asr-gguf";  // a GGUF file served by `speech`
inline constexpr std::string_view kKindMLX = "qwen3-asr-mlx";    // a model folder

struct ModelConfig {
  asr::Kind Kind;
  std::string Directory;
  std::map<std::string, std::string> Files;  // role -> file name in Directory; "model" the GGUF
  std::int64_t SampleRate = 0;               // only 16000
  std::int64_t Threads = 0;
  float EndpointSilence = 0;  // seconds of quiet that end an utterance
};

// Set once at start, before any model is loaded, to the application's resources folder.
void SetResourcesFolder(std::string folder);
std::string ResourcesFolder();

// "speech-vulkan" when the Vulkan loader is installed, else "speech".
std::string WorkerName();
// The worker in "asr" of the resources folder, else in "asr/<platform id>"; when the Vulkan
// build is named but not there, the CPU build ("speech") in the same places; the first path when
// none exists.
std::string Locate(const std::string& resources);

// The worker's program, absolute: $TOVAMI_ASR_WORKER when set, else Locate(ResourcesFolder());
// empty when it is not there.
std::string WorkerProgram();

class WorkerProcess;

class Engine {
 public:
  // The worker is $TOVAMI_ASR_WORKER when set, else Locate(ResourcesFolder()). `ctx` limits
  // the handshake (at most 90 seconds by `clock`).
  static support::Result<std::shared_ptr<Engine>> Load(const support::Context& ctx, const ModelConfig& config,
                                                       support::Clock& clock = support::Clock::Real());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The text of 16 kHz mono samples; `draft` is the text already shown for the same audio.
  support::Result<std::string> DecodeDraft(const support::Context& ctx, std::span<const float> samples,
                                           const std::string& draft, const std::vector<std::string>& hotwords);
  // Later calls do nothing.
  void Close();

  const ModelConfig& Config() const { return config_; }
  const std::string& Worker() const { return worker_; }
  // The running child's process id, or -1; for tests.
  int WorkerPid();

 private:
  Engine(ModelConfig config, std::string worker, support::Clock& clock);
  support::Err Start(const support::Context& ctx);

  ModelConfig config_;
  std::string worker_;
  support::Clock& clock_;
  const std::chrono::seconds cancel_grace_{5};

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  bool slot_busy_ = false;

  support::Context lifetime_ = support::Context::Background();
  support::CancelFunc stop_;

  std::mutex mu_;
  std::shared_ptr<WorkerProcess> current_;
  bool needs_reload_ = false;
  support::Err failure_;
  bool closed_ = false;
  std::once_flag once_;
};

}  // namespace tovami::asr
