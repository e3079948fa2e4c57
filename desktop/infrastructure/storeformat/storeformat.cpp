/*
 * Converts times between wall clock values, a seconds-and-nanoseconds form and RFC 3339 text,
 * encodes JSON with markup escaped, sorts JSON text by what follows its first value, and writes or
 * tests hex. A Time holds UTC seconds with its offset kept beside them: ParseTime subtracts the
 * offset and FormatTime adds it back, so text comes back in the zone it was written in. The
 * functions share no state and can be called in any order. Bad input to the parser or encoder
 * comes back as a failed Result.
 */
#include "desktop/infrastructure/storeformat/storeformat.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace tovami::storeformat {

namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits at pos. The length test comes before any indexing, so callers may
// pass a pos near or past the end. On failure out may hold a partial number and must not be used.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string Escape(std::string text) { return support::EscapeMarkup(text); }

// Accepts every event; only whether the first value parses matters.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // sax_parse returns this value on a syntax error, so false is what leads CheckTrailing to
  // kInvalid.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

Time FromWall(support::WallTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  Time out;
  out.unix_seconds = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but nanos must stay in 0..999999999. One nanosecond before
  // 1970 gives seconds 0 and rem -1, which becomes seconds -1 and nanos 999999999.
  if (rem < 0) {
    rem += 1000000000;
    out.unix_seconds -= 1;
  }
  out.nanos = static_cast<std::int32_t>(rem);
  return out;
}

support::WallTime ToWall(const Time& t) {
  constexpr std::int64_t kMax = 9223372035LL;  // seconds that fit in int64 nanoseconds
  // The zero time of year 1 is far outside the range and would overflow when turned into
  // nanoseconds; it becomes -kMax instead. kMax leaves room for nanos to be added after the clamp.
  std::int64_t s = std::clamp<std::int64_t>(t.unix_seconds, -kMax, kMax);
  return support::WallTime{} + duration_cast<support::WallTime::duration>(seconds(s) + nanoseconds(t.nanos));
}

std::string FormatTime(const Time& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Local times before 1970 need rounding down as well: local -1 gives day 0 and secs -1,
  // corrected to day -1 and 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  // 500000000 is printed as ".500000000" and cut to ".5". With zero nanos the loop would leave a
  // bare dot, which ParseTime refuses.
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    // The sign is printed on its own, so the divisions work on the magnitude: -12600 gives
    // "-03:30".
    int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

support::Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return support::Fail(support::NewError("invalid RFC 3339 time " + std::string(s.substr(0, 64)))); };
  int y, mo, d, h, mi, sec;
  // The size test must precede the fixed indexes, which reach 18. The shortest accepted text has
  // 20 characters: 19 for date and time, one for "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2026-02-30 fails here. Second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit counts tenths of a second: ".25" adds 200000000 and 50000000.
    // Digits after the ninth are consumed but dropped, so longer fractions are truncated, not
    // rounded.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Digits proves that two hour digits exist, but not the colon after them, hence the separate
    // bound on pos + 3.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // Subtracting the offset gives UTC: 23:45:01+01:00 is stored as the same seconds as 22:45:01Z.
  t.unix_seconds = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 +
                   mi * 60 + sec - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// dump throws on text that is not valid UTF-8; the catch turns that into a failed Result, so
// callers need no handler.
template <typename J>
support::Result<std::string> EncodeSafe(const J& value, int indent) {
  try {
    return Escape(value.dump(indent));
  } catch (const std::exception& e) {
    return support::Fail(support::NewError(std::string("json encoding failed: ") + e.what()));
  }
}
// The template body is in this source file, so other files can link only against the types
// instantiated here. A new JSON type needs its own line.
template support::Result<std::string> EncodeSafe(const nlohmann::json&, int);
template support::Result<std::string> EncodeSafe(const nlohmann::ordered_json&, int);

Trailing CheckTrailing(std::string_view text) {
  if (support::ParseJson(text)) return Trailing::kNone;
  NullSax sax;
  // Reached only when the text as a whole does not parse. Non-strict parsing stops after the first
  // value, so {"a":1}{"a":2} gives kData, while {"a":1,} breaks inside the first value and gives
  // kInvalid.
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                /*strict=*/false)) {
    return Trailing::kData;
  }
  return Trailing::kInvalid;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0..15 for bytes above 0x7f; a signed char could index
  // before the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Accepts both letter cases and any length, odd ones included; empty text counts as hex.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tovami::storeformat
