/*
 * Checks the pick prompt, the refusals, the reply parsing and both ranking paths without a real
 * model. Request() gives a valid request that the tests change in one or two places, so a refusal
 * can be traced to that change. ScriptedCompleter and ScriptedScorer return preset answers and
 * record what they were asked, which also lets a test show that no call was made.
 */
#include "desktop/infrastructure/llm/ranking/ranking.h"

#include <gtest/gtest.h>

#include "core/support/text.h"

namespace tovami::ranking {
namespace {

std::string Text(const Err& err) { return support::MessageOf(err); }

// c1 and c2 both cover all of "shi", while c3 covers its first letter, so just the first two are
// eligible. Many expectations below rest on this.
contracts::KeyboardRankRequest Request() {
  contracts::KeyboardRankRequest r;
  r.Identity = {"A1", 1};
  r.Revision = 3;
  r.Input = "shi";
  r.Before = "今天";
  r.Candidates = {{{"c1", "是", "rime"}, 0, 3}, {{"c2", "时", "rime"}, 0, 3}, {{"c3", "十", "rime"}, 0, 1}};
  return r;
}

// A set err wins over reply, and calls counts failed calls as well.
class ScriptedCompleter : public Completer {
 public:
  Completion reply;
  Err err;
  int calls = 0;
  ChatRequest last;
  Result<Completion> Complete(const Context&, const ChatRequest& request) override {
    ++calls;
    last = request;
    if (err) return support::Fail(err);
    return reply;
  }
};

// Scores are returned as set, whatever the texts, so a test must give as many as it expects texts
// to be compared.
class ScriptedScorer : public ports::KeyboardScorer {
 public:
  std::vector<double> scores;
  std::vector<std::string> texts;
  Result<std::vector<double>> ScoreKeyboard(const Context&, const std::string&, const std::string&,
                                            const std::vector<std::string>& t) override {
    texts = t;
    return scores;
  }
};

TEST(Ranking, PrepareBuildsThePickPrompt) {
  // Counts code points, not bytes; a deliberate change of the prompt has to update this number.
  EXPECT_EQ(support::DecodeUtf8(PickSystemPrompt()).size(), 432u);
  auto r = Request();
  // Angle brackets show that the user message is written with them escaped.
  r.After = "<b>";
  auto chat = Prepare(r);
  ASSERT_TRUE(chat) << Text(chat.error());
  ASSERT_EQ(chat->Messages.size(), 2u);
  EXPECT_EQ(chat->Messages[0].Role, "system");
  // c3 is left out as not eligible, and there is no "screen" key because that field is empty.
  EXPECT_EQ(chat->Messages[1].Content,
            R"({"input":"shi","before":"今天","after":"\u003cb\u003e","candidates":[{"id":"c1","text":"是","source":"rime"},)"
            R"({"id":"c2","text":"时","source":"rime"}]})");
  EXPECT_EQ(chat->Seed, 42);
  EXPECT_EQ(chat->MaxTokens, 48);
  EXPECT_EQ(chat->Temperature, 0);
  EXPECT_FALSE(chat->EnableThinking);
}

TEST(Ranking, PrepareRefusals) {
  struct Case {
    std::string name;
    std::function<void(contracts::KeyboardRankRequest&)> change;
    // Empty when the test checks the refusal but not its wording.
    std::string want;
  };
  const std::string bounds = "keyboard rank request exceeds bounds or lacks identity";
  const std::vector<Case> cases = {
      {"no session", [](auto& r) { r.Identity.SessionID = ""; }, bounds},
      {"no generation", [](auto& r) { r.Identity.Generation = 0; }, bounds},
      {"no revision", [](auto& r) { r.Revision = 0; }, bounds},
      {"long input", [](auto& r) { r.Input = std::string(257, 'a'); }, bounds},
      {"long before", [](auto& r) { r.Before = std::string(2049, 'a'); }, bounds},
      {"long screen", [](auto& r) { r.Screen = std::string(8193, 'a'); }, bounds},
      {"28 candidates", [](auto& r) {
         // One more than the 27 allowed, with distinct ids so that nothing else is wrong with the
         // list.
         r.Candidates.clear();
         for (int i = 0; i < 28; ++i)
           r.Candidates.push_back({{std::string("c").append(std::to_string(i)), "是", "rime"}, 0, 3});
       }, bounds},
      {"bad utf-8", [](auto& r) { r.Before = std::string("\xff"); }, "invalid UTF-8 keyboard input"},
      {"markers joined", [](auto& r) {
         // Neither field holds a marker by itself; only the two joined give "<|".
         r.Input = "sh<";
         r.Before = "|x";
       }, "input contains chat control markers"},
      {"repeated id", [](auto& r) { r.Candidates[1].ID = "c1"; }, ""},
      {"marker in candidate", [](auto& r) { r.Candidates[1].Text = "a<|b"; }, "invalid keyboard candidate bounds"},
      {"long id", [](auto& r) { r.Candidates[1].ID = std::string(65, 'i'); }, "invalid keyboard candidate bounds"},
      {"span past input", [](auto& r) { r.Candidates[1].End = 4; }, "invalid keyboard candidate range"},
      {"empty nonzero span", [](auto& r) {
         // An empty span away from 0; the same span at 0-0 would be accepted.
         r.Candidates[1].Start = 2;
         r.Candidates[1].End = 2;
       }, "invalid keyboard candidate range"},
      {"span inside a character", [](auto& r) {
         // The character takes three bytes, so a span ending at 1 is within the length but cuts
         // it.
         r.Input = "是";
         r.Candidates = {{{"c1", "是", "rime"}, 0, 1}};
       }, "invalid keyboard candidate range"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case so that one change can't leak into the next.
    auto r = Request();
    c.change(r);
    auto chat = Prepare(r);
    ASSERT_FALSE(chat) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(Text(chat.error()), c.want) << c.name;
    }
  }
  auto r = Request();
  // The largest count that passes. The copies share one id, which would be refused as repeated, so
  // the loop below renames them.
  r.Candidates = std::vector<domain::KeyboardCandidate>(27, {{"x", "是", "rime"}, 0, 3});
  for (int i = 0; i < 27; ++i) r.Candidates[i].ID = std::string("c").append(std::to_string(i));
  EXPECT_TRUE(Prepare(r));
}

TEST(Ranking, ApplyReadsExactlyOnePick) {
  const auto r = Request();
  // White space after the object is allowed; other text there is not, as the cases below show.
  auto ok = Apply("{\"pick\":\"c2\"}\n", r);
  ASSERT_TRUE(ok) << Text(ok.error());
  EXPECT_EQ(ok->Candidates[0].ID, "c2");
  EXPECT_EQ(ok->Candidates[1].ID, "c1");
  EXPECT_EQ(ok->Template, "ime-choice-v3");
  EXPECT_EQ(ok->Decision, "model");
  EXPECT_EQ(ok->Revision, 3u);
  // The blank reply of 1025 bytes shows that size is checked before parsing. c3 exists but covers
  // another span, so it fails just like the unknown zz.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(1025, ' '), "oversized keyboard selection"},
      {"```json\n{\"pick\":\"c2\"}\n```", "invalid keyboard selection JSON"},
      {"{\"Pick\":\"c2\"}", "invalid keyboard selection field"},
      {"{}", "invalid keyboard selection field"},
      {"{\"pick\":2}", "invalid keyboard selection JSON"},
      {"{\"pick\":\"c2\",\"why\":\"x\"}", "extra keyboard selection fields"},
      {"{\"pick\":\"c2\"} ok", "trailing keyboard selection data"},
      {"{\"pick\":\"c3\"}", "unknown or incompatible keyboard candidate"},
      {"{\"pick\":\"zz\"}", "unknown or incompatible keyboard candidate"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(Text(Apply(reply, r).error()), want) << reply;
}

TEST(Ranking, RankerDecisions) {
  auto completer = std::make_shared<ScriptedCompleter>();
  Ranker ranker(completer);
  auto blank = Request();
  // The last character is the ideographic space, which has to count as blank as well.
  blank.Before = " \t\u3000";
  auto r1 = ranker.RankKeyboard(Context::Background(), blank);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Decision, "abstained_no_context");
  EXPECT_EQ(r1->Candidates[0].ID, "c1");
  auto single = Request();
  // With an empty span on the first candidate the others no longer share its range, so one
  // eligible candidate is left.
  single.Candidates[0].Start = single.Candidates[0].End = 0;
  auto r2 = ranker.RankKeyboard(Context::Background(), single);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Decision, "abstained_no_comparable_candidates");
  // Both requests so far abstained, so the model must not have been asked.
  EXPECT_EQ(completer->calls, 0);
  completer->reply = {"{\"pick\":\"c2\"}", false, false};
  auto r3 = ranker.RankKeyboard(Context::Background(), Request());
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Decision, "model");
  EXPECT_EQ(r3->Candidates[0].ID, "c2");
  // The text is still a complete pick, so the flag alone causes the refusal.
  completer->reply.Truncated = true;
  EXPECT_EQ(Text(ranker.RankKeyboard(Context::Background(), Request()).error()), "incomplete keyboard completion");
  completer->err = support::NewError("model busy");
  EXPECT_EQ(Text(ranker.RankKeyboard(Context::Background(), Request()).error()), "model busy");
  EXPECT_EQ(Text(Ranker(nullptr).RankKeyboard(Context::Background(), Request()).error()),
            "keyboard completion unavailable");
}

TEST(Ranking, OrderComparesEligibleCandidatesAndTheProposal) {
  auto r = Request();
  // c3 isn't eligible, yet its id still blocks the plain name, because ProposalID looks at all
  // candidates.
  r.Candidates[2].ID = "proposal";
  EXPECT_EQ(ProposalID(r.Candidates), "proposal_");
  ScriptedScorer scorer;
  // One score each for c1, c2 and the proposal, in that order; the highest comes first.
  scorer.scores = {0.1, 0.2, 0.9};
  auto order = Order(Context::Background(), &scorer, "事", r);
  ASSERT_TRUE(order) << Text(order.error());
  EXPECT_EQ(*order, (std::vector<std::string>{"proposal_", "c2", "c1"}));
  EXPECT_EQ(scorer.texts, (std::vector<std::string>{"是", "时", "事"}));
  // Within the margin the first stays first.
  scorer.scores = {0.1, 0.25};
  // c2 leads by 0.15, which isn't enough to pass c1. The empty proposal adds no third text, so two
  // scores suffice.
  EXPECT_EQ(*Order(Context::Background(), &scorer, "", r), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(Text(Order(Context::Background(), nullptr, "", r).error()), "keyboard comparison scorer unavailable");
  auto single = Request();
  single.Candidates.resize(1);
  // The null scorer is no error here, as a single candidate returns before it is needed.
  EXPECT_EQ(*Order(Context::Background(), nullptr, "", single), (std::vector<std::string>{"c1"}));
}

}  // namespace
}  // namespace tovami::ranking
