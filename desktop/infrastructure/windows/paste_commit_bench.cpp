// Commit call to visible text in a GTK entry (p95 of 50), against a bare paste on the same
// window: our clipboard write and Ctrl+V by XTest, nothing else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/infrastructure/windows/capture.h"
#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "desktop/infrastructure/windows/keys.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/x11/x11_clipboard.h"

namespace tovami::windows {
namespace {

using Clock = std::chrono::steady_clock;

// The desktop both benchmarks run on: one GTK entry with the focus, and our own clipboard and
// keyboard. `win` is made from `vd`, so `vd` must stay declared before it.
struct Bench {
  std::unique_ptr<platform::desktop::testing::VirtualDesktop> vd = platform::desktop::testing::VirtualDesktop::Start();
  std::unique_ptr<platform::desktop::testing::GtkTarget> win = vd->Window({"entry:plain"});
  std::shared_ptr<platform::desktop::Desktop> desktop;
  std::shared_ptr<platform::ClipboardService> clipboard;
  std::shared_ptr<platform::desktop::Keyboard> keyboard;
  platform::desktop::ElementRef entry;

  Bench() {
    vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())});
    win->Focus("plain");
    desktop = *platform::desktop::OpenDesktop();
    clipboard = std::move(*platform::x11::X11Clipboard::Open());
    keyboard = std::move(*platform::desktop::Keyboard::Open());
    // The focus may take a while to show up in the accessibility tree, so it is asked for up to
    // 200 times, 10 ms apart.
    for (int i = 0; i < 200 && entry.empty(); ++i) {
      if (auto e = desktop->FocusedElement(std::uint32_t(win->Pid())); e && e->role == "text") entry = e->ref;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Length() {
    auto e = desktop->Refresh(entry);
    return e ? e->char_count : -1;
  }
  // Microseconds from t0 until the entry's length differs from `before`.
  double Visible(Clock::time_point t0, int before) {
    // Polls without sleeping, so no pause is added to the sample. The limit makes a paste that
    // never shows count as about 3,000,000 microseconds instead of hanging the run.
    while (Length() == before && Clock::now() - t0 < std::chrono::seconds(3)) {
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
};

double P95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With 50 samples the index is 50 * 95 / 100 = 47, the 48th smallest; no samples give -1.
  return v.empty() ? -1 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

void BM_CommitToVisibleText(benchmark::State& state) {
  Bench b;
  auto paster = std::make_shared<ClipboardPaster>(ClipboardPaster::Options{b.clipboard, b.desktop, b.keyboard, nullptr, {}, {}});
  // `insert_text` is off so that the commit goes through the clipboard, like the bare paste it is
  // compared with.
  Targets targets(Targets::Options{.desktop = b.desktop, .paster = paster, .insert_text = false});
  std::vector<double> us;
  for (auto _ : state)
    for (int i = 0; i < 50; ++i) {
      auto snap = targets.Capture(support::Context::Background(), {"b", std::uint64_t(i)});
      // Read anew each round, as the entry keeps the text of the earlier ones.
      const int before = b.Length();
      const auto t0 = Clock::now();
      // Commit goes on watching the paste after the text has appeared, so it runs on its own
      // thread while this one polls. Starting that thread is part of the time.
      auto commit = std::async(std::launch::async, [&] {
        return targets.Commit(support::Context::Background(), {{"b", std::uint64_t(i)}, snap->Target, 1, "x"});
      });
      us.push_back(b.Visible(t0, before));
      // Waits for the whole commit, clipboard restore included, so that rounds do not overlap.
      commit.get();
    }
  state.counters["p95_us"] = P95(us);
}
// One iteration holds all 50 rounds, so the figure to read is the `p95_us` counter, not the time
// per iteration.
BENCHMARK(BM_CommitToVisibleText)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BarePaste(benchmark::State& state) {
  Bench b;
  std::vector<double> us;
  for (auto _ : state)
    for (int i = 0; i < 50; ++i) {
      const int before = b.Length();
      const auto t0 = Clock::now();
      (void)b.clipboard->Write({{platform::kClipText, "x"}});
      // Runs on this thread, so its 30 ms wait after the press falls within the sample.
      PostCtrlV(*b.keyboard);
      us.push_back(b.Visible(t0, before));
    }
  state.counters["p95_us"] = P95(us);
}
BENCHMARK(BM_BarePaste)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::windows
