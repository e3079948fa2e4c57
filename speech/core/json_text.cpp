/*
 * Writes strings and numbers as JSON text and gives tasks their names. The functions share no
 * state and can be called in any order.
 */
#include "speech/core/json_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace speech {

std::string json_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (const char c : bytes) {
    // Plain char may be signed, so the range test uses the unsigned byte; otherwise UTF-8 bytes
    // from 0x80 up would compare as negative and be escaped.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[400];
  // Seventeen significant digits identify any double, so the loop ends with a text that reads
  // back.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(text, sizeof text, "%.*g", p, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string out = text;
  const double magnitude = std::fabs(value);
  // 100000 first comes out as "1e+05" and becomes "100000"; 1e17 keeps its exponent.
  if (out.find('e') != std::string::npos && magnitude >= 1e-4 && magnitude < 1e17) {
    for (int p = 0; p <= 20; ++p) {
      std::snprintf(text, sizeof text, "%.*f", p, value);
      if (std::strtod(text, nullptr) == value) break;
    }
    out = text;
  }
  return out;
}

std::string task_name(int32_t task) {
  switch (task) {
    case 0: return "synthesis";
    case 1: return "recognition";
    case 2: return "detection";
    default: throw std::logic_error("a task speech.h does not have");
  }
}

}  // namespace speech
