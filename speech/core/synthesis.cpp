/*
 * Reads typed option values for the engines and converts 32-bit floats into short decimal texts
 * and doubles. The readers share one checked lookup, and the sampler reader adds a range test to
 * the double reader. json_float tries more digits until its text reads back as the same float, and
 * float_decimal parses that text again.
 */
#include "speech/core/synthesis.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/json_text.h"

namespace speech {
namespace {

template <typename T>
const T& typed(const OptionValues& values, int32_t id) {
  const OptionValue& value = values.value(id);
  // get_if gives null when the stored alternative is not T, so an integer asked for as a double
  // throws instead of being converted.
  if (const T* v = std::get_if<T>(&value)) return *v;
  const char* name = option_name(id);
  throw std::logic_error("the option " + std::string(name ? name : "?") + " reached an engine with another type");
}

}  // namespace

double double_option(const OptionValues& values, int32_t id) { return typed<double>(values, id); }
std::string string_option(const OptionValues& values, int32_t id) { return typed<std::string>(values, id); }
int64_t int_option(const OptionValues& values, int32_t id) { return typed<int64_t>(values, id); }
bool bool_option(const OptionValues& values, int32_t id) { return typed<bool>(values, id); }

float sampler_float_option(const OptionValues& values, int32_t id) {
  const double v = double_option(values, id);
  const float narrowed = static_cast<float>(v);
  // An exact 0 passes, while 1e-50 throws because narrowing would silently turn it into 0.
  if (v > 0 && (narrowed == 0.0f || std::isinf(narrowed))) {
    const std::string name = option_name(id);
    throw Error(ErrorCode::out_of_range,
                "the option " + name + " is " + json_number(v) +
                    ", beyond what the sampler's float holds; give a value nearer 1",
                name);
  }
  return narrowed;
}

std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  const double x = value;
  // Nine significant digits tell any two floats apart, so no more are tried; 0.1f already stops at
  // p = 1.
  for (int p = 1; p <= 9; ++p) {
    std::snprintf(text, sizeof text, "%.*g", p, x);
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string out = text;
  const double magnitude = std::fabs(x);
  // 100.0f stops above as 1e+02; its magnitude lies in this range, so it is printed again as 100.
  if (out.find('e') != std::string::npos && magnitude >= 1e-4 && magnitude < 1e17) {
    for (int p = 0; p <= 20; ++p) {
      std::snprintf(text, sizeof text, "%.*f", p, x);
      if (std::strtof(text, nullptr) == value) break;
    }
    out = text;
  }
  return out;
}

double float_decimal(float value) {
  if (!std::isfinite(value)) return 0;
  return std::strtod(json_float(value).c_str(), nullptr);
}

double float_shortest_g(float value) {
  char text[64];
  double read = value;
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(text, sizeof text, "%.*g", p, static_cast<double>(value));
    read = std::strtod(text, nullptr);
    // Narrowing after strtod means 0.1f returns the double 0.1, not the float's longer exact
    // value.
    if (static_cast<float>(read) == value) break;
  }
  return read;
}

std::vector<OptionDescription> synthesis_head_options(bool language_steers) {
  OptionDescription voice;
  voice.id = option_voice;
  voice.required = true;
  voice.steers = true;
  OptionDescription language;
  language.id = option_language;
  language.steers = language_steers;
  language.default_value = OptionValue(std::string("auto"));
  OptionDescription seed;
  seed.id = option_seed;
  seed.steers = true;
  seed.minimum = 0;
  seed.maximum = 9007199254740991.0;
  return {voice, language, seed};
}

bool ids_valid_or_unset(const std::vector<int32_t>& ids, int32_t n) {
  for (const int32_t id : ids) {
    // An empty list passes, and with n = 0 only -1 does.
    if (id != -1 && (id < 0 || id >= n)) return false;
  }
  return true;
}

bool ids_valid(const std::vector<int32_t>& ids, int32_t n) {
  for (const int32_t id : ids) {
    if (id < 0 || id >= n) return false;
  }
  return true;
}

}  // namespace speech
