// A key event to the candidates shown: the text service in the harness (key sink, edit
// session, librime, menu build with the local order, candidate list element) against a direct
// loop on the same librime table (process_key, then the same 27 candidates read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_service.h"
#include "textservice/pinyin/pinyin.h"

namespace {

using namespace tovami::platform::tsf;
using Clock = std::chrono::steady_clock;

// The letters typed, each followed by its candidates; Escape between rounds.
const char kKeys[] = "nihaozhongwen";

// Takes the samples by value because it sorts them. The index is cut down to a whole number: with
// 520 samples, p95 is 0.95 * 519 = 493.05, so element 493, and p50 is element 259.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// These counters are microseconds per key, while the benchmark's own time is for a whole round of
// 13 keys.
void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p95_us"] = percentile(us, 0.95);
}

// Declare it before the module: locals are destroyed in reverse, so the folder goes last, and the
// variable is set before the module can read it.
struct Profile {
  std::filesystem::path root;
  Profile() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tovami-keyboard-bench-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "config");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  ~Profile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void DirectLoop(benchmark::State& state) {
  Profile profile;
  Module runtime;
  if (auto loaded = runtime.load(std::string(TOVAMI_KEYBOARD_RUNTIME) + "/lib/TovamiKeyboard.so"); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  auto start = reinterpret_cast<TovamiKeyboardStartFn>(runtime.find("tovami_keyboard_start"));
  auto stop = reinterpret_cast<TovamiKeyboardVoidFn>(runtime.find("tovami_keyboard_stop"));
  std::filesystem::create_directories(profile.root / "direct");
  char buffer[256] = {};
  const RimeApi* api = start((std::string(TOVAMI_KEYBOARD_RUNTIME) + "/data").c_str(), (profile.root / "direct").c_str(),
                             buffer, sizeof buffer);
  // A failed start leaves the session 0 too, so the one test below covers both failures.
  RimeSessionId session = api ? tovami_pinyin_create_session(api) : 0;
  if (!session) {
    state.SkipWithError("the runtime did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (const char* k = kKeys; *k; ++k) {
      auto t0 = Clock::now();
      api->process_key(session, *k, 0);
      char** texts = nullptr;
      std::uint64_t count = 0;
      tovami_pinyin_candidates(api, session, 0, 27, &texts, &count);
      benchmark::DoNotOptimize(count);
      tovami_pinyin_candidates_dispose(texts, count);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // 0xFF1B is the X11 keysym of Escape. It lies outside the per-key samples and clears the input
    // for the next round.
    api->process_key(session, 0xFF1B, 0);
  }
  report(state, us);
  tovami_pinyin_destroy_session(api, session);
  stop();
}

void TextService(benchmark::State& state) {
  Profile profile;
  Module module;
  if (auto loaded = module.load(TOVAMI_TSF_LIBRARY); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  std::vector<double> us;
  {
    // The inner scope destroys the harness while the module is still loaded, and before the
    // figures are reported.
    Harness host;
    auto active = activateService(module, TOVAMI_TSF_LIBRARY, host);
    if (!active) {
      state.SkipWithError(active.error().c_str());
      return;
    }
    ITfTextInputProcessorEx* service = active.value().service;
    host.focus("bench");
    host.flush();
    for (auto _ : state) {
      for (const char* k = kKeys; *k; ++k) {
        auto t0 = Clock::now();
        // Windows virtual keys for letters are the upper-case ASCII codes, so 'n' is sent as 'N',
        // 0x4E.
        host.keyDown(static_cast<WPARAM>(*k - 'a' + 'A'), 1);
        auto list = host.candidateList();
        benchmark::DoNotOptimize(list);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The two top bits mark a key that was down and is now released, and the low 1 is the
        // repeat count. The sample is already taken, so the release is not measured.
        host.keyUp(static_cast<WPARAM>(*k - 'a' + 'A'), static_cast<LPARAM>(0xC0000001));
      }
      host.keyDown(0x1B, 1);
      host.keyUp(0x1B, static_cast<LPARAM>(0xC0000001));
      host.flush();
    }
    host.deactivate();
    service->Release();
    host.flush();
  }
  report(state, us);
}

// The fixed count gives both loops the same number of samples, 40 * 13 = 520.
BENCHMARK(DirectLoop)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(TextService)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
