// Reading a 3 MB PNG from another owner, against xclip doing the same, and the revision call
// that the history's poll makes every 300 ms.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <thread>

#include "platform/x11/testing/x_session.h"
#include "platform/x11/x11_clipboard.h"

namespace tovami::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the xclip child and our connection go before the X
// session they depend on.
struct World {
  std::unique_ptr<testing::XSession> session = testing::XSession::Start().value();
  std::unique_ptr<X11Clipboard> clip = X11Clipboard::Open({.display = session->Display()}).value();
  std::optional<testing::Child> owner;
  std::string png;

  World() {
    // The fixed seed gives the same bytes on every run; the 8-byte signature counts towards the
    // 3,000,000.
    std::mt19937 rng(1);
    png = "\x89PNG\r\n\x1a\n";
    while (png.size() < 3'000'000) png.push_back(static_cast<char>(rng()));
    // Taken before xclip starts, so its takeover cannot slip by unnoticed; the loop below returns
    // once the revision moves, when xclip owns the clipboard.
    auto before = clip->Revision();
    owner.emplace(*session->Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", "image/png"}, png));
    while (clip->Revision() == before) std::this_thread::sleep_for(10ms);
  }
};

World& Get() {
  static World world;
  return world;
}

// Mean wall time of one xclip run, process start included; a failed run or a wrong size gives -1,
// which no real timing can.
double XclipSeconds(int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = Get().session->Run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    if (!r || r->out.size() != Get().png.size()) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_ReadPng3MB(benchmark::State& state) {
  // Fetched first so that building the world on first use stays out of both timings.
  auto& w = Get();
  double xclip = XclipSeconds(10);
  auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The limit lies well above the 3 MB image, so a size mismatch means a bad read, not a capped
    // one.
    auto got = w.clip->Read(kClipPng, 10'000'000);
    if (!got || got->size() != w.png.size()) state.SkipWithError("read failed");
    ++n;
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(n);
  state.counters["xclip_ms"] = xclip * 1000;
  // For example, 12 ms for ours against 10 ms for xclip gives 1.2.
  state.counters["ratio_vs_xclip"] = ours / xclip;  // goal: at most 1.5
  state.SetBytesProcessed(n * static_cast<std::int64_t>(w.png.size()));
}
BENCHMARK(BM_ReadPng3MB)->Unit(benchmark::kMillisecond);

void BM_XclipOutPng3MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(XclipSeconds(1));
}
BENCHMARK(BM_XclipOutPng3MB)->Unit(benchmark::kMillisecond);

void BM_Revision(benchmark::State& state) {
  auto& w = Get();
  for (auto _ : state) benchmark::DoNotOptimize(w.clip->Revision());
}
BENCHMARK(BM_Revision)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovami::platform::x11
