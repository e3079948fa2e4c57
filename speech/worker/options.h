// Typed request options: the table of speech.h's request options read from flags and JSON
// members, checked against a model, merged with defaults, set on requests and written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/worker/json.h"

namespace speech::worker {

// An option's id with its value, as a request carries it.
struct OptionSetting {
  int32_t id = 0;
  // Always the alternative of the option's type.
  speech::OptionValue value;
};

// A value for the model of one task alone: 0 tts, 1 asr, 2 vad.
struct TaskOptionSetting {
  int32_t task = 0;
  OptionSetting value;
};

using OptionSettings = std::vector<OptionSetting>;

std::string option_name(int32_t id);
int32_t option_type(int32_t id);
// "--" + the name with "-" for "_".
std::string option_flag(int32_t id);
std::optional<int32_t> option_id_by_flag(std::string_view flag);
std::optional<int32_t> option_by_name(std::string_view name);
// Every name in table order, joined by ", " with " and " before the last.
std::string option_names();
std::vector<int32_t> all_option_ids();
std::string option_metavar(int32_t id);
std::string option_type_phrase(int32_t id);

std::optional<int64_t> parse_int64(std::string_view text);
std::optional<double> parse_finite_double(std::string_view text);
// Both throw std::invalid_argument with the sentence for the channel the value came in.
OptionSetting option_from_text(int32_t id, std::string_view text);
OptionSetting option_from_json(int32_t id, const JsonValue& value);

// The values the model takes, each accepted by a request of it; others dropped.
OptionSettings options_from_flags(speech_model* model, const OptionSettings& values);
void apply_options(speech_request* request, const OptionSettings& values);
void set_draft(speech_request* request, const speech_model* model, const std::string& text);
bool timestamps_on(const speech_model_info* info, const OptionSettings& values);
// The defaults the given values leave alone, then the given values.
OptionSettings merge_options(const OptionSettings& defaults, const OptionSettings& given);

std::string options_json(const OptionSettings& values);
std::string options_text(const OptionSettings& values);

}  // namespace speech::worker
