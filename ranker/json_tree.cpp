/*
 * Parses JSON text into a tree of JsonNode values that keeps duplicate keys in source order.
 * parse_json_tree rejects a byte-order mark and NUL bytes, then lets the nlohmann SAX parser drive
 * TreeBuilder, whose callbacks attach each value to the innermost open container. A callback that
 * returns false stops the parse, and the builder's error text becomes the result. Lookups on the
 * finished tree scan the keys of an object, which run parallel to its items.
 */
#include "ranker/json_tree.h"

#include <nlohmann/json.hpp>

namespace tovami::ranker {
namespace {

// Deeper nesting than this is never meaningful here and would only cost stack in the tree's
// destructor.
constexpr std::size_t kMaxDepth = 256;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = value;
    return add(std::move(n));
  }
  // The parser calls this for integers with a minus sign; only the kind is kept, not the value.
  bool number_integer(json::number_integer_t) {
    JsonNode n;
    n.kind = JsonNode::Kind::Signed;
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonNode n;
    n.kind = JsonNode::Kind::Unsigned;
    n.number = value;
    return add(std::move(n));
  }
  // Integers too large for 64 bits also arrive here, as the parser falls back to floating point
  // for them.
  bool number_float(json::number_float_t, const std::string&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    return add(std::move(n));
  }
  bool string(std::string& value) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(std::string& value) {
    // Held until the member's value arrives; place() then stores both together, so keys[i] always
    // names items[i].
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its line and column.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = what;
    return false;
  }

  JsonNode root;
  std::string error_;

 private:
  JsonNode* place(JsonNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    JsonNode* parent = stack_.back();
    // Closing a nested container needs no key handling, because its key was consumed here when it
    // was opened.
    if (parent->kind == JsonNode::Kind::Object) parent->keys.push_back(std::move(pending_key_));
    parent->items.push_back(std::move(n));
    // The pointer stays valid while the node is open: its parent gains no further item until the
    // node is closed and popped, so the parent's storage does not move under it.
    return &parent->items.back();
  }
  bool add(JsonNode n) {
    place(std::move(n));
    return true;
  }
  bool open(JsonNode::Kind kind) {
    // 256 open containers are accepted and the 257th fails. The parser does not call parse_error
    // when a callback returns false, so the message is set here.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    JsonNode n;
    n.kind = kind;
    stack_.push_back(place(std::move(n)));
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string pending_key_;
};

}  // namespace

const JsonNode* JsonNode::last(std::string_view key) const {
  // Searches from the end, so for {"a":1,"a":2} the node for 2 is returned. Callers that must
  // refuse duplicates can check count() first.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::size_t JsonNode::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& k : keys) n += k == key ? 1 : 0;
  return n;
}

tl::expected<JsonNode, std::string> parse_json_tree(std::string_view text) {
  // The library would skip a byte-order mark silently; it is not JSON white space.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return tl::unexpected<std::string>("a byte-order mark is not allowed");
  }
  // The library reads a NUL byte as the end of its input; in JSON text it is always a fault
  // (inside a string it would have to be escaped).
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return tl::unexpected<std::string>("a NUL byte at offset " + std::to_string(nul) +
                                       " is not allowed");
  }
  TreeBuilder builder;
  // The two flags make trailing text after the value an error and disallow comments.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    return tl::unexpected<std::string>(builder.error_.empty() ? "invalid JSON" : builder.error_);
  }
  // root is a member, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

std::string_view kind_name(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return "boolean";
    case JsonNode::Kind::Unsigned: return "unsigned integer";
    case JsonNode::Kind::Signed: return "negative integer";
    case JsonNode::Kind::Float: return "non-integer number";
    case JsonNode::Kind::String: return "string";
    case JsonNode::Kind::Array: return "array";
    case JsonNode::Kind::Object: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

}  // namespace tovami::ranker
