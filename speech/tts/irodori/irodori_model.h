// A loaded Irodori-TTS model and its engine adapter: the request's checks, the text, caption
// and duration graph, the flow sampler with classifier-free guidance, the tail cut and the
// windowed decoding whose windows go straight to the caller; voices from recordings, latent
// files and embeddings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "speech/core/engine.h"
#include "speech/core/model_file.h"
#include "speech/tts/irodori/irodori_checks.h"
#include "speech/tts/irodori/irodori_codec.h"
#include "speech/tts/irodori/irodori_dit.h"
#include "speech/tts/irodori/irodori_duration.h"
#include "speech/tts/irodori/irodori_speaker.h"
#include "speech/tts/irodori/irodori_synthesis.h"
#include "speech/tts/irodori/irodori_text.h"
#include "speech/tts/irodori/irodori_text_encoder.h"
#include "speech/tts/irodori/irodori_voice.h"

namespace speech {

using IrodoriProgress = std::function<bool(double fraction)>;
using IrodoriSink = std::function<bool(const float* samples, uint64_t count)>;

struct IrodoriRequest {
  std::string text;
  std::string instructions;
  uint64_t seed = 0;
  // Below 1: the file's default.
  int32_t steps = 0;
  // 0: the duration predictor decides.
  double seconds = 0;
  double duration_scale = 1;
  double speed = 1;
  IrodoriGuidance guidance;
  bool guidance_given = false;
  IrodoriTail tail;
  bool tail_given = false;
  IrodoriProgress progress;
};

struct GallocrFree {
  void operator()(ggml_gallocr_t allocator) const noexcept { ggml_gallocr_free(allocator); }
};
using GallocrPtr = std::unique_ptr<std::remove_pointer_t<ggml_gallocr_t>, GallocrFree>;

class IrodoriSampler {
 public:
  IrodoriSampler(const IrodoriDit& dit, const ModelFile& file, ggml_backend_t backend);

  IrodoriGuidance check_guidance(const IrodoriGuidance& given, int32_t steps, bool has_reference,
                                 bool has_caption) const;
  std::vector<float> schedule(int32_t steps, float sway_coeff) const;
  // The final latents, or nothing when progress said stop. Works on the noise in place.
  std::vector<float> sample(const DitConditions& conditions, std::vector<float> x, int32_t frames, int32_t steps,
                            const IrodoriGuidance& guidance, const IrodoriProgress& progress);
  // `kept`, when given, holds the conditions' keys and values made from `conditions`.
  std::vector<float> velocity(const DitConditions& conditions, const std::vector<float>& x, int32_t frames,
                              const std::vector<float>& times, int32_t step, const IrodoriGuidance& guidance,
                              const DitConditionKeys* kept = nullptr);
  // The batch of a step and the scales of its second and later entries.
  std::pair<std::vector<GuidanceBranch>, std::vector<float>> branches(int32_t step, float t,
                                                                      const IrodoriGuidance& guidance) const;

  int32_t default_steps() const noexcept { return default_steps_; }
  const IrodoriGuidance& defaults() const noexcept { return defaults_; }
  // For tests: the batch size of every step of the last sampling.
  const std::vector<size_t>& batch_sizes() const noexcept { return batch_sizes_; }

 private:
  const IrodoriDit& dit_;
  ggml_backend_t backend_;
  GallocrPtr allocator_;
  int32_t default_steps_;
  IrodoriGuidance defaults_;
  std::vector<size_t> batch_sizes_;
};

class IrodoriTtsModel {
 public:
  // attention: forces the DiT's attention path (true: two matrix products) when set.
  IrodoriTtsModel(const std::string& path, ggml_backend_t backend, std::optional<bool> attention = std::nullopt);

  void synthesize(const IrodoriRequest& request, const IrodoriVoice& voice, const IrodoriSink& sink);
  // A WAVE recording, or an irodori-tts-voice file of latents or of an embedding.
  IrodoriVoice make_voice(const std::string& path);
  IrodoriVoice encode_reference(std::vector<float> latent);

  const ModelFile& file() const noexcept { return *file_; }
  const std::shared_ptr<ModelFile>& shared_file() const noexcept { return file_; }
  IrodoriCodec& codec() noexcept { return codec_; }
  const IrodoriTokenizer& tokenizer() const noexcept { return tokenizer_; }
  IrodoriSampler& sampler() noexcept { return sampler_; }
  const IrodoriDit& dit() const noexcept { return dit_; }
  const IrodoriTail& tail() const noexcept { return tail_; }
  const IrodoriLengthBounds& bounds() const noexcept { return bounds_; }
  const ReferenceSettings& reference() const noexcept { return reference_; }
  int32_t latent_dim() const noexcept { return latent_dim_; }
  // For tests: the length of the last synthesis and whether its duration was predicted.
  IrodoriLength last_length() const noexcept { return last_length_; }
  bool last_predicted() const noexcept { return last_predicted_; }

 private:
  ggml_backend_t backend_;
  std::shared_ptr<ModelFile> file_;
  IrodoriCodec codec_;
  IrodoriTokenizer tokenizer_;
  IrodoriTextEncoder text_;
  IrodoriSpeakerEncoder speaker_;
  IrodoriDuration duration_;
  IrodoriDit dit_;
  IrodoriSampler sampler_;
  ReferenceSettings reference_;
  IrodoriTail tail_;
  IrodoriLengthBounds bounds_;
  int32_t latent_dim_;
  GallocrPtr allocator_;
  IrodoriLength last_length_;
  bool last_predicted_ = false;
};

class IrodoriTtsEngine final : public Engine {
 public:
  IrodoriTtsEngine(const std::string& path, ggml_backend_t backend);
  int32_t synthesize(const std::string& text, const OptionValues& options, Run& run) override;
  std::string make_voice(const std::string& name, const std::string& path) override;
  void warm_up() override;
  bool uses_cpu_threads() const override { return false; }
  IrodoriTtsModel& model() noexcept { return model_; }
  const std::map<std::string, IrodoriVoice>& voices() const noexcept { return voices_; }

 private:
  IrodoriTtsModel model_;
  std::map<std::string, IrodoriVoice> voices_;
};

// The guidance options of a request of an rf_velocity file.
IrodoriGuidance read_irodori_guidance(const OptionValues& values);
FamilyDescription describe_irodori_tts(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_irodori_tts(const std::string& path, ggml_backend_t backend, int threads);
void make_irodori_tts_voice_file(const std::string& model_path, const VoiceParams& params,
                                 const std::string& voice_path, ggml_backend_t backend);
FamilyRow irodori_tts_family_row();
// Puts the family into the table's irodori-tts row for the rest of the process.
void install_irodori_tts_family();

}  // namespace speech
