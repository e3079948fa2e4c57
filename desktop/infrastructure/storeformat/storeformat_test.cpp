/*
 * Checks that times survive parsing and formatting with their offset, that bad times are refused,
 * and that JSON escaping and trailing data detection give the expected results.
 */
#include "desktop/infrastructure/storeformat/storeformat.h"

#include <gtest/gtest.h>

namespace tovami::storeformat {
namespace {

TEST(StoreFormat, TimesRoundTripInTheirOwnOffset) {
  EXPECT_EQ(FormatTime(Time{}), "0001-01-01T00:00:00Z");
  // The cases cover no fraction, a short one, a single nanosecond, a time before 1970 with a
  // negative half-hour offset, and the zero time.
  for (const char* text : {"2026-12-26T22:45:01Z", "2026-12-26T22:45:01.5Z", "2026-12-26T23:45:01.000000001+01:00",
                           "1969-12-31T23:59:59.25-03:30", "0001-01-01T00:00:00Z"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatTime(*t), text);
  }
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(ParseTime("2026-12-26T22:45:01Z")->SameInstant(*ParseTime("2026-12-26T23:45:01+01:00")));
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2026-12-26 22:45:01Z", "2026-12-26T22:45:01", "2026-12-26T22:45:01.Z",
                          "2026-12-26T22:45:01Zx"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  auto now = std::chrono::system_clock::now();
  // Exact equality holds only if no clock tick is lost on the way through seconds and nanos.
  EXPECT_EQ(ToWall(FromWall(now)), now);
}

TEST(StoreFormat, SafeEncodingEscapesMarkupAndSeparators) {
  nlohmann::ordered_json j = {{"t", "<a>&\u2028\u2029"}};
  EXPECT_EQ(*EncodeSafe(j), R"({"t":"\u003ca\u003e\u0026\u2028\u2029"})");
  // A lone 0xff byte is never valid UTF-8, so dump throws and the Result fails.
  EXPECT_FALSE(EncodeSafe(nlohmann::json("\xff")));
}

TEST(StoreFormat, TrailingDataIsToldFromInvalidText) {
  EXPECT_EQ(CheckTrailing(R"({"a":1}  )"), Trailing::kNone);
  EXPECT_EQ(CheckTrailing(R"({"a":1}{"a":2})"), Trailing::kData);
  EXPECT_EQ(CheckTrailing(R"({"a":1,})"), Trailing::kInvalid);
}

}  // namespace
}  // namespace tovami::storeformat
