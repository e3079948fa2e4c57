/*
 * Checks quoting, decoding, encoding, lengths, truncation and character properties against literal
 * expected values, with most weight on malformed input and on the edges between encoded lengths.
 */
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
  // Streams the input into the failure message, which tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Utf8, InvalidBytesDecodeOneReplacementEach) {
  // E2 82 begins a three-byte sequence that 'b' cuts off; both bytes count on their own. The
  // literal is split because a hex escape would take in the following b as another digit.
  EXPECT_EQ(DecodeUtf8("a\xe2\x82" "b"), U"a\uFFFD\uFFFDb");
  EXPECT_EQ(DecodeUtf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));                          // overlong
  EXPECT_TRUE(IsValidUtf8("é😀"));
  EXPECT_EQ(ToValidUtf8("x\xff"), "x\xef\xbf\xbd");
  EXPECT_EQ(EncodeUtf8(U"é😀"), "é😀");
}

TEST(Utf8, AppendWritesEachLengthAtItsEdgesAndReplacesInvalidValues) {
  using namespace std::string_literals;
  // The first two rows hold the lowest and highest code point of each encoded length, the last row
  // the values replaced by U+FFFD. The s suffix keeps the NUL as a one-byte string.
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, "\0"s},         {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"}, {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that existing content is kept.
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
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
  // The zero width space is a format character without the White_Space property.
  EXPECT_FALSE(IsWhiteSpace(U'\u200b'));
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_TRUE(IsHiragana(U'あ'));
  EXPECT_TRUE(IsKatakana(U'カ'));
  EXPECT_TRUE(IsHangul(U'한'));
  EXPECT_TRUE(IsLatin(U'é'));
  EXPECT_TRUE(IsPunct(U'。'));
  EXPECT_EQ(ToLowerSimple("ÀBÇ"), "àbç");
  EXPECT_EQ(ToUpperSimple("straße"), "STRAßE");  // simple mapping keeps ß
  // The outer spaces take two and three bytes, so both scans must step by whole code points; the
  // inner space stays.
  EXPECT_EQ(TrimSpace("\u3000 a b\n\u00a0"), "a b");
  // The forward scan reaches the end, so the backward loop does not run.
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace tovami::support
