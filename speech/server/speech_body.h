// The body of POST /v1/audio/speech as read and checked, and the refusals shared with the
// transcription endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "speech/server/api_error.h"
#include "speech/worker/options.h"

namespace speech::server {

struct SpeechBody {
  std::string input;
  std::string response_format = "wav";
  bool sse = false;
  worker::OptionSettings options;
};

// Throws openai::ApiError on every refusal.
SpeechBody read_speech_body(const std::string& body, const std::string& served_name);
openai::ApiError model_not_served(const std::string& value, const std::string& served_name);
openai::ApiError unknown_argument(const std::string& name, const std::string& known);
// The UTF-8 text composed to NFC (ICU's), so that a voice's name is one however its accents were
// typed; empty when ICU cannot, or the text is not UTF-8.
std::optional<std::string> composed_text(const std::string& text);

}  // namespace speech::server
