// The Qwen3-TTS talker (a decoder picking each frame's first code) and its code predictor (a
// small decoder picking the frame's other codes, step by step or all steps in one graph).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/core/transformer_decoder.h"
#include "speech/tts/qwen3/qwen3_tts_sampling.h"

namespace speech {

class Talker {
 public:
  Talker(const ModelFile& file, ggml_backend_t backend);
  ~Talker();
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  int32_t code_groups() const noexcept { return groups_; }
  int32_t talker_vocabulary() const noexcept { return talker_vocabulary_; }
  int32_t predictor_vocabulary() const noexcept { return predictor_vocabulary_; }
  int32_t hidden() const noexcept { return talker_.config().hidden_size; }

  std::vector<float> text_embeddings(const std::vector<int32_t>& ids);
  std::vector<float> codec_embeddings(const std::vector<int32_t>& ids);
  void prefill(const std::vector<float>& rows, int64_t count, int64_t positions);
  void step(const std::vector<int32_t>& codes, const std::vector<float>& row);
  const std::vector<float>& logits() const noexcept { return talker_.logits(); }
  const std::vector<float>& hidden_state() const { return talker_.hidden_state(); }
  const std::vector<float>& predictor_start(int32_t code0);
  const std::vector<float>& predictor_next(int32_t step, int32_t code);
  bool predict_in_graph(int32_t code0, const SamplingSettings& settings, const std::vector<double>& numbers,
                        int32_t* out);

  // Projects code-predictor input rows to its width (identity when the widths agree).
  ggml_tensor* project(Graph& graph, ggml_tensor* x) const;
  const ModelFile& file() const noexcept { return file_; }
  TransformerDecoder& predictor() noexcept { return predictor_; }
  TransformerDecoder& decoder() noexcept { return talker_; }

  class Frame;
  class StepInput;

 private:
  const std::vector<float>& predictor_step(int32_t code, int32_t step);
  std::vector<float> embed(const std::vector<int32_t>& ids, bool text);

  ggml_backend_t backend_;
  const ModelFile& file_;
  int32_t groups_;
  int32_t talker_vocabulary_;
  int32_t predictor_vocabulary_;
  TransformerDecoder talker_;
  TransformerDecoder predictor_;
  bool needs_projection_;
  AllocatorPtr allocator_;
  std::unique_ptr<Frame> frame_;
  std::unique_ptr<StepInput> step_input_;
};

}  // namespace speech
