// The poll's call, every 300 ms: the revision with its verdict, against another owner's text.
#include <benchmark/benchmark.h>

#include <thread>

#include "desktop/infrastructure/windows/clipboard_revision.h"
#include "platform/x11/testing/x_session.h"
#include "platform/x11/x11_clipboard.h"

namespace tovami::windows {
namespace {

// xclip runs with -quiet, which keeps it in the foreground as the clipboard's owner, so the timed
// calls ask about a live foreign program's text. The revision is taken before xclip starts and
// awaited until it moves; timing any earlier would measure the clipboard before the copy.
void BM_ClipboardRevision(benchmark::State& state) {
  auto session = platform::x11::testing::XSession::Start().value();
  auto clip = platform::x11::X11Clipboard::Open({.display = session->Display()}).value();
  auto before = clip->Revision();
  auto owner = session->Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "copied text").value();
  while (clip->Revision() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) benchmark::DoNotOptimize(ClipboardRevision(*clip));
}
BENCHMARK(BM_ClipboardRevision)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovami::windows
