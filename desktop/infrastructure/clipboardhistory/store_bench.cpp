// Save and then Load of a history of 2,000 text clips.
#include <benchmark/benchmark.h>

#include "desktop/infrastructure/clipboardhistory/store.h"
#include "platform/testing/loopback_server.h"

namespace tovami::clipboardhistory {
namespace {

void BM_SaveLoad2000Texts(benchmark::State& state) {
  platform::testing::TempDir dir;
  auto store = Store::Open(dir.Path() + "/clipboard.bin", std::string(32, 'k')).value();
  std::vector<domain::Clip> clips;
  for (int i = 0; i < 2000; ++i) {
    domain::Clip c;
    // Load refuses a snapshot with duplicate ids, so the number in the text keeps the 2,000 clips
    // distinct.
    c.Payload = domain::ClipTextPayload("clip number " + std::to_string(i) + " with a sentence of ordinary length.");
    c.ID = c.Payload.ID();
    // A clip without a copy time is refused on load, so each one gets its own second.
    c.Copied = support::WallTime{} + std::chrono::seconds(1'700'000'000 + i);
    clips.push_back(std::move(c));
  }
  // The store and the clips are made outside the loop, so the time covers one Save plus one Load.
  for (auto _ : state) {
    if (store->Save(clips) != nullptr) state.SkipWithError("save failed");
    auto back = store->Load();
    if (!back || back->size() != clips.size()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_SaveLoad2000Texts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::clipboardhistory
