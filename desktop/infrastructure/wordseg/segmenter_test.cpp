#include "desktop/infrastructure/wordseg/segmenter.h"

#include <gtest/gtest.h>

namespace tovami::wordseg {
namespace {

TEST(Segmenter, RefusesEveryText) {
  Segmenter seg;
  for (const char* text : {"", "我们去北京"}) {
    auto words = seg.Words(text);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error()->Message(), "local word segmentation is unsupported on this platform");
  }
}

TEST(Segmenter, HanCorrectionIsNotLearned) {
  Segmenter seg;
  auto outcome = domain::ExtractCorrections("我们去背景", "Notes: 我们去背景", "Notes: 我们去北京", &seg);
  EXPECT_EQ(outcome.Verdict, domain::EditVerdict::kWordsUnavailable);
}

}  // namespace
}  // namespace tovami::wordseg
