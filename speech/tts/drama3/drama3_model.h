// The DRAMA-3 family's adapter: its row of the family table, its description and options, the
// engine that places the experts, keeps the voices added at run time and turns requests into
// syntheses, and the voice function that writes drama3-voice files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/engine.h"
#include "speech/tts/drama3/drama3_placement.h"
#include "speech/tts/drama3/drama3_synthesis.h"

namespace speech {

// hop_length * frames / sample_rate.
double drama3_frames_to_seconds(const ModelFile& file, int64_t frames);

class Drama3Engine final : public Engine {
 public:
  Drama3Engine(const std::string& path, ggml_backend_t backend, int threads);
  ~Drama3Engine() override;

  int32_t synthesize(const std::string& text, const OptionValues& options, Run& run) override;
  std::string make_voice(const std::string& name, const std::string& path) override;
  void warm_up() override;
  bool uses_cpu_threads() const override { return expert_backend_ != nullptr; }
  void rest_threads() override {
    if (expert_backend_) expert_backend_->rest();
    model_->rest_threads();
  }

  const ExpertPlacement& placement() const noexcept { return placement_; }
  Drama3Model& model() noexcept { return *model_; }
  const std::map<std::string, std::vector<Drama3Turn>>& voices() const noexcept { return voices_; }

 private:
  ExpertPlacement placement_;
  std::unique_ptr<Drama3ExpertBackend> expert_backend_;
  std::shared_ptr<ModelFile> file_;
  std::unique_ptr<Drama3Model> model_;
  std::map<std::string, std::vector<Drama3Turn>> voices_;
};

FamilyDescription describe_drama3(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_drama3(const std::string& path, ggml_backend_t backend, int threads);
void make_drama3_voice_file(const std::string& model_path, const VoiceParams& params, const std::string& voice_path,
                            ggml_backend_t backend);
FamilyRow drama3_family_row();
// Puts the family into the table's drama3 row for the rest of the process.
void install_drama3_family();

}  // namespace speech
