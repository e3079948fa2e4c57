// The import's faults: one sentence naming the file and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace speech::import {

class refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void refuse(const std::string& message) { throw refusal(message); }

}  // namespace speech::import
