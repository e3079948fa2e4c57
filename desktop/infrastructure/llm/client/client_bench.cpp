// One rewrite round trip through a worker that answers at once, against a bare echo of one
// line over the same kind of pipes (the "vs_echo" counter is the ratio).
#include <chrono>

#include <benchmark/benchmark.h>

#include "desktop/infrastructure/llm/client/client.h"
#include "platform/process_group.h"

namespace tovami::llm::client {
namespace {

double EchoSeconds(const std::string& line, int rounds) {
  auto cat = platform::ProcessGroup::Start({{"/bin/cat"}});
  std::string buf(line.size() + 64, '\0');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)(*cat)->Write(line);
    std::size_t got = 0;
    while (got < line.size()) got += *(*cat)->Read(buf.data() + got, buf.size() - got);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_ClientRoundTrip(benchmark::State& state) {
  Settings s;
  s.Program = TOVAMI_FAKE_LLM_WORKER;
  s.Model = "instant";
  s.Threads = 1;
  s.MaxLength = 4096;
  s.MaxNewTokens = 2048;
  auto started = Client::Start(support::Context::Background(), s);
  ports::RewriteRequest req;
  req.Identity = {"bench", 1};
  req.Text = "hello world";
  req.Scene = "chat";
  // The echo carries a line as long as the rewrite's request.
  const std::string line =
      R"({"version":2,"id":1,"op":"rewrite","session":"bench#1","scene":"chat","text":"hello world"})" "\n";
  const double echo = EchoSeconds(line, 2000);
  std::int64_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(started->client->Rewrite(support::Context::Background(), req));
    ++n;
  }
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
  state.counters["echo_us"] = echo * 1e6;
  state.counters["vs_echo"] = each / echo;
  started->client->Close();
}
BENCHMARK(BM_ClientRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovami::llm::client
