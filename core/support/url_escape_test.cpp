/*
 * Runs one table through the three forms of PercentEncode, covering reserved characters,
 * multi-byte text, control bytes and empty input.
 */
#include "core/support/url_escape.h"

#include <gtest/gtest.h>

namespace tovami::support {
namespace {

TEST(PercentEncode, EachFormKeepsTheUnreservedAndEncodesTheRest) {
  // The text is a string_view so that a row can give its length and hold a NUL, which a plain
  // literal would end at.
  const struct {
    std::string_view text;
    PercentForm form;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", PercentForm::kComponent, "AZaz09-._~"},
      {"a b/c?d=e&f+g%", PercentForm::kComponent, "a%20b%2Fc%3Fd%3De%26f%2Bg%25"},
      {"a b/c+d", PercentForm::kForm, "a+b%2Fc%2Bd"},
      {"/home/me/a b.txt", PercentForm::kPath, "/home/me/a%20b.txt"},
      {"é\x7F", PercentForm::kComponent, "%C3%A9%7F"},
      {std::string_view("\0\n", 2), PercentForm::kForm, "%00%0A"},
      {"", PercentForm::kForm, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.form), c.want) << c.text;
}

}  // namespace
}  // namespace tovami::support
