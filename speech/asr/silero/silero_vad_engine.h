// The engine of the detection family "silero-vad": whole-recording detection and detection
// streams over a SileroVadModel, regions in seconds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/asr/silero/regions.h"
#include "speech/asr/silero/silero_vad.h"
#include "speech/core/engine.h"
#include "speech/core/options.h"

namespace speech {

FamilyDescription describe_silero_vad(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_silero_vad(const std::string& path, ggml_backend_t backend, int threads);
// The file's defaults, replaced by the request's values.
DetectionOptions region_options(const ModelFile& file, const OptionValues& options);

// The family's row of the table of families.
FamilyRow silero_vad_family();
// Puts the row into the table of families; idempotent.
void install_silero_vad_family();

class SileroVadEngine : public Engine {
 public:
  SileroVadEngine(const std::string& path, ggml_backend_t backend);
  ~SileroVadEngine() override;

  std::vector<TimedText> detect(const std::vector<float>& audio, const OptionValues& options, Run& run) override;
  std::unique_ptr<DetectionStream> start_detection(const OptionValues& options) override;
  void warm_up() override;
  bool uses_cpu_threads() const override { return false; }

  SileroVadModel& model() noexcept { return model_; }

 private:
  SileroVadModel model_;
};

class SileroVadStream : public DetectionStream {
 public:
  SileroVadStream(SileroVadModel& model, const DetectionOptions& options);
  ~SileroVadStream() override;

  void push(const float* samples, size_t count) override;
  void finish() override;
  const std::vector<TimedText>& regions() const override { return regions_; }
  std::optional<RegionStart> open_region() const override;

 private:
  void take_new_regions();

  VadState window_state_;
  RegionTracker tracker_;
  int32_t sample_rate_;
  std::vector<float> probabilities_;
  std::vector<TimedText> regions_;
};

}  // namespace speech
