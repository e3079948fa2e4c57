#include "core/support/text.h"

#include <gtest/gtest.h>

namespace tovami::support {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hi", R"("hi")"},
      {"say \"x\"\\", R"("say \"x\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"中文😀", "\"中文😀\""},
      {"\u00a0\u3000", R"("\u00a0\u3000")"},
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Utf8, InvalidBytesDecodeOneReplacementEach) {
  EXPECT_EQ(DecodeUtf8("a\xe2\x82" "b"), U"a\uFFFD\uFFFDb");
  EXPECT_EQ(DecodeUtf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));                          // overlong
  EXPECT_TRUE(IsValidUtf8("é😀"));
  EXPECT_EQ(ToValidUtf8("x\xff"), "x\xef\xbf\xbd");
  EXPECT_EQ(EncodeUtf8(U"é😀"), "é😀");
}

TEST(Utf8, LengthsAndTruncationRespectUnits) {
  const std::string s = "a😀中";  // 1 + 4 + 3 bytes; 3 code points; 4 UTF-16 units
  EXPECT_EQ(CodePointCount(s), 3u);
  EXPECT_EQ(Utf16Length(s), 4u);
  EXPECT_EQ(TruncateCodePoints(s, 2), "a😀");
  EXPECT_EQ(TruncateCodePoints(s, 10), s);
  EXPECT_EQ(TruncateUtf16(s, 2), "a");  // the pair is never split
  EXPECT_EQ(TruncateUtf16(s, 3), "a😀");
  EXPECT_EQ(TruncateUtf16(s, 0), "");
}

TEST(Unicode, PropertiesAndCase) {
  EXPECT_TRUE(IsWhiteSpace(U'\u3000'));
  EXPECT_TRUE(IsWhiteSpace(U'\u0085'));
  EXPECT_FALSE(IsWhiteSpace(U'\u200b'));
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_TRUE(IsHiragana(U'あ'));
  EXPECT_TRUE(IsKatakana(U'カ'));
  EXPECT_TRUE(IsHangul(U'한'));
  EXPECT_TRUE(IsLatin(U'é'));
  EXPECT_TRUE(IsPunct(U'。'));
  EXPECT_EQ(ToLowerSimple("ÀBÇ"), "àbç");
  EXPECT_EQ(ToUpperSimple("straße"), "STRAßE");  // simple mapping keeps ß
  EXPECT_EQ(TrimSpace("\u3000 a b\n\u00a0"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace tovami::support
