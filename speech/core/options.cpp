#include "speech/core/options.h"

#include <array>
#include <stdexcept>

namespace speech {
namespace {

struct OptionRow {
  const char* name;
  int32_t type;
};

constexpr std::array<OptionRow, option_vocabulary_size> kOptions = {{
    {"voice", option_string},
    {"language", option_string},
    {"seed", option_int},
    {"speed", option_float},
    {"seconds", option_float},
    {"duration_scale", option_float},
    {"steps", option_int},
    {"max_seconds", option_float},
    {"timestamps", option_bool},
    {"prompt", option_string},
    {"decoding", option_string},
    {"do_sample", option_bool},
    {"top_k", option_int},
    {"top_p", option_float},
    {"temperature", option_float},
    {"repetition_penalty", option_float},
    {"code_predictor_do_sample", option_bool},
    {"code_predictor_top_k", option_int},
    {"code_predictor_top_p", option_float},
    {"code_predictor_temperature", option_float},
    {"instructions", option_string},
    {"cfg_scale_text", option_float},
    {"cfg_scale_speaker", option_float},
    {"cfg_guidance_mode", option_string},
    {"cfg_min_t", option_float},
    {"cfg_max_t", option_float},
    {"truncation_factor", option_float},
    {"rescale_k", option_float},
    {"rescale_sigma", option_float},
    {"speaker_uncond_mode", option_string},
    {"sway_coeff", option_float},
    {"keep_tail", option_bool},
    {"tail_window_size", option_int},
    {"tail_std_threshold", option_float},
    {"tail_mean_threshold", option_float},
    {"speaker_kv_scale", option_float},
    {"speaker_kv_min_t", option_float},
    {"speaker_kv_max_layers", option_int},
    {"cfg_scale_instructions", option_float},
    {"threshold", option_float},
    {"min_speech_duration_ms", option_int},
    {"min_silence_duration_ms", option_int},
    {"speech_pad_ms", option_int},
    {"max_speech_duration_s", option_float},
    {"decode_on_cpu", option_bool},
    {"draft", option_string},
    {"experts_on_cpu", option_bool},
}};

}  // namespace

const char* option_name(int32_t id) noexcept {
  if (static_cast<uint32_t>(id) >= kOptions.size()) return nullptr;
  return kOptions[static_cast<size_t>(id)].name;
}

int32_t option_type(int32_t id) noexcept {
  if (static_cast<uint32_t>(id) >= kOptions.size()) return -1;
  return kOptions[static_cast<size_t>(id)].type;
}

std::string option_type_word(int32_t type) {
  switch (type) {
    case option_string: return "string";
    case option_int: return "int";
    case option_float: return "float";
    case option_bool: return "bool";
    default: return "";
  }
}

const OptionValue& OptionValues::value(int32_t id) const {
  auto it = values.find(id);
  if (it == values.end()) {
    const char* name = option_name(id);
    throw std::logic_error("a request has no value of " + (name ? std::string(name) : std::to_string(id)));
  }
  return it->second;
}

}  // namespace speech
