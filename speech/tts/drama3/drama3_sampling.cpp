/*
 * Turns logits into token ids. Logits are divided by the temperature, ranked and cut by top-k and
 * top-p into a short weighted list, from which a uniform number supplied by the caller picks. The
 * sampler does this twice on the same logits, with the request's settings and with the file's
 * repeat settings, and returns the second result when the first is a semantic token found among
 * the recent ones.
 */
#include "speech/tts/drama3/drama3_sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/core/sampling.h"

namespace speech {

Drama3Sampling read_sampling_keys(const ModelFile& file, const std::string& prefix) {
  Drama3Sampling s;
  s.temperature = file.get_f32(prefix + "temperature");
  s.top_k = static_cast<int32_t>(file.get_u32(prefix + "top_k"));
  s.top_p = file.get_f32(prefix + "top_p");
  return s;
}

Drama3Sampling read_drama3_sampling(const ModelFile& file) { return read_sampling_keys(file, "drama3.sampling."); }

Drama3Candidates sampling_candidates(std::span<const float> logits, const Drama3Sampling& sampling) {
  const size_t n = logits.size();
  if (n == 0) throw std::invalid_argument("there are no logits to draw from");
  // Temperature 0 divides by 1e-5, so a gap of 0.00001 between logits becomes 1: nearly greedy,
  // yet not strictly.
  const float divisor = std::max(sampling.temperature, 1e-5f);
  std::vector<float> scaled(n);
  for (size_t i = 0; i < n; ++i) {
    // Exponent bits all ones: an infinity or NaN.
    if ((std::bit_cast<uint32_t>(logits[i]) & 0x7F800000u) == 0x7F800000u) {
      throw Error(ErrorCode::device,
                  "the device computed logits that are not finite numbers; run the model on another device or "
                  "with another weight type");
    }
    scaled[i] = logits[i] / divisor;
  }
  size_t k = sampling.top_k >= 1 ? static_cast<size_t>(sampling.top_k) : 1;
  k = std::min(k, n);
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The index breaks ties because partial_sort is not stable: {2, 5, 5, 1} with k = 2 gives 1 and
  // then 2.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](int32_t a, int32_t b) {
                      const float sa = scaled[static_cast<size_t>(a)], sb = scaled[static_cast<size_t>(b)];
                      return sa > sb || (sa == sb && a < b);
                    });
  const float best = scaled[static_cast<size_t>(order[0])];
  if (!std::isfinite(best)) throw temperature_range_error(sampling.temperature);
  double sum = 0;
  // The sum runs over all logits, so top_p is measured on the full distribution, not the top k.
  // Subtracting the best keeps exponents at or below 0, where exp cannot overflow.
  for (float s : scaled) sum += std::exp(static_cast<double>(s) - static_cast<double>(best));
  Drama3Candidates out;
  double cumulative = 0;
  for (size_t i = 0; i < k; ++i) {
    const int32_t j = order[i];
    const double w = std::exp(static_cast<double>(scaled[static_cast<size_t>(j)]) - static_cast<double>(best));
    cumulative += w / sum;
    // The best is kept even at top_p 0; the candidate that crosses the limit is left out. Shares
    // 0.5, 0.25, 0.25 with top_p 0.76 keep two.
    if (i > 0 && cumulative > static_cast<double>(sampling.top_p)) break;
    out.indices.push_back(j);
    out.weights.push_back(w);
  }
  return out;
}

int32_t draw_from_logits(const Drama3Sampling& sampling, std::span<const float> logits, double u) {
  const Drama3Candidates c = sampling_candidates(logits, sampling);
  return c.indices[static_cast<size_t>(draw_index(c.weights, u))];
}

Drama3Sampler::Drama3Sampler(const ModelFile& file, const Drama3Sampling& request)
    : request_(request),
      repeat_(read_sampling_keys(file, "drama3.repeat.")),
      repeat_window_(file.get_u32("drama3.repeat.window")),
      semantic_start_(file.get_u32("drama3.semantic_start_token_id")),
      semantic_end_(file.get_u32("drama3.semantic_end_token_id")),
      output_ids_(file.get_i32_array("drama3.output.token_ids")) {}

int32_t Drama3Sampler::draw_token(std::span<const float> logits, const std::vector<int32_t>& recent, double u_main,
                                  double u_repeat) const {
  if (logits.size() != output_ids_.size()) throw std::invalid_argument("the head's logits do not match its token ids");
  const int32_t token = output_ids_[static_cast<size_t>(draw_from_logits(request_, logits, u_main))];
  const int32_t alternative = output_ids_[static_cast<size_t>(draw_from_logits(repeat_, logits, u_repeat))];
  // Both bounds are inclusive, and int64_t avoids a signed against unsigned comparison.
  const bool semantic = token >= static_cast<int64_t>(semantic_start_) && token <= static_cast<int64_t>(semantic_end_);
  if (!semantic) return token;
  // Clipped so that the search cannot start before recent begins. With a window of 3, {303, 1, 2,
  // 3} no longer counts 303.
  const size_t window = std::min(recent.size(), static_cast<size_t>(repeat_window_));
  if (std::find(recent.end() - static_cast<std::ptrdiff_t>(window), recent.end(), token) != recent.end()) {
    return alternative;
  }
  return token;
}

}  // namespace speech
