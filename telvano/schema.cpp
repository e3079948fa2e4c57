/*
 * Rewrites a JSON Schema into the strict form. StrictSchema copies the input as the root, and Node
 * walks down from there, finishing the children before it applies the rules to the node itself.
 * References are looked up in the untouched root, so an inlined target goes through Node as well.
 * The first error ends the walk and is returned in place of a schema.
 */
#include "telvano/schema.h"

#include <algorithm>

namespace tovami::telvano {
namespace {

Err Fail(const std::string& message) { return support::NewError(message); }

// Works from left to right and does not scan its own replacements again. An empty `from` would
// never advance, so it must not be empty.
std::string ReplaceAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto p = s.find(from, i);
    if (p == std::string::npos) break;
    out.append(s, i, p - i);
    out.append(to);
    i = p + from.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

struct Rewriter {
  const Json& root;
  bool full;

  // `visited` holds the references being expanded on the way down to this node.
  Result<Json> Node(Json node, const std::set<std::string>& visited) const {
    if (!node.is_object()) return node;
    for (const char* key : {"$defs", "definitions", "properties"}) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_object()) continue;
      for (auto& [name, child] : it->items()) {
        if (!child.is_object()) continue;
        auto r = Node(std::move(child), visited);
        if (!r) return r;
        child = std::move(*r);
      }
    }
    for (const char* key : {"anyOf", "oneOf", "allOf", "prefixItems"}) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_array()) continue;
      for (auto& child : *it) {
        if (!child.is_object()) continue;
        auto r = Node(std::move(child), visited);
        if (!r) return r;
        child = std::move(*r);
      }
    }
    for (const char* key : {"items", "additionalProperties", "not"}) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_object()) continue;
      auto r = Node(std::move(*it), visited);
      if (!r) return r;
      *it = std::move(*r);
    }
    auto type = node.find("type");
    // Only the plain string "object" counts, not a list such as ["object","null"], and a value the
    // caller has set is kept.
    if (type != node.end() && type->is_string() && *type == "object" && !node.contains("additionalProperties")) {
      node["additionalProperties"] = false;
    }
    if (!full) return node;
    if (auto props = node.find("properties"); props != node.end() && props->is_object()) {
      Json required = Json::array();
      for (const auto& [name, _] : props->items()) required.push_back(name);  // map order is byte order
      // Replaces any list the caller gave: properties b and a yield ["a","b"].
      node["required"] = std::move(required);
    }
    if (auto def = node.find("default"); def != node.end() && def->is_null()) node.erase(def);
    if (auto all = node.find("allOf"); all != node.end() && all->is_array() && all->size() == 1 && (*all)[0].is_object()) {
      // Copied first, because erasing allOf destroys the element. Its keys then win over those
      // beside it.
      Json only = (*all)[0];
      node.erase("allOf");
      for (auto& [k, v] : only.items()) node[k] = v;
    }
    auto ref = node.find("$ref");
    // A reference that stands alone stays as it is, which also lets recursive schemas through.
    if (ref != node.end() && ref->is_string() && node.size() > 1) {
      std::string text = ref->get<std::string>();
      if (visited.count(text)) return support::Fail(Fail("cyclic schema reference with siblings: " + text));
      if (text.rfind("#/", 0) != 0) return support::Fail(Fail("unsupported schema reference: " + text));
      const Json* at = &root;
      std::string rest = text.substr(2);
      std::size_t start = 0;
      while (true) {
        auto slash = rest.find('/', start);
        std::string seg = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // The order matters: a~01 must become a~1. Decoding ~0 first would produce a new ~1 and
        // end in a/.
        seg = ReplaceAll(ReplaceAll(seg, "~1", "/"), "~0", "~");
        // Only objects can be stepped through, so a path with an array index, such as #/anyOf/0,
        // is rejected.
        if (!at->is_object() || !at->contains(seg)) return support::Fail(Fail("invalid schema reference: " + text));
        at = &(*at)[seg];
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (!at->is_object()) return support::Fail(Fail("invalid schema reference: " + text));
      // A copy for each branch lets two properties use the same reference; only a repeat inside
      // its own expansion is a cycle.
      std::set<std::string> next = visited;
      next.insert(text);
      auto target = Node(*at, next);
      if (!target) return target;
      node.erase("$ref");
      // Keys beside the reference override those of its target.
      for (auto& [k, v] : node.items()) (*target)[k] = v;
      return target;
    }
    return node;
  }
};

}  // namespace

Result<Json> StrictSchema(const Json& schema, bool full) {
  Json root = schema.is_object() ? schema : Json::object();
  Rewriter rw{root, full};
  return rw.Node(root, {});
}

}  // namespace tovami::telvano
