/*
 * Reads the limits and sampler defaults of Irodori-TTS from a model file, and turns a request's
 * length and guidance into checked values or a refusal that names the parameter at fault. Lengths
 * go from seconds or a predicted frame count to frames and samples, using bounds that must be
 * derived from the file first. Guidance is compared with the model's defaults, so that a setting
 * which would have no effect is refused. The step times and the seeded noise are plain
 * calculations, and the guidance check runs the same schedule to see that its times fall.
 */
#include "speech/tts/irodori/irodori_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "speech/core/error.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

const std::string k = "irodori-tts.";

// Exact float equality; a NaN differs from everything.
bool same(float a, float b) { return a == b; }

// Takes the parameter before the message, while Error takes the message first; both are strings,
// so the compiler would not notice a swap. Being noreturn, it lets a caller end on a refusal
// without a return.
[[noreturn]] void refuse(ErrorCode code, const std::string& parameter, const std::string& message) {
  throw Error(code, message, parameter);
}

std::string decimal(int64_t value) { return std::to_string(value); }

}  // namespace

// %g keeps six significant digits and drops trailing zeros: 30.0 prints as "30" and 1234567 as
// "1.23457e+06". Two values that differ slightly can therefore read the same in a message.
std::string irodori_g(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

IrodoriGuidance read_irodori_default_guidance(const ModelFile& file, bool meanflow) {
  IrodoriGuidance g;
  // A meanflow model gets the struct's own defaults, and none of the sampler keys are read from
  // its file.
  if (meanflow) return g;
  g.cfg_scale_text = file.get_f32(k + "sampler.cfg_text");
  g.cfg_scale_speaker = file.get_f32(k + "sampler.cfg_speaker");
  if (file.get_bool(k + "caption_condition")) g.cfg_scale_instructions = file.get_f32(k + "sampler.cfg_caption");
  g.cfg_min_t = file.get_f32(k + "sampler.cfg_min_t");
  g.cfg_max_t = file.get_f32(k + "sampler.cfg_max_t");
  g.speaker_kv_min_t = file.get_f32(k + "sampler.speaker_kv_min_t");
  // The default covers the DiT's full depth. The guidance check treats any other number as a
  // setting the request made itself.
  g.speaker_kv_max_layers = static_cast<int32_t>(file.get_u32(k + "dit.num_layers"));
  return g;
}

// Rounds inwards, so that both bounds stay within the limits in seconds. At 48000 Hz with a hop of
// 1920, 0.5 s is 12.5 frames and gives a minimum of 13, while 30 s gives a maximum of 750.
void set_irodori_frame_bounds(IrodoriLengthBounds& b) {
  const double lo = std::ceil(static_cast<double>(b.sample_rate) * b.min_seconds / b.hop_length);
  const double hi = std::floor(static_cast<double>(b.sample_rate) * b.max_seconds / b.hop_length);
  auto to_frames = [](double v) {
    // The negated test also sends NaN and negative values to 1; the next line caps large ones,
    // because converting a double beyond int32_t's range is undefined.
    if (!(v >= 2)) return int32_t{1};
    return v >= 2147483647.0 ? int32_t{2147483647} : static_cast<int32_t>(v);
  };
  b.min_frames = to_frames(lo);
  b.max_frames = to_frames(hi);
}

IrodoriLengthBounds read_irodori_length_bounds(const ModelFile& file) {
  IrodoriLengthBounds b;
  b.sample_rate = file.get_u32(key::sample_rate);
  b.hop_length = file.get_u32(k + "codec.hop_length");
  b.min_seconds = file.get_f32(k + "length.min_seconds");
  b.max_seconds = file.get_f32(k + "length.max_seconds");
  b.min_speed = file.get_f32(k + "length.min_speed");
  b.max_speed = file.get_f32(k + "length.max_speed");
  // Must come last, as it works from the rates and seconds read above.
  set_irodori_frame_bounds(b);
  return b;
}

// The range tests are written as negations so that NaN, which fails every comparison, is refused.
// A length of 0 seconds means that none was asked for and the prediction decides.
void check_irodori_lengths(const IrodoriLengthBounds& b, double seconds, double duration_scale, double speed) {
  if (!(b.min_speed <= speed && speed <= b.max_speed)) {
    refuse(ErrorCode::out_of_range, "speed",
           "the speed is " + irodori_g(speed) + "; Irodori-TTS takes a speed from " + irodori_g(b.min_speed) + " to " +
               irodori_g(b.max_speed) + ", 1 being its own rate");
  }
  if (!(duration_scale > 0 && std::isfinite(duration_scale))) {
    refuse(ErrorCode::out_of_range, "duration_scale",
           "the duration scale is " + irodori_g(duration_scale) + "; give a factor above 0, 1 for the predicted length");
  }
  if (seconds == 0) return;
  if (b.min_seconds <= seconds && seconds <= b.max_seconds) {
    if (duration_scale != 1) {
      refuse(ErrorCode::invalid_argument, "seconds",
             "a request fixes the length in seconds or scales the predicted one, not both; leave out seconds or the "
             "duration scale");
    }
    // The speed shortens or stretches a fixed length too, so the result has to fit as well: with
    // bounds of 0.5 to 30 s, 20 s at speed 0.5 becomes 40 s and is refused.
    const double f = seconds / speed;
    if (!(b.min_seconds <= f && f <= b.max_seconds)) {
      refuse(ErrorCode::out_of_range, "seconds",
             "a length of " + irodori_g(f) + " s (seconds divided by speed) is outside the " + irodori_g(b.min_seconds) +
                 " to " + irodori_g(b.max_seconds) + " s that Irodori-TTS speaks; ask for a length within them");
    }
    return;
  }
  // Reached by any length other than 0 outside the bounds, negative numbers and NaN included.
  refuse(ErrorCode::out_of_range, "seconds",
         "the length is " + irodori_g(seconds) + " s; Irodori-TTS speaks from " + irodori_g(b.min_seconds) + " to " +
             irodori_g(b.max_seconds) + " s");
}

IrodoriLength decide_irodori_length(const IrodoriLengthBounds& b, double seconds, double duration_scale, double speed,
                                    float predicted) {
  // After this call seconds is either 0 or within the bounds, and the branches below rely on that.
  check_irodori_lengths(b, seconds, duration_scale, speed);
  IrodoriLength length;
  const int64_t hop = b.hop_length;
  if (seconds > 0) {
    const double exact = seconds / speed * static_cast<double>(b.sample_rate);
    length.samples = std::max<int64_t>(1, static_cast<int64_t>(exact));
    // Rounds up so that the frames cover the samples. At 48000 Hz with a hop of 1920, 1.5 s is
    // 72000 samples, or 37.5 frames, and gives 38; the sample count stays 72000, ending inside the
    // last frame.
    length.frames = static_cast<int32_t>((length.samples + hop - 1) / hop);
    return length;
  }
  const double j = static_cast<double>(b.hop_length) / static_cast<double>(b.sample_rate);
  // The round trip through log1p and expm1 returns nearly the same number, but in float its last
  // bits can change, which may tip a prediction close to a half into another frame. A negative
  // prediction counts as 0.
  const float p = std::expm1(std::log1p(std::max(predicted, 0.0f)));
  // The default rounding mode rounds halves to even.
  const double kf = std::nearbyint(duration_scale / speed * static_cast<double>(p));
  const bool unscaled = duration_scale == 1 && speed == 1;
  const double pj = static_cast<double>(p) * j;
  // The text is blamed only if it is too long both as scaled and by itself. With a maximum of 750
  // frames, 800 predicted at speed 1 is refused here, 800 at speed 2 passes as 400, and 700 at
  // speed 0.5 becomes 1400 and is refused below as the speed's fault.
  if (kf > b.max_frames && std::nearbyint(p) > static_cast<float>(b.max_frames)) {
    std::string message = "the text's speech is predicted to last " + irodori_g(pj) + " s";
    if (!unscaled) message += ", " + irodori_g(kf * j) + " s at the speed and duration scale given";
    message += ", and Irodori-TTS speaks at most " + irodori_g(b.max_seconds) +
               " s in a request; split the text into shorter ones, such as its sentences";
    refuse(ErrorCode::out_of_range, "text", message);
  }
  if (unscaled) {
    // Without scaling, a short prediction is raised to the minimum instead of refused; one above
    // the maximum was already turned away. A scaled length gets no such lift and must fit as it
    // is.
    length.frames = static_cast<int32_t>(std::max(kf, static_cast<double>(b.min_frames)));
  } else if (b.min_frames <= kf && kf <= b.max_frames) {
    length.frames = static_cast<int32_t>(kf);
  } else {
    // If both factors were changed, the duration scale is the one named.
    refuse(ErrorCode::out_of_range, duration_scale != 1 ? "duration_scale" : "speed",
           "the predicted length of " + irodori_g(pj) + " s, times the duration scale and over the speed, is " +
               irodori_g(kf * j) + " s, outside the " + irodori_g(b.min_seconds) + " to " + irodori_g(b.max_seconds) +
               " s that Irodori-TTS speaks; ask for a length within them");
  }
  // A predicted length is whole frames, unlike a length fixed in seconds.
  length.samples = static_cast<int64_t>(length.frames) * hop;
  return length;
}

// Gives n evenly spaced values from a to b, just a for n of 1, where the step would divide by
// zero, and nothing for n below 1.
std::vector<float> irodori_linspace(float a, float b, int32_t n) {
  std::vector<float> out(static_cast<size_t>(std::max(n, 0)));
  if (n == 1) {
    out[0] = a;
    return out;
  }
  if (n < 1) return out;
  const float step = (b - a) / static_cast<float>(n - 1);
  // The first half counts up from a and the rest back from b, so rounding does not build up
  // towards the end and the last value is exactly b. From 0 to 1 with n of 5, indices 0 and 1 use
  // a, and 2 to 4 use b.
  for (int32_t i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)] =
        i < n / 2 ? a + static_cast<float>(i) * step : b - static_cast<float>(n - 1 - i) * step;
  }
  return out;
}

// Returns steps + 1 times, since each step runs from one time to the next. Meanflow falls evenly
// from 1 to 0 and ignores sway_coeff.
std::vector<float> irodori_schedule(bool meanflow, int32_t steps, float sway_coeff) {
  const int32_t n = steps + 1;
  if (meanflow) return irodori_linspace(1.0f, 0.0f, n);
  std::vector<float> times = irodori_linspace(0.0f, 1.0f, n);
  const float h = 1.5707964f;
  for (float& u : times) {
    // The bracket is about 0 at both ends, so the coefficient moves only the times between them.
    // For u = 0.5 and a coefficient of -1, s is 0.5 - 0.2071 = 0.2929 and the time becomes 0.7071
    // x 0.999 = 0.7064.
    float s = ((std::cos(u * h) + u) - 1.0f) * sway_coeff + u;
    // NaN ends up at 0 here as well. Clamping can make neighbouring times equal, which
    // check_irodori_guidance looks for.
    if (!(s > 0)) s = 0;
    s = std::min(s, 1.0f);
    u = (1.0f - s) * 0.999f;
  }
  return times;
}

// Returns the guidance to run with, or refuses at the first conflict, so the order of the checks
// decides which parameter is named. Here d holds the model's defaults, and a setting counts as
// changed when it differs from them.
IrodoriGuidance check_irodori_guidance(const IrodoriGuidance& d, bool meanflow, const IrodoriGuidance& given,
                                       int32_t steps, bool has_reference, bool has_caption) {
  const IrodoriGuidance& g = given;
  // Sending the default or 0 is accepted without a caption; only another value shows that an
  // effect was expected.
  if (!has_caption && !same(g.cfg_scale_instructions, d.cfg_scale_instructions) && !same(g.cfg_scale_instructions, 0)) {
    refuse(ErrorCode::invalid_argument, "cfg_scale_instructions",
           "a request without instructions has no caption to guide by, so cfg_scale_instructions has no effect; leave "
           "it out");
  }
  if (!has_reference) {
    const char* name = nullptr;
    if (!same(g.cfg_scale_speaker, d.cfg_scale_speaker) && !same(g.cfg_scale_speaker, 0)) {
      name = "cfg_scale_speaker";
    } else if (g.speaker_noise) {
      name = "speaker_uncond_mode";
    } else if (!same(g.speaker_kv_scale, 1)) {
      name = "speaker_kv_scale";
    }
    if (name) {
      refuse(ErrorCode::invalid_argument, name,
             std::string("a request without a reference has no speaker condition, so ") + name +
                 " has no effect; leave it out");
    }
  }
  if (same(g.speaker_kv_scale, 1)) {
    const char* name = nullptr;
    if (!same(g.speaker_kv_min_t, d.speaker_kv_min_t)) {
      name = "speaker_kv_min_t";
    } else if (g.speaker_kv_max_layers != d.speaker_kv_max_layers) {
      name = "speaker_kv_max_layers";
    }
    if (name) {
      refuse(ErrorCode::invalid_argument, name,
             std::string("with speaker_kv_scale at 1 nothing is scaled, so ") + name + " has no effect; leave it out");
    }
  }
  if (g.rescale_k.has_value() != g.rescale_sigma.has_value()) {
    // Names the missing half of the pair: with only rescale_k given, rescale_sigma is reported.
    const std::string name = g.rescale_k ? "rescale_sigma" : "rescale_k";
    refuse(ErrorCode::invalid_argument, name,
           "the rescaling takes rescale_k and rescale_sigma together; give " + name + " as well");
  }
  if (g.cfg_min_t > g.cfg_max_t) {
    refuse(ErrorCode::invalid_argument, "cfg_min_t",
           "cfg_min_t is " + irodori_g(g.cfg_min_t) + " and cfg_max_t " + irodori_g(g.cfg_max_t) +
               ", so the guidance runs at no step; give a cfg_min_t no greater than cfg_max_t");
  }
  // The scales of absent conditions are cleared only now, because the checks above need the values
  // as given. What follows, and the caller, work with this copy.
  IrodoriGuidance r = g;
  if (!has_reference) r.cfg_scale_speaker = 0;
  if (!has_caption) r.cfg_scale_instructions = 0;
  // A negative scale counts as no guidance, just as 0 does.
  const bool any = r.cfg_scale_text > 0 || r.cfg_scale_speaker > 0 || r.cfg_scale_instructions > 0;
  if (!any) {
    const char* name = nullptr;
    if (r.mode != d.mode) {
      name = "cfg_guidance_mode";
    } else if (!(r.cfg_min_t == d.cfg_min_t)) {
      name = "cfg_min_t";
    } else if (!(r.cfg_max_t == d.cfg_max_t)) {
      name = "cfg_max_t";
    } else if (r.speaker_noise) {
      name = "speaker_uncond_mode";
    }
    if (name) {
      refuse(ErrorCode::invalid_argument, name,
             std::string("with no scale above 0 for a condition of the request no guidance runs, so ") + name +
                 " has no effect; leave it out");
    }
  }
  if (r.mode == irodori_mode_joint) {
    std::vector<std::pair<const char*, float>> listed;
    if (r.cfg_scale_text > 0) listed.emplace_back("cfg_scale_text", r.cfg_scale_text);
    if (r.cfg_scale_speaker > 0) listed.emplace_back("cfg_scale_speaker", r.cfg_scale_speaker);
    if (r.cfg_scale_instructions > 0) listed.emplace_back("cfg_scale_instructions", r.cfg_scale_instructions);
    bool differ = false;
    std::string list;
    for (const auto& [name, value] : listed) {
      // Comparing each scale with the first is enough to find a difference. Text at 3 and speaker
      // at 5 are refused, while a scale of 0 was never listed and does not matter. With an empty
      // list the loop does not run, so front() is not reached.
      if (!same(value, listed.front().second)) differ = true;
      list += (list.empty() ? "" : ", ") + std::string(name) + " " + irodori_g(value);
    }
    if (differ) {
      refuse(ErrorCode::invalid_argument, "cfg_guidance_mode",
             "the joint guidance leaves out every condition together and takes one scale, and the scales above 0 "
             "differ (" +
                 list + "); give them the same value, or another cfg_guidance_mode");
    }
  }
  // The joint mode is exempt because its single branch leaves the speaker out along with the rest,
  // even when the speaker's own scale is 0.
  if (r.speaker_noise && !(r.cfg_scale_speaker > 0) && r.mode != irodori_mode_joint) {
    refuse(ErrorCode::invalid_argument, "speaker_uncond_mode",
           "speaker_uncond_mode noise fills the branch without the speaker, which the guidance runs only with "
           "cfg_scale_speaker above 0 or the joint guidance; leave it out or give a cfg_scale_speaker");
  }
  if (!meanflow) {
    const std::vector<float> times = irodori_schedule(false, steps, g.sway_coeff);
    for (int32_t w = 0; w + 1 <= steps; ++w) {
      // A large coefficient of 10 with 2 steps gives times of 0.999, 0 and about 0, so steps 1 and
      // 2 are refused. A NaN coefficient makes every time 0.999 and fails at the first pair.
      if (!(times[static_cast<size_t>(w)] > times[static_cast<size_t>(w) + 1])) {
        refuse(ErrorCode::out_of_range, "sway_coeff",
               "a sway_coeff of " + irodori_g(g.sway_coeff) + " leaves steps " + decimal(w) + " and " +
                   decimal(w + 1) + " of " + decimal(steps) + " at the same time; give a coefficient nearer to 0");
      }
    }
  }
  return r;
}

// Turns pairs of uniform draws into normal values by the Box-Muller method. The same seed gives
// the same draws, and a shorter request yields the beginning of a longer one.
std::vector<float> make_irodori_noise(uint64_t seed, size_t count) {
  std::mt19937_64 generator(seed);
  std::vector<float> out(count);
  const double two_pi = 6.283185307179586;
  for (size_t i = 0; i < count; i += 2) {
    const uint64_t y1 = generator();
    const uint64_t y2 = generator();
    // Keeps 53 bits, as many as a double holds, and adds 1 so that u1 lies above 0 and up to 1;
    // the logarithm of 0 would be infinite. u2 may be 0, as it only sets the angle.
    const double u1 = static_cast<double>((y1 >> 11) + 1) * 0x1.0p-53;
    const double u2 = static_cast<double>(y2 >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = u2 * two_pi;
    out[i] = static_cast<float>(r * std::cos(a));
    // For an odd count the last sine is dropped, though both of its draws have been used.
    if (i + 1 < count) out[i + 1] = static_cast<float>(r * std::sin(a));
  }
  return out;
}

// Multiplies the noise by the standard deviation of all the values in rows taken together. For
// rows of 1 and 3 the mean is 2 and the variance 2 / 1, so noise of 0.5 becomes about 0.707.
std::vector<float> scale_irodori_speaker_noise(const std::vector<float>& noise, const std::vector<float>& rows) {
  const double m = static_cast<double>(rows.size());
  double sum = 0;
  for (float v : rows) sum += v;
  const double mean = sum / m;
  double squares = 0;
  for (float v : rows) squares += (v - mean) * (v - mean);
  const double variance = squares / (m - 1);
  // The floor keeps constant rows from silencing the noise entirely. It must stay the first
  // argument: a single value gives 0 / 0, and std::max returns its first argument when the second
  // is NaN.
  const float s = std::max(1e-6f, std::sqrt(static_cast<float>(variance)));
  std::vector<float> out(noise.size());
  for (size_t i = 0; i < noise.size(); ++i) out[i] = s * noise[i];
  return out;
}

}  // namespace speech
