// A worker program as a child process: standard input and output as pipes, standard error
// discarded, and a kill that is safe from any thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::process {
class Child;
}  // namespace tovami::platform::process

namespace tovami::platform::ipc {

class ChildProcess {
 public:
  // Standard error is discarded, or joins standard output with `merge_errors`.
  static support::Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              bool merge_errors = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  support::Err Write(std::string_view bytes);
  void CloseInput();
  // One line without its line feed; an error at the end of the output, on a read failure, or
  // when the line is longer than `max_bytes`.
  support::Result<std::string> ReadLine(std::size_t max_bytes);
  // Everything up to the end of the output, at most `max_bytes` (the rest is read and dropped).
  std::string ReadAll(std::size_t max_bytes);
  void Kill();
  // Waits for the exit once and gives its exit code (128 + the signal for a killed process);
  // later calls give the same code.
  int Wait();

 private:
  explicit ChildProcess(std::unique_ptr<process::Child> child);
  std::unique_ptr<process::Child> child_;
  std::string buffer_;
};

}  // namespace tovami::platform::ipc
