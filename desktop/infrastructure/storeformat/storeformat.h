// Text forms shared by the stores and the account-server clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "core/support/json.h"

namespace tovami::storeformat {

// A time with the UTC offset it was written with; the default value is the zero time,
// midnight UTC of 1 January of year 1.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::int64_t unix_seconds = kZeroUnix;
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // east of UTC

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // The same instant (offsets ignored).
  bool SameInstant(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
  friend bool operator==(const Time&, const Time&) = default;
};

Time FromWall(support::WallTime t);
// Clamped to the range of WallTime.
support::WallTime ToWall(const Time& t);

// RFC 3339: "YYYY-MM-DDThh:mm:ss", the fractional seconds with trailing zeros dropped, then "Z"
// for offset 0 or "+hh:mm".
std::string FormatTime(const Time& t);
// Strict RFC 3339 (upper or lower case T and Z accepted).
support::Result<Time> ParseTime(std::string_view text);

// Compact JSON with "<", ">", "&", U+2028 and U+2029 written as \u escapes. Fails on text that
// is not valid UTF-8.
template <typename J>
support::Result<std::string> EncodeSafe(const J& value, int indent = -1);

enum class Trailing { kNone, kData, kInvalid };
// Whether the text holds exactly one JSON value (kNone), one value followed by more (kData), or
// does not begin with a valid value (kInvalid).
Trailing CheckTrailing(std::string_view text);

// Lower-case hex text of the bytes.
std::string Hex(std::string_view bytes);
bool IsHex(std::string_view text);

}  // namespace tovami::storeformat
