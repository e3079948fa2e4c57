// Failures the function interface diagnoses itself, and the one translation of whatever a
// body raises into a status and the calling thread's last error.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "speech/core/error.h"

namespace speech {

class ApiError : public std::runtime_error {
 public:
  ApiError(int32_t status, const std::string& message, std::optional<std::string> parameter = std::nullopt)
      : std::runtime_error(message), status_(status), parameter_(parameter.value_or(std::string())) {}
  int32_t status() const noexcept { return status_; }
  const std::string& parameter() const noexcept { return parameter_; }

 private:
  int32_t status_;
  std::string parameter_;
};

// The status an Error code becomes: 0..5 map to -1, -3, -4, -5, -6, -7; others to -8.
int32_t status_of_code(int code) noexcept;

// Inside a handler: translates the exception being handled and stores it as the thread's
// last error.
int32_t status_of_exception() noexcept;

// "<name> is NULL", invalid_argument; the parameter when one is given.
[[noreturn]] void throw_null(const std::string& name, std::optional<std::string> parameter = std::nullopt);

// Runs the operation; an Error escaping it is raised again naming the parameter.
template <typename F>
auto rethrow_with_param(const std::string& parameter, F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const Error& e) {
    throw Error(e.code(), e.what(), parameter);
  }
}

// The shape of every status-returning function: the body's return or the failure's status.
template <typename F>
int32_t guarded(F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return 0;
    } else {
      return body();
    }
  } catch (...) {
    return status_of_exception();
  }
}

}  // namespace speech
