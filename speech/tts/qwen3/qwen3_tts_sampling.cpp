#include "speech/tts/qwen3/qwen3_tts_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/sampling.h"
#include "speech/core/synthesis.h"

namespace speech {

bool operator==(const SamplingSettings& a, const SamplingSettings& b) {
  return a.greedy == b.greedy && a.temperature == b.temperature && a.top_k == b.top_k && a.top_p == b.top_p &&
         a.repetition_penalty == b.repetition_penalty;
}

std::vector<bool> Qwen3TtsGeneration::suppression_mask(int32_t vocabulary, int32_t end_code, int64_t frames) const {
  std::vector<bool> mask(static_cast<size_t>(vocabulary), false);
  for (int64_t i = static_cast<int64_t>(vocabulary) - suppressed_tokens; i < vocabulary; ++i) {
    if (i >= 0 && i != end_code) mask[static_cast<size_t>(i)] = true;
  }
  if (end_code >= 0 && end_code < vocabulary) mask[static_cast<size_t>(end_code)] = frames < min_frames;
  return mask;
}

SamplingSettings read_sampling_settings(const ModelFile& file, const std::string& prefix) {
  SamplingSettings s;
  s.greedy = !file.get_bool(prefix + "do_sample");
  s.temperature = file.get_f32(prefix + "temperature");
  s.top_k = static_cast<int32_t>(file.get_u32(prefix + "top_k"));
  s.top_p = file.get_f32(prefix + "top_p");
  s.repetition_penalty = file.get_f32(prefix + "repetition_penalty");
  return s;
}

Qwen3TtsGeneration read_qwen3_tts_generation(const ModelFile& file) {
  Qwen3TtsGeneration g;
  g.talker = read_sampling_settings(file, "qwen3-tts.generation.talker.");
  g.code_predictor = read_sampling_settings(file, "qwen3-tts.generation.code_predictor.");
  g.min_frames = file.get_u32("qwen3-tts.generation.min_frames");
  g.max_frames = file.get_u32("qwen3-tts.generation.max_frames");
  g.suppressed_tokens = file.get_u32("qwen3-tts.talker.suppressed_tokens");
  return g;
}

namespace {

enum PickOutcome : int32_t { picked_ok = 0, picked_past_temperature = 1, picked_from_nothing = 2, picked_threw = 3 };

// One pass keeps up to this many best candidates (pick_from_few).
constexpr int32_t few_candidates = 64;

std::runtime_error no_finite_logit_error() { return std::runtime_error("no token has a finite logit to pick from"); }

// The candidates' logits over the temperature, best first, become their probabilities in place,
// cut to the nucleus of top_p. False when the best is not finite.
bool nucleus_probabilities(std::vector<double>& p, float top_p) {
  const double e = p.front();
  if (!std::isfinite(e)) return false;
  double sum = 0;
  for (double& x : p) sum += x = std::exp(x - e);
  for (double& x : p) x /= sum;
  if (top_p < 1.0f) {
    double total = 0;
    size_t kept = 0;
    while (kept < p.size() && total < static_cast<double>(top_p)) total += p[kept++];
    p.resize(std::max<size_t>(kept, 1));
  }
  return true;
}

}  // namespace

std::vector<float> penalize_logits(std::vector<float> logits, const SamplingSettings& settings,
                                   const std::vector<int32_t>& recent, const std::vector<bool>& mask) {
  const float p = settings.repetition_penalty;
  const int64_t v = static_cast<int64_t>(logits.size());
  const bool penalized = !(p == 1.0f);
  if (penalized) {
    std::vector<bool> done(logits.size(), false);
    for (int32_t id : recent) {
      if (id < 0 || id >= v || done[static_cast<size_t>(id)]) continue;
      done[static_cast<size_t>(id)] = true;
      float& l = logits[static_cast<size_t>(id)];
      l = l < 0 ? l * p : l / p;
    }
  }
  const size_t masked = std::min(logits.size(), mask.size());
  for (size_t i = 0; i < masked; ++i) {
    if (mask[i]) logits[i] = -std::numeric_limits<float>::infinity();
  }
  // NaN ranks below every number; only an all-NaN list has a NaN maximum.
  float m = std::nanf("");
  for (float l : logits) {
    if (std::isnan(m) || l > m) m = std::isnan(l) ? m : l;
  }
  if (std::isinf(m) && m > 0 && penalized) {
    throw Error(ErrorCode::out_of_range,
                "the repetition penalty " + json_float(p) +
                    " pushes a logit beyond the range of a float; give a penalty nearer 1",
                "repetition_penalty");
  }
  if (!std::isfinite(m)) throw no_finite_logit_error();
  return logits;
}

Candidates sampling_candidates(const std::vector<float>& input, const SamplingSettings& settings,
                               const std::vector<int32_t>& recent, const std::vector<bool>& mask) {
  std::vector<float> logits = penalize_logits(input, settings, recent, mask);
  for (float& l : logits) l /= settings.temperature;
  const int32_t v = static_cast<int32_t>(logits.size());
  const int32_t k = settings.top_k <= 0 ? v : std::min(settings.top_k, v);
  std::vector<int32_t> ids(static_cast<size_t>(v));
  std::iota(ids.begin(), ids.end(), 0);
  // NaN sorts below every number, so the order stays strict and a NaN is never a candidate
  // ahead of a number.
  auto key = [&](int32_t id) {
    const float l = logits[static_cast<size_t>(id)];
    return std::isnan(l) ? -std::numeric_limits<double>::infinity() : static_cast<double>(l);
  };
  std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), [&](int32_t a, int32_t b) {
    const double ka = key(a);
    const double kb = key(b);
    if (ka != kb) return ka > kb;
    return std::isnan(logits[static_cast<size_t>(b)]) && !std::isnan(logits[static_cast<size_t>(a)]);
  });
  ids.resize(static_cast<size_t>(k));
  // A NaN is never drawn: it would make every probability NaN. A maximum exists, so some id stays.
  std::erase_if(ids, [&](int32_t id) { return std::isnan(logits[static_cast<size_t>(id)]); });
  Candidates c;
  c.probabilities.reserve(ids.size());
  for (int32_t id : ids) c.probabilities.push_back(logits[static_cast<size_t>(id)]);
  if (!nucleus_probabilities(c.probabilities, settings.top_p)) throw temperature_range_error(settings.temperature);
  ids.resize(c.probabilities.size());
  c.ids = std::move(ids);
  return c;
}

int32_t sample_token_with(const std::vector<float>& logits, const SamplingSettings& settings,
                          const std::vector<int32_t>& recent, const std::vector<bool>& mask, double u) {
  if (settings.greedy) {
    const std::vector<float> l = penalize_logits(logits, settings, recent, mask);
    // The first best number; NaN ranks below every number.
    int32_t best = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(l.size()); ++i) {
      const float x = l[static_cast<size_t>(i)];
      if (!std::isnan(x) && (best < 0 || x > l[static_cast<size_t>(best)])) best = i;
    }
    return best;
  }
  const Candidates c = sampling_candidates(logits, settings, recent, mask);
  return c.ids[static_cast<size_t>(draw_index(c.probabilities, u))];
}

int32_t sample_token(const std::vector<float>& logits, const SamplingSettings& settings,
                     const std::vector<int32_t>& recent, const std::vector<bool>& mask, std::mt19937_64& generator) {
  if (settings.greedy) return sample_token_with(logits, settings, recent, mask, 0.0);
  const double u = uniform_unit(generator);
  return sample_token_with(logits, settings, recent, mask, u);
}

bool graph_pickable(const SamplingSettings& settings) {
  if (!(settings.repetition_penalty == 1.0f)) return false;
  return settings.greedy || std::isfinite(1.0f / settings.temperature);
}

GraphPicker::GraphPicker(Graph& graph, const SamplingSettings& settings, int32_t vocabulary, int32_t steps,
                         bool one_node)
    : settings_(settings), vocabulary_(vocabulary), steps_(steps), one_node_(one_node) {
  if (!graph_pickable(settings)) {
    throw std::logic_error("a graph cannot pick under a repetition penalty or a temperature without a float reciprocal");
  }
  k_ = settings.top_k >= 1 && settings.top_k <= vocabulary ? settings.top_k : vocabulary;
  if (!settings.greedy && k_ > 1) draws_ = graph.input_f32(std::vector<float>(static_cast<size_t>(steps), 0.0f), steps);
  picks_.assign(static_cast<size_t>(steps), nullptr);
  tops_.assign(static_cast<size_t>(steps), nullptr);
  results_.assign(static_cast<size_t>(steps), nullptr);
  node_steps_.resize(static_cast<size_t>(steps));
  for (int32_t s = 0; s < steps; ++s) {
    NodeStep& at = node_steps_[static_cast<size_t>(s)];
    at.picker = this;
    at.step = s;
    if (one_node_ && k_ <= few_candidates) at.probabilities.reserve(static_cast<size_t>(k_));
  }
}

namespace {

// sampling_candidates and the draw for a penalty of 1, no mask and at most few_candidates
// candidates, without copying or sorting the logits: one pass keeps the k best in order (ties
// keep the lower id). The probabilities go in the step's kept buffer, so a pick allocates
// nothing. Returns the outcome; the id is written only when it is picked_ok.
int32_t pick_from_few(const float* logits, int32_t vocabulary, const SamplingSettings& settings, int32_t k, double u,
                      std::vector<double>& probabilities, int32_t& id) {
  float best[few_candidates];
  int32_t ids[few_candidates];
  int32_t n = 0;
  float most = std::nanf("");
  for (int32_t i = 0; i < vocabulary; ++i) {
    const float l = logits[i];
    if (std::isnan(l)) continue;
    if (std::isnan(most) || l > most) most = l;
    const float key = l / settings.temperature;
    if (n == k && !(key > best[k - 1])) continue;
    int32_t at = n < k ? n++ : k - 1;
    for (; at > 0 && key > best[at - 1]; --at) {
      best[at] = best[at - 1];
      ids[at] = ids[at - 1];
    }
    best[at] = key;
    ids[at] = i;
  }
  if (!std::isfinite(most)) return picked_from_nothing;
  probabilities.assign(best, best + n);
  if (!nucleus_probabilities(probabilities, settings.top_p)) return picked_past_temperature;
  id = ids[draw_index(probabilities, u)];
  return picked_ok;
}
}  // namespace

// The host's sampler on the step's logits and draw. The node runs as one task, so the chain
// waits once for it instead of once for each of some twenty small operations. Nothing may be
// thrown through ggml: a failure is written out and collect raises it (what the host's sampler
// threw is kept whole, a std::bad_alloc stays one); the id stays a valid row for the next step's
// embedding.
void GraphPicker::pick_in_node(ggml_tensor* dst, int ith, int, void* data) {
  if (ith != 0) return;
  NodeStep& at = *static_cast<NodeStep*>(data);
  const GraphPicker& picker = *at.picker;
  const auto* logits = static_cast<const float*>(dst->src[0]->data);
  const double u = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data)[at.step] : 0.0;
  int32_t out[2] = {0, picked_ok};
  at.failure = nullptr;
  if (picker.k_ <= few_candidates) {
    out[1] = pick_from_few(logits, picker.vocabulary_, picker.settings_, picker.k_, u, at.probabilities, out[0]);
  } else {
    try {
      const std::vector<float> row(logits, logits + picker.vocabulary_);
      const Candidates c = sampling_candidates(row, picker.settings_, {}, {});
      out[0] = c.ids[static_cast<size_t>(draw_index(c.probabilities, u))];
    } catch (...) {
      at.failure = std::current_exception();
      out[1] = picked_threw;
    }
  }
  std::memcpy(dst->data, out, sizeof out);
}

void GraphPicker::set_draws(Graph& graph, const std::vector<double>& numbers) {
  if (settings_.greedy) {
    if (!numbers.empty()) throw std::logic_error("greedy picks were given numbers to draw with");
    return;
  }
  if (static_cast<int32_t>(numbers.size()) != steps_) {
    throw std::logic_error("picks in a graph were given another count of numbers to draw with");
  }
  if (draws_ == nullptr) return;
  std::vector<float> values(numbers.begin(), numbers.end());
  graph.set_input_f32(draws_, values);
}

ggml_tensor* GraphPicker::pick(Graph& graph, int32_t step, ggml_tensor* logits) {
  ggml_context* ctx = graph.context();
  ggml_tensor* row = ggml_reshape_1d(ctx, logits, vocabulary_);
  ggml_tensor* picked;
  if (settings_.greedy) {
    picked = ggml_argmax(ctx, ggml_reshape_2d(ctx, row, vocabulary_, 1));
  } else if (one_node_) {
    if (!ggml_is_contiguous(row)) row = ggml_cont(ctx, row);
    ggml_tensor* args[2] = {row, draws_};
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, 1, 1, 1, args, draws_ != nullptr ? 2 : 1, pick_in_node,
                                         1, &node_steps_[static_cast<size_t>(step)]);
    results_[static_cast<size_t>(step)] = result;
    graph.output(result);
    picked = ggml_view_1d(ctx, result, 1, 0);
  } else {
    // A partial selection of the k best (in no order), then a sort of those k alone: the draw
    // reads their sums in descending order.
    ggml_tensor* chosen = ggml_top_k(ctx, ggml_reshape_2d(ctx, row, vocabulary_, 1), k_);
    ggml_tensor* unordered = ggml_get_rows(ctx, ggml_reshape_2d(ctx, row, 1, vocabulary_), chosen);  // [1, k]
    ggml_tensor* order = ggml_argsort(ctx, ggml_reshape_2d(ctx, unordered, k_, 1), GGML_SORT_ORDER_DESC);
    ggml_tensor* vals = ggml_reshape_1d(ctx, ggml_get_rows(ctx, unordered, order), k_);
    // Ids are exact in f32 below 2^24.
    ggml_tensor* ids = ggml_reshape_1d(
        ctx, ggml_get_rows(ctx, ggml_reshape_2d(ctx, ggml_cast(ctx, chosen, GGML_TYPE_F32), 1, k_), order), k_);
    ggml_tensor* m = ggml_view_1d(ctx, vals, 1, 0);
    tops_[static_cast<size_t>(step)] = m;
    if (k_ == 1) {
      picked = ggml_view_1d(ctx, chosen, 1, 0);
    } else {
      ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_sub(ctx, vals, ggml_repeat(ctx, m, vals)), nullptr,
                                             1.0f / settings_.temperature, 0.0f);
      ggml_tensor* cum = ggml_cumsum(ctx, probs);
      ggml_tensor* head = ggml_view_1d(ctx, cum, k_ - 1, 0);
      ggml_tensor* u = ggml_view_1d(ctx, draws_, 1, static_cast<size_t>(step) * sizeof(float));
      ggml_tensor* index;
      if (settings_.top_p < 1.0f) {
        ggml_tensor* keep = ggml_step(ctx, ggml_scale_bias(ctx, head, -1.0f, settings_.top_p));
        ggml_tensor* n = ggml_sum(ctx, keep);
        // z = cum[n], read as a one-hot dot product over the k sums.
        ggml_tensor* positions = ggml_arange(ctx, 0.0f, static_cast<float>(k_), 1.0f);
        ggml_tensor* at_n = ggml_step(ctx, ggml_scale_bias(ctx, ggml_abs(ctx, ggml_sub(ctx, positions, ggml_repeat(ctx, n, positions))), -1.0f, 0.5f));
        ggml_tensor* z = ggml_sum(ctx, ggml_mul(ctx, at_n, cum));
        ggml_tensor* zu = ggml_mul(ctx, z, u);
        ggml_tensor* above = ggml_mul(ctx, ggml_step(ctx, ggml_sub(ctx, head, ggml_repeat(ctx, zu, head))), keep);
        index = ggml_sub(ctx, n, ggml_sum(ctx, above));
      } else {
        ggml_tensor* t = ggml_view_1d(ctx, cum, 1, static_cast<size_t>(k_ - 1) * sizeof(float));
        ggml_tensor* tu = ggml_mul(ctx, t, u);
        ggml_tensor* above = ggml_step(ctx, ggml_sub(ctx, head, ggml_repeat(ctx, tu, head)));
        index = ggml_scale_bias(ctx, ggml_sum(ctx, above), -1.0f, static_cast<float>(k_ - 1));
      }
      // The index as a one-hot row picks its id.
      ggml_tensor* positions = ggml_arange(ctx, 0.0f, static_cast<float>(k_), 1.0f);
      ggml_tensor* one_hot = ggml_step(ctx, ggml_scale_bias(ctx, ggml_abs(ctx, ggml_sub(ctx, positions, ggml_repeat(ctx, index, positions))), -1.0f, 0.5f));
      ggml_tensor* id = ggml_sum(ctx, ggml_mul(ctx, one_hot, ids));
      picked = ggml_cast(ctx, id, GGML_TYPE_I32);
    }
  }
  picked = ggml_reshape_1d(ctx, picked, 1);
  picks_[static_cast<size_t>(step)] = picked;
  graph.output(picked);
  if (tops_[static_cast<size_t>(step)] != nullptr) graph.output(tops_[static_cast<size_t>(step)]);
  return picked;
}

std::vector<int32_t> GraphPicker::collect() const {
  std::vector<int32_t> codes;
  for (int32_t s = 0; s < steps_; ++s) {
    int32_t code = 0;
    if (results_[static_cast<size_t>(s)] != nullptr) {
      int32_t out[2] = {0, 0};
      ggml_backend_tensor_get(results_[static_cast<size_t>(s)], out, 0, sizeof out);
      if (out[1] == picked_threw) std::rethrow_exception(node_steps_[static_cast<size_t>(s)].failure);
      if (out[1] == picked_past_temperature) throw temperature_range_error(settings_.temperature);
      if (out[1] != picked_ok) throw no_finite_logit_error();
      codes.push_back(out[0]);
      continue;
    }
    ggml_backend_tensor_get(picks_[static_cast<size_t>(s)], &code, 0, sizeof code);
    if (tops_[static_cast<size_t>(s)] != nullptr) {
      float top = 0;
      ggml_backend_tensor_get(tops_[static_cast<size_t>(s)], &top, 0, sizeof top);
      // As on the host: nothing finite to pick from, else a best too large over the temperature.
      if (!std::isfinite(top)) throw no_finite_logit_error();
      if (!std::isfinite(top / settings_.temperature)) throw temperature_range_error(settings_.temperature);
    }
    codes.push_back(code);
  }
  return codes;
}

}  // namespace speech
