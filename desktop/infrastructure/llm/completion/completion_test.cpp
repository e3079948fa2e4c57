#include "desktop/infrastructure/llm/completion/completion.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/support/text.h"
#include "llama-grammar.h"

namespace tovami::completion {
namespace {

std::string Text(const Err& err) { return support::MessageOf(err); }

// A small reading table: the test's own characters and readings.
CharacterReadings Table() {
  return {{"你", {"ni3"}},          {"泥", {"ni2"}},   {"好", {"hao3", "hao4"}}, {"号", {"hao4"}},
          {"中", {"zhong1"}},       {"国", {"guo2"}},  {"女", {"n\xC3\xBC" "3"}}, {"和", {"he2", "huo4"}},
          {"一", {"yi1"}},          {"丁", {"ding1"}}, {"丂", {"kao3"}},       {"七", {"qi1"}},
          {"ab", {"ni3"}},          {"a", {"ni3"}},    {"拟", {"5"}}};
}

std::shared_ptr<CharacterClasses> Classes() {
  return std::make_shared<CharacterClasses>([] { return Result<CharacterReadings>(Table()); });
}

// Whether llama.cpp's grammar engine accepts `text` as a whole sentence of `grammar`.
bool Matches(const std::string& grammar, const std::string& text) {
  llama_grammar* g = llama_grammar_init_impl(nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0);
  if (g == nullptr) return false;
  bool ok = true;
  try {
    llama_grammar_accept_str(*g, text);
    ok = std::any_of(g->stacks.begin(), g->stacks.end(), [](const auto& s) { return s.empty(); });
  } catch (const std::exception&) {
    ok = false;
  }
  llama_grammar_free_impl(g);
  return ok;
}

class ScriptedChat : public ranking::Completer {
 public:
  ranking::Completion reply;
  ranking::ChatRequest last;
  int calls = 0;
  Result<ranking::Completion> Complete(const Context&, const ranking::ChatRequest& request) override {
    ++calls;
    last = request;
    return reply;
  }
};

class ScriptedScorer : public ports::KeyboardScorer {
 public:
  std::vector<double> scores;
  Result<std::vector<double>> ScoreKeyboard(const Context&, const std::string&, const std::string&,
                                            const std::vector<std::string>& texts) override {
    std::vector<double> out = scores;
    out.resize(texts.size(), 0);
    return out;
  }
};

contracts::KeyboardRankRequest Request() {
  contracts::KeyboardRankRequest r;
  r.Identity = {"A1", 1};
  r.Revision = 2;
  r.AllowCompletion = true;
  r.AllowOrdering = true;
  r.Input = "nihao";
  r.Preedit = "ni hao";
  r.Before = "说";
  r.Candidates = {{{"c1", "你好", "rime"}, 0, 5}, {{"c2", "泥号", "rime"}, 0, 5}};
  return r;
}

TEST(Completion, SystemTextAndClasses) {
  EXPECT_EQ(support::DecodeUtf8(CompletionSystemPrompt()).size(), 527u);
  auto classes = Classes();
  EXPECT_EQ(*classes->Class("ni"), "[你泥]");
  EXPECT_EQ(*classes->Class("n"), "[你女泥]");
  EXPECT_EQ(*classes->Class("nv"), "[女]");
  EXPECT_EQ(*classes->Class("zh"), "[中]");
  EXPECT_EQ(*classes->Class("h"), "[号和好]");
  // Runs of three or more code points become ranges (U+4E00 一, U+4E01 丁, U+4E02 丂, U+4E03 七).
  auto runs = std::make_shared<CharacterClasses>(
      [] { return Result<CharacterReadings>(CharacterReadings{{"一", {"yi1"}}, {"丁", {"yi1"}}, {"丂", {"yi1"}}, {"七", {"yi1"}}, {"丈", {"yi1"}}}); });
  EXPECT_EQ(*runs->Class("yi"), "[一-七丈]");
  auto broken = CharacterClasses([] { return Result<CharacterReadings>(support::Fail(support::NewError("no table"))); });
  EXPECT_EQ(Text(broken.Class("ni").error()), "no table");
  EXPECT_EQ(Text(Grammar(broken, "nihao", "ni hao").error()), "no table");
}

TEST(Completion, TheGrammarParsesInLlamaCppAndAdmitsOnlyFittingCharacters) {
  auto classes = Classes();
  auto grammar = Grammar(*classes, "nihao", "ni hao");
  ASSERT_TRUE(grammar) << Text(grammar.error());
  EXPECT_EQ(*grammar, "root ::= \"NONE\" | s0 s1\ns0 ::= [你泥]\ns1 ::= [号好]\n");
  llama_grammar_parser parser;
  ASSERT_TRUE(parser.parse(grammar->c_str()));
  EXPECT_EQ(parser.rules.size(), 3u);
  EXPECT_TRUE(Matches(*grammar, "你好"));
  EXPECT_TRUE(Matches(*grammar, "泥号"));
  EXPECT_TRUE(Matches(*grammar, "NONE"));
  EXPECT_FALSE(Matches(*grammar, "你中"));
  EXPECT_FALSE(Matches(*grammar, "你"));
  auto abbreviated = Grammar(*classes, "nh", "n'h");
  ASSERT_TRUE(abbreviated);
  EXPECT_TRUE(Matches(*abbreviated, "女和"));
  auto zh = Grammar(*classes, "zhguo", "zh guo");
  ASSERT_TRUE(zh);
  EXPECT_TRUE(Matches(*zh, "中国"));

  EXPECT_EQ(Text(Grammar(*classes, "n", "n").error()), "completion input outside lattice bounds");
  EXPECT_EQ(Text(Grammar(*classes, std::string(65, 'a'), "a a").error()), "completion input outside lattice bounds");
  EXPECT_EQ(Text(Grammar(*classes, "niHao", "ni Hao").error()), "invalid completion spelling");
  EXPECT_EQ(Text(Grammar(*classes, "nihao", "nihao").error()), "invalid completion segmentation");
  EXPECT_EQ(Text(Grammar(*classes, "nihao", "ni hau").error()), "invalid completion segmentation");
  EXPECT_EQ(Text(Grammar(*classes, "nixx", "ni xx").error()), "unknown completion syllable");
  // The cap: 32 syllables of a class of 16,000 characters are far over 262,144 bytes.
  CharacterReadings wide;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 16000; ++cp) {
    std::string ch;
    ch.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    ch.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    ch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    wide.push_back({ch, {cp % 2 == 0 ? "a1" : "b1"}});
  }
  CharacterClasses big([&] { return Result<CharacterReadings>(wide); });
  std::string input, preedit;
  for (int i = 0; i < 32; ++i) {
    input += "a";
    preedit += i ? " a" : "a";
  }
  EXPECT_EQ(Text(Grammar(big, input, preedit).error()), "phonetic lattice exceeds bounds");
}

TEST(Completion, SegmentedReadingTakesTheFirstFittingReading) {
  auto classes = Classes();
  EXPECT_EQ(SegmentedReading(*classes, "nihao", "ni hao", "你好"), "ni hao");
  EXPECT_EQ(SegmentedReading(*classes, "nh", "n h", "女和"), "nv he");
  EXPECT_EQ(SegmentedReading(*classes, "zhguo", "zh guo", "中国"), "zhong guo");
  EXPECT_EQ(SegmentedReading(*classes, "nihao", "ni hao", "你中"), "");
  EXPECT_EQ(SegmentedReading(*classes, "nihao", "ni hao", "你好好"), "");
  EXPECT_EQ(SegmentedReading(*classes, "nihao", "ni hao", "你X"), "");
}

TEST(Completion, RankerDecisions) {
  auto chat = std::make_shared<ScriptedChat>();
  auto scorer = std::make_shared<ScriptedScorer>();
  Ranker ranker(chat, scorer, Classes());

  // Completion not allowed: the pick ranker's answer.
  auto plain = Request();
  plain.AllowCompletion = false;
  chat->reply = {"{\"pick\":\"c2\"}", false, false};
  auto r0 = ranker.RankKeyboard(Context::Background(), plain);
  ASSERT_TRUE(r0) << Text(r0.error());
  EXPECT_EQ(r0->Template, "ime-choice-v3");
  EXPECT_EQ(r0->Candidates[0].ID, "c2");
  auto partial = Request();
  partial.Candidates[0].End = 2;
  partial.Candidates[1].End = 2;
  EXPECT_EQ(ranker.RankKeyboard(Context::Background(), partial)->Template, "ime-choice-v3");

  // The proposal wins.
  chat->reply = {" 泥号 \n", false, false};
  scorer->scores = {0.1, 0.9};  // beats the first by more than the margin
  auto req = Request();
  req.Candidates = {{{"c1", "你好", "rime"}, 0, 5}};
  auto won = ranker.RankKeyboard(Context::Background(), req);
  ASSERT_TRUE(won) << Text(won.error());
  EXPECT_EQ(won->Decision, "generated");
  ASSERT_TRUE(won->Completion);
  EXPECT_EQ(won->Completion->Text, "泥号");
  EXPECT_EQ(won->Completion->Reading, "ni hao");
  EXPECT_EQ(won->Template, "ime-completion-v2");
  EXPECT_EQ(chat->last.Grammar, "root ::= \"NONE\" | s0 s1\ns0 ::= [你泥]\ns1 ::= [号好]\n");
  EXPECT_EQ(chat->last.MaxTokens, 96);
  EXPECT_EQ(chat->last.Messages[1].Content,
            R"({"input":"nihao","segmented_input":"ni hao","before":"说","after":"","screen":""})");
  req.AllowOrdering = false;
  auto won_unordered = ranker.RankKeyboard(Context::Background(), req);
  EXPECT_TRUE(won_unordered->Candidates.empty());
  EXPECT_TRUE(won_unordered->Completion);

  // The proposal loses, is no proposal, or none is made.
  scorer->scores = {0.9, 0.1};
  EXPECT_EQ(ranker.RankKeyboard(Context::Background(), req)->Decision, "proposal_rejected");
  chat->reply.Text = "你好";
  EXPECT_EQ(ranker.RankKeyboard(Context::Background(), req)->Decision, "compared");
  chat->reply.Text = " NONE ";
  auto none = ranker.RankKeyboard(Context::Background(), Request());
  ASSERT_TRUE(none) << Text(none.error());
  EXPECT_EQ(none->Decision, "compared");
  EXPECT_FALSE(none->Completion);
  chat->reply.Text = "你中";
  EXPECT_EQ(Text(ranker.RankKeyboard(Context::Background(), Request()).error()),
            "keyboard generation phonetic mismatch");
  chat->reply = {"你好", true, false};
  EXPECT_EQ(Text(ranker.RankKeyboard(Context::Background(), Request()).error()), "incomplete keyboard generation");
  auto upper = Request();
  upper.Input = "niHao";
  upper.Preedit = "ni Hao";
  upper.Candidates = {{{"c1", "你好", "rime"}, 0, 5}, {{"c2", "泥号", "rime"}, 0, 5}};
  EXPECT_EQ(Text(ranker.RankKeyboard(Context::Background(), upper).error()), "invalid completion spelling");
  // No context: the pick ranker abstains.
  auto blank = Request();
  blank.Before = " ";
  EXPECT_EQ(ranker.RankKeyboard(Context::Background(), blank)->Decision, "abstained_no_context");
  EXPECT_EQ(Text(Ranker(nullptr, scorer, Classes()).RankKeyboard(Context::Background(), Request()).error()),
            "keyboard completion unavailable");
}

}  // namespace
}  // namespace tovami::completion
