// End of one 640 × 400 key figure frame beside the memory bandwidth of writing that image
// once (the peer); the counter "ratio" is End's time over the write's time. The argument is
// the number of processors the bands may use (0: all of them, at most 8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "desktop/ui/widgets/keyfigure/figure.h"

namespace {

using namespace tovami::ui;
using Clock = std::chrono::steady_clock;

iso::Tokens Light() {
  iso::Tokens t;
  t.Card = {255, 255, 255, 255};
  t.CardBorder = {232, 230, 226, 255};
  t.Text = {28, 27, 25, 255};
  t.Faint = {196, 192, 186, 255};
  t.Accent = {227, 182, 2, 255};
  t.AccentInk = {122, 92, 0, 255};
  t.Shade = {20, 18, 10, 255};
  t.PillSurface = {24, 24, 27, 235};
  return t;
}

void BM_EndOfFigure(benchmark::State& state) {
  iso::Image img, peer;
  img.Resize(640, 400);
  peer.Resize(640, 400);
  iso::Canvas canvas;
  canvas.SetProcessors(int(state.range(0)));  // 0: the machine's
  keyfigure::Pose p;
  p.turn = p.open = 1;
  p.zoom = 0.5f;
  const iso::Pt c = keyfigure::KeyOf("darwin", "fn")->Center();
  p.focus = {c.x, c.y, 11.9f};
  const keyfigure::Colors ink = keyfigure::ColorsOf(Light());
  double endS = 0, writeS = 0;
  std::uint32_t fill = 1;
  for (auto _ : state) {
    canvas.Begin(img, {0, 0, 320, 200}, 2);
    keyfigure::Draw(canvas, keyfigure::KeysOf("darwin"), "fn", {0, 0, 320, 200}, ink, p);
    auto t0 = Clock::now();
    canvas.End();
    auto t1 = Clock::now();
    std::fill(peer.words.begin(), peer.words.end(), fill++);
    benchmark::DoNotOptimize(peer.words.data());
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    endS += std::chrono::duration<double>(t1 - t0).count();
    writeS += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["end_us"] = endS / n * 1e6;
  state.counters["write_us"] = writeS / n * 1e6;
  state.counters["ratio"] = endS / writeS;
  state.counters["ops"] = double(canvas.Ops().size());
}
BENCHMARK(BM_EndOfFigure)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
