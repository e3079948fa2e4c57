// Decode round trips through the client against a bare pipe client, on the same real worker
// and tiny Qwen3-ASR model; the counter "ratio" is bare time over client time (goal: >= 0.95).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "desktop/infrastructure/asr/engine.h"
#include "desktop/infrastructure/asr/pcm.h"
#include "desktop/infrastructure/asr/wire.h"
#include "platform/child_process.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tovami;

// Times one audio buffer through Engine::DecodeDraft and through a hand-written exchange with a
// second child of the same program, then reports both averages and their ratio. Both children are
// started before the timed loop and stay up through it, so start-up is in neither figure. ReadLine
// leaves bytes after the newline in the caller's buffer, so successive reads from one child must
// share that buffer.
std::string ReadLine(platform::Child& child, std::string& buffer) {
  char chunk[65536];
  while (true) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto n = child.Read(chunk, sizeof chunk);
    if (!n || *n == 0) return {};
    buffer.append(chunk, *n);
  }
}

void BM_DecodeRoundTrip(benchmark::State& state) {
  const tovami::testsupport::TempDir folder("tovami-asr-bench");
  const fs::path dir = folder.Path();
  const std::string model = speech::fixtures::write_qwen3_asr_model(dir, speech::fixtures::qwen3_asr_hello_world());
  ::setenv("TOVAMI_ASR_WORKER", SPEECH_PROGRAM, 1);
  // One second at 16 kHz, as a tone of about 127 Hz (0.05 * 16000 / 2π). It must not be silence,
  // which the client answers without asking the worker.
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));

  auto engine = asr::Engine::Load(support::Context::Background(),
                                  asr::ModelConfig{"qwen3-asr-gguf", dir.string(), {{"model", fs::path(model).filename().string()}}, 16000, 2, 0.8f});
  if (!engine) {
    state.SkipWithError("load failed");
    return;
  }
  auto bare = platform::Child::Start({SPEECH_PROGRAM, {"worker", model, "--threads", "2", "--no-warmup"}, {"SPEECH_NO_UPDATE_CHECK=1"}});
  std::string buffer;
  ReadLine(**bare, buffer);  // ready
  // Converted once, outside the timers; the client is handed the float samples on each call.
  const std::string pcm = *asr::ToPCM16(samples);
  std::uint64_t id = 0;
  double client_s = 0, bare_s = 0;
  // Alternate which goes first, so that neither always runs right after the other.
  bool client_first = true;
  for (auto _ : state) {
    auto run_client = [&] {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize((*engine)->DecodeDraft(support::Context::Background(), samples, "", {}));
      client_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto run_bare = [&] {
      auto t0 = std::chrono::steady_clock::now();
      const std::string sid = std::to_string(++id);
      (void)(*bare)->Write(asr::ChunkLine(sid, pcm) + asr::TranscribeLine(sid, "", ""));
      // Replies before the end line are read and dropped, so the next request starts with none of
      // this one's left over.
      while (ReadLine(**bare, buffer).find("\"end\"") == std::string::npos) {
      }
      bare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (client_first) {
      run_client();
      run_bare();
    } else {
      run_bare();
      run_client();
    }
    client_first = !client_first;
  }
  state.counters["client_ms"] = 1000 * client_s / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1000 * bare_s / static_cast<double>(state.iterations());
  // Totals suffice, as the iteration count cancels out: 95 ms bare against 100 ms client gives
  // 0.95.
  state.counters["ratio"] = bare_s / client_s;
  (*bare)->CloseInput();
  (*bare)->Wait();
  (*engine)->Close();
  fs::remove_all(dir);
}
// An even count gives each side the first turn 15 times.
BENCHMARK(BM_DecodeRoundTrip)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
