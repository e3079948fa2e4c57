// The worker's request loop: a reader task that decodes lines and handles cancels, a queue of
// 64, and the main loop that runs one request at a time and writes one reply each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/support/error.h"

namespace tovami::llm::worker {

struct Io {
  // Fills up to n bytes of standard input; 0 at its end.
  std::function<support::Result<std::size_t>(char*, std::size_t)> Read;
  // Writes one whole reply line; false when it cannot be written.
  std::function<bool(const std::string&)> Write;
  std::function<void(const std::string&)> Diagnostic;
};

// Runs until close, a fatal reload failure or the end of input; gives the exit status.
int Serve(const Io& io);

}  // namespace tovami::llm::worker
