// Drawing DRAMA-3 tokens from logits: the candidates under temperature, top-k and top-p, the
// draw, and the main token's repeat rule that redraws a semantic token spoken too recently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace speech {

class ModelFile;

struct Drama3Sampling {
  float temperature = 1.0f;
  int32_t top_k = 1;
  float top_p = 1.0f;
};

struct Drama3Candidates {
  // Logit indices, best first, and their weights (not normalised).
  std::vector<int32_t> indices;
  std::vector<double> weights;
};

Drama3Sampling read_sampling_keys(const ModelFile& file, const std::string& prefix);
// The model's default settings.
Drama3Sampling read_drama3_sampling(const ModelFile& file);

// Refuses logits that are not finite, and a temperature that pushes the best beyond a float.
Drama3Candidates sampling_candidates(std::span<const float> logits, const Drama3Sampling& sampling);
int32_t draw_from_logits(const Drama3Sampling& sampling, std::span<const float> logits, double u);

class Drama3Sampler {
 public:
  Drama3Sampler(const ModelFile& file, const Drama3Sampling& request);

  // Both draws are always taken, so the random stream does not depend on the repeat rule.
  int32_t draw_token(std::span<const float> logits, const std::vector<int32_t>& recent, double u_main,
                     double u_repeat) const;

  const Drama3Sampling& request() const noexcept { return request_; }

 private:
  Drama3Sampling request_;
  Drama3Sampling repeat_;
  uint32_t repeat_window_ = 0;
  uint32_t semantic_start_ = 0;
  uint32_t semantic_end_ = 0;
  std::vector<int32_t> output_ids_;
};

}  // namespace speech
