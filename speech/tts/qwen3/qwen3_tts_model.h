// A loaded Qwen3-TTS model and its engine adapter: the prompt from text, voice, language and
// instructions; frames of codes picked by the talker and the code predictor; samples streamed
// from the codec in chunks of 1, 1, 2, 4, 4 ... frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/bpe_tokenizer.h"
#include "speech/core/engine.h"
#include "speech/tts/codec_lane.h"
#include "speech/tts/qwen3/qwen3_tts_codec.h"
#include "speech/tts/qwen3/qwen3_tts_talker.h"

namespace speech {

struct Qwen3TtsPrompt {
  explicit Qwen3TtsPrompt(const ModelFile& file);
  // The language or dialect token of the codec prompt; -1 for none.
  int32_t language_id(const std::string& language, size_t voice) const;

  int32_t tts_bos, tts_eos, tts_pad, im_start, im_end, assistant, newline;
  int32_t codec_bos, codec_eos, codec_pad, codec_think, codec_nothink, codec_think_bos, codec_think_eos;
  std::vector<std::string> voices;
  std::vector<int32_t> speaker_ids;
  std::vector<int32_t> dialect_ids;
  std::vector<std::string> languages;
  std::vector<int32_t> language_ids;
  std::string dialect_language;
};

struct Qwen3TtsRequest {
  std::string text;
  std::string voice;
  std::string language = "auto";
  std::string instructions;
  int32_t max_frames = 2147483647;
  uint64_t seed = 0;
  std::optional<SamplingSettings> talker;
  std::optional<SamplingSettings> code_predictor;
};

struct Prefill {
  std::vector<float> rows;
  int32_t count = 0;
  std::vector<float> trailing;
};

struct Qwen3TtsResult {
  int32_t frames = 0;
  bool finished = false;
};

using SampleSink = std::function<bool(const float* samples, size_t count)>;

int32_t qwen3_tts_max_text_tokens(const ModelFile& file);
bool qwen3_tts_takes_instructions(const ModelFile& file);
std::vector<int32_t> instruction_tokens(const BpeTokenizer& tokenizer, const Qwen3TtsPrompt& prompt,
                                        const std::string& instructions);
Prefill build_prefill(Talker& talker, const Qwen3TtsPrompt& prompt, const std::vector<int32_t>& templated,
                      const std::string& voice, const std::string& language, const std::vector<int32_t>& instructions);

class Qwen3TtsModel {
 public:
  Qwen3TtsModel(const std::string& path, ggml_backend_t backend);
  ~Qwen3TtsModel();
  Qwen3TtsResult synthesize(const Qwen3TtsRequest& request, const SampleSink& sink);

  // With `threads` of 2 or more on a CPU backend whose graphs run on that count, synthesis may
  // decode the codec on a thread of its own, on a share of the threads, while the talker and
  // the code predictor make the next frames on the rest; the samples and the order of the
  // sink's calls stay those of decoding in turn, and the first chunk is always decoded in turn
  // on all the threads. `codec_threads` (1 to threads - 1) fixes the codec's share; 0 lets the
  // model's measurements choose between in turn and the shares (OverlapChoice). 0 or 1
  // `threads` decodes in turn.
  void overlap_codec(int threads, int codec_threads = 0);
  bool overlaps_codec() const noexcept { return overlap_.on(); }
  OverlapChoice& overlap_choice() noexcept { return overlap_.choice(); }
  void forget_overlap_timings() { overlap_.forget(); }
  void rest_threads() noexcept;

  const ModelFile& file() const noexcept { return *file_; }
  Talker& talker() noexcept { return talker_; }
  Qwen3TtsCodec& codec() noexcept { return codec_; }
  const Qwen3TtsGeneration& generation() const noexcept { return generation_; }
  const Qwen3TtsPrompt& prompt() const noexcept { return prompt_; }
  const BpeTokenizer& tokenizer() const noexcept { return tokenizer_; }

 private:
  ggml_backend_t backend_;
  std::shared_ptr<ModelFile> file_;
  Talker talker_;
  Qwen3TtsCodec codec_;
  BpeTokenizer tokenizer_;
  Qwen3TtsPrompt prompt_;
  Qwen3TtsGeneration generation_;
  CodecOverlap overlap_;
};

class Qwen3TtsEngine final : public Engine {
 public:
  Qwen3TtsEngine(const std::string& path, ggml_backend_t backend, int threads = 0);
  int32_t synthesize(const std::string& text, const OptionValues& options, Run& run) override;
  void warm_up() override;
  bool uses_cpu_threads() const override { return false; }
  void rest_threads() override { model_.rest_threads(); }
  Qwen3TtsModel& model() noexcept { return model_; }

 private:
  Qwen3TtsModel model_;
};

FamilyDescription describe_qwen3_tts(const std::shared_ptr<const ModelFile>& file);
std::unique_ptr<Engine> create_qwen3_tts(const std::string& path, ggml_backend_t backend, int threads);
FamilyRow qwen3_tts_family_row();
// Puts the family into the table's qwen3-tts row for the rest of the process.
void install_qwen3_tts_family();

}  // namespace speech
