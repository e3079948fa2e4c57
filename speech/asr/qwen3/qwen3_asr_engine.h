// Qwen3-ASR behind the engine's one model interface, and its row of the family table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/asr/qwen3/qwen3_asr_model.h"
#include "speech/core/engine.h"

namespace speech {

class Qwen3AsrEngine final : public Engine {
 public:
  Qwen3AsrEngine(const std::string& path, ggml_backend_t backend);
  ~Qwen3AsrEngine() override;

  Transcription transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run) override;
  void warm_up() override;
  uint64_t max_audio_samples(const OptionValues& options) const override;
  bool uses_cpu_threads() const override { return false; }

  Qwen3AsrModel& model() noexcept { return model_; }

 private:
  Qwen3AsrModel model_;
};

FamilyDescription describe_qwen3_asr(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_qwen3_asr(const std::string& path, ggml_backend_t backend, int threads);
FamilyRow qwen3_asr_family_row();
// Puts the family into the table's qwen3-asr row for the rest of the process. Programs that run
// Qwen3-ASR models call it once before loading one.
void install_qwen3_asr_family();

// The index of the first model language the value names ("EN", "en-GB" name "en"); none for "auto".
std::optional<int64_t> qwen3_asr_language(const std::string& value, const std::vector<std::string>& languages);

}  // namespace speech
