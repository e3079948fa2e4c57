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

// The request options, one row each: id, name, type. The ids are speech.h's, so a row never moves
// and a new option goes last with the next id; options.cpp refuses to compile a list whose ids do
// not run 0, 1, 2… in order. Both the ids below and the table of names are made from this list.
#define SPEECH_OPTION_LIST(X) \
  X(0, voice, option_string) \
  X(1, language, option_string) \
  X(2, seed, option_int) \
  X(3, speed, option_float) \
  X(4, seconds, option_float) \
  X(5, duration_scale, option_float) \
  X(6, steps, option_int) \
  X(7, max_seconds, option_float) \
  X(8, timestamps, option_bool) \
  X(9, prompt, option_string) \
  X(10, decoding, option_string) \
  X(11, do_sample, option_bool) \
  X(12, top_k, option_int) \
  X(13, top_p, option_float) \
  X(14, temperature, option_float) \
  X(15, repetition_penalty, option_float) \
  X(16, code_predictor_do_sample, option_bool) \
  X(17, code_predictor_top_k, option_int) \
  X(18, code_predictor_top_p, option_float) \
  X(19, code_predictor_temperature, option_float) \
  X(20, instructions, option_string) \
  X(21, cfg_scale_text, option_float) \
  X(22, cfg_scale_speaker, option_float) \
  X(23, cfg_guidance_mode, option_string) \
  X(24, cfg_min_t, option_float) \
  X(25, cfg_max_t, option_float) \
  X(26, truncation_factor, option_float) \
  X(27, rescale_k, option_float) \
  X(28, rescale_sigma, option_float) \
  X(29, speaker_uncond_mode, option_string) \
  X(30, sway_coeff, option_float) \
  X(31, keep_tail, option_bool) \
  X(32, tail_window_size, option_int) \
  X(33, tail_std_threshold, option_float) \
  X(34, tail_mean_threshold, option_float) \
  X(35, speaker_kv_scale, option_float) \
  X(36, speaker_kv_min_t, option_float) \
  X(37, speaker_kv_max_layers, option_int) \
  X(38, cfg_scale_instructions, option_float) \
  X(39, threshold, option_float) \
  X(40, min_speech_duration_ms, option_int) \
  X(41, min_silence_duration_ms, option_int) \
  X(42, speech_pad_ms, option_int) \
  X(43, max_speech_duration_s, option_float) \
  X(44, decode_on_cpu, option_bool) \
  X(45, draft, option_string) \
  X(46, experts_on_cpu, option_bool)

enum OptionId : int32_t {
#define SPEECH_OPTION_ID(id, name, type) option_##name = (id),
  SPEECH_OPTION_LIST(SPEECH_OPTION_ID)
#undef SPEECH_OPTION_ID
};

inline constexpr int32_t option_vocabulary_size = 0
#define SPEECH_OPTION_ONE(id, name, type) +1
    SPEECH_OPTION_LIST(SPEECH_OPTION_ONE)
#undef SPEECH_OPTION_ONE
    ;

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
