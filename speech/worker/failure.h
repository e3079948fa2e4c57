// The failures the front ends of the engine (command line, worker, server) raise and report:
// a code (a status name of speech.h), the option or member concerned, and a sentence.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace speech::worker {

class Failure : public std::runtime_error {
 public:
  Failure(std::string code, std::string option, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)), option_(std::move(option)) {}
  const std::string& code() const { return code_; }
  const std::string& option() const { return option_; }

 private:
  std::string code_;
  std::string option_;
};

// A wrong command line; printed with a pointer to the subcommand's --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Failure of a negative status of speech.h, from the calling thread's last error.
Failure failure_from_status(int32_t status);
// Throws failure_from_status for a negative status; gives the status otherwise.
int32_t check_status(int32_t status);

}  // namespace speech::worker
