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

#include "speech/core/speech.h"

namespace speech {

// The request options, one row each: id, name, type (speech.h's SPEECH_OPTION_*, the one table
// of option types). The ids are speech.h's, so a row never moves and a new option goes last with
// the next id; options.cpp refuses to compile a list whose ids do not run 0, 1, 2… in order.
// Both the ids below and the table of names are made from this list.
#define SPEECH_OPTION_LIST(X) \
  X(0, voice, SPEECH_OPTION_STRING) \
  X(1, language, SPEECH_OPTION_STRING) \
  X(2, seed, SPEECH_OPTION_INT) \
  X(3, speed, SPEECH_OPTION_FLOAT) \
  X(4, seconds, SPEECH_OPTION_FLOAT) \
  X(5, duration_scale, SPEECH_OPTION_FLOAT) \
  X(6, steps, SPEECH_OPTION_INT) \
  X(7, max_seconds, SPEECH_OPTION_FLOAT) \
  X(8, timestamps, SPEECH_OPTION_BOOL) \
  X(9, prompt, SPEECH_OPTION_STRING) \
  X(10, decoding, SPEECH_OPTION_STRING) \
  X(11, do_sample, SPEECH_OPTION_BOOL) \
  X(12, top_k, SPEECH_OPTION_INT) \
  X(13, top_p, SPEECH_OPTION_FLOAT) \
  X(14, temperature, SPEECH_OPTION_FLOAT) \
  X(15, repetition_penalty, SPEECH_OPTION_FLOAT) \
  X(16, code_predictor_do_sample, SPEECH_OPTION_BOOL) \
  X(17, code_predictor_top_k, SPEECH_OPTION_INT) \
  X(18, code_predictor_top_p, SPEECH_OPTION_FLOAT) \
  X(19, code_predictor_temperature, SPEECH_OPTION_FLOAT) \
  X(20, instructions, SPEECH_OPTION_STRING) \
  X(21, cfg_scale_text, SPEECH_OPTION_FLOAT) \
  X(22, cfg_scale_speaker, SPEECH_OPTION_FLOAT) \
  X(23, cfg_guidance_mode, SPEECH_OPTION_STRING) \
  X(24, cfg_min_t, SPEECH_OPTION_FLOAT) \
  X(25, cfg_max_t, SPEECH_OPTION_FLOAT) \
  X(26, truncation_factor, SPEECH_OPTION_FLOAT) \
  X(27, rescale_k, SPEECH_OPTION_FLOAT) \
  X(28, rescale_sigma, SPEECH_OPTION_FLOAT) \
  X(29, speaker_uncond_mode, SPEECH_OPTION_STRING) \
  X(30, sway_coeff, SPEECH_OPTION_FLOAT) \
  X(31, keep_tail, SPEECH_OPTION_BOOL) \
  X(32, tail_window_size, SPEECH_OPTION_INT) \
  X(33, tail_std_threshold, SPEECH_OPTION_FLOAT) \
  X(34, tail_mean_threshold, SPEECH_OPTION_FLOAT) \
  X(35, speaker_kv_scale, SPEECH_OPTION_FLOAT) \
  X(36, speaker_kv_min_t, SPEECH_OPTION_FLOAT) \
  X(37, speaker_kv_max_layers, SPEECH_OPTION_INT) \
  X(38, cfg_scale_instructions, SPEECH_OPTION_FLOAT) \
  X(39, threshold, SPEECH_OPTION_FLOAT) \
  X(40, min_speech_duration_ms, SPEECH_OPTION_INT) \
  X(41, min_silence_duration_ms, SPEECH_OPTION_INT) \
  X(42, speech_pad_ms, SPEECH_OPTION_INT) \
  X(43, max_speech_duration_s, SPEECH_OPTION_FLOAT) \
  X(44, decode_on_cpu, SPEECH_OPTION_BOOL) \
  X(45, draft, SPEECH_OPTION_STRING) \
  X(46, experts_on_cpu, SPEECH_OPTION_BOOL)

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

// Index 0 text, 1 integer, 2 double, 3 bool: the same numbers as speech.h's SPEECH_OPTION_* types.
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
