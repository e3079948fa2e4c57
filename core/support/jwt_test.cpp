/*
 * Runs a table of tokens through JwtPayload: full, absent and wrong padding, wrong numbers of
 * parts, and characters outside the alphabet.
 */
#include "core/support/jwt.h"

#include <gtest/gtest.h>

#include "core/support/base64.h"

namespace tovami::support {
namespace {

TEST(JwtPayload, ReadsTheMiddlePartPaddedOrNot) {
  // Seventeen bytes leave two over after groups of three, hence one padding sign; the seven bytes
  // below leave one over, hence two.
  const std::string claims = R"({"sub":"u","n":1})";
  const std::string part = Base64URLEncode(claims);  // 23 characters: one "=" would pad it
  const std::string two = Base64URLEncode(R"({"a":1})");  // 10: two "=" pad it
  const struct {
    std::string token;
    const char* want;  // the payload, or null for a refusal
  } cases[] = {
      {"h." + part + ".s", claims.c_str()},
      {"." + part + ".", claims.c_str()},
      {"h." + part + "=.s", claims.c_str()},
      {"h." + two + "==.s", R"({"a":1})"},
      {"h." + Base64Encode(R"({"a":1})") + ".s", R"({"a":1})"},  // padded standard text without + or /
      {"h..s", ""},
      {"h." + two + "=.s", nullptr},
      {"h." + part + "==.s", nullptr},
      {"opaque-token", nullptr},
      {"h." + part, nullptr},
      {"h." + part + ".s.t", nullptr},
      {"a.!!!.c", nullptr},
      {"a.%%%.b", nullptr},
      {"a.+/+/.b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = JwtPayload(c.token);
    // Null means refusal, while "" is a payload that decodes to nothing, as for "h..s".
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.token;
    } else {
      ASSERT_TRUE(got) << c.token << ": " << MessageOf(got.error());
      EXPECT_EQ(*got, c.want) << c.token;
    }
  }
}

}  // namespace
}  // namespace tovami::support
