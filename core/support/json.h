// JSON through nlohmann-json, with the two decoding modes of our stores: lenient (undeclared
// keys ignored, keys matched without regard to letter case) and strict (undeclared keys and
// trailing data refused).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::support {

using Json = nlohmann::json;

// How deep arrays and objects may nest in any JSON the program reads: far beyond any real
// document, and shallow enough that no recursive walk over a value can exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// "json nests too deep": a text or value nesting beyond kMaxJsonDepth.
const Err& ErrJsonTooDeep();

// Parses one JSON text; anything after it other than white space is refused, as is a text
// longer than `max_bytes` or nesting beyond kMaxJsonDepth.
Result<Json> ParseJson(std::string_view text, std::size_t max_bytes = 64 << 20);
// The same, keeping the members of objects in document order.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, std::size_t max_bytes = 64 << 20);

// For the stores' files: parses like ParseJson a text whose strings may hold bytes that are not
// UTF-8. An object member whose key or string value held any is left out, and so is an array
// element that held any at any depth (an element is one record); the rest stands. Each path
// left out ("clipboard.shortcut", "days[3]") is added to `dropped`. A text that fails for any
// other reason fails as ParseJson does.
Result<Json> ParseJsonDroppingInvalidText(std::string_view text, std::vector<std::string>& dropped,
                                          std::size_t max_bytes = 64 << 20);
Result<nlohmann::ordered_json> ParseOrderedJsonDroppingInvalidText(std::string_view text,
                                                                   std::vector<std::string>& dropped,
                                                                   std::size_t max_bytes = 64 << 20);

// A parser callback for nlohmann's own parse calls that drops what nests beyond `max_depth`
// and sets `deep`; the caller refuses the result when `deep` is set.
template <typename J>
typename J::parser_callback_t DepthGuard(bool& deep, int max_depth = kMaxJsonDepth) {
  return [&deep, max_depth](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= max_depth) {
      deep = true;
      return false;
    }
    return true;
  };
}

// Whether a value nests no deeper than `max_depth` levels of arrays and objects (without
// recursion).
bool NestsWithin(const Json& value, int max_depth = kMaxJsonDepth);

// A JSON text with "<", ">", "&", U+2028 and U+2029 written as \u escapes. They occur only
// inside strings, so the text keeps its value and can sit inside HTML or a script.
std::string EscapeMarkup(std::string_view json);
// The compact text of a value, invalid UTF-8 replaced by U+FFFD, escaped as above.
std::string SafeDump(const nlohmann::ordered_json& value);

// The value of `key`, preferring an exact match, else the first key equal under simple case
// folding; null when absent.
const Json* FindKey(const Json& object, std::string_view key);

enum class Decoding { kLenient, kStrict };

// Reads the declared fields of one JSON object. A field that is absent or null is left as it
// is. A value of the wrong type is an error naming the field; decoding goes on so the other
// fields still fill. In strict mode every key must be declared. Finish gives the first error.
class ObjectReader {
 public:
  ObjectReader(const Json& value, Decoding mode, std::string where = "");

  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, int64_t& out);
  void Field(std::string_view key, int& out);
  void Field(std::string_view key, uint64_t& out);
  void Field(std::string_view key, double& out);
  void Field(std::string_view key, std::vector<std::string>& out);
  // Any value, copied; one nesting beyond kMaxJsonDepth is refused.
  void Field(std::string_view key, Json& out);
  // A nested object, read by `read` with its own reader in the same mode.
  void Object(std::string_view key, const std::function<void(ObjectReader&)>& read);
  // Each element of an array of objects.
  void Objects(std::string_view key, const std::function<void(ObjectReader&)>& read);

  Err Finish();
  // Paths of the fields whose values had the wrong type (and so were left as they were),
  // nested readers' included, in reading order.
  const std::vector<std::string>& Mistyped() const { return mistyped_; }

 private:
  const Json* Take(std::string_view key);
  void TypeError(std::string_view key, const char* want);
  std::string Path(std::string_view key) const;

  const Json& value_;
  Decoding mode_;
  std::string where_;
  std::vector<std::string> declared_;
  std::vector<std::string> mistyped_;
  Err err_;
};

}  // namespace tovami::support
