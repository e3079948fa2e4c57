// Generic JSON values as the client reads and writes them: the lenient decoder of reply
// bodies, the compact canonical text, deep copies and recursive merges, and the reading
// conventions of the reply parsers (missing or mistyped members read as empty).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::telvano {

using Json = nlohmann::json;
using support::Err;
using support::Result;

// Decodes one JSON text: a repeated member keeps its last value, invalid UTF-8 becomes
// U+FFFD, every number becomes a double.
Result<Json> DecodeJson(std::string_view text);

// Compact text: sorted members, "<" ">" "&" U+2028 U+2029 escaped, shortest doubles (integral
// ones without fraction, exponent only below 1e-6 or from 1e21). "" when it cannot be written.
std::string JsonText(const Json& value);

// The shortest digits that read back as `d`; exponent form (sign, at least `min_exp_digits`
// digits) when the decimal exponent is below `exp_low` or at least `exp_high`.
std::string FormatShortest(double d, int exp_low, int exp_high, int min_exp_digits);

// Deep copy. JSON values copy by value, so this is a plain copy; kept for the places that
// must not share what they hand out.
inline Json CloneValue(const Json& value) { return value; }

// A new object: `base` with `overlay` merged over it, objects recursively.
Json DeepMerge(const Json& base, const Json& overlay);

// a + b and a - b, held at the 64-bit limits instead of wrapping (token counts come from
// outside).
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingSub(int64_t a, int64_t b);

// A number as a 64-bit integer (doubles truncated toward zero, saturated); anything else 0.
int64_t Num(const Json& value);

// Not missing, null, false, "", [] or {}.
bool NonEmpty(const Json* value);
inline bool NonEmpty(const Json& value) { return NonEmpty(&value); }

// Member readers: missing or mistyped members read as "", {} or [].
const Json* Member(const Json& object, std::string_view key);
std::string Str(const Json& object, std::string_view key);
const Json& Obj(const Json& object, std::string_view key);
const Json& Arr(const Json& object, std::string_view key);
// An element of a list read as an object ({} when it is not one).
const Json& AsObj(const Json& value);

}  // namespace tovami::telvano
