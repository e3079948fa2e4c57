// The engine's own strict JSON reader and compact writer. Numbers keep the text they were
// written in, so reading and writing a number never changes it; every fault is one fixed
// sentence with the byte offset, which the worker hands back to its peer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/core/json_text.h"

namespace speech::worker {

inline constexpr int kJsonMaxDepth = 64;

// What one text may hold. A value costs its tree about a hundred bytes however short its text
// ("0," is two), so a text from outside is bounded by its values as well as by its bytes; the
// parse stops at the first value past the bound, before the tree grows any further.
struct JsonBounds {
  size_t bytes = static_cast<size_t>(-1);
  size_t values = static_cast<size_t>(-1);
  int depth = kJsonMaxDepth;
};

struct JsonMember;

struct JsonValue {
  enum Kind { null, boolean, number, string, array, object };
  Kind kind = null;
  bool flag = false;
  // A number's source text, or a string's bytes with the escapes resolved.
  std::string text;
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;

  // The first member of the name; null when this is no object or has none.
  const JsonValue* find(std::string_view name) const;
  // A number written without ".", "e" or "E".
  bool is_integer() const;
};

// A member of an object, named as std::pair's halves (a pair cannot hold the incomplete value).
struct JsonMember {
  std::string first;
  JsonValue second;
};

// Throws std::invalid_argument: the fault's sentence + " at byte " + the offset.
JsonValue parse_json(std::string_view text);
// The same within the bounds; a text past them is refused in the same way, with the bound named.
JsonValue parse_json(std::string_view text, const JsonBounds& bounds);
std::string json_text(const JsonValue& value);
// json_text cut to 60 bytes at a character boundary, with "..." when cut.
std::string json_excerpt(const JsonValue& value);

// The one JSON string and number writer, the engine's own: a string literal with \t \n \r \"
// \\ and \u00xx for other control bytes; "null" for a number that is not finite, else the
// shortest %g text that reads back equal, in fixed form for 1e-4 <= |x| < 1e17.
using speech::json_number;
using speech::json_quote;

}  // namespace speech::worker
