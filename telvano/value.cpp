/*
 * Reads JSON text into values, writes values back as compact text, and offers lookups that answer
 * with a default instead of failing. DecodeJson repairs invalid UTF-8, parses, refuses text that
 * nests too deeply and turns integers into doubles. JsonText goes the other way through Write; a
 * false from any level travels up and becomes an empty string, which callers have to test for.
 * Str, Obj and Arr build on Member, and the lookups that return references fall back to shared
 * empty containers.
 */
#include "telvano/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::telvano {
namespace {

// Without recursion, so that no value can exhaust the stack.
void ToDoubles(Json& root) {
  // The stored pointers stay valid because only numbers are overwritten and no container changes
  // its size.
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json& v = *todo.back();
    todo.pop_back();
    if (v.is_object() || v.is_array()) {
      for (auto& e : v) todo.push_back(&e);
    } else if (v.is_number_integer()) {
      // Integers beyond 2^53 are rounded to the nearest double here.
      v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
    }
  }
}

// A static object, so that Obj and AsObj can return a reference that outlives the call.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}
const Json& EmptyArray() {
  static const Json empty = Json::array();
  return empty;
}

void WriteString(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view text = raw;
  // text becomes a view into fixed, which is why fixed is declared outside this branch.
  if (!support::IsValidUtf8(raw)) text = fixed = support::ToValidUtf8(raw);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes; together with the loop's own step this skips the whole
      // sequence.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// JSON has no notation for NaN or infinity, so they make the whole write fail. Exponents from -6
// to 20 are written in plain decimals: 1e20 gets all its zeros, 1e21 becomes "1e+21".
bool WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  out += FormatShortest(d, -6, 21, 1);
  return true;
}

bool Write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Json::value_t::number_float: return WriteDouble(out, v.get<double>());
    case Json::value_t::string: WriteString(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!Write(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      // std::map keeps members in ascending byte order already.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, k);
        out.push_back(':');
        if (!Write(out, e)) return false;
      }
      out.push_back('}');
      return true;
    }
    default: return false;
  }
}

}  // namespace

// d must be finite, which WriteDouble checks first. Without a precision, std::to_chars yields the
// shortest digits that read back as the same double; the rest only moves the decimal point.
std::string FormatShortest(double d, int exp_low, int exp_high, int min_exp_digits) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string out;
  if (s[0] == '-') {
    out.push_back('-');
    s.erase(0, 1);
  }
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < exp_low || exp >= exp_high) {
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    // Pads the exponent with zeros: 1e-7 becomes "1e-7" for a minimum of 1 and "1e-07" for 2.
    if (static_cast<int>(digits.size()) < min_exp_digits)
      digits = std::string(static_cast<std::size_t>(min_exp_digits) - digits.size(), '0') + digits;
    out += s.substr(0, e);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += digits;
    return out;
  }
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  if (exp >= 0) {
    // 1500 arrives as digits "15" with exponent 3, so whole is 4 and two zeros are added. 123.456
    // has exponent 2 and is split after three digits.
    auto whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
}

Result<Json> DecodeJson(std::string_view text) {
  std::string fixed;
  if (!support::IsValidUtf8(text)) fixed = support::ToValidUtf8(text);
  Json v;
  bool deep = false;
  try {
    // An empty fixed means that no repair was needed. deep is set through the guard during the
    // parse, so it can be read only afterwards.
    v = fixed.empty() ? Json::parse(text, support::DepthGuard<Json>(deep)) : Json::parse(fixed, support::DepthGuard<Json>(deep));
  } catch (const std::exception& e) {
    return support::Fail(support::NewError(e.what()));
  }
  // Every walk over a value recurses per level.
  if (deep) return support::Fail(support::ErrJsonTooDeep());
  ToDoubles(v);
  return v;
}

std::string JsonText(const Json& value) {
  std::string out;
  if (!Write(out, value)) return "";
  return out;
}

// The overlay wins, but two objects under one key are merged: {"a": {"x": 1, "y": 2}} with {"a":
// {"y": 3}} gives {"a": {"x": 1, "y": 3}}. Arrays are replaced whole, and a null overwrites
// instead of deleting.
Json DeepMerge(const Json& base, const Json& overlay) {
  Json out = base.is_object() ? base : Json::object();
  if (!overlay.is_object()) return out;
  for (const auto& [k, v] : overlay.items()) {
    auto it = out.find(k);
    if (it != out.end() && it->is_object() && v.is_object()) {
      *it = DeepMerge(*it, v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells the
  // direction. In SaturatingSub a negative b pushes the result up, hence the reversed test.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t Num(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return 0;
    // The literal is 2^63 as a double. Casting a value that large to int64_t is undefined, so it
    // is clamped first; smaller ones lose their fraction, -2.7 giving -2.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Numbers count as non-empty, even 0, whereas false does not.
bool NonEmpty(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// nullptr means absent or not an object; a member that holds null still gives a pointer. The
// pointer leads into object and lasts only as long as that is left unchanged.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent, of another type and truly empty all look the same to the caller.
std::string Str(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The reference may point into object, so a temporary must not be passed if the result is kept.
const Json& Obj(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v != nullptr && v->is_object() ? *v : EmptyObject();
}

const Json& Arr(const Json& object, std::string_view key) {
  const Json* v = Member(object, key);
  return v != nullptr && v->is_array() ? *v : EmptyArray();
}

const Json& AsObj(const Json& value) { return value.is_object() ? value : EmptyObject(); }

}  // namespace tovami::telvano
