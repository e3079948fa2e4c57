/*
 * Builds the engine's Errors and reports its version; a failed check on a model file becomes an
 * Error carrying the path and the file's own advice.
 */
#include "speech/core/error.h"

#include "speech/core/model_file.h"

namespace speech {

Error::Error(ErrorCode code, const std::string& message, std::string parameter)
    : std::runtime_error(message), code_(code), parameter_(std::move(parameter)) {}

const char* speech_version() noexcept { return "0.8.11"; }

void require_in_file(bool condition, const ModelFile& file, std::string_view text) {
  // A passing check returns before any message text is built.
  if (condition) return;
  std::string message = file.path();
  message += ": ";
  message += text;
  message += "; ";
  message += file.advice();
  throw Error(ErrorCode::model_file, message);
}

}  // namespace speech
