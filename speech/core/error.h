// The engine's error: what a user or a model file can cause, with a code the flat interface
// turns into a status and the name of the parameter it concerns.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace speech {

class ModelFile;

enum class ErrorCode : int {
  invalid_argument = 0,
  out_of_range = 1,
  model_file = 2,
  device = 3,
  out_of_memory = 4,
  io = 5,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message, std::string parameter = {});

  ErrorCode code() const noexcept { return code_; }
  // One full English sentence; the same text as what().
  std::string message() const { return what(); }
  // The option or argument concerned; empty when none.
  const std::string& parameter() const noexcept { return parameter_; }

 private:
  ErrorCode code_;
  std::string parameter_;
};

// The engine's release, MAJOR.MINOR.PATCH; model-file messages quote it as "this release".
const char* speech_version() noexcept;

// Runs the step; an Error it raises that names no parameter (other than a device or memory fault)
// is raised again naming `parameter`: the error is that argument's.
template <typename Step>
auto with_error_parameter(const std::string& parameter, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Error& e) {
    if (!e.parameter().empty() || e.code() == ErrorCode::device || e.code() == ErrorCode::out_of_memory) throw;
    throw Error(e.code(), e.message(), parameter);
  }
}

// Raises a model_file Error "<path>: <text>; <advice>" unless the condition holds.
void require_in_file(bool condition, const ModelFile& file, std::string_view text);

}  // namespace speech
