// Latency of a pick and of a scoring request on a model of realistic size, against the
// desktop program's 100 ms budget for the fast stage, and the normalizer's reading rate of
// the token table against the single-thread memory bandwidth of this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "ranker/scorer.h"
#include "ranker/testing/model_writer.h"

namespace tovami::ranker {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Storage;

// Keeps one loaded model per storage kind for the whole process, so generating and loading it
// happens once and stays out of the timed loops. A failed load ends the process, since nothing
// could be measured.
std::shared_ptr<const SentenceModel> cached_model(Storage storage) {
  static std::map<int, std::shared_ptr<const SentenceModel>> cache;
  auto& m = cache[static_cast<int>(storage)];
  if (!m) {
    auto loaded = load_model(testing::write_model(
        testing::random_model(7000, 4, 4, 256, 64, storage, 99)));
    if (!loaded) std::abort();
    m = *loaded;
  }
  return m;
}

// Characters of the model's vocabulary (CJK after the letters).
std::string chars(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // The step 37 shares no factor with 6900, so a string repeats no character within 6900
    // positions. With first = 100 the offsets run 100, 137, 174.
    const char32_t cp = 0x4E00 + static_cast<char32_t>((first + i * 37) % 6900);
    // Code points stay between U+4E00 and U+68F3, where UTF-8 takes three bytes: U+4E00 becomes E4
    // B8 80.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// Filled by record and printed by main after the run. A benchmark function may be entered several
// times while the library settles the iteration count, and the last entry overwrites the earlier
// ones.
std::map<std::string, double> g_ms;
// Index 0 is F32 and 1 is I8. Zero means not measured, for instance when a filter left the
// benchmark out, and main then skips the line.
double g_normalizer_bytes_per_s[2] = {};
double g_bandwidth = 0;

// Divides the time summed by the caller's own clock, which leaves out the setup inside the loop
// that the library's time includes. A mean of 25 ms shows as 0.25 of the budget.
void record(const std::string& name, benchmark::State& state, Clock::duration total) {
  const double ms = std::chrono::duration<double, std::milli>(total).count() /
                    static_cast<double>(state.iterations());
  g_ms[name] = ms;
  state.counters["ms"] = ms;
  state.counters["of_100ms_budget"] = ms / 100.0;
}

void BM_Pick9After60(benchmark::State& state) {
  const Storage storage = state.range(0) ? Storage::I8 : Storage::F32;
  auto model = cached_model(storage);
  const std::string before = chars(1, 60);
  std::vector<PickCandidate> candidates;
  for (std::size_t i = 0; i < 9; ++i) {
    // Span 0 to 6 equals the input length passed below and the source is neither phrase kind, so
    // the pick scores all nine. Lengths are 2 to 4 characters, so with a context of 64 the prefix
    // keeps 59 of the 60 characters before.
    candidates.push_back(PickCandidate{std::to_string(i), chars(100 + i * 3, 2 + i % 3), "", 0, 6});
  }
  Clock::duration total{};
  for (auto _ : state) {
    SentenceScorer scorer(model);  // the first pick of a session: nothing cached
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(pick_candidate(scorer, before, candidates, 6));
    total += Clock::now() - t0;
  }
  record(std::string("pick9 ") + (state.range(0) ? "I8" : "F32"), state, total);
}

void BM_Score28(benchmark::State& state) {
  const Storage storage = state.range(0) ? Storage::I8 : Storage::F32;
  auto model = cached_model(storage);
  const std::string before = chars(7, 60);
  const std::string after = chars(500, 16);
  std::vector<std::string> texts;
  // The first characters all differ, and the shared ending does not help because only beginnings
  // are reused.
  for (std::size_t i = 0; i < 28; ++i) texts.push_back(chars(200 + i * 11, 4 + i % 5) + after);
  Clock::duration total{};
  for (auto _ : state) {
    // A scorer kept across iterations would find the same prefix and texts in its cache and time
    // only the lookup.
    SentenceScorer scorer(model);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(score_texts(scorer, before, texts));
    total += Clock::now() - t0;
  }
  record(std::string("score28 ") + (state.range(0) ? "I8" : "F32"), state, total);
}

void BM_Normalizer(benchmark::State& state) {
  const bool quantized = state.range(0) != 0;
  auto model = cached_model(quantized ? Storage::I8 : Storage::F32);
  HiddenRow row;
  row.h.assign(256, 0.01f);
  // An I8 entry takes one byte and a dense one four: 7000 x 256 values are 1,792,000 or 7,168,000
  // bytes.
  const double bytes = static_cast<double>(quantized ? model->tok.values.size()
                                                     : model->tok.dense.size() * sizeof(float));
  Clock::duration total{};
  for (auto _ : state) {
    // Cleared before the clock starts, so no pass begins with the value left by the one before.
    row.normalizer.reset();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(log_normalizer(*model, row));
    total += Clock::now() - t0;
  }
  const double rate = bytes * static_cast<double>(state.iterations()) /
                      std::chrono::duration<double>(total).count();
  g_normalizer_bytes_per_s[quantized ? 1 : 0] = rate;
  state.counters["GB_per_s"] = rate / 1e9;
}

// One thread reading a buffer far larger than the caches with the same inner product.
void BM_MemoryBandwidth(benchmark::State& state) {
  std::vector<float> buffer(std::size_t{64} << 20, 1.0f);  // 256 MiB
  Clock::duration total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(dot(buffer.data(), buffer.data(), buffer.size()));
    total += Clock::now() - t0;
  }
  // Both operands are the same memory, so its bytes count once per pass.
  g_bandwidth = static_cast<double>(buffer.size() * sizeof(float)) *
                static_cast<double>(state.iterations()) /
                std::chrono::duration<double>(total).count();
  state.counters["GB_per_s"] = g_bandwidth / 1e9;
}

BENCHMARK(BM_Pick9After60)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Score28)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalizer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// The count is fixed at eight passes, 2 GiB read in all.
BENCHMARK(BM_MemoryBandwidth)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace tovami::ranker

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using namespace tovami::ranker;
  std::printf("\nsummary (E 256, L 4, V 7000, T 64, one thread):\n");
  for (const auto& [name, ms] : g_ms) {
    std::printf("  %-12s %8.2f ms  = %.3f of the 100 ms fast-stage budget\n", name.c_str(), ms,
                ms / 100.0);
  }
  // Also guards the division by the bandwidth below.
  if (g_bandwidth > 0) {
    std::printf("  memory bandwidth, one thread: %.2f GB/s\n", g_bandwidth / 1e9);
    for (int q = 0; q < 2; ++q) {
      if (g_normalizer_bytes_per_s[q] > 0) {
        std::printf("  normalizer reads tok (%s) at %.2f GB/s = %.2f of that bandwidth\n",
                    q ? "I8" : "F32", g_normalizer_bytes_per_s[q] / 1e9,
                    g_normalizer_bytes_per_s[q] / g_bandwidth);
      }
    }
  }
  return 0;
}
