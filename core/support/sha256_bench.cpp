// HashFile over 1 GiB against sha256sum on the same file; "ratio" is sha256sum's time over
// ours (goal: >= 0.9).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/support/sha256.h"
#include "testsupport/temp_dir.h"

namespace {

// The file is written once, outside the timed loop. Each iteration then hashes it with both
// programs, one after the other.
void BM_HashFileAgainstSha256sum(benchmark::State& state) {
  const tovami::testsupport::TempDir folder("tovami-sha256-bench");
  const std::string path = folder.File("data.bin");
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    // 1024 blocks of 1 MiB make 1 GiB. The stream closes at the end of this scope, so the data is
    // flushed before anything reads it.
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tovami::support::HashFile(path));
    auto t1 = std::chrono::steady_clock::now();
    if (std::system(("sha256sum " + path + " > /dev/null").c_str()) != 0) state.SkipWithError("sha256sum failed");
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = theirs / static_cast<double>(state.iterations());
  // Taken from the sums over all iterations: 3 s against our 2 s gives 1.5, so above 1 HashFile is
  // the faster.
  state.counters["ratio"] = theirs / ours;
}
// A fixed count, since each iteration reads the whole file twice.
BENCHMARK(BM_HashFileAgainstSha256sum)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
