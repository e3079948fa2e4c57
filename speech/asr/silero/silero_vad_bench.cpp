// Detection throughput with Silero VAD's published weights: seconds of audio per second of
// computing, for whole recordings and for streams fed 20 ms at a time, on 1 and 4 CPU threads.
// The goal is 500 times real time on one thread for whole recordings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "speech/asr/silero/regions.h"
#include "speech/asr/silero/silero_vad.h"
#include "speech/asr/silero/silero_vad_engine.h"
#include "speech/core/devices.h"

namespace speech {
namespace {

constexpr int kRate = 16000;
constexpr double kSeconds = 60;

// A minute of tone bursts over noise, so that regions open and close.
const std::vector<float>& audio() {
  static const std::vector<float> samples = [] {
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> s(static_cast<size_t>(kSeconds * kRate));
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const bool voiced = std::fmod(t, 3.0) < 1.5;
      s[i] = noise(random) + (voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t)) : 0.0f);
    }
    return s;
  }();
  return samples;
}

struct Loaded {
  explicit Loaded(int threads) : backend(start_device(choose_device("cpu"), threads)), model(SPEECH_SILERO_GGUF, backend) {}
  ~Loaded() = default;
  ggml_backend_t backend;
  SileroVadModel model;
};

void report(benchmark::State& state) {
  state.counters["x_real_time"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The share of the goal of 500 times real time.
  state.counters["of_goal"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()) / 500, benchmark::Counter::kIsRate);
}

void BM_WholeRecording(benchmark::State& state) {
  auto* loaded = new Loaded(static_cast<int>(state.range(0)));
  const DetectionOptions options = read_vad_options(loaded->model.file());
  for (auto _ : state) {
    const std::vector<float> p = loaded->model.probabilities(audio());
    benchmark::DoNotOptimize(find_regions(p, static_cast<int64_t>(audio().size()), kRate,
                                          loaded->model.config().chunk_size, options));
  }
  report(state);
  ggml_backend_t backend = loaded->backend;
  delete loaded;
  ggml_backend_free(backend);
}

void BM_Stream20ms(benchmark::State& state) {
  auto* loaded = new Loaded(static_cast<int>(state.range(0)));
  const DetectionOptions options = read_vad_options(loaded->model.file());
  const size_t piece = kRate / 50;
  for (auto _ : state) {
    SileroVadStream stream(loaded->model, options);
    for (size_t at = 0; at < audio().size(); at += piece) {
      stream.push(audio().data() + at, std::min(piece, audio().size() - at));
    }
    stream.finish();
    benchmark::DoNotOptimize(stream.regions().size());
  }
  report(state);
  ggml_backend_t backend = loaded->backend;
  delete loaded;
  ggml_backend_free(backend);
}

BENCHMARK(BM_WholeRecording)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream20ms)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace speech
