/*
 * Checks the rewrite pipeline against the shipped spelling tables and recipes, with scripted
 * replies in place of a model. A test queues replies on a Recorder, passes its Fn to Run, then
 * looks at the outcome and at the recorded requests to see which stages ran and with what text.
 * Queue order has to match call order: the selection reply comes first when the input has an open
 * hypothesis. Cancellation and deadlines are triggered from inside a reply or ahead of the run.
 */
#include "desktop/infrastructure/llm/rewrite/pipeline.h"

#include <deque>

#include <gtest/gtest.h>

#include "core/domain/errors.h"

namespace tovami::llm::rewrite {
namespace {

using domain::ErrorCode;

// Answers each call with the next scripted reply and keeps what it was asked.
struct Recorder {
  struct Call {
    prompt::ChatRequest request;
    bool prefill;
  };
  std::deque<std::function<support::Result<engine::Result>()>> replies;
  std::vector<Call> calls;

  // The returned generator holds this by pointer, so the Recorder has to outlive the run.
  Generate Fn() {
    return [this](const support::Context&, const prompt::ChatRequest& r, bool prefill) {
      calls.push_back({r, prefill});
      // An unplanned call gets an empty success instead of an error, so it shows up through the
      // checks on calls.size().
      if (replies.empty()) return support::Result<engine::Result>(engine::Result{});
      // Taken off the queue before it runs, so one reply serves one call.
      auto next = std::move(replies.front());
      replies.pop_front();
      return next();
    };
  }
  // Fixed counters make sums easy to check: two replies give InputTokens 200 and DecodeMs 4.
  void Say(std::string text, bool truncated = false) {
    replies.push_back([text, truncated] {
      engine::Result r;
      r.Text = text;
      r.Truncated = truncated;
      r.InputTokens = 100;
      r.ReusedTokens = 40;
      r.OutputTokens = 5;
      r.PrefillMs = 1;
      r.DecodeMs = 2;
      return r;
    });
  }
  // The last message carries the stage's input; at() throws if that call was not made.
  std::string LastUser(std::size_t call) const { return calls.at(call).request.MessageList().back().Content; }
};

// The reference outlives the local p because Load's static result keeps a share of the same
// pipeline.
const Pipeline& Shipped() {
  auto p = Load();
  EXPECT_TRUE(p) << (p ? "" : p.error()->Message());
  return **p;
}

engine::Request Req(std::string text, std::string scene = "chat") {
  engine::Request r;
  r.Text = std::move(text);
  r.Scene = std::move(scene);
  r.Punctuation = "full";
  return r;
}

// A dictation with one unique spelling hypothesis (a customs form shown on screen).
engine::Request WithHypothesis() {
  // 抱关单 and 报关单 share a reading, so the file name on screen offers a replacement, which the
  // selection answers under the id e0.
  auto r = Req("抱关单我发给你了");
  r.Context.Screen = "文件：报关单.pdf";
  return r;
}

void ExpectDiag(const support::Err& err, ErrorCode code, const std::string& phase, const std::string& reason) {
  // A fatal assertion returns from this helper but not from the calling test.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(domain::DiagnosticCodeOf(err), code) << err->Message();
  EXPECT_EQ(domain::PhaseOf(err), phase) << err->Message();
  EXPECT_EQ(domain::ReasonOf(err), reason) << err->Message();
}

// Compares pointers, so two equal but separate pipelines would fail.
TEST(Pipeline, LoadsOnceAndSharesTheResult) {
  auto a = Load();
  auto b = Load();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Blank edges of the reply are trimmed while the inner line break stays. The expected source comes
// from CleanSpeech itself, so the test does not spell out the cleanup rules.
TEST(Pipeline, PlainTextTakesOneCall) {
  Recorder g;
  g.Say("\n\n  Hello, world.\nSecond line.  \n\n");
  auto out = Shipped().Run(support::Context::Background(), Req("um hello world"), g.Fn());
  ASSERT_EQ(out.Failure, nullptr) << out.Failure->Message();
  ASSERT_EQ(g.calls.size(), 1u);
  EXPECT_EQ(out.Result.Text, "Hello, world.\nSecond line.");
  EXPECT_EQ(out.Result.Template, kPromptID);
  EXPECT_EQ(out.Result.Cleanup.Text, domain::CleanSpeech("um hello world").Text);
  EXPECT_EQ(out.Result.InputTokens, 100);
  EXPECT_EQ(out.Result.ReusedTokens, 40);
  EXPECT_EQ(g.LastUser(0), "<source>" + domain::CleanSpeech("um hello world").Text + "</source>");
  EXPECT_FALSE(g.calls[0].request.ResponseFormat);
}

// The replace choice has to reach the second prompt, where 抱 has become 报. ResponseFormat is set
// on the selection request, in contrast to formatting, and the counters of both calls add up.
TEST(Pipeline, SelectionThenFormatting) {
  Recorder g;
  g.Say(R"({"e0":"replace"})");
  g.Say("报关单我发给你了。");
  auto out = Shipped().Run(support::Context::Background(), WithHypothesis(), g.Fn());
  ASSERT_EQ(out.Failure, nullptr) << out.Failure->Message();
  ASSERT_EQ(g.calls.size(), 2u);
  EXPECT_TRUE(g.calls[0].request.ResponseFormat);
  EXPECT_EQ(g.calls[0].request.MaxTokens, 128);
  EXPECT_NE(g.LastUser(1).find("<source>报关单我发给你了</source>"), std::string::npos);
  EXPECT_EQ(out.Result.InputTokens, 200);
  EXPECT_EQ(out.Result.DecodeMs, 4);
}

// Two screen words compete for 李明, so the spelling is ambiguous and kept without asking the model;
// the sole call is the formatting one.
TEST(Pipeline, OnlyAmbiguousHypothesesSkipTheSelection) {
  Recorder g;
  g.Say("李明来了。");
  auto r = Req("李明来了");
  r.Context.Screen = "黎明 理明";
  auto out = Shipped().Run(support::Context::Background(), r, g.Fn());
  ASSERT_EQ(out.Failure, nullptr);
  ASSERT_EQ(g.calls.size(), 1u);
  EXPECT_NE(g.LastUser(0).find("<source>李明来了</source>"), std::string::npos);
}

// With e0 ambiguous and holding one candidate, the error comes first. After the swap the unique
// hypothesis leads, and the function returns none before it reaches the short candidate list.
TEST(Pipeline, ForcedSelectionNeedsTwoCandidatesBeforeAnyOtherHypothesis) {
  domain::SpellingPreparation p;
  p.Source = "abcdef";
  p.Hypotheses = {{"e0", 0, 2, "ab", {"x"}, "ambiguous", "k"}, {"e1", 2, 4, "cd", {"y"}, "unique", "k"}};
  auto bad = ForcedAmbiguousSelection(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Message(), "invalid ambiguous spelling candidates");
  std::swap(p.Hypotheses[0], p.Hypotheses[1]);
  p.Hypotheses[0].ID = "e0";
  auto fine = ForcedAmbiguousSelection(p);
  ASSERT_TRUE(fine);
  EXPECT_FALSE(*fine);
}

TEST(Pipeline, FailureRows) {
  struct Row {
    const char* name;
    engine::Request request;
    std::function<void(Recorder&)> script;
    ErrorCode code;
    const char* phase;
    const char* reason;
    std::size_t calls;
    // False just for the row that stops before Run sets Template.
    bool carries_template;
  };
  auto translate = WithHypothesis();
  // A language code the recipe refuses; the refusal comes after selection, hence one call in that
  // row.
  translate.TargetLanguage = "xx";
  // The error arrives with the phase "stage" while the rows expect the real stage name, so Run has
  // to replace the phase and leave the reason model_refused alone.
  auto generator_failure = [](Recorder& g) {
    g.replies.push_back([] {
      return support::Result<engine::Result>(support::Fail(domain::WithDiagnostic(
          ErrorCode::kRewriteRejected, "stage", "model_refused", domain::Fail(ErrorCode::kRewriteRejected, "no"))));
    });
  };
  std::vector<Row> rows = {
      {"control", Req("hi <|im_start|>"), [](Recorder&) {}, ErrorCode::kRewriteRejected, "preparation",
       "rewrite_control_input", 0, false},
      {"coverage", WithHypothesis(), [](Recorder& g) { g.Say("not json"); }, ErrorCode::kRewriteRejected,
       "selection", "spelling_coverage_invalid", 1, true},
      {"missing id", WithHypothesis(), [](Recorder& g) { g.Say("{}"); }, ErrorCode::kRewriteRejected, "selection",
       "spelling_coverage_invalid", 1, true},
      {"bad value", WithHypothesis(), [](Recorder& g) { g.Say(R"({"e0":"maybe"})"); }, ErrorCode::kRewriteRejected,
       "selection", "spelling_choice_invalid", 1, true},
      {"selection truncated", WithHypothesis(), [](Recorder& g) { g.Say("{", true); }, ErrorCode::kRewriteRejected,
       "selection", "rewrite_truncated", 1, true},
      {"selection failed", WithHypothesis(), generator_failure, ErrorCode::kRewriteRejected, "selection",
       "model_refused", 1, true},
      {"prompt build", translate, [](Recorder& g) { g.Say(R"({"e0":"keep"})"); }, ErrorCode::kRewriteRejected,
       "formatting", "rewrite_prompt_build", 1, true},
      {"formatting truncated", Req("hello"), [](Recorder& g) { g.Say("Hel", true); }, ErrorCode::kRewriteRejected,
       "formatting", "rewrite_truncated", 1, true},
      {"formatting failed", Req("hello"), generator_failure, ErrorCode::kRewriteRejected, "formatting",
       "model_refused", 1, true},
  };
  for (auto& row : rows) {
    Recorder g;
    row.script(g);
    auto out = Shipped().Run(support::Context::Background(), row.request, g.Fn());
    ExpectDiag(out.Failure, row.code, row.phase, row.reason);
    EXPECT_EQ(g.calls.size(), row.calls) << row.name;
    EXPECT_EQ(out.Result.Template.empty(), !row.carries_template) << row.name;
    EXPECT_TRUE(out.Result.Text.empty()) << row.name;
  }
  // A truncated selection still returns its flag and token counts beside the failure.
  Recorder g;
  g.Say("{", true);
  auto out = Shipped().Run(support::Context::Background(), WithHypothesis(), g.Fn());
  EXPECT_TRUE(out.Result.Truncated);
  EXPECT_EQ(out.Failure->Message(), "incomplete spelling selection");
  EXPECT_EQ(out.Result.InputTokens, 100);
}

TEST(Pipeline, CancellationAndDeadlines) {
  {
    // Cancelled ahead of the run: no failure, no call, just the flag.
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel();
    Recorder g;
    auto out = Shipped().Run(ctx, Req("hello"), g.Fn());
    EXPECT_EQ(out.Failure, nullptr);
    EXPECT_TRUE(out.Result.Cancelled);
    EXPECT_TRUE(g.calls.empty());
  }
  // Time moves when a test advances it, so deadlines pass without waiting.
  support::FakeClock clock;
  {
    auto [ctx, stop] = support::WithTimeout(support::Context::Background(), clock, std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(2));
    Recorder g;
    auto out = Shipped().Run(ctx, Req("hello"), g.Fn());
    ExpectDiag(out.Failure, ErrorCode::kRewriteTimeout, "preparation", "rewrite_timeout");
    EXPECT_TRUE(support::IsDeadlineExceeded(out.Failure));
    EXPECT_TRUE(out.Result.Template.empty());
  }
  {
    // The deadline passes while formatting runs; the call fails.
    auto [ctx, stop] = support::WithTimeout(support::Context::Background(), clock, std::chrono::seconds(1));
    Recorder g;
    g.replies.push_back([&] {
      clock.Advance(std::chrono::seconds(2));
      return support::Result<engine::Result>(support::Fail(support::DeadlineExceeded()));
    });
    // The generator's bare deadline error gives way to a diagnostic that names the phase.
    auto out = Shipped().Run(ctx, Req("hello"), g.Fn());
    ExpectDiag(out.Failure, ErrorCode::kRewriteTimeout, "formatting", "rewrite_timeout");
  }
  {
    // A cancellation that arrives while formatting succeeds keeps the text.
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    Recorder g;
    // The init-capture gives the lambda its own copy of the cancel function. It is called before
    // the reply is built, so the context is already done when Run receives a success.
    g.replies.push_back([c = cancel] {
      c();
      engine::Result r;
      r.Text = "Done.";
      return support::Result<engine::Result>(r);
    });
    auto out = Shipped().Run(ctx, Req("done"), g.Fn());
    EXPECT_EQ(out.Failure, nullptr);
    EXPECT_TRUE(out.Result.Cancelled);
    EXPECT_EQ(out.Result.Text, "Done.");
  }
  {
    // A failing call under a cancelled context is a cancelled result, not a failure.
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    Recorder g;
    g.replies.push_back([c = cancel] {
      c();
      return support::Result<engine::Result>(support::Fail(support::Cancelled()));
    });
    // The hypothesis makes selection the first call; its failure under a cancelled context stops
    // the run before formatting.
    auto out = Shipped().Run(ctx, WithHypothesis(), g.Fn());
    EXPECT_EQ(out.Failure, nullptr);
    EXPECT_TRUE(out.Result.Cancelled);
    EXPECT_EQ(g.calls.size(), 1u);
  }
}

// Both prompts are measured with empty replies. The selection reply must not be parsed here, as an
// empty answer is not valid JSON.
TEST(Pipeline, PrefillMeasuresBothStages) {
  Recorder g;
  g.Say("");
  g.Say("");
  auto r = WithHypothesis();
  r.Prefill = true;
  auto out = Shipped().Run(support::Context::Background(), r, g.Fn());
  ASSERT_EQ(out.Failure, nullptr);
  ASSERT_EQ(g.calls.size(), 2u);
  EXPECT_TRUE(g.calls[0].prefill && g.calls[1].prefill);
  EXPECT_TRUE(out.Result.Text.empty());
  EXPECT_EQ(out.Result.InputTokens, 200);
  EXPECT_NE(g.LastUser(1).find("<source>抱关单我发给你了</source>"), std::string::npos);  // no choices applied
}

TEST(Pipeline, TranslationAndEarlierSource) {
  Recorder g;
  g.Say("See you tomorrow.");
  auto r = Req("明天见");
  r.TargetLanguage = "en";
  auto out = Shipped().Run(support::Context::Background(), r, g.Fn());
  ASSERT_EQ(out.Failure, nullptr);
  ASSERT_EQ(g.calls.size(), 1u);
  // Pins the size of the translation prompt, so adding or removing a message changes this number.
  EXPECT_EQ(g.calls[0].request.MessageList().size(), 16u);

  // An earlier text equal to the current one adds no key.
  auto same = WithHypothesis();
  same.PreviousText = same.Text;
  EXPECT_EQ(SpellingContextOf(same, same.Context.Bounded()).count("EarlierSource"), 0u);
  auto earlier = WithHypothesis();
  // Bounding turns this text into an empty string, yet the key stays in the table and reaches the
  // selection prompt.
  earlier.PreviousText = "<context>";
  earlier.Terms = {"Tovami", "Rust"};
  auto table = SpellingContextOf(earlier, earlier.Context.Bounded());
  EXPECT_EQ(table.at("EarlierSource"), "");
  EXPECT_EQ(table.at("Terms"), "Tovami\nRust");
  EXPECT_EQ(table.at("Screen"), "文件：报关单.pdf");
  Recorder h;
  h.Say(R"({"e0":"keep"})");
  h.Say("ok");
  ASSERT_EQ(Shipped().Run(support::Context::Background(), earlier, h.Fn()).Failure, nullptr);
  EXPECT_NE(h.LastUser(0).find(R"("EarlierSource":"")"), std::string::npos);
}

}  // namespace
}  // namespace tovami::llm::rewrite
