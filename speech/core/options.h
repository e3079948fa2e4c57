// The request options every model shares by id, their typed values and how one model takes one.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace speech {

enum OptionType : int32_t { option_string = 0, option_int = 1, option_float = 2, option_bool = 3 };

// Ids of the options the engine layer itself looks at.
enum OptionId : int32_t {
  option_voice = 0,
  option_language = 1,
  option_seed = 2,
  option_speed = 3,
  option_duration_scale = 5,
  option_timestamps = 8,
  option_prompt = 9,
  option_instructions = 20,
};

inline constexpr int32_t option_vocabulary_size = 47;

// Index 0 text, 1 integer, 2 double, 3 bool: the same numbers as OptionType.
using OptionValue = std::variant<std::string, int64_t, double, bool>;

// Null for an id outside the vocabulary.
const char* option_name(int32_t id) noexcept;
// -1 for an id outside the vocabulary.
int32_t option_type(int32_t id) noexcept;
// "string", "int", "float", "bool"; empty for any other value.
std::string option_type_word(int32_t type);

struct OptionDescription {
  int32_t id = 0;
  bool required = false;
  bool steers = false;
  std::optional<OptionValue> default_value;
  double minimum = -std::numeric_limits<double>::infinity();
  double maximum = std::numeric_limits<double>::infinity();
  bool exclusive_minimum = false;
  // Voice and language take the model's voices and languages instead.
  std::vector<std::string> choices;
};

// The options of one run: the caller's values, the model's defaults and a drawn seed.
class OptionValues {
 public:
  std::map<int32_t, OptionValue> values;
  std::set<int32_t> set_by_caller;

  // A logic error "a request has no value of <name>" when the id has none.
  const OptionValue& value(int32_t id) const;
  bool has(int32_t id) const { return values.count(id) != 0; }
  bool given(int32_t id) const { return set_by_caller.count(id) != 0; }
};

}  // namespace speech
