/*
 * Checks how spelling hypotheses are found and how the chosen answers are applied, using a small
 * hand-made lexicon in place of the full tables. Most tests run Prepare or PrepareContextual on a
 * short source with a context and compare the result through one shared helper; the choices test
 * hands such a preparation on to ApplySpellingChoices. A test that needs the lexicon builds its
 * own copy, so the one that widens pronunciations cannot disturb the rest. Expected spans count
 * UTF-8 bytes, three for a Han character here, so inserting text before a match moves the numbers.
 */
#include "core/domain/spelling.h"

#include <gtest/gtest.h>

#include "core/domain/errors.h"

namespace tovami::domain {
namespace {

// The readings are picked so that pairs differ in a known way: 背景 and 北京 agree once tones are
// dropped (bei jing), while 玲 and 灵 agree with the tone included (ling2). Characters left out
// count as unknown, which the Unknown test relies on.
SpellingLexicon Fixture() {
  SpellingLexicon lex;
  lex.Readings = {{"北", {"bei3"}},  {"京", {"jing1"}}, {"背", {"bei4", "bei1"}}, {"景", {"jing3"}},
                  {"大", {"da4"}},   {"学", {"xue2"}},  {"灵", {"ling2"}},        {"玲", {"ling2"}},
                  {"星", {"xing1"}}, {"三", {"san1"}},  {"个", {"ge4"}},          {"哥", {"ge1"}},
                  {"我", {"wo3"}},   {"们", {"men5"}},  {"用", {"yong4"}},        {"部", {"bu4"}},
                  {"署", {"shu3"}}};
  // "knight" and "night" share their phones, which is what lets "knight wing" reach NightWing.
  // "sql" has no entry, so "my sql" has to match by its letters.
  lex.English = {{"night", {{"n", "ay", "t"}}},
                 {"knight", {{"n", "ay", "t"}}},
                 {"wing", {{"w", "ih", "ng"}}},
                 {"my", {{"m", "ay"}}}};
  return lex;
}

struct Expect {
  std::int64_t start, end;
  std::string source;
  std::vector<std::string> candidates;
  std::string kind;
};

// IDs and Status are derived from position and candidate count, so an Expect need not spell them
// out. The size check is an ASSERT because the loop indexes both lists; it leaves this helper
// only, and the calling test runs on.
void ExpectHypotheses(const SpellingPreparation& p, const std::vector<Expect>& want) {
  ASSERT_EQ(p.Hypotheses.size(), want.size()) << p.Source;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const SpellingHypothesis& h = p.Hypotheses[i];
    EXPECT_EQ(h.ID, std::string("e").append(std::to_string(i)));
    EXPECT_EQ(h.Start, want[i].start) << p.Source;
    EXPECT_EQ(h.End, want[i].end) << p.Source;
    EXPECT_EQ(h.Source, want[i].source);
    EXPECT_EQ(h.Candidates, want[i].candidates);
    EXPECT_EQ(h.Status, want[i].candidates.size() == 1 ? "unique" : "ambiguous");
    EXPECT_EQ(h.Kind, want[i].kind);
  }
}

TEST(Prepare, EnglishIdentifiers) {
  const SpellingLexicon lex = Fixture();
  const SpellingContext ctx{{"Screen", "connect to MySQL and NightWing"}};
  // "we use " takes 7 bytes and "my sql" 6, giving 7 to 13 with the end exclusive.
  ExpectHypotheses(Prepare(lex, "we use my sql here", ctx, "work"),
                   {{7, 13, "my sql", {"MySQL"}, "english-identifier"}});
  // By sound: knight wing sounds like NightWing.
  ExpectHypotheses(Prepare(lex, "the knight wing rises", ctx, "prompt"),
                   {{4, 15, "knight wing", {"NightWing"}, "english-identifier"}});
  EXPECT_TRUE(Prepare(lex, "we use my sql here", ctx, "chat").Hypotheses.empty());
  // Quoted windows are protected.
  EXPECT_TRUE(Prepare(lex, "we use \"my sql\" here", ctx, "work").Hypotheses.empty());
  // Contextual mode works in any scene but not where the speaker means the words literally.
  EXPECT_EQ(PrepareContextual(lex, "we use my sql here", ctx, "chat").Hypotheses.size(), 1u);
  EXPECT_TRUE(PrepareContextual(lex, "please keep the two words exact my sql", ctx, "chat").Hypotheses.empty());
}

TEST(Prepare, PhoneCombinationsAreCapped) {
  SpellingLexicon lex = Fixture();
  const SpellingContext ctx{{"Screen", "NightWing"}};
  // Keeps the first, real pronunciation and fills up to n with invented single phones ("x1", "x2",
  // ...) that match nothing in the context. A match can therefore come from the first entry alone,
  // and the calls below change just the number of combinations.
  auto widen = [&](const std::string& word, int n) {
    auto& prons = lex.English[word];
    prons.resize(1);
    for (int i = 1; i < n; ++i) prons.push_back({std::string("x").append(std::to_string(i))});
  };
  widen("knight", 64);
  widen("wing", 64);  // 4096 combinations: still matched
  EXPECT_EQ(Prepare(lex, "knight wing", ctx, "work").Hypotheses.size(), 1u);
  // "wing" still has its 64 entries, so 65 * 64 = 4160 passes the limit that 64 * 64 = 4096 still
  // meets. The real pronunciations are still present, yet the result is empty: over the limit the
  // sounds are dropped, not cut short.
  widen("knight", 65);  // 4160: no sounds at all
  EXPECT_TRUE(Prepare(lex, "knight wing", ctx, "work").Hypotheses.empty());
}

TEST(Prepare, ChineseReadings) {
  const SpellingLexicon lex = Fixture();
  // 去 fills bytes 0 to 3, so 背景 spans 3 to 9. The tones differ (bei4 jing3 against bei3 jing1),
  // hence the segmental kind; the next case agrees in tone as well and gets the character kind.
  ExpectHypotheses(Prepare(lex, "去背景玩", {{"Before", "北京"}}, "chat"),
                   {{3, 9, "背景", {"北京"}, "chinese-segmental-readings"}});
  ExpectHypotheses(Prepare(lex, "玲星", {{"Before", "灵星"}}, "chat"),
                   {{0, 6, "玲星", {"灵星"}, "chinese-character-readings"}});
  // A window that the context already holds, one over an amount, and no Han context: nothing.
  EXPECT_TRUE(Prepare(lex, "北京", {{"Before", "北京"}}, "chat").Hypotheses.empty());
  // 个 (ge4) and 哥 (ge1) agree without tones, so it is the amount 三个 that holds the hypothesis
  // back, not a lack of similar sound.
  EXPECT_TRUE(Prepare(lex, "三个", {{"Before", "三哥"}}, "chat").Hypotheses.empty());
  EXPECT_TRUE(Prepare(lex, "背景", {{"Before", "beijing"}}, "chat").Hypotheses.empty());
}

TEST(Prepare, SelectionAndIds) {
  const SpellingLexicon lex = Fixture();
  // The longest of overlapping windows wins; IDs follow Start.
  SpellingPreparation p = Prepare(lex, "背景大学 and my sql", {{"Screen", "MySQL"}, {"Terms", "北京大学"}}, "work");
  // 背景 alone would also fit the 北京 inside the context, but the four-character window covers it and
  // wins. It takes 12 bytes and " and " 5 more, so the English hypothesis starts at 17.
  ExpectHypotheses(p, {{0, 12, "背景大学", {"北京大学"}, "chinese-segmental-readings"},
                       {17, 23, "my sql", {"MySQL"}, "english-identifier"}});
  EXPECT_TRUE(p.Unknown.empty());

  SpellingPreparation u = Prepare(lex, "背景龘", {{"Before", "北京龖"}}, "chat");
  // One character comes from the source and the other from the context, so both texts feed
  // Unknown. The order is by code value, not by where they were met.
  EXPECT_EQ(u.Unknown, (std::vector<std::string>{"龖", "龘"}));
  // An ordered_json dumps its keys in insertion order, so this comparison fixes the key order as
  // well as the names, and shows that empty parts are written out and not omitted.
  EXPECT_EQ(ToJson(Prepare(lex, "x", {}, "chat")).dump(),
            R"({"source":"x","context":{},"scene":"chat","hypotheses":[],"unknownChineseCharacters":[]})");
}

TEST(ApplySpellingChoices, ChoicesAndFailures) {
  const SpellingLexicon lex = Fixture();
  SpellingPreparation p = Prepare(lex, "背景 and my sql", {{"Screen", "MySQL"}, {"Terms", "北京"}}, "work");
  ASSERT_EQ(p.Hypotheses.size(), 2u);
  EXPECT_EQ(*ApplySpellingChoices(R"({"e0":"replace","e1":"replace"})", p), "北京 and MySQL");
  EXPECT_EQ(*ApplySpellingChoices(R"({"e0":"keep","e1":"replace"})", p), "背景 and MySQL");

  SpellingPreparation two = p;
  // Status still says "unique" in this copy, yet "replace" must be refused below: with two
  // candidates the answer does not tell which one is meant.
  two.Hypotheses[1].Candidates = {"MySQL", "MySql"};
  SpellingPreparation moved = p;
  // The span now covers "y sql" while Source still says "my sql". Even an answer of "keep" has to
  // fail on this mismatch.
  moved.Hypotheses[1].Start += 1;
  struct Case {
    std::string answer;
    const SpellingPreparation* prep;
    std::string reason;
    std::string message;
  };
  // Coverage errors concern the shape of the answer: too few or too many entries, not an object,
  // or not parseable (the byte 0xff is not valid UTF-8). An unknown ID such as e9 with the right
  // number of entries is reported as a bad value instead.
  const Case cases[] = {
      {R"({"e0":"keep"})", &p, "spelling_coverage_invalid", "invalid spelling-choice coverage"},
      {R"({"e0":"keep","e1":"keep","e2":"keep"})", &p, "spelling_coverage_invalid", "invalid spelling-choice coverage"},
      {"[1,2]", &p, "spelling_coverage_invalid", "invalid spelling-choice coverage"},
      {"{\"e0\":\"keep\",\"e1\":\"\xff\"}", &p, "spelling_coverage_invalid", "invalid spelling-choice coverage"},
      {R"({"e0":"keep","e9":"keep"})", &p, "spelling_choice_invalid", "invalid spelling-choice value"},
      {R"({"e0":"keep","e1":"maybe"})", &p, "spelling_choice_invalid", "invalid spelling-choice value"},
      {R"({"e0":"keep","e1":"replace"})", &two, "spelling_choice_invalid", "invalid spelling-choice value"},
      {R"({"e0":"keep","e1":"keep"})", &moved, "spelling_span_mismatch", "spelling source identity mismatch"},
  };
  for (const Case& c : cases) {
    auto got = ApplySpellingChoices(c.answer, *c.prep);
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error()->Message(), c.message) << c.answer;
    EXPECT_EQ(ReasonOf(got.error()), c.reason) << c.answer;
    EXPECT_EQ(PhaseOf(got.error()), "selection");
    EXPECT_EQ(DiagnosticCodeOf(got.error()), ErrorCode::kRewriteRejected);
  }
  EXPECT_EQ(*ApplySpellingChoices("{}", Prepare(lex, "nothing here", {}, "work")), "nothing here");
}

TEST(SpellingRules, PartsAndEdges) {
  using internal::SpellingParts;
  // In a run of capitals the last one opens the next part when a lower-case letter follows it, so
  // "HTMLParser" splits before the P.
  EXPECT_EQ(SpellingParts("HTMLParser"), (std::vector<std::string>{"HTML", "Parser"}));
  EXPECT_EQ(SpellingParts("iPhone"), (std::vector<std::string>{"i", "Phone"}));
  EXPECT_EQ(SpellingParts("MySQL"), (std::vector<std::string>{"My", "SQL"}));
  EXPECT_EQ(SpellingParts("mp3"), (std::vector<std::string>{"mp", "3"}));
  EXPECT_TRUE(SpellingParts("snake_case").empty());
  // The first pair differs in the seventh letter and still shares the ending "tes"; the second
  // differs in the ninth and shares just the final "s"; in the third the lengths differ.
  EXPECT_TRUE(internal::SpellingSharedEdges("kubernates", "kubernetes"));
  EXPECT_FALSE(internal::SpellingSharedEdges("kubernetis", "kubernetes"));
  EXPECT_FALSE(internal::SpellingSharedEdges("dockerr", "docker"));
}

TEST(EarlierSource, Hypotheses) {
  const SpellingLexicon lex = Fixture();
  const SpellingContext ctx{{"EarlierSource", "我们用 Kubernetes 部署"}, {"Terms", "Kubernetes Docker"}};
  // 我们用 and a space take 10 bytes and "kuber nates" 11, so the span is 10 to 21. Its words stand
  // in the same surroundings as Kubernetes in the earlier source; the cases below remove or alter
  // one condition at a time.
  ExpectHypotheses(PrepareContextual(lex, "我们用 kuber nates 部署", ctx, "chat"),
                   {{10, 21, "kuber nates", {"Kubernetes"}, "earlier-source-identifier"}});
  EXPECT_TRUE(PrepareContextual(lex, "我们用 kuber nates 部署", {}, "chat").Hypotheses.empty());
  SpellingContext known = ctx;
  known["Before"] = "kubernates";
  // Only the earlier-source rule stands back here: the identifier rule still offers the
  // context's own spelling.
  EXPECT_TRUE(internal::EarlierSourceHypotheses("我们用 kuber nates 部署", known, {}).empty());
  ExpectHypotheses(PrepareContextual(lex, "我们用 kuber nates 部署", known, "chat"),
                   {{10, 21, "kuber nates", {"kubernates"}, "english-identifier"}});
  EXPECT_TRUE(PrepareContextual(lex, "用 kuber nates 部署", ctx, "chat").Hypotheses.empty());
  EXPECT_TRUE(PrepareContextual(lex, "我们用 kuber nates 部署，不对，换成 Docker", ctx, "chat").Hypotheses.empty());
  // Docker is too short to be a long word.
  const SpellingContext docker{{"EarlierSource", "我们用 Docker 部署"}, {"Terms", "Docker"}};
  EXPECT_TRUE(internal::EarlierSourceHypotheses("我们用 dock er 部署", docker, {}).empty());
  // Not offered by Prepare.
  EXPECT_TRUE(Prepare(lex, "我们用 kuber nates 部署", ctx, "chat").Hypotheses.empty());
}

}  // namespace
}  // namespace tovami::domain
