// The resampler beside libsoxr on ten seconds of audio at the rates the engine meets, both
// single-threaded and timed in turns, alternating which goes first. "ours/soxr" is the median over
// the iterations of libsoxr's time over ours. Both sides do the same set-up work inside the
// timing: the whole-file rows write into output memory made beforehand and start from a side
// made (or cleared) beforehand, untimed; the one-shot rows make everything inside it. libsoxr is
// set to the filter nearest each of ours: for the high filter 23 bits with its passband ending at
// 0.885 and its stopband starting at 1.015 of Nyquist; for the fast one 15 bits, its floor, from
// 0.66 to 1.15, which is a filter of another quality (images about 13 dB weaker just above
// Nyquist and 60 dB weaker further up than ours), so those rows compare unlike work. Each case
// measures both filters from their outputs as BM_ResamplerFilters does and gives the figures as
// counters (ours_edge, soxr_edge, ours_image_dB, soxr_image_dB, ours_stop_dB, soxr_stop_dB), so
// that the row's label says the filters the same run compared.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "speech/core/resampler.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;

// What a row times: the whole file through sides made beforehand, the file in 20 ms pieces as a
// microphone gives it (each side's stream goes on from one iteration to the next), or the whole
// file with each side's set-up (our table build, libsoxr's oneshot call).
constexpr int64_t whole_file = 0;
constexpr int64_t stream_20ms = 1;
constexpr int64_t one_shot = 2;

soxr_quality_spec_t matched_spec(ResamplerQuality quality) {
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  if (quality == resampler_fast) {
    q.precision = 15;
    q.passband_end = 0.66;
    q.stopband_begin = 1.15;
  } else {
    q.precision = 23;
    q.passband_end = 0.885;
    q.stopband_begin = 1.015;
  }
  return q;
}

struct Soxr {
  Soxr(int32_t in_rate, int32_t out_rate, ResamplerQuality quality) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = matched_spec(quality);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    handle = soxr_create(in_rate, out_rate, 1, &error, &io, &q, &runtime);
    if (error != nullptr || handle == nullptr) throw std::runtime_error("libsoxr refused the rates");
  }
  ~Soxr() { soxr_delete(handle); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;

  // Takes all of the input, returns the outputs written.
  size_t push(const float* in, size_t count, float* out, size_t room) {
    size_t used = 0, made = 0;
    if (soxr_process(handle, in, count, &used, out, room, &made) != nullptr || used != count) {
      throw std::runtime_error("libsoxr did not take its input");
    }
    return made;
  }
  // Cleared for a new signal, and set up for it by a call that gives no input, so that the
  // next push does only the work of its samples.
  void ready() {
    soxr_clear(handle);
    const float none = 0;
    size_t used = 0, made = 0;
    float out = 0;
    if (soxr_process(handle, &none, 0, &used, &out, 0, &made) != nullptr) {
      throw std::runtime_error("libsoxr refused a clear");
    }
  }
  // The whole input and the end of it, ready for the next signal afterwards.
  size_t whole(const std::vector<float>& in, float* out, size_t room) {
    size_t made = push(in.data(), in.size(), out, room);
    for (int i = 0; i < 64; ++i) {
      size_t more = 0;
      if (soxr_process(handle, nullptr, 0, nullptr, out + made, room - made, &more) != nullptr) {
        throw std::runtime_error("libsoxr failed at the end of its input");
      }
      if (more == 0) break;
      made += more;
    }
    return made;
  }
  soxr_t handle = nullptr;
};

std::vector<float> oneshot_soxr(int32_t in_rate, int32_t out_rate, ResamplerQuality quality,
                                const std::vector<float>& in, size_t room) {
  std::vector<float> out(room);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = matched_spec(quality);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  size_t done = 0;
  if (soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                   &runtime) != nullptr) {
    throw std::runtime_error("libsoxr failed");
  }
  out.resize(done);
  return out;
}

std::vector<float> noise(size_t n) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

void measure_filters(benchmark::State& state, int32_t in_rate, int32_t out_rate, ResamplerQuality quality,
                     const Resampler& ours);

void BM_ResamplerBesideSoxr(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0));
  const auto out_rate = static_cast<int32_t>(state.range(1));
  const auto quality = static_cast<ResamplerQuality>(state.range(2));
  const int64_t mode = state.range(3);
  const std::vector<float> input = noise(static_cast<size_t>(in_rate) * 10);
  const size_t piece = static_cast<size_t>(in_rate) / 50;

  const Resampler ours(in_rate, out_rate, quality);
  StreamResampler our_stream(in_rate, out_rate, quality);
  Soxr theirs(in_rate, out_rate, quality);
  const size_t room = static_cast<size_t>(ours.output_count(static_cast<int64_t>(input.size())) + 4096);
  std::vector<float> their_out(room);
  std::vector<float> our_out;
  our_out.reserve(room);
  const auto whole_count = ours.output_count(static_cast<int64_t>(input.size()));
  std::vector<float> our_whole(static_cast<size_t>(whole_count));

  auto run_ours = [&] {
    if (mode == whole_file) {
      ours.output_samples(0, whole_count, input.data(), 0, static_cast<int64_t>(input.size()), our_whole.data());
      benchmark::DoNotOptimize(our_whole.data());
    } else if (mode == stream_20ms) {
      for (size_t at = 0; at + piece <= input.size(); at += piece) {
        our_out.clear();
        our_stream.push(input.data() + at, piece, our_out);
        benchmark::DoNotOptimize(our_out.data());
      }
    } else {
      std::vector<float> out = Resampler(in_rate, out_rate, quality).resample(input);
      benchmark::DoNotOptimize(out.data());
    }
  };
  auto run_theirs = [&] {
    if (mode == whole_file) {
      benchmark::DoNotOptimize(theirs.whole(input, their_out.data(), room));
    } else if (mode == stream_20ms) {
      for (size_t at = 0; at + piece <= input.size(); at += piece) {
        benchmark::DoNotOptimize(theirs.push(input.data() + at, piece, their_out.data(), room));
      }
    } else {
      std::vector<float> out = oneshot_soxr(in_rate, out_rate, quality, input, room);
      benchmark::DoNotOptimize(out.data());
    }
  };

  double our_seconds = 0, soxr_seconds = 0, setup_seconds = 0;
  int setups = 0;
  if (mode == whole_file) theirs.ready();
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double t[2] = {};
    for (int side = 0; side < 2; ++side) {
      const bool mine = (side == 0) == ours_first;
      const auto t0 = Clock::now();
      if (mine) {
        run_ours();
      } else {
        run_theirs();
      }
      t[mine ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
      // libsoxr ready for the next file outside its timing, as ours needs nothing.
      if (!mine && mode == whole_file) {
        const auto t1 = Clock::now();
        theirs.ready();
        setup_seconds += std::chrono::duration<double>(Clock::now() - t1).count();
        ++setups;
      }
    }
    ours_first = !ours_first;
    our_seconds += t[0];
    soxr_seconds += t[1];
    ratios.push_back(t[1] / t[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  const double seconds_of_audio = static_cast<double>(state.iterations()) * 10;
  state.counters["ours_x_realtime"] = seconds_of_audio / our_seconds;
  state.counters["soxr_x_realtime"] = seconds_of_audio / soxr_seconds;
  state.counters["ours_ms"] = 1000 * our_seconds / static_cast<double>(state.iterations());
  state.counters["soxr_ms"] = 1000 * soxr_seconds / static_cast<double>(state.iterations());
  state.counters["ours/soxr"] = ratios[ratios.size() / 2];
  // What the whole-file rows leave out of libsoxr's time: its clear and set-up for the next file.
  if (setups > 0) state.counters["soxr_setup_ms"] = 1000 * setup_seconds / setups;
  measure_filters(state, in_rate, out_rate, quality, ours);
}

void resampler_cases(benchmark::internal::Benchmark* b) {
  for (int64_t mode : {whole_file, stream_20ms, one_shot}) {
    for (auto [in, out] : {std::pair{48000, 16000}, {44100, 16000}, {16000, 24000}, {24000, 48000}}) {
      b->Args({in, out, resampler_high, mode});
    }
    for (auto [in, out] : {std::pair{48000, 16000}, {44100, 16000}}) b->Args({in, out, resampler_fast, mode});
  }
}
BENCHMARK(BM_ResamplerBesideSoxr)->Apply(resampler_cases)->MinTime(1.0)->Unit(benchmark::kMillisecond);

// A tone's level in the middle half of y, relative to a tone of amplitude `amplitude`: `fitted`
// is the part at `frequency` (cycles per sample), `rest` the rest.
struct Levels {
  double fitted, rest;
};
Levels levels(const std::vector<float>& y, double frequency, double amplitude) {
  const size_t lo = y.size() / 4, hi = 3 * y.size() / 4;
  const double w = 2 * std::numbers::pi * frequency;
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (size_t n = lo; n < hi; ++n) {
    const double c = std::cos(w * static_cast<double>(n)), s = std::sin(w * static_cast<double>(n));
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += y[n] * c;
    ys += y[n] * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
  double rest = 0;
  for (size_t n = lo; n < hi; ++n) {
    const double e = y[n] - a * std::cos(w * static_cast<double>(n)) - b * std::sin(w * static_cast<double>(n));
    rest += e * e;
  }
  const double rms = std::sqrt(rest / static_cast<double>(hi - lo));
  return {std::hypot(a, b) / amplitude, rms / (amplitude / std::numbers::sqrt2)};
}

std::vector<float> tone(int32_t rate, double hz, double amplitude) {
  std::vector<float> x(static_cast<size_t>(rate));
  for (size_t n = 0; n < x.size(); ++n) {
    x[n] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate));
  }
  return x;
}

double decibels(double v) { return 20 * std::log10(std::max(v, 1e-12)); }

// The filters' band edges measured from their outputs, as fractions of the lower rate's Nyquist
// frequency: where a tone's gain falls to -0.1 dB, and the loudest image or alias of a tone,
// in dB, whose frequency lies from just above Nyquist to half again above it.
template <class Convert>
void measure(benchmark::State& state, const char* who, int32_t in_rate, int32_t out_rate, Convert convert) {
  const double nyquist = std::min(in_rate, out_rate) / 2.0;
  const double amplitude = 0.5;
  auto gain = [&](double u) {
    const std::vector<float> y = convert(tone(in_rate, u * nyquist, amplitude));
    return decibels(levels(y, u * nyquist / out_rate, amplitude).fitted);
  };
  double pass = 0.3, stop = 1.0;
  for (int i = 0; i < 16; ++i) {
    const double mid = (pass + stop) / 2;
    (gain(mid) >= -0.1 ? pass : stop) = mid;
  }
  double worst = -300, deep = -300;
  for (double step = 0.001; step <= 0.5; step *= 1.5) {
    const double u = 1 + step;
    // Down, the tone above Nyquist leaves only its alias; up, a tone as far below Nyquist leaves
    // itself and its image.
    const double hz = in_rate > out_rate ? u * nyquist : (2 - u) * nyquist;
    if (hz >= in_rate / 2.0) break;
    const std::vector<float> y = convert(tone(in_rate, hz, amplitude));
    const Levels l = levels(y, hz / out_rate, amplitude);
    const double level = decibels(in_rate > out_rate ? std::hypot(l.fitted, l.rest) : l.rest);
    worst = std::max(worst, level);
    if (step >= 0.1) deep = std::max(deep, level);
  }
  state.counters[std::string(who) + "_edge"] = pass;
  state.counters[std::string(who) + "_image_dB"] = worst;
  state.counters[std::string(who) + "_stop_dB"] = deep;
}

// Both filters of a case, measured from their outputs into the case's counters.
void measure_filters(benchmark::State& state, int32_t in_rate, int32_t out_rate, ResamplerQuality quality,
                     const Resampler& ours) {
  measure(state, "ours", in_rate, out_rate, [&](const std::vector<float>& x) { return ours.resample(x); });
  measure(state, "soxr", in_rate, out_rate, [&](const std::vector<float>& x) {
    return oneshot_soxr(in_rate, out_rate, quality, x,
                        static_cast<size_t>(ours.output_count(static_cast<int64_t>(x.size())) + 4096));
  });
}

void BM_ResamplerFilters(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0));
  const auto out_rate = static_cast<int32_t>(state.range(1));
  const auto quality = static_cast<ResamplerQuality>(state.range(2));
  const Resampler ours(in_rate, out_rate, quality);
  for (auto _ : state) measure_filters(state, in_rate, out_rate, quality, ours);
}
BENCHMARK(BM_ResamplerFilters)
    ->Args({48000, 16000, resampler_high})
    ->Args({44100, 16000, resampler_high})
    ->Args({16000, 24000, resampler_high})
    ->Args({24000, 48000, resampler_high})
    ->Args({48000, 16000, resampler_fast})
    ->Args({44100, 16000, resampler_fast})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace speech
