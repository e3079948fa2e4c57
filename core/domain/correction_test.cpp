/*
 * Checks the text that Correct, JoinText and TransformUnquoted return for small inputs, and the
 * code point classes behind them. The Correct tables also compare the names of the steps that
 * changed the text, so a right result reached by the wrong step still fails. The vocabulary and
 * step order tests call Correct directly, because they look at recalled entries or need policies
 * with several parts.
 */
#include "core/domain/correction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovami::domain {
namespace {

using testing::ElementsAre;
using Steps = std::vector<std::string>;

CorrectionPolicy Upper() { return CorrectionPolicy{LatinCase::kUpper, {}, nullptr}; }

struct Case {
  std::string in;
  std::string out;
  Steps applied;
};

// Runs one policy over a whole table. The input is streamed into the messages to show which case
// broke.
void Check(const CorrectionPolicy& policy, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CorrectionOutcome got = Correct(c.in, policy);
    EXPECT_EQ(got.Raw, c.in);
    EXPECT_EQ(got.Text, c.out) << c.in;
    EXPECT_EQ(got.Applied, c.applied) << c.in;
    // Changing the version tag in Correct means changing it here too.
    EXPECT_EQ(got.Version, "tovami-rules-v4");
  }
}

TEST(Correct, WhitespaceAndEmpty) {
  Check({}, {
                {"", "", {}},
                {"  hello   world  ", "hello world", {"whitespace"}},
                {"a\tb\u00a0c\u2028d\r\ne", "a b c d e", {"whitespace"}},
                {"hello world", "hello world", {}},
                // Invalid bytes are kept as they are.
                {" \xff  x", "\xff x", {"whitespace"}},
            });
}

TEST(Correct, LatinCaseOnlyForUpperModels) {
  Check({LatinCase("lower"), {}, nullptr}, {{"HELLO", "HELLO", {}}});
  Check(Upper(), {
                     {"HELLO", "Hello", {"latin-case"}},
                     {"SAY HELLO", "Say hello", {"latin-case"}},
                     {"HELLO WORLD. I'M HERE", "Hello world. I'm here", {"latin-case"}},
                     {"OK. THANKS", "Ok. Thanks", {"latin-case"}},
                     {"iPhone McDonald", "iPhone McDonald", {}},
                     {"DON'T", "Don't", {"latin-case"}},
                     {"so I'LL GO AND I SEE", "so I'll go and I see", {"latin-case"}},
                     {"WE USE NASA DATA", "We use nasa data", {"latin-case"}},
                     {"GET MP3 NOW", "Get mp3 now", {"latin-case"}},
                     {"\"HELLO\"", "\"Hello\"", {"latin-case"}},
                     {"\u201cHELLO\u201d", "\u201chello\u201d", {"latin-case"}},
                     {"好。OK！YES", "好。Ok！Yes", {"latin-case"}},
                     {"你好OK", "你好ok", {"latin-case"}},
                     // The case step runs before the acronym join.
                     {"A B C", "A b c", {"latin-case"}},
                 });
}

TEST(Correct, AcronymsOutsideQuotes) {
  Check({}, {
                {"I B M", "IBM", {"acronyms"}},
                {"use A I now", "use AI now", {"acronyms"}},
                {"I I", "I I", {}},
                {"A", "A", {}},
                {"A b C", "A b C", {}},
                {"say \"I B M\" or I B M", "say \"I B M\" or IBM", {"acronyms"}},
                {"\u300cA B\u300d A B \u2018A B\u2019 `A B` A B",
                 "\u300cA B\u300dAB \u2018A B\u2019 `A B` AB",
                 {"acronyms", "cjk-spacing"}},
                {"A B \u201cA B and A B", "AB \u201cA B and A B", {"acronyms"}},
                {"it's A B", "it's AB", {"acronyms"}},
                {"say 'A B' A B", "say 'A B' AB", {"acronyms"}},
                {"'A B' A B", "'A B' AB", {"acronyms"}},
            });
}

TEST(TransformUnquoted, SpansAndStretches) {
  std::vector<std::string> seen;
  auto mark = [&](std::string_view s) {
    seen.emplace_back(s);
    return std::string("<").append(s).append(">");
  };
  // The character before an opening apostrophe belongs to its span.
  EXPECT_EQ(TransformUnquoted("a 'b' c", mark), "<a> 'b'< c>");
  // Spans side by side still give empty stretches before, between and after them.
  EXPECT_EQ(TransformUnquoted("\"x\"'y'", mark), "<>\"x\"<>'y'<>");
  EXPECT_EQ(TransformUnquoted("don't", mark), "<don't>");
  EXPECT_EQ(TransformUnquoted("\u300e\U0001F600", mark), "<>\u300e\U0001F600<>");
  // Empty stretches count as calls too: 2 + 3 + 1 + 2 over the four texts above.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Correct, VocabularyStep) {
  CorrectionPolicy with_replacements{{}, {{"data base", "database"}}, nullptr};
  CorrectionOutcome got = Correct("a data base", with_replacements);
  EXPECT_EQ(got.Text, "a database");
  EXPECT_EQ(got.Applied, Steps{"vocabulary"});
  EXPECT_THAT(got.Recalled, ElementsAre(Replacement{"data base", "database"}));

  // A given matcher wins over the plain pairs.
  CorrectionPolicy both{{}, {{"data base", "database"}}, NewVocabulary({{"base", "BASE"}})};
  // The pairs alone would give "a database"; the matcher knows just "base", so "data" stays apart.
  got = Correct("a data base", both);
  EXPECT_EQ(got.Text, "a data BASE");
  EXPECT_THAT(got.Recalled, ElementsAre(Replacement{"base", "BASE"}));

  // Used entries are reported even when the text did not change.
  got = Correct("we like AI", {{}, {{"ai", "AI"}}, nullptr});
  EXPECT_EQ(got.Text, "we like AI");
  EXPECT_TRUE(got.Applied.empty());
  EXPECT_THAT(got.Recalled, ElementsAre(Replacement{"ai", "AI"}));

  EXPECT_TRUE(Correct("ai", {{}, {}, NewVocabulary({})}).Recalled.empty());
}

TEST(Correct, CJKSpacing) {
  // Spaces go between CJK characters and before closing punctuation, but stay between CJK and
  // Latin words. The ideographic space takes two steps: the first makes it a plain space, the
  // second removes it.
  Check({}, {
                {"你好 世界", "你好世界", {"cjk-spacing"}},
                {"你好 ， 世界", "你好，世界", {"cjk-spacing"}},
                {"word ,", "word,", {"cjk-spacing"}},
                {"hello )", "hello)", {"cjk-spacing"}},
                {"( hello", "( hello", {}},
                {"。 Next", "。Next", {"cjk-spacing"}},
                {"你好 world", "你好 world", {}},
                {"world 你好", "world 你好", {}},
                {"「 引用", "「引用", {"cjk-spacing"}},
                {"\U00020000 \U00020001", "\U00020000\U00020001", {"cjk-spacing"}},
                {"カタ カナ 한국 어", "カタカナ한국어", {"cjk-spacing"}},
                {"你好\u3000世界", "你好世界", {"whitespace", "cjk-spacing"}},
            });
}

TEST(Correct, StepsRunInOrder) {
  CorrectionPolicy policy{LatinCase::kUpper, {{"ibm", "IBM 公司"}}, nullptr};
  // The spacing step comes last and removes the space still standing before the comma. THANKS
  // keeps a capital after the full stop, while OK follows a comma and is lowered.
  CorrectionOutcome got = Correct("  我用 IBM ,OK. THANKS", policy);
  EXPECT_EQ(got.Text, "我用 IBM 公司,ok. Thanks");
  EXPECT_EQ(got.Applied, (Steps{"whitespace", "latin-case", "vocabulary", "cjk-spacing"}));

  // Each step feeds the next: "A  B" becomes "A B", then "AB", which the pair can match only now.
  // The 的 it brings in then meets 电 across a space, which the spacing step removes.
  got = Correct(" A  B 电脑 ", {{}, {{"AB", "AB 的"}}, nullptr});
  EXPECT_EQ(got.Text, "AB 的电脑");
  EXPECT_EQ(got.Applied, (Steps{"whitespace", "acronyms", "vocabulary", "cjk-spacing"}));
}

// Parts are trimmed and blank ones dropped. A space joins two parts unless one of the characters
// that meet is CJK.
TEST(JoinText, Cases) {
  struct JoinCase {
    std::vector<std::string> texts;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"  ", "a", " b "}, "a b"},
      {{"hello", "world"}, "hello world"},
      {{"你好", "世界"}, "你好世界"},
      {{"hello", "世界"}, "hello世界"},
      {{"世界", " hello"}, "世界hello"},
      {{"\U00020000", "x", "\u3000"}, "\U00020000x"},
      {{"a\u00a0", "\u2003b"}, "a b"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(JoinText(c.texts), c.out);
}

TEST(CharacterClasses, CJKAndLatin) {
  // The ends of two ranges are tested, U+3000 to U+303F and U+FF01 to U+FFEF, and below U+2FFF and
  // U+FFF0 just outside them.
  for (char32_t cp : {U'中', U'\U00020000', U'あ', U'ア', U'한', U'\u3000', U'\u303F', U'\uFF01',
                      U'\uFFEF'}) {
    EXPECT_TRUE(IsCJK(cp)) << static_cast<int>(cp);
  }
  for (char32_t cp : {U'a', U'1', U'é', U'\u2FFF', U'\uFFF0', U'\U0001F600'}) {
    EXPECT_FALSE(IsCJK(cp)) << static_cast<int>(cp);
  }
  EXPECT_TRUE(IsLatinOrDigit(U'Z'));
  EXPECT_TRUE(IsLatinOrDigit(U'0'));
  // Latin means ASCII here, so accented and full-width letters are out.
  EXPECT_FALSE(IsLatinOrDigit(U'é'));
  EXPECT_FALSE(IsLatinOrDigit(U'\uFF21'));  // full-width A
}

}  // namespace
}  // namespace tovami::domain
