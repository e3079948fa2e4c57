/*
 * Runs the keyboard rules on small literal inputs and pins both their results and their exact
 * error texts. Tables of cases cover the functions with many edge inputs, while ranking,
 * projection and JSON results are compared as whole lists, records or dumped strings. The helpers
 * build candidates and vocabulary entries that are valid by default, so a failing case differs
 * from a good one in the detail under test. The cases share no state and can run in any order.
 */
#include "core/domain/keyboard.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovami::domain {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Drops the scores, so the order can be compared alone; a missing score has to be checked on the
// ranking itself.
std::vector<std::string> Ids(const std::vector<RankedCandidate>& ranking) {
  std::vector<std::string> out;
  for (const auto& r : ranking) out.push_back(r.ID);
  return out;
}

// Text is derived from the id and Source is never empty, so a candidate built here is refused only
// for its id or its stretch.
KeyboardCandidate KC(std::string id, std::int64_t start, std::int64_t end) {
  KeyboardCandidate c;
  c.ID = id;
  c.Text = "字" + id;
  c.Source = "rime";
  c.Start = start;
  c.End = end;
  return c;
}

MemoryEntry Term(std::string id, std::string to, std::string pinyin,
                 MemoryOrigin origin = MemoryOrigin::kUserApproved) {
  MemoryEntry e;
  e.ID = std::move(id);
  // From takes its copy before the next line moves `to` away; with the two lines swapped, From
  // could end up empty.
  e.From = to;
  e.To = std::move(to);
  e.Origin = std::move(origin);
  e.KeyboardPinyin = std::move(pinyin);
  return e;
}

// A ranking of the wrong length gets the general error, while one of the right length is checked
// id by id. With a, b, c as candidates, the ranking a, a, b has three entries, so the missing c
// shows up as the duplicate "a". Ids are quoted with escapes in the message, a newline appearing
// as \n. Faults in the candidates themselves, such as an empty id, an empty source or a repeated
// id, are reported as the producer's.
TEST(ValidateRanking, Cases) {
  const std::vector<Candidate> cands = {{"a", "啊", "rime"}, {"b", "吧", "rime"}, {"c", "从", "lm"}};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<Candidate> cands;
    std::vector<RankedCandidate> ranking;
    std::string error;  // empty: valid
  } cases[] = {
      {cands, {{"c", 0.5}, {"a", std::nullopt}, {"b", -3.0}}, ""},
      {{}, {}, "ranking must preserve a nonempty candidate set"},
      {cands, {{"a", {}}, {"b", {}}}, "ranking must preserve a nonempty candidate set"},
      {cands, {{"a", {}}, {"a", {}}, {"b", {}}}, "unknown or duplicate ranked candidate: \"a\""},
      {cands, {{"a", {}}, {"b", {}}, {"z\n", {}}}, "unknown or duplicate ranked candidate: \"z\\n\""},
      {cands, {{"a", {}}, {"b", inf}, {"c", {}}}, "nonfinite ranking score: \"b\""},
      {cands, {{"a", std::nan("")}, {"b", {}}, {"c", {}}}, "nonfinite ranking score: \"a\""},
      {{{"a", "啊", "rime"}, {"a", "阿", "rime"}},
       {{"a", {}}, {"a", {}}},
       "invalid or duplicate producer candidate: \"a\""},
      {{{"a", "啊", ""}}, {{"a", {}}}, "invalid or duplicate producer candidate: \"a\""},
      {{{"", "啊", "rime"}}, {{"", {}}}, "invalid or duplicate producer candidate: \"\""},
  };
  for (const Case& c : cases) {
    support::Err err = ValidateRanking(c.cands, c.ranking);
    EXPECT_EQ(support::MessageOf(err), c.error);
  }
}

// A candidate can be promoted only if it covers the same stretch as the first. Here c3 shares [0,
// 2) with c1 and moves to the front, the others keeping their relative order, while c2 ends at 1
// and is refused.
TEST(PromoteKeyboardCandidate, OnlyWithinTheFirstStretch) {
  std::vector<KeyboardCandidate> cands = {KC("c1", 0, 2), KC("c2", 0, 1), KC("c3", 0, 2)};
  EXPECT_THAT(Ids(*PromoteKeyboardCandidate(cands, "c1")), ElementsAre("c1", "c2", "c3"));
  auto promoted = PromoteKeyboardCandidate(cands, "c3");
  ASSERT_TRUE(promoted);
  EXPECT_THAT(Ids(*promoted), ElementsAre("c3", "c1", "c2"));
  // Promotion is a choice and not a measurement, so the new leader carries no score.
  EXPECT_FALSE(promoted->front().Score);
  EXPECT_EQ(PromoteKeyboardCandidate(cands, "c2").error(), ErrIncompatibleKeyboardCandidate());
  EXPECT_EQ(PromoteKeyboardCandidate(cands, "zz").error()->Message(),
            "unknown or incompatible keyboard candidate");

  // Equal stretches are not enough when they are empty: b matches a's [0, 0) and is still refused.
  // The first candidate may always be "promoted" to the place it already holds.
  std::vector<KeyboardCandidate> no_stretch = {KC("a", 0, 0), KC("b", 0, 0)};
  EXPECT_TRUE(PromoteKeyboardCandidate(no_stretch, "a"));
  EXPECT_FALSE(PromoteKeyboardCandidate(no_stretch, "b"));

  EXPECT_EQ(PromoteKeyboardCandidate({}, "a").error()->Message(), "empty keyboard candidate set");
  // The id asked for is the first candidate's, yet the call fails, because duplicate ids in the
  // set are refused whichever candidate is wanted.
  std::vector<KeyboardCandidate> dup = {KC("a", 0, 2), KC("a", 0, 2)};
  EXPECT_EQ(PromoteKeyboardCandidate(dup, "a").error()->Message(),
            "invalid or duplicate producer candidate: \"a\"");
}

TEST(OrderKeyboardCandidates, FillsEligiblePlacesInOrder) {
  // The first stretch is [0, 3), so places 0, 2 and 4 are eligible. x1 has another end and x2
  // another start, so both stay fixed at places 1 and 3 while c3, c1, c2 fill the open places in
  // turn.
  std::vector<KeyboardCandidate> cands = {KC("c1", 0, 3), KC("x1", 0, 1), KC("c2", 0, 3),
                                          KC("x2", 1, 3), KC("c3", 0, 3)};
  auto ranking = OrderKeyboardCandidates(cands, {"c3", "c1", "c2"});
  ASSERT_TRUE(ranking);
  EXPECT_THAT(Ids(*ranking), ElementsAre("c3", "x1", "c1", "x2", "c2"));

  // An order of the right length that names an ineligible id or repeats one is invalid; an order
  // that is too short is incomplete.
  EXPECT_EQ(OrderKeyboardCandidates(cands, {"c3", "x1", "c2"}).error()->Message(),
            "invalid keyboard order");
  EXPECT_EQ(OrderKeyboardCandidates(cands, {"c3", "c3", "c2"}).error(), ErrInvalidKeyboardOrder());
  EXPECT_EQ(OrderKeyboardCandidates(cands, {"c3", "c1"}).error()->Message(),
            "incomplete keyboard order");
  EXPECT_EQ(OrderKeyboardCandidates({}, {}).error(), ErrEmptyKeyboardCandidates());
}

TEST(OrderKeyboardCandidates, SharedEligibleIdsAreRefusedNotOverrun) {
  // Two eligible candidates share an id: the order has one id for two places.
  std::vector<KeyboardCandidate> cands = {KC("a", 0, 2), KC("b", 0, 2), KC("b", 0, 2)};
  auto ranking = OrderKeyboardCandidates(cands, {"b", "a"});
  // Three eligible places face an order of two ids, but the expected error names the duplicate id
  // and not an incomplete order.
  ASSERT_FALSE(ranking);
  EXPECT_EQ(ranking.error()->Message(), "invalid or duplicate producer candidate: \"b\"");
}

TEST(CompareKeyboardScores, MarginProtectsTheFirst) {
  struct Case {
    std::vector<double> scores;
    std::vector<std::size_t> order;
  } cases[] = {
      {{1.0, 1.15, 0.3}, {0, 1, 2}},
      {{1.0, 1.25, 0.3}, {1, 0, 2}},
      {{0.5, 0.5}, {0, 1}},
      {{0.0, 0.1, 0.9, 0.1}, {2, 1, 3, 0}},
      {{2.0, 0.1, 0.9}, {0, 2, 1}},
      {{-1.0}, {0}},
  };
  for (const Case& c : cases) {
    auto got = CompareKeyboardScores(c.scores, c.scores.size());
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, ElementsAreArray(c.order));
  }
  // A count of zero is an error even though it agrees with the empty score list.
  EXPECT_EQ(CompareKeyboardScores({}, 0).error()->Message(),
            "incomplete keyboard comparison scores");
  EXPECT_EQ(CompareKeyboardScores({1.0, 2.0}, 3).error(), ErrIncompleteKeyboardScores());
  EXPECT_EQ(CompareKeyboardScores({1.0, std::nan("")}, 2).error()->Message(),
            "nonfinite keyboard score");
}

// Each syllable may be typed in full, as its first letter, or as an initial such as "zh", but not
// as any other prefix: "zgu" fails because "gu" stops short of "guo". An apostrophe may stand
// between syllables, never at either end. A reading of one syllable is no completion, and a
// syllable has at most six letters, so "haoooo" passes and "haooooo" does not.
TEST(MatchKeyboardReading, Cases) {
  std::string syll33, typed33;
  // Builds 33 one-letter syllables, one over the completion limit. Cutting to 32 typed letters and
  // 63 reading bytes (32 letters and 31 spaces) gives the longest match allowed.
  for (int i = 0; i < 33; ++i) {
    syll33 += (i ? " a" : "a");
    typed33 += "a";
  }
  struct Case {
    std::string typed;
    std::string reading;
    bool match;
  } cases[] = {
      {"nh", "ni hao", true},
      {"nihao", "ni hao", true},
      {"nihaoma", "ni hao", false},
      {"zhg", "zhong guo", true},
      {"zg", "zhong guo", true},
      {"zgu", "zhong guo", false},
      {"zhongg", "zhong guo", true},
      {"shi'j", "shi jie", true},
      {"xi'an", "xi an", true},
      {"xian", "xi an", true},
      {"'xian", "xi an", false},
      {"xian'", "xi an", false},
      {"ni", "ni", false},
      {typed33, syll33, false},
      {typed33.substr(0, 32), syll33.substr(0, 63), true},
      {"Nihao", "ni hao", false},
      {"ni2hao", "ni hao", false},
      {"nihao", "ni  hao", false},
      {"nihao", "ni hao ", false},
      {"nh", "ni haoooo", true},
      {"nh", "ni haooooo", false},
      {"", "ni hao", false},
      {std::string(257, 'a'), "a a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchKeyboardReading(c.typed, c.reading), c.match) << c.typed << " / " << c.reading;
  }
}

// The typed text must equal the completion's Input, and the Text needs one Han character per
// syllable. Characters are counted, not bytes, so two four-byte characters fit "a a". Kana, Latin
// letters and malformed UTF-8 are refused.
TEST(ValidKeyboardCompletion, Cases) {
  EXPECT_TRUE(ValidKeyboardCompletion({"nh", "你好", "ni hao"}, "nh"));
  EXPECT_TRUE(ValidKeyboardCompletion({"aa", "\U00020000\U00020001", "a a"}, "aa"));  // astral Han
  EXPECT_FALSE(ValidKeyboardCompletion({"nh", "你好", "ni hao"}, "nhm"));
  EXPECT_FALSE(ValidKeyboardCompletion({"nh", "你a", "ni hao"}, "nh"));
  EXPECT_FALSE(ValidKeyboardCompletion({"nh", "你好吗", "ni hao"}, "nh"));
  EXPECT_FALSE(ValidKeyboardCompletion({"nh", "你\xff", "ni hao"}, "nh"));
  EXPECT_FALSE(ValidKeyboardCompletion({"nh", "にほ", "ni hao"}, "nh"));
}

// Full-width letters fold to lower-case ASCII, ü becomes v, and straight, curly and full-width
// apostrophes separate syllables like spaces. Runs of separators shrink to one space and the ends
// are trimmed.
TEST(NormalizeKeyboardPinyin, Cases) {
  EXPECT_EQ(NormalizeKeyboardPinyin("\uFF2E\uFF29  Hao"), "ni hao");
  EXPECT_EQ(NormalizeKeyboardPinyin("l\u00fc'e"), "lv e");
  EXPECT_EQ(NormalizeKeyboardPinyin("L\u00dc\u2019E\u3000\u3000"), "lv e");
  EXPECT_EQ(NormalizeKeyboardPinyin("\t xi\uFF07an \n"), "xi an");
  // Tone-marked vowels pass through unchanged; it is validation that rejects them.
  EXPECT_EQ(NormalizeKeyboardPinyin("n\u01d0 h\u01ceo"), "n\u01d0 h\u01ceo");
  EXPECT_EQ(NormalizeKeyboardPinyin(""), "");
}

// An empty reading is valid whatever the text, but once a reading is given the text is checked
// too: a leading space, a tab or 65 letters make it fail. The syllable count need not match the
// characters, as the 64-syllable reading for two characters shows.
TEST(ValidateKeyboardPinyin, Cases) {
  const std::string max_bytes = [] {
    std::string r;  // 64 syllables of 6 letters: 447 bytes
    for (int i = 0; i < 64; ++i) r += (i ? " zhuang" : "zhuang");
    return r;
  }();
  // 64 × 6 letters plus 63 spaces is 447, one byte under the limit; adding " a" exceeds both the
  // byte and the syllable limit.
  ASSERT_EQ(max_bytes.size(), 447u);
  struct Case {
    std::string text;
    std::string reading;
    bool valid;
  } cases[] = {
      {"你好", "ni hao", true},
      {"你好", "", true},
      {" 你好", "", true},
      {"你好", max_bytes, true},
      {"你好", max_bytes + " a", false},
      {"你好", "ni  hao", false},
      {"你好", "ni hao ", false},
      {"你好", " ni hao", false},
      {"你好", "zhuangg", false},
      {"你好", "Ni hao", false},
      {"你好", "n\u01d0 hao", false},
      {" 你好", "ni hao", false},
      {"你\t好", "ni hao", false},
      {std::string(65, 'x'), "xx", false},
  };
  for (const Case& c : cases) {
    support::Err err = ValidateKeyboardPinyin(c.text, c.reading);
    EXPECT_EQ(err == nullptr, c.valid) << c.text << " / " << c.reading;
    if (err) {
      EXPECT_EQ(err->Message(),
                "keyboard reading requires bounded lowercase pinyin syllables separated by spaces");
    }
  }
}

// Takes the first reading, drops its tone digit and writes ü as v, so "nü3" gives "nv" and "ru4"
// is ignored. One character without a reading empties the whole result; no partial "zhong" is
// returned for 中国.
TEST(DefaultKeyboardPinyin, FirstReadingWithoutTone) {
  const KeyboardReadings table = {{"女", {"nü3", "ru4"}}, {"人", {"ren2"}}, {"中", {"zhong1"}},
                                  {"\U00020000", {"he5"}}, {"坏", {"Huai4"}}};
  EXPECT_EQ(DefaultKeyboardPinyin("女人", table), "nv ren");
  EXPECT_EQ(DefaultKeyboardPinyin("中\U00020000", table), "zhong he");
  EXPECT_EQ(DefaultKeyboardPinyin("中国", table), "");
  EXPECT_EQ(DefaultKeyboardPinyin("坏人", table), "");  // not lower-case: invalid reading
}

TEST(KeyboardTerms, Projection) {
  // The middle entry has a tab in its text but no reading, so it is left out before its text could
  // fail the projection.
  auto terms = KeyboardTerms({Term("b", "你好", "ni hao"), Term("skip", "x\t", ""),
                              Term("a", "世界", "shi jie", MemoryOrigin::kLearnedEdit)});
  ASSERT_TRUE(terms);
  EXPECT_THAT(*terms,
              ElementsAre(KeyboardTerm{"a", "世界", "shi jie"}, KeyboardTerm{"b", "你好", "ni hao"}));

  // The id budget is in bytes: 126 bytes and a two-byte character fit, an astral one does not.
  const std::string id126(126, 'i');
  EXPECT_TRUE(KeyboardTerms({Term(id126 + "é", "你好", "ni hao")}));
  // One bad entry fails the whole projection, even beside a good one. The embedded-NUL id passes
  // its length explicitly, since a plain literal would stop at "a".
  std::vector<std::vector<MemoryEntry>> bad = {
      {Term(id126 + "\U0001F600", "你好", "ni hao")},
      {Term(std::string(129, 'i'), "你好", "ni hao")},
      {Term("", "你好", "ni hao")},
      {Term("a\xff", "你好", "ni hao")},
      {Term(std::string("a\0b", 3), "你好", "ni hao")},
      {Term("a", "你好", "ni hao"), Term("a", "世界", "shi jie")},
      {Term("a", "你好", "ni hao", MemoryOrigin("imported"))},
      {Term("a", "你好", "ni  hao")},
  };
  for (const auto& entries : bad) {
    auto got = KeyboardTerms(entries);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error()->Message(), "invalid or over-budget keyboard vocabulary projection");
  }

  std::vector<MemoryEntry> many;
  // All entries share text and reading, which is allowed; only the ids must differ. The 2001st
  // entry then tips the list over the limit.
  for (int i = 0; i < 2000; ++i) many.push_back(Term(std::string("t").append(std::to_string(i)), "你好", "ni hao"));
  EXPECT_TRUE(KeyboardTerms(many));
  many.push_back(Term("extra", "你好", "ni hao"));
  EXPECT_EQ(KeyboardTerms(many).error(), ErrInvalidKeyboardProjection());
}

// nlohmann::json keeps object keys sorted by default, so the dumped strings can be compared
// exactly.
TEST(KeyboardJson, KeysAndOmittedZeros) {
  EXPECT_EQ(ToJson(KC("a", 0, 0)).dump(), R"({"id":"a","source":"rime","text":"字a"})");
  EXPECT_EQ(ToJson(KC("a", 1, 3)).dump(),
            R"({"end":3,"id":"a","source":"rime","start":1,"text":"字a"})");
  EXPECT_EQ(ToJson(RankedCandidate{"a", std::nullopt}).dump(), R"({"id":"a"})");
  EXPECT_EQ(ToJson(RankedCandidate{"a", 0.5}).dump(), R"({"id":"a","score":0.5})");
  EXPECT_EQ(ToJson(KeyboardTerm{"i", "你好", "ni hao"}).dump(),
            R"({"id":"i","reading":"ni hao","text":"你好"})");

  auto c = KeyboardCandidateFromJson(ToJson(KC("a", 1, 3)));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, KC("a", 1, 3));
  // Reading is lenient about names and numbers: "ID" serves as "id", the integer 2 becomes 2.0 and
  // the unknown key is ignored. A null score counts as absent, but a string where a number belongs
  // is an error.
  auto r = RankedCandidateFromJson(nlohmann::json::parse(R"({"ID":"a","score":2,"x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RankedCandidate{"a", 2.0}));
  EXPECT_FALSE(RankedCandidateFromJson(nlohmann::json::parse(R"({"id":"a","score":"high"})")));
  EXPECT_FALSE(RankedCandidateFromJson(nlohmann::json::parse(R"({"id":"a","score":null})"))->Score);
  EXPECT_FALSE(KeyboardCandidateFromJson(nlohmann::json::parse(R"({"id":"a","start":"1"})")));
  auto done = KeyboardCompletionFromJson(ToJson(KeyboardCompletion{"nh", "你好", "ni hao"}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Reading, "ni hao");
  EXPECT_EQ(*KeyboardTermFromJson(ToJson(KeyboardTerm{"i", "你好", "ni hao"})),
            (KeyboardTerm{"i", "你好", "ni hao"}));
}

}  // namespace
}  // namespace tovami::domain
