// A JSON value tree that keeps every object member in order, repeated keys included, so that
// each reader can apply its own rule for them (later value wins, or a fault).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tovami::ranker {

struct JsonNode {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;       // Unsigned only
  std::string text;               // String only
  std::vector<JsonNode> items;    // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items

  // The value of the last member named `key`, or null.
  const JsonNode* last(std::string_view key) const;
  // How many members are named `key`.
  std::size_t count(std::string_view key) const;
};

// Parses strict JSON text holding exactly one value with only space, tab, CR or LF around it.
// A byte-order mark is refused. The error is the reader's description of the fault.
tl::expected<JsonNode, std::string> parse_json_tree(std::string_view text);

// The name of a kind, for fault descriptions.
std::string_view kind_name(JsonNode::Kind kind);

}  // namespace tovami::ranker
