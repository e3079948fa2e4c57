#include "speech/worker/text_synthesis.h"

#include <gtest/gtest.h>

namespace speech::worker {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitText, CutsAtSentencesCommasAndSpaces) {
  EXPECT_EQ(split_text("One. Two! Three?", 0), (Pieces{"One.", "Two!", "Three?"}));
  EXPECT_EQ(split_text("3.14 is pi.", 0), (Pieces{"3.14 is pi."}));
  EXPECT_EQ(split_text("Hi.There", 0), (Pieces{"Hi.There"}));
  EXPECT_EQ(split_text("Hi. There", 0), (Pieces{"Hi.", "There"}));
  EXPECT_EQ(split_text("你好。再见。", 0), (Pieces{"你好。", "再见。"}));
  EXPECT_EQ(split_text("He said \"Go.\" Then left", 0), (Pieces{"He said \"Go.\"", "Then left"}));
  EXPECT_EQ(split_text("a\nb", 0), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text("a\nb", 1), (Pieces{"a\nb"}));
  EXPECT_EQ(split_text("a\nb", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text("1,000 and 2,000", 1), (Pieces{"1,000 and 2,000"}));
  EXPECT_EQ(split_text("first, second；third", 1), (Pieces{"first,", "second；", "third"}));
  EXPECT_EQ(split_text("a  b", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text(" \t ", 0), Pieces{});
}

TEST(SplitText, CharactersAndShortening) {
  EXPECT_EQ(utf8_char_at("\xA0", 0), std::make_pair(uint32_t{0xA0}, size_t{1}));
  EXPECT_EQ(utf8_char_at("\xC3", 0), std::make_pair(uint32_t{0xC3}, size_t{1}));
  EXPECT_EQ(utf8_char_at("\xE2\x80\xA6", 0), std::make_pair(uint32_t{0x2026}, size_t{3}));
  EXPECT_EQ(split_text("a\xA0" "b", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(shorten_for_message(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(shorten_for_message(std::string(25, 'x')), std::string(24, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace speech::worker
