/*
 * Parses JSON text under limits of size and depth, and reads typed fields out of the result. Both
 * value types, sorted and document-ordered, go through one Parse template; the salvaging variant
 * runs it a second time on a text whose bad bytes were replaced by a marker, then cuts out what
 * holds the marker. ObjectReader looks up keys with FindKey, notes each key it was asked for and
 * each type mismatch, and passes errors of nested readers upward. Its Finish must come after the
 * reads, because strict mode compares the object's keys with those noted so far.
 */
#include "core/support/json.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/support/text.h"

namespace tovami::support {
namespace {

// Keys match under simple case folding, as Go's JSON decoding matches field names.
bool EqualFold(std::string_view a, std::string_view b) {
  // Equal bytes need no decoding. Otherwise lengths are compared in code points, which works
  // because simple folding maps one code point to one: "ß" does not equal "ss".
  if (a == b) return true;
  std::u32string x = DecodeUtf8(a), y = DecodeUtf8(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char32_t p, char32_t q) {
           return u_foldCase(static_cast<UChar32>(p), U_FOLD_CASE_DEFAULT) ==
                  u_foldCase(static_cast<UChar32>(q), U_FOLD_CASE_DEFAULT);
         });
}

template <typename J>
Result<J> Parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Fail(NewError("json text of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                         std::to_string(max_bytes)));
  }
  bool deep = false;
  // The parser goes on after the guard drops a container, so a text both too deep and malformed
  // reports "invalid json", and deep is looked at only once the syntax has held.
  J value = J::parse(text.begin(), text.end(), DepthGuard<J>(deep), /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(NewError("invalid json"));
  if (deep) return Fail(ErrJsonTooDeep());
  return value;
}

// A noncharacter stands for each byte that is not UTF-8 while the text is parsed; a text that
// already holds it is not salvaged.
constexpr std::string_view kInvalidMark = "\xEF\xB7\x90";  // U+FDD0

template <typename J>
bool Marked(const J& value) {
  if (value.is_string()) return value.template get_ref<const std::string&>().find(kInvalidMark) != std::string::npos;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key().find(kInvalidMark) != std::string::npos || Marked(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const J& e : value) {
      if (Marked(e)) return true;
    }
  }
  return false;
}

std::string Unmarked(std::string text) {
  // The search resumes at the replaced spot; the replacement does not contain the mark, so the
  // loop ends.
  for (auto at = text.find(kInvalidMark); at != std::string::npos; at = text.find(kInvalidMark, at)) {
    text.replace(at, kInvalidMark.size(), "\uFFFD");
  }
  return text;
}

// Depth is bounded by the parse (kMaxJsonDepth), so recursion is safe.
template <typename J>
void DropMarked(J& value, const std::string& where, std::vector<std::string>& dropped) {
  if (value.is_object()) {
    // Keys are collected first and erased after the loop, since erasing inside it would invalidate
    // the iterator.
    std::vector<std::string> gone;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string path = where.empty() ? it.key() : where + "." + it.key();
      // Only a bad key or a bad scalar costs the member. An object or array under a clean key is
      // entered instead, so {"o":{"s":"ok","t":bad}} loses just "o.t".
      if (it.key().find(kInvalidMark) != std::string::npos || (!it.value().is_structured() && Marked(it.value()))) {
        gone.push_back(it.key());
        dropped.push_back(Unmarked(path));
      } else {
        DropMarked(it.value(), path, dropped);
      }
    }
    for (const std::string& key : gone) value.erase(key);
  } else if (value.is_array()) {
    J kept = J::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      // An element goes as a whole if a mark sits at any depth in it, so kept ones need no further
      // walk. The index is the one in the original array: dropping elements 1 and 2 of four
      // reports [1] and [2].
      if (Marked(value[i])) dropped.push_back(where + "[" + std::to_string(i) + "]");
      else kept.push_back(std::move(value[i]));
    }
    value = std::move(kept);
  }
}

template <typename J>
Result<J> ParseDropping(std::string_view text, std::vector<std::string>& dropped, std::size_t max_bytes) {
  auto parsed = Parse<J>(text, max_bytes);
  // A second try makes sense only when bad bytes can be the cause. A text that already holds the
  // mark is left out because its own characters could not be told from replaced bytes.
  if (parsed || text.size() > max_bytes || IsValidUtf8(text) || text.find(kInvalidMark) != std::string_view::npos) {
    return parsed;
  }
  const std::string marked_text = ReplaceInvalidUtf8(text, kInvalidMark);
  // The mark takes three bytes, so the marked text can outgrow max_bytes although the original
  // passed; its own size is the limit here.
  auto marked = Parse<J>(marked_text, marked_text.size());
  // The error given is that of the original text, and dropped has not been touched yet.
  if (!marked) return parsed;
  DropMarked(*marked, "", dropped);
  return marked;
}

}  // namespace

Result<Json> ParseJsonDroppingInvalidText(std::string_view text, std::vector<std::string>& dropped,
                                          std::size_t max_bytes) {
  return ParseDropping<Json>(text, dropped, max_bytes);
}

Result<nlohmann::ordered_json> ParseOrderedJsonDroppingInvalidText(std::string_view text,
                                                                   std::vector<std::string>& dropped,
                                                                   std::size_t max_bytes) {
  return ParseDropping<nlohmann::ordered_json>(text, dropped, max_bytes);
}

const Err& ErrJsonTooDeep() {
  // Built once on first use and shared, so callers can test an error chain against this one
  // object.
  static const Err err = NewError("json nests too deep: more than " + std::to_string(kMaxJsonDepth) + " levels");
  return err;
}

Result<Json> ParseJson(std::string_view text, std::size_t max_bytes) { return Parse<Json>(text, max_bytes); }

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, std::size_t max_bytes) {
  return Parse<nlohmann::ordered_json>(text, max_bytes);
}

// Walks with its own stack, so depth costs heap and not call stack. The root counts as depth 0 and
// a container at max_depth fails: with a limit of 1, [1] passes and [[1]] does not.
bool NestsWithin(const Json& value, int max_depth) {
  std::vector<std::pair<const Json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= max_depth) return false;
    for (const Json& e : *v) {
      if (e.is_structured()) todo.emplace_back(&e, depth + 1);
    }
  }
  return true;
}

std::string EscapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the triple; the loop's own step passes the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string SafeDump(const nlohmann::ordered_json& value) {
  // With the replace handler dump does not throw on invalid UTF-8, as its default would.
  return EscapeMarkup(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The pointer leads into object and lasts only while that value lives unchanged. Among several
// keys that fold alike the first in iteration order wins, which for Json is byte order: "MODE"
// finds "Mode" before "mode".
const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Keeps a reference, so value must outlive the reader. Null counts as an object without members.
// For another non-object the error is set at once and later reads find nothing.
ObjectReader::ObjectReader(const Json& value, Decoding mode, std::string where)
    : value_(value), mode_(mode), where_(std::move(where)) {
  if (!value_.is_object() && !value_.is_null()) {
    mistyped_.push_back(where_);
    err_ = NewError((where_.empty() ? std::string("json value") : where_) + " is not an object");
  }
}

std::string ObjectReader::Path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

const Json* ObjectReader::Take(std::string_view key) {
  // Noted even when the key is absent or null, since strict mode asks whether the key was
  // declared, not whether it had a value.
  declared_.emplace_back(key);
  const Json* v = FindKey(value_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void ObjectReader::TypeError(std::string_view key, const char* want) {
  mistyped_.push_back(Path(key));
  // Every mismatch lands in mistyped_, but err_ keeps the first.
  if (!err_) err_ = NewError("json field " + Path(key) + " must be " + want);
}

void ObjectReader::Field(std::string_view key, bool& out) {
  if (const Json* v = Take(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else TypeError(key, "a boolean");
  }
}

void ObjectReader::Field(std::string_view key, std::string& out) {
  if (const Json* v = Take(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else TypeError(key, "a string");
  }
}

void ObjectReader::Field(std::string_view key, int64_t& out) {
  if (const Json* v = Take(key)) {
    if (v->is_number_integer()) {
      // An unsigned value above 2^63-1 would turn negative in the conversion, so
      // 9223372036854775808 is refused.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        TypeError(key, "a 64-bit integer");
      } else {
        out = v->get<int64_t>();
      }
    } else {
      TypeError(key, "an integer");
    }
  }
}

void ObjectReader::Field(std::string_view key, int& out) {
  // Starting from out lets an absent or mistyped field pass the range check and write back the
  // value it had.
  int64_t wide = out;
  Field(key, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    TypeError(key, "a 32-bit integer");
    return;
  }
  out = static_cast<int>(wide);
}

void ObjectReader::Field(std::string_view key, uint64_t& out) {
  if (const Json* v = Take(key)) {
    // The stored kind decides: the parser stores 7 as unsigned and -7 as signed.
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else TypeError(key, "a non-negative integer");
  }
}

void ObjectReader::Field(std::string_view key, double& out) {
  if (const Json* v = Take(key)) {
    if (v->is_number()) out = v->get<double>();
    else TypeError(key, "a number");
  }
}

void ObjectReader::Field(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = Take(key)) {
    if (!v->is_array()) {
      TypeError(key, "an array of strings");
      return;
    }
    // Collected aside so that a bad element halfway leaves out as it was.
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        TypeError(key, "an array of strings");
        return;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
}

void ObjectReader::Field(std::string_view key, Json& out) {
  if (const Json* v = Take(key)) {
    // The copy recurses per level.
    if (NestsWithin(*v)) {
      out = *v;
    } else {
      mistyped_.push_back(Path(key));
      // Wrapped rather than rebuilt, so callers can still find ErrJsonTooDeep in the chain.
      if (!err_) err_ = Wrap("json field " + Path(key), ErrJsonTooDeep());
    }
  }
}

void ObjectReader::Object(std::string_view key, const std::function<void(ObjectReader&)>& read) {
  if (const Json* v = Take(key)) {
    if (!v->is_object()) {
      TypeError(key, "an object");
      return;
    }
    ObjectReader nested(*v, mode_, Path(key));
    read(nested);
    mistyped_.insert(mistyped_.end(), nested.mistyped_.begin(), nested.mistyped_.end());
    // Finish runs after read has declared the nested keys; earlier, strict mode would call them
    // unknown.
    if (Err e = nested.Finish(); e && !err_) err_ = e;
  }
}

void ObjectReader::Objects(std::string_view key, const std::function<void(ObjectReader&)>& read) {
  if (const Json* v = Take(key)) {
    if (!v->is_array()) {
      TypeError(key, "an array");
      return;
    }
    std::size_t i = 0;
    for (const auto& item : *v) {
      // A null element is read as an empty object. One of another type, such as 3, reports its
      // path, say "days[0]", and read still runs on it without finding fields.
      ObjectReader nested(item, mode_, Path(key) + "[" + std::to_string(i++) + "]");
      read(nested);
      mistyped_.insert(mistyped_.end(), nested.mistyped_.begin(), nested.mistyped_.end());
      if (Err e = nested.Finish(); e && !err_) err_ = e;
    }
  }
}

Err ObjectReader::Finish() {
  // An earlier error outranks unknown keys, so strict mode looks for those only when all reads
  // went well.
  if (err_ || mode_ != Decoding::kStrict || !value_.is_object()) return err_;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    bool known = std::any_of(declared_.begin(), declared_.end(),
                             [&](const std::string& d) { return EqualFold(d, it.key()); });
    if (!known) return NewError("json " + (where_.empty() ? std::string("object") : where_) + " has unknown field " + it.key());
  }
  return nullptr;
}

}  // namespace tovami::support
