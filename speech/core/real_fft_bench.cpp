// The real FFT beside FFTW on the frame lengths of the front ends. FFTW runs in place on each
// frame (fftw_execute_dft_r2c on the frame itself, no copy), with the faster of its MEASURE and
// PATIENT plans; the three take turns at going first within each iteration, so that the ratio
// holds on a busy machine. "ours/fftw" is our throughput over the faster plan's; the counters
// also give each plan's own ratio.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "speech/core/real_fft.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;

struct FftwFree {
  void operator()(void* p) const noexcept { fftw_free(p); }
};

void BM_RealFftBesideFftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kFrames = 256;
  const auto length = static_cast<size_t>(n);
  // The frames in FFTW's own aligned memory, each as aligned as the plan's input, so that FFTW
  // transforms them where they are.
  std::unique_ptr<double, FftwFree> frames(fftw_alloc_real(length * kFrames));
  std::unique_ptr<fftw_complex, FftwFree> out(fftw_alloc_complex(length / 2 + 1));
  std::unique_ptr<double, FftwFree> scratch(fftw_alloc_real(length));
  std::mt19937 random(1);
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (size_t i = 0; i < length * kFrames; ++i) frames.get()[i] = uniform(random);
  auto frame = [&](int f) { return frames.get() + static_cast<size_t>(f) * length; };

  const RealFft fft(n);
  std::vector<std::complex<double>> ours(length / 2 + 1);
  // Planning writes its arrays: planned on scratch, run on the frames.
  const std::array<unsigned, 2> flags = {FFTW_MEASURE, FFTW_PATIENT};
  std::array<fftw_plan, 2> plans{};
  for (size_t k = 0; k < plans.size(); ++k) {
    plans[k] = fftw_plan_dft_r2c_1d(n, scratch.get(), out.get(), flags[k]);
    if (plans[k] == nullptr) throw std::runtime_error("FFTW made no plan");
  }
  for (int f = 0; f < kFrames; ++f) {
    if (fftw_alignment_of(frame(f)) != fftw_alignment_of(scratch.get())) {
      state.SkipWithError("a frame is not aligned as FFTW's plan");
      return;
    }
  }

  auto run = [&](int side) {
    const auto t0 = Clock::now();
    if (side == 0) {
      for (int f = 0; f < kFrames; ++f) {
        fft.transform(frame(f), ours.data());
        benchmark::DoNotOptimize(ours.data());
      }
    } else {
      for (int f = 0; f < kFrames; ++f) {
        fftw_execute_dft_r2c(plans[static_cast<size_t>(side - 1)], frame(f), out.get());
        benchmark::DoNotOptimize(out.get());
      }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::array<double, 3> seconds{};
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int side = (turn + k) % 3;
      seconds[static_cast<size_t>(side)] += run(side);
    }
    ++turn;
  }
  const double frames_run = static_cast<double>(state.iterations()) * kFrames;
  const double fftw_seconds = std::min(seconds[1], seconds[2]);
  state.counters["ours_frames/s"] = frames_run / seconds[0];
  state.counters["fftw_frames/s"] = frames_run / fftw_seconds;
  state.counters["ours/fftw"] = fftw_seconds / seconds[0];
  state.counters["ours/measure"] = seconds[1] / seconds[0];
  state.counters["ours/patient"] = seconds[2] / seconds[0];
  for (fftw_plan plan : plans) fftw_destroy_plan(plan);
}
BENCHMARK(BM_RealFftBesideFftw)->Arg(400)->Arg(512)->Arg(480)->Arg(1024)->Arg(960)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace speech
