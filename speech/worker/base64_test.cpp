/*
 * Checks the base64 wrappers against known texts and exact refusal messages, and the turning of
 * times in seconds into sample positions.
 */
#include "speech/worker/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/worker/regions.h"

namespace speech::worker {
namespace {

std::string decode_text(std::string_view text) {
  const std::vector<uint8_t> bytes = decode_base64(text);
  return std::string(bytes.begin(), bytes.end());
}

// Gives "accepted" when nothing is thrown, so a text wrongly let through shows up as a plain
// mismatch.
std::string refusal(std::string_view text) {
  try {
    decode_base64(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Base64, RoundTripsEveryTailLength) {
  const std::string all = "\x00\xff\x10 any bytes!";
  for (size_t n = 0; n <= all.size(); ++n) {
    const std::string part = all.substr(0, n);
    const std::string text = encode_base64(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(decode_text(text), part) << text;
  }
  EXPECT_EQ(encode_base64(reinterpret_cast<const uint8_t*>("foobar"), 6), "Zm9vYmFy");
  EXPECT_EQ(decode_text("Zm8="), "fo");
  // The length is passed because the expected text starts with a zero byte, where a C string would
  // end.
  EXPECT_EQ(decode_text("AAE="), std::string("\x00\x01", 2));
}

TEST(Base64, RefusalsNameTheLengthOrTheFirstCharacter) {
  const std::string length = "its length is not a multiple of 4";
  EXPECT_EQ(refusal("abc"), length);
  EXPECT_EQ(refusal("abcde"), length);
  EXPECT_EQ(refusal("ab c"), "it holds the character ' ', which base64 does not use");
  // Padding counts as a wrong character when it stands anywhere but at the very end, or when there
  // are more than two of them.
  EXPECT_EQ(refusal("a=bc"), "it holds the character '=', which base64 does not use");
  EXPECT_EQ(refusal("ab==abcd"), "it holds the character '=', which base64 does not use");
  EXPECT_EQ(refusal("a==="), "it holds the character '=', which base64 does not use");
  EXPECT_EQ(refusal("ab-_"), "it holds the character '-', which base64 does not use");
  EXPECT_EQ(refusal("abc\n"), "it holds the character '\n', which base64 does not use");
}

TEST(RegionSampleSpan, RoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(region_sample_span(0.5, 1.0, 16000, 100000), std::make_pair(uint64_t{8000}, uint64_t{16000}));
  // At 10 Hz, 0.25 s is 2.5 samples and becomes 3, and 0.75 s is 7.5 and becomes 8. The next case
  // is held to 0 and to the 100 samples there are.
  EXPECT_EQ(region_sample_span(0.25, 0.75, 10, 100), std::make_pair(uint64_t{3}, uint64_t{8}));
  EXPECT_EQ(region_sample_span(-1.0, 20.0, 10, 100), std::make_pair(uint64_t{0}, uint64_t{100}));
}

}  // namespace
}  // namespace speech::worker
