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

// Parses one JSON text; anything after it other than white space is refused, as is a text
// longer than `max_bytes`.
Result<Json> ParseJson(std::string_view text, std::size_t max_bytes = 64 << 20);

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
  void Field(std::string_view key, Json& out);
  // A nested object, read by `read` with its own reader in the same mode.
  void Object(std::string_view key, const std::function<void(ObjectReader&)>& read);
  // Each element of an array of objects.
  void Objects(std::string_view key, const std::function<void(ObjectReader&)>& read);

  Err Finish();

 private:
  const Json* Take(std::string_view key);
  void TypeError(std::string_view key, const char* want);
  std::string Path(std::string_view key) const;

  const Json& value_;
  Decoding mode_;
  std::string where_;
  std::vector<std::string> declared_;
  Err err_;
};

}  // namespace tovami::support
