/*
 * Checks the encoder at the first and last code point of each byte length and for values that are
 * replaced.
 */
#include "platform/utf/utf8_append.h"

#include <gtest/gtest.h>

#include <string>

namespace tovami::platform {
namespace {

using namespace std::string_literals;

TEST(Utf8Append, EachLengthAtItsEdgesAndInvalidValuesReplaced) {
  // The NUL row needs the `s` suffix, since a plain literal would convert to an empty string.
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that bytes are appended, not written over.
    std::string out = "x";
    AppendUtf8CodePoint(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace tovami::platform
