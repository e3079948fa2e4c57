/*
 * Runs the segmenter on mixed English and Chinese text, then as the word source for
 * `ExtractCorrections`.
 */
#include "core/domain/wordbreak/icu_segmenter.h"

#include <gtest/gtest.h>

namespace tovami::domain::wordbreak {
namespace {

TEST(IcuWordSegmenter, WordsInCharacters) {
  IcuWordSegmenter seg;
  auto words = seg.Words("I use 北京 daily.");
  ASSERT_TRUE(words) << words.error()->Message();
  // Spaces and the full stop are not words; offsets count characters, not bytes.
  ASSERT_FALSE(words->empty());
  EXPECT_EQ(words->front(), (WordSpan{0, 1}));
  // The full stop is character 14, so the last word ends before it; in bytes "daily" would start
  // at 13.
  EXPECT_EQ(words->back(), (WordSpan{9, 14}));
  bool beijing = false;
  for (const WordSpan& w : *words) beijing = beijing || (w == WordSpan{6, 8});
  EXPECT_TRUE(beijing);

  EXPECT_FALSE(seg.Words("bad \xff byte"));
}

TEST(IcuWordSegmenter, ChineseCorrectionIsLearned) {
  IcuWordSegmenter seg;
  // The prefix and full stop appear in both longer texts, so the changed word alone becomes a
  // pair.
  EditOutcome o = ExtractCorrections("我们明天去背景开会", "备注：我们明天去背景开会。", "备注：我们明天去北京开会。", &seg);
  EXPECT_EQ(o.Verdict, EditVerdict::kLearned);
  EXPECT_EQ(o.Pairs, (std::vector<Replacement>{{"背景", "北京"}}));
}

}  // namespace
}  // namespace tovami::domain::wordbreak
