// The resampler beside libsoxr on ten seconds of audio at the rates the engine meets, both
// single-threaded and timed in turns. "ours/soxr" is our throughput over libsoxr's.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

#include "speech/core/resampler.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;

void BM_ResamplerBesideSoxr(benchmark::State& state) {
  const auto in_rate = static_cast<int32_t>(state.range(0));
  const auto out_rate = static_cast<int32_t>(state.range(1));
  const auto quality = static_cast<ResamplerQuality>(state.range(2));
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> input(static_cast<size_t>(in_rate) * 10);
  for (float& x : input) x = uniform(random);

  const Resampler ours(in_rate, out_rate, quality);
  std::vector<float> theirs(static_cast<size_t>(ours.output_count(static_cast<int64_t>(input.size())) + 64));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(quality == resampler_fast ? SOXR_LQ : SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);

  double our_seconds = 0, soxr_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<float> out = ours.resample(input);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    size_t done = 0;
    if (soxr_oneshot(in_rate, out_rate, 1, input.data(), input.size(), nullptr, theirs.data(), theirs.size(), &done,
                     &io, &q, &runtime) != nullptr) {
      state.SkipWithError("libsoxr failed");
      return;
    }
    benchmark::DoNotOptimize(theirs.data());
    const auto t2 = Clock::now();
    our_seconds += std::chrono::duration<double>(t1 - t0).count();
    soxr_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double seconds_of_audio = static_cast<double>(state.iterations()) * 10;
  state.counters["ours_x_realtime"] = seconds_of_audio / our_seconds;
  state.counters["soxr_x_realtime"] = seconds_of_audio / soxr_seconds;
  state.counters["ours/soxr"] = soxr_seconds / our_seconds;
}
BENCHMARK(BM_ResamplerBesideSoxr)
    ->Args({48000, 16000, resampler_high})
    ->Args({44100, 16000, resampler_high})
    ->Args({16000, 24000, resampler_high})
    ->Args({24000, 48000, resampler_high})
    ->Args({48000, 16000, resampler_fast})
    ->Args({44100, 16000, resampler_fast})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace speech
