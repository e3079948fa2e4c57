// Loading the spelling tables and recipes, and the pipeline's own cost per rewrite with a
// generator that answers at once.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "core/support/text.h"
#include "desktop/infrastructure/llm/rewrite/pipeline.h"
#include "desktop/infrastructure/llm/spelling/spelling.h"

namespace tovami::llm::rewrite {
namespace {

// Calls the decoders directly, since Load keeps its first result and would leave nothing to time
// afterwards. The lexicon is new in every iteration, so the dictionary is parsed into an empty
// map.
void BM_LoadTables(benchmark::State& state) {
  for (auto _ : state) {
    domain::SpellingLexicon lex;
    auto readings = spelling::DecodeReadings(spelling::EmbeddedReadings());
    lex.Readings = std::move(*readings);
    benchmark::DoNotOptimize(spelling::AddPronunciations(spelling::EmbeddedDictionary(), lex.English));
  }
}
// Fixed at three iterations instead of letting the library pick a count.
BENCHMARK(BM_LoadTables)->Unit(benchmark::kMillisecond)->Iterations(3);

// The lexicon is loaded ahead of the loop, so the time covers the recipes alone.
void BM_LoadRecipes(benchmark::State& state) {
  auto lex = spelling::Load();
  for (auto _ : state) benchmark::DoNotOptimize(prompt::Selected(**lex));
}
BENCHMARK(BM_LoadRecipes)->Unit(benchmark::kMillisecond);

void BM_Run(benchmark::State& state) {
  auto pipeline = Load();
  const std::string unit = "我们明天上午在会议室开会，讨论 fetch user 的接口。";
  // Repeats the 31-code-point sentence until the text is long enough, then cuts it to the exact
  // size: for 100, four copies make 124 and the last 24 are dropped.
  std::string text;
  while (static_cast<std::int64_t>(support::CodePointCount(text)) < state.range(0)) text += unit;
  text = support::TruncateCodePoints(text, static_cast<std::size_t>(state.range(0)));
  engine::Request req;
  req.Text = text;
  req.Scene = "work";
  req.Punctuation = "full";
  req.Context.Screen = "def fetchUser(user_id): return db.get(user_id)";
  Generate instant = [](const support::Context&, const prompt::ChatRequest& r, bool) {
    engine::Result out;
    out.Text = std::string(r.ResponseFormat ? "{}" : "ok");
    return support::Result<engine::Result>(std::move(out));
  };
  for (auto _ : state) benchmark::DoNotOptimize((*pipeline)->Run(support::Context::Background(), req, instant));
}
// Sizes are in code points, not bytes.
BENCHMARK(BM_Run)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovami::llm::rewrite
