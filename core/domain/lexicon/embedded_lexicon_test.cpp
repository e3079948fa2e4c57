/*
 * Checks the embedded lexicon and the line loader against known entries. Two tests share the one
 * read-only lexicon: the first looks entries up directly, the second runs Prepare on it end to
 * end. The last test loads a few hand-written lines into an empty lexicon of its own.
 */
#include "core/domain/lexicon/embedded_lexicon.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovami::domain::lexicon {
namespace {

TEST(EmbeddedSpellingLexicon, HoldsReadingsAndPronunciations) {
  const SpellingLexicon& lex = EmbeddedSpellingLexicon();
  EXPECT_GT(lex.Readings.size(), 20000u);
  EXPECT_GT(lex.English.size(), 100000u);
  EXPECT_EQ(lex.Readings.at("北"), (std::vector<std::string>{"bei3"}));
  const auto& le = lex.Readings.at("乐");
  EXPECT_NE(std::find(le.begin(), le.end(), "yue4"), le.end());
  // The v stands for ü. Position counts here, while yue4 above may stand anywhere among the
  // readings of 乐.
  EXPECT_EQ(lex.Readings.at("绿").front(), "lv4");
  EXPECT_EQ(lex.English.at("my"), (std::vector<std::vector<std::string>>{{"m", "ay"}}));
  EXPECT_EQ(lex.English.count("My"), 0u);  // keys are lower case
}

TEST(EmbeddedSpellingLexicon, DrivesPrepare) {
  // "night wing" sounds like the context's NightWing through the real dictionary; 背景 reads
  // like 北京 without tones.
  SpellingPreparation p = Prepare(EmbeddedSpellingLexicon(), "the knight wing team went to 背景",
                                  {{"Screen", "NightWing 北京"}}, "work");
  // This stops the test on a wrong count, because the checks below index both entries.
  ASSERT_EQ(p.Hypotheses.size(), 2u);
  EXPECT_EQ(p.Hypotheses[0].Source, "knight wing");
  EXPECT_EQ(p.Hypotheses[0].Candidates, (std::vector<std::string>{"NightWing"}));
  EXPECT_EQ(p.Hypotheses[1].Source, "背景");
  EXPECT_EQ(p.Hypotheses[1].Kind, "chinese-segmental-readings");
  EXPECT_TRUE(p.Unknown.empty());
}

TEST(AddLexiconLines, SkipsMalformedLines) {
  SpellingLexicon lex;
  AddLexiconLines("R\t字\tzi4\nbad line\nE\tab\ta b|a c\nX\tq\tr\n", lex);
  // Only the R line adds a reading; the line without tabs and the X record add none.
  EXPECT_EQ(lex.Readings.size(), 1u);
  EXPECT_EQ(lex.English.at("ab"), (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "c"}}));
}

}  // namespace
}  // namespace tovami::domain::lexicon
