/*
 * Checks both encoders, both decoders and the fault position against tables of short texts. Each
 * table covers accepted input as well as the edges: tail lengths, padding and characters of the
 * other alphabet. Decoding rows go through one helper that compares either the bytes or the exact
 * error text, so rewording an error in the decoder means changing rows here.
 */
#include "core/support/base64.h"

#include <gtest/gtest.h>

namespace tovami::support {
namespace {

// `want` is the bytes, or "!" and the error's message.
void ExpectDecoded(const Result<std::string>& got, std::string_view want, std::string_view text) {
  // The marker works because no row expects decoded bytes that begin with "!".
  if (want.starts_with("!")) {
    // A failed ASSERT returns from this helper only; the calling loop goes on to the next row.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(MessageOf(got.error()), want.substr(1)) << text;
  } else {
    ASSERT_TRUE(got) << text << ": " << MessageOf(got.error());
    EXPECT_EQ(*got, want) << text;
  }
}

// One byte left over gives two "=", two give one and three give none. The bytes fb ff bf split
// into the values 62, 63, 62, 63, which are the characters that differ between the alphabets. The
// row with a zero byte passes its length, as a plain literal would end at the NUL.
TEST(Base64, EncodesEveryTailLength) {
  const struct {
    std::string_view bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"hello", "aGVsbG8=", "aGVsbG8"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string_view("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    auto back = Base64Decode(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(*back, c.bytes);
    auto url = Base64URLDecode(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.bytes);
  }
}

// The length is checked before the characters, so a trailing newline is reported as a bad length
// when it is not skipped.
TEST(Base64, StandardDecodingIsStrict) {
  const struct {
    std::string_view text;
    bool skip_newlines;
    const char* want;
  } cases[] = {
      {"aGVsbG8=", false, "hello"},
      {"aGVs\r\nbG8=", true, "hello"},
      {"aGVsbG8=\n", true, "hello"},
      {"aGVsbG8=\n", false, "!illegal base64 data: length is not a multiple of 4"},
      {"aGVsbG8", false, "!illegal base64 data: length is not a multiple of 4"},
      {"aGV=bG8=", false, "!illegal base64 data at input byte 3"},
      {"a$==", false, "!illegal base64 data at input byte 1"},
      {"ab c", false, "!illegal base64 data at input byte 2"},
      {"ab-_", false, "!illegal base64 data at input byte 2"},
      {"ab==abcd", false, "!illegal base64 data at input byte 2"},
      {"a===", false, "!illegal base64 data at input byte 1"},
      {"====", false, "!illegal base64 data at input byte 0"},
      {"Zg==", false, "f"},
  };
  for (const auto& c : cases) ExpectDecoded(Base64Decode(c.text, c.skip_newlines), c.want, c.text);
}

// For callers that word their own refusal (the speech worker names the character).
TEST(Base64, FaultIsWhereTheTextStopsBeingBase64) {
  constexpr auto kNone = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t at;
  } cases[] = {
      {"", kNone},     {"Zm8=", kNone}, {"Zg==", kNone}, {"Zm9vYmFy", kNone}, {"abc", 3}, {"abcde", 5},
      {"ab c", 2},     {"a=bc", 1},     {"ab==abcd", 2}, {"a===", 1},         {"====", 0}, {"ab-_", 2},
      {"abc\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Fault(c.text), c.at) << c.text;
}

// Tokens' parts come padded or not, as their issuers write them.
TEST(Base64, URLDecodingTakesPaddedAndUnpadded) {
  const struct {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"-_-_", "\xfb\xff\xbf"},
      {"", ""},
      {"Zg=", "!illegal base64 data: bad padding"},
      {"Zm8==", "!illegal base64 data: bad padding"},
      {"Zm9v====", "!illegal base64 data: bad padding"},
      {"Z=g=", "!illegal base64 data: bad padding"},
      {"Zm9vY", "!illegal base64 data: bad length"},
      {"+/+/", "!illegal base64 data at input byte 0"},
      {"ab!c", "!illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) ExpectDecoded(Base64URLDecode(c.text), c.want, c.text);
}

}  // namespace
}  // namespace tovami::support
