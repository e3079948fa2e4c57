// The multipart form of POST /v1/audio/transcriptions as read and checked, chunking_strategy,
// and the OpenAI names of the detection options.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/server/api_error.h"
#include "speech/server/form_reader.h"
#include "speech/worker/options.h"

namespace speech::server {

struct TranscriptionForm {
  // The uploaded WAVE as it came, checked but not decoded, and its name.
  std::string wave;
  std::string wave_name;
  size_t frames = 0;
  int32_t sample_rate = 0;
  std::string response_format = "json";
  worker::OptionSettings options;
  bool with_segments = false;
  std::optional<worker::OptionSettings> chunking;
};

// Throws openai::ApiError on every refusal. The file's bytes move from `parts` into the form.
TranscriptionForm read_transcription_form(bool is_multipart, std::vector<FormPart>& parts,
                                          const std::string& served_name, bool takes_timestamps);
// The form's checked WAVE as mono samples.
std::vector<float> decode_form_audio(const std::string& wave, const std::string& name);
std::optional<worker::OptionSettings> read_chunking_strategy(
    const std::function<const FormPart*(const std::string&)>& lookup);
// threshold, prefix_padding_ms or silence_duration_ms for the engine's option name; else "".
std::string openai_option_name(const std::string& option);

}  // namespace speech::server
