/*
 * Reads a JSON request line into a Request, checks it against the protocol's bounds and formats
 * reply lines. Requests pass two stages: read_request judges form, meaning JSON syntax, keys and
 * types, and explains a fault in words; validate_request then judges lengths, counts and offsets
 * and answers only yes or no. Text sizes and offsets are counted in UTF-8 bytes, not characters.
 * The reply functions build on quote_json and format_score, and nothing here keeps state between
 * lines.
 */
#include "ranker/protocol.h"

#include <charconv>
#include <cmath>

#include "ranker/json_tree.h"

namespace tovami::ranker {
namespace {

using Unreadable = tl::unexpected<std::string>;

// The node is const, so the text is copied. The key only serves to word the error.
tl::expected<std::string, std::string> as_string(const JsonNode& n, std::string_view key) {
  if (n.kind != JsonNode::Kind::String) {
    return Unreadable(std::string(key) + " must be a string, not " +
                      std::string(kind_name(n.kind)));
  }
  return n.text;
}

tl::expected<std::uint64_t, std::string> as_unsigned(const JsonNode& n, std::string_view key) {
  if (n.kind != JsonNode::Kind::Unsigned) {
    return Unreadable(std::string(key) + " must be an unsigned integer, not " +
                      std::string(kind_name(n.kind)));
  }
  return n.number;
}

// Refuses keys outside `allowed` and keys given twice.
tl::expected<void, std::string> check_keys(const JsonNode& object,
                                          std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    const std::string& k = object.keys[i];
    bool known = false;
    for (auto a : allowed) known = known || a == k;
    if (!known) return Unreadable("unknown key \"" + k + "\"");
    // Comparing with all earlier keys is quadratic, but an unknown key or the first repeat ends
    // the loop, so it runs at most once more than there are allowed names.
    for (std::size_t j = 0; j < i; ++j) {
      if (object.keys[j] == k) return Unreadable("key \"" + k + "\" is repeated");
    }
  }
  return {};
}

// All five members are required, though empty strings and odd offsets still pass at this stage.
// Because check_keys has refused repeats, last() finds the only member of that name.
tl::expected<PickCandidate, std::string> read_candidate(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Object) return Unreadable("a candidate must be an object");
  if (auto ok = check_keys(n, {"id", "text", "source", "start", "end"}); !ok) {
    return Unreadable(ok.error());
  }
  PickCandidate c;
  for (std::string_view key : {"id", "text", "source"}) {
    const JsonNode* v = n.last(key);
    if (v == nullptr) return Unreadable("a candidate lacks \"" + std::string(key) + "\"");
    auto s = as_string(*v, key);
    if (!s) return Unreadable(s.error());
    (key == "id" ? c.id : key == "text" ? c.text : c.source) = std::move(*s);
  }
  for (std::string_view key : {"start", "end"}) {
    const JsonNode* v = n.last(key);
    if (v == nullptr) return Unreadable("a candidate lacks \"" + std::string(key) + "\"");
    auto u = as_unsigned(*v, key);
    if (!u) return Unreadable(u.error());
    (key == "start" ? c.start : c.end) = *u;
  }
  return c;
}

// Whether offset falls between two characters of UTF-8 input. Bytes 0x80 to 0xBF continue a
// character, others start one: in "a你" the offsets 0, 1 and 4 are boundaries, while 2 and 3 are
// not. The end is tested first because there is no byte to read there.
bool on_boundary(std::string_view input, std::uint64_t offset) {
  if (offset == input.size()) return true;
  if (offset > input.size()) return false;
  const auto b = static_cast<unsigned char>(input[offset]);
  return b < 0x80 || b > 0xBF;
}

}  // namespace

// Members may come in any order and only before is required. Absent ones keep the defaults of
// Request, so a line without score is a pick request. A null is refused as a wrong type, not
// treated as absent.
tl::expected<Request, std::string> read_request(std::string_view line) {
  auto tree = parse_json_tree(line);
  if (!tree) return Unreadable(tree.error());
  const JsonNode& root = *tree;
  if (root.kind != JsonNode::Kind::Object) return Unreadable("a request must be an object");
  if (auto ok = check_keys(root, {"score", "after", "session", "input", "before", "candidates",
                                 "texts"});
      !ok) {
    return Unreadable(ok.error());
  }
  Request r;
  if (const JsonNode* v = root.last("score")) {
    if (v->kind != JsonNode::Kind::Bool) return Unreadable("score must be true or false");
    r.score = v->boolean;
  }
  for (std::string_view key : {"after", "session", "input", "before"}) {
    const JsonNode* v = root.last(key);
    if (v == nullptr) {
      if (key == "before") return Unreadable("a request lacks \"before\"");
      continue;
    }
    auto s = as_string(*v, key);
    if (!s) return Unreadable(s.error());
    (key == "after" ? r.after : key == "session" ? r.session : key == "input" ? r.input
                                                                              : r.before) =
        std::move(*s);
  }
  if (const JsonNode* v = root.last("candidates")) {
    if (v->kind != JsonNode::Kind::Array) return Unreadable("candidates must be an array");
    for (const auto& item : v->items) {
      auto c = read_candidate(item);
      if (!c) return Unreadable(c.error());
      r.candidates.push_back(std::move(*c));
    }
  }
  if (const JsonNode* v = root.last("texts")) {
    if (v->kind != JsonNode::Kind::Array) return Unreadable("texts must be an array");
    for (const auto& item : v->items) {
      // The label takes the place of a key name, so the error reads "a text must be a string, not
      // ...".
      auto s = as_string(item, "a text");
      if (!s) return Unreadable(s.error());
      r.texts.push_back(std::move(*s));
    }
  }
  return r;
}

// The score flag selects the rules, and the fields that belong only to the other kind must be
// empty. An empty field and an absent one look the same here, so "session":"" passes in a score
// request.
bool validate_request(const Request& r) {
  if (r.score) {
    if (!r.session.empty() || !r.input.empty() || !r.candidates.empty()) return false;
    if (r.before.size() > 2048 || r.after.size() > 2048) return false;
    if (r.texts.empty() || r.texts.size() > 28) return false;
    for (const auto& t : r.texts) {
      if (t.empty() || t.size() > 256) return false;
    }
    return true;
  }
  if (!r.texts.empty() || !r.after.empty()) return false;
  if (r.session.empty() || r.session.size() > 128) return false;
  if (r.input.empty() || r.input.size() > 256) return false;
  if (r.before.size() > 2048) return false;
  if (r.candidates.empty() || r.candidates.size() > 27) return false;
  for (const auto& c : r.candidates) {
    if (c.id.empty() || c.id.size() > 64) return false;
    if (c.text.empty() || c.text.size() > 256) return false;
    if (c.source.size() > 64) return false;
    // The offsets form a half-open range that may not be empty. Bounding c.end also bounds
    // c.start, so both lie within the input before their bytes are examined.
    if (c.start >= c.end || c.end > r.input.size()) return false;
    if (!on_boundary(r.input, c.start) || !on_boundary(r.input, c.end)) return false;
  }
  return true;
}

std::string quote_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xE4 is negative and would pass the test for
    // control characters; the unsigned copy prevents that.
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Lays out the digits by decimal exponent: plain notation for exponents -5 to 15, scientific
// outside. The digits are the shortest for the widened double, so -3.2f gives -3.200000047683716.
// Whole numbers get ".0", so 3 becomes 3.0.
std::string format_score(float score) {
  const double v = static_cast<double>(score);
  // Zero compares equal to -0.0, so only signbit can keep the sign.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view ex = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus; with the plus left in, e+02 would leave exp10
  // at 0.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int count = static_cast<int>(digits.size());
  if (exp10 >= 0 && exp10 <= 15) {
    // 123.456f has exp10 2 and more than three digits, so the point goes after the third. 100 has
    // the single digit 1 and exp10 2, so two zeros are added before ".0".
    if (count > exp10 + 1) {
      out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exp10 + 1 - count), '0');
      out += ".0";
    }
  } else if (exp10 >= -5 && exp10 <= -1) {
    out += "0.";
    // The exponent gives the zeros after the point: 0.0625 has digits 625 and exp10 -2, which
    // needs one.
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return out;
}

std::string pick_reply(std::string_view id) { return "{\"pick\":" + quote_json(id) + "}"; }

// Scores keep the order of the vector, and an empty vector gives an empty array.
std::string scores_reply(const std::vector<float>& scores) {
  std::string out = "{\"scores\":[";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += format_score(scores[i]);
  }
  out += "]}";
  return out;
}

}  // namespace tovami::ranker
