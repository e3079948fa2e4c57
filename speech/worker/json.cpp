/*
 * Reads JSON text into a tree of values and writes such a tree back as compact text. Parsing is
 * recursive descent over one shared position: each reader starts at its first character and leaves
 * the position just past its last. Limits on bytes, values and depth are checked along the way,
 * and every refusal is a std::invalid_argument naming a byte. Numbers stay as the text they were
 * written in, from parse to output, so no digits are lost. A parser object serves one document,
 * since its position and value count are never reset.
 */
#include "speech/worker/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

namespace speech::worker {
namespace {

class Parser {
 public:
  // Keeps a view, not a copy: the text has to outlive the parser. The values it returns own their
  // strings.
  Parser(std::string_view text, const JsonBounds& bounds) : s_(text), bounds_(bounds) {}

  JsonValue document() {
    // Checked before anything is read, so an oversized text costs no parsing.
    if (s_.size() > bounds_.bytes) {
      fail("the text is " + std::to_string(s_.size()) + " bytes, more than the " + std::to_string(bounds_.bytes) +
               " it may be",
           bounds_.bytes);
    }
    skip_space();
    JsonValue v = value(0);
    skip_space();
    // Also what refuses leftovers such as the 1 in "01" or the x in "truex", which the value
    // readers leave unread.
    if (pos_ < s_.size()) fail("the JSON value ends and more follows", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& sentence, size_t at) const {
    throw std::invalid_argument(sentence + " at byte " + std::to_string(at));
  }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // substr shortens at the end of the text, so a word that is cut off compares unequal instead of
  // reading past the end.
  bool starts(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  JsonValue value(int depth) {
    if (pos_ >= s_.size()) fail("a value is missing", s_.size());
    // Containers count as well as what they hold: [1,2] is three values. Member names are not
    // counted.
    if (++values_ > bounds_.values) {
      fail("the text holds more than the " + std::to_string(bounds_.values) + " values it may", pos_);
    }
    const char c = s_[pos_];
    if (c == '[' || c == '{') {
      // The caller's bound can lower the built-in depth but not raise it, which keeps the
      // recursion limited. The outermost value has depth 0, so with a limit of 1 [1] passes and
      // [[1]] is refused.
      const int deepest = std::min(bounds_.depth, kJsonMaxDepth);
      if (depth >= deepest) fail("the values nest more than " + std::to_string(deepest) + " deep", pos_);
      return c == '[' ? array(depth) : object(depth);
    }
    JsonValue v;
    if (c == '"') {
      ++pos_;
      v.kind = JsonValue::string;
      v.text = string_body();
    } else if (starts("true") || starts("false")) {
      v.kind = JsonValue::boolean;
      v.flag = c == 't';
      pos_ += v.flag ? 4 : 5;
    } else if (starts("null")) {
      pos_ += 4;
    } else {
      v.kind = JsonValue::number;
      v.text = number();
    }
    return v;
  }

  JsonValue array(int depth) {
    JsonValue v;
    v.kind = JsonValue::array;
    ++pos_;
    skip_space();
    // The empty array is settled here, because after a comma a value is required: in [1,] the ]
    // reaches number() and is refused.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      skip_space();
      v.elements.push_back(value(depth + 1));
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      fail("',' or ']' is missing", pos_);
    }
  }

  JsonValue object(int depth) {
    JsonValue v;
    v.kind = JsonValue::object;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    // Names seen so far, so that a line of many members is not read in quadratic time.
    std::unordered_set<std::string> names;
    for (;;) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("a member's name is missing", pos_);
      ++pos_;
      std::string name = string_body();
      if (!names.insert(name).second) fail("the member \"" + name + "\" appears twice", pos_);
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("':' is missing after a member's name", pos_);
      ++pos_;
      skip_space();
      JsonValue member = value(depth + 1);
      v.members.push_back(JsonMember{std::move(name), std::move(member)});
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      fail("',' or '}' is missing", pos_);
    }
  }

  // Writes one code point in one to four bytes: U+20AC becomes E2 82 AC. The caller has already
  // ruled out lone surrogates, and a pair reaches at most U+10FFFF, so four bytes suffice.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hexadecimal digits after a "\u" whose u has just been passed.
  uint32_t hex4() {
    // The subtraction cannot wrap, since the position never passes the end of the text.
    if (s_.size() - pos_ < 4) fail("a \\u escape is cut short", pos_);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("a \\u escape has a character that is not hexadecimal", pos_);
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  // Starts just past the opening quote and ends just past the closing one. Bytes from 0x80 up are
  // copied as they stand.
  std::string string_body() {
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("a string is not closed", s_.size());
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("a string holds a control character, which JSON writes as an escape", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) fail("a string is not closed", s_.size());
      const char e = s_[pos_];
      switch (e) {
        case '"': case '\\': case '/': out += e; ++pos_; break;
        case 'b': out += '\b'; ++pos_; break;
        case 'f': out += '\f'; ++pos_; break;
        case 'n': out += '\n'; ++pos_; break;
        case 'r': out += '\r'; ++pos_; break;
        case 't': out += '\t'; ++pos_; break;
        case 'u': {
          ++pos_;
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a \\u escape is the second half of a surrogate pair without the first", pos_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!starts("\\u")) fail("a \\u escape is the first half of a surrogate pair without the second", pos_);
            pos_ += 2;
            const uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a surrogate pair's second half is not one", pos_);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail(std::string("a string has the escape \\") + e + ", which JSON does not have", pos_);
      }
    }
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Checks the grammar and returns the characters unconverted, so size and precision are left to
  // whoever uses the value. After a leading 0 no further digit is read.
  std::string number() {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      // Any character that begins no value ends up here, hence the general wording.
      fail("a value is not JSON", pos_);
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) fail("a number's fraction has no digits", pos_);
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) fail("a number's exponent has no digits", pos_);
      while (digit()) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string_view s_;
  JsonBounds bounds_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

// Appends to one string throughout the recursion. Members keep the order they were stored in, and
// no spaces are written.
void write(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::null: out += "null"; break;
    case JsonValue::boolean: out += v.flag ? "true" : "false"; break;
    case JsonValue::number: out += v.text; break;
    case JsonValue::string: out += json_quote(v.text); break;
    case JsonValue::array:
      out += '[';
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i > 0) out += ',';
        write(v.elements[i], out);
      }
      out += ']';
      break;
    case JsonValue::object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        out += json_quote(v.members[i].first);
        out += ':';
        write(v.members[i].second, out);
      }
      out += '}';
      break;
  }
}

}  // namespace

// Null both when the member is absent and when this value is not an object. The pointer leads into
// this value and lasts only as long as its members are left alone.
const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind != object) return nullptr;
  for (const auto& [n, v] : members) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Judges the spelling, not the amount: 1.0 and 1e3 are not integers here, and an integer of any
// length is, so a caller still has to check the range.
bool JsonValue::is_integer() const {
  return kind == number && text.find_first_of(".eE") == std::string::npos;
}

JsonValue parse_json(std::string_view text) { return Parser(text, JsonBounds{}).document(); }

JsonValue parse_json(std::string_view text, const JsonBounds& bounds) { return Parser(text, bounds).document(); }

std::string json_text(const JsonValue& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string json_excerpt(const JsonValue& value) {
  std::string text = json_text(value);
  if (text.size() <= 60) return text;
  // Cuts at 60 bytes without splitting a UTF-8 character. If a three-byte character fills bytes 59
  // to 61, byte 60 is a continuation byte, n steps back to 59 and the whole character is dropped.
  // With the dots the result is at most 63 bytes.
  size_t n = 60;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text + "...";
}

}  // namespace speech::worker
