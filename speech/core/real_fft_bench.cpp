// The real FFT beside FFTW on the frame lengths of the front ends, timed in turns within each
// run so that the ratio holds on a busy machine. "ours/fftw" is our throughput over FFTW's.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <complex>
#include <random>
#include <vector>

#include "speech/core/real_fft.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;

void BM_RealFftBesideFftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kFrames = 256;
  std::mt19937 random(1);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> frames(static_cast<size_t>(n) * kFrames);
  for (double& x : frames) x = uniform(random);

  const RealFft fft(n);
  std::vector<std::complex<double>> ours(static_cast<size_t>(n / 2 + 1));
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);

  double our_seconds = 0, fftw_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
      fft.transform(frames.data() + static_cast<size_t>(f) * n, ours.data());
      benchmark::DoNotOptimize(ours.data());
    }
    const auto t1 = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
      std::copy_n(frames.data() + static_cast<size_t>(f) * n, n, in);
      fftw_execute(plan);
      benchmark::DoNotOptimize(out);
    }
    const auto t2 = Clock::now();
    our_seconds += std::chrono::duration<double>(t1 - t0).count();
    fftw_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double frames_run = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ours_frames/s"] = frames_run / our_seconds;
  state.counters["fftw_frames/s"] = frames_run / fftw_seconds;
  state.counters["ours/fftw"] = fftw_seconds / our_seconds;
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_RealFftBesideFftw)->Arg(400)->Arg(512)->Arg(480)->Arg(1024)->Arg(960)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace speech
