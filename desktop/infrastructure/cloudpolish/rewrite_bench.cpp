// A cloud rewrite against a loopback provider that answers each request after 50 ms: the time
// spent beyond the provider's own, per rewrite (goal: at most 5 % over the provider's time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/infrastructure/cloudpolish/fakes_test.h"
#include "desktop/infrastructure/cloudpolish/service.h"

namespace tovami::cloudpolish {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr auto kStageDelay = std::chrono::milliseconds(50);

void BM_CloudRewrite(benchmark::State& state) {
  auto store = std::make_shared<TestStore>();
  FakeServer provider;
  std::atomic<std::int64_t> provider_ns{0};
  provider.Respond([&](const Seen& s) -> Answer {
    if (s.path.ends_with("/models")) return {200, ModelList({"m-mini"})};
    auto start = Clock::now();
    std::this_thread::sleep_for(kStageDelay);
    provider_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return {200, ChatReply("Hello, world.")};
  });
  Settings settings;
  settings.secrets = store;
  settings.base = provider.Base() + "/v1";
  Service service(std::move(settings));
  if (service.ConnectKey("openai-compatible", "sk", "http://127.0.0.1:9/v1")) {
    state.SkipWithError("cannot connect to the loopback provider");
    return;
  }
  ports::RewriteRequest request;
  request.Text = "um so basically hello world";
  request.Scene = "chat";
  request.Punctuation = domain::Punctuation("full");
  // The first rewrite loads the pipeline and opens the client; it is not measured.
  (void)service.Rewrite(support::Context::Background(), request);
  provider_ns = 0;
  std::int64_t total_ns = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = service.Rewrite(support::Context::Background(), request);
    total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (!r) {
      state.SkipWithError(r.error()->Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  double n = static_cast<double>(state.iterations());
  double beyond_ms = (static_cast<double>(total_ns - provider_ns) / n) / 1e6;
  state.counters["beyond_provider_ms"] = beyond_ms;
  state.counters["ratio_vs_provider"] = static_cast<double>(total_ns) / static_cast<double>(provider_ns);
}
BENCHMARK(BM_CloudRewrite)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace tovami::cloudpolish
