/*
 * Works on plain vectors and numbers and keeps no state between calls. For one sampling step,
 * irodori_removals lists the extra branches; combine_irodori_velocity expects the model output as
 * one block for the conditional branch followed by one block per scale, in that same order, and
 * rescale_irodori_velocity then changes the combined result in place. The quiet-frame search runs
 * over latents, and next_window paces their decoding from the timings the caller passes in.
 */
#include "speech/tts/irodori/irodori_synthesis.h"

#include <algorithm>
#include <cmath>

namespace speech {

IrodoriTail read_irodori_tail(const ModelFile& file) {
  IrodoriTail tail;
  tail.window = file.get_u32("irodori-tts.tail.window");
  tail.std_threshold = file.get_f32("irodori-tts.tail.std_threshold");
  tail.mean_threshold = file.get_f32("irodori-tts.tail.mean_threshold");
  return tail;
}

int32_t irodori_quiet_frame(const IrodoriTail& tail, const std::vector<float>& latents, int32_t frames,
                            int32_t latent_dim) {
  const int64_t w = tail.window;
  const int64_t d = latent_dim;
  // The divisor stays a full window even where the loop stops at the last frame, which is how the
  // missing frames come in as zeros. With a window of 8, d = 2 and four last frames of ±0.01, s2 /
  // count is 0.0008 / 16 and sd about 0.007.
  const double count = static_cast<double>(w * d);
  for (int64_t i = 0; i < frames; ++i) {
    double s1 = 0, s2 = 0;
    const int64_t end = std::min<int64_t>(i + w, frames);
    for (int64_t j = i * d; j < end * d; ++j) {
      const double v = latents[static_cast<size_t>(j)];
      s1 += v;
      s2 += v * v;
    }
    const double mean = s1 / count;
    double variance = s2 / count - mean * mean;
    // Rounding can push the variance of a nearly constant window just below zero; its root would
    // be NaN, and the comparison below would miss a quiet window.
    if (variance < 0) variance = 0;
    const double sd = std::sqrt(variance);
    if (sd < tail.std_threshold && std::fabs(mean) < tail.mean_threshold) return static_cast<int32_t>(i);
  }
  return frames;
}

std::vector<IrodoriRemoval> irodori_removals(int32_t step, float t, const IrodoriGuidance& g, bool meanflow) {
  struct Condition {
    int which;
    float scale;
  };
  std::vector<Condition> conditions;
  if (g.cfg_scale_text > 0) conditions.push_back({0, g.cfg_scale_text});
  if (g.cfg_scale_speaker > 0) conditions.push_back({1, g.cfg_scale_speaker});
  if (g.cfg_scale_instructions > 0) conditions.push_back({2, g.cfg_scale_instructions});
  std::vector<IrodoriRemoval> out;
  if (meanflow || conditions.empty()) return out;
  const double time = t;
  // Both ends are inside the window. The negated form also sends a NaN time to the empty result.
  if (!(time >= g.cfg_min_t && time <= g.cfg_max_t)) return out;
  auto removing = [](const Condition& c) {
    IrodoriRemoval r;
    r.text = c.which == 0;
    r.speaker = c.which == 1;
    r.caption = c.which == 2;
    r.scale = c.scale;
    return r;
  };
  if (g.mode == irodori_mode_joint) {
    IrodoriRemoval r;
    r.text = r.speaker = r.caption = r.unscaled = true;
    r.scale = conditions.front().scale;
    out.push_back(r);
  } else if (g.mode == irodori_mode_alternating) {
    // The step counts through the conditions with a scale above 0: with speaker and instructions
    // alone, step 3 takes index 1, the instructions.
    out.push_back(removing(conditions[static_cast<size_t>(step) % conditions.size()]));
  } else {
    for (const Condition& c : conditions) out.push_back(removing(c));
  }
  return out;
}

std::vector<float> combine_irodori_velocity(const std::vector<float>& out, size_t n, const std::vector<float>& scales) {
  std::vector<float> v(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  for (size_t b = 1; b <= scales.size(); ++b) {
    const float s = scales[b - 1];
    // The difference is taken from the untouched conditional block, not from the running sum, so
    // one branch does not alter another's contribution.
    for (size_t j = 0; j < n; ++j) v[j] = (out[j] - out[b * n + j]) * s + v[j];
  }
  return v;
}

void rescale_irodori_velocity(std::vector<float>& v, const std::vector<float>& x, float t, double k, double sigma) {
  const double td = t;
  const double u = 1 - td;
  const double h = sigma * sigma * (u * u / (td * td));
  // For t = 0.6, sigma = 0.7 and k = 1.5, h is about 0.218 and T about 1.063.
  const double T = (h + 1) / (h / k + 1);
  const auto tf = static_cast<float>(T);
  const auto uf = static_cast<float>(u);
  for (size_t j = 0; j < v.size(); ++j) v[j] = ((uf * v[j] + x[j]) * tf - x[j]) / uf;
}

bool irodori_scales_speaker(const IrodoriGuidance& g, float t, float first_time) {
  return g.speaker_kv_scale != 1 && (t >= g.speaker_kv_min_t || g.speaker_kv_min_t > first_time);
}

int32_t DecodeSchedule::next_window(int64_t frames_done, int64_t frames_left, double audio_seconds,
                                    double elapsed_seconds, double seconds_per_frame) const {
  if (frames_done == 0) return static_cast<int32_t>(std::min<int64_t>(first, frames_left));
  if (frames_left <= min) return static_cast<int32_t>(frames_left);
  // Frames that can be decoded before the finished audio runs out, less the margin and the context
  // on both sides, which costs decoding time too.
  const double slack = (audio_seconds - elapsed_seconds - margin) / seconds_per_frame - 2.0 * context;
  const double cap = std::min<double>(max, static_cast<double>(frames_left));
  if (slack >= min) return static_cast<int32_t>(std::min(std::floor(slack), cap));
  // Can a minimum window play longer than it takes to decode? With 0.04 s frames and a context of
  // 25, 0.96 s of audio beats 74 frames at 0.01 s, but not at 0.02 s.
  if (min * frame_seconds > (min + 2.0 * context) * seconds_per_frame) return min;
  return static_cast<int32_t>(cap);
}

}  // namespace speech
