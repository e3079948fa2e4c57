// A child program with its standard streams on pipes, spoken to a line at a time; used to
// drive the speech worker as its clients do.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace tovami::platform::process {
class Child;
}  // namespace tovami::platform::process

namespace tovami::platform {

class ChildProcess {
 public:
  // Starts program with args (without the program name) and the extra environment variables.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environment = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child no longer reads.
  bool write(const std::string& bytes);
  void close_stdin();
  // The next line of its standard output without "\n"; none at its end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit and gives its status (128 + signal when killed); the rest of standard
  // output stays readable by read_line.
  int wait();
  // Everything it wrote on standard error, once it has exited.
  std::string error_output();

 private:
  void drain_error(int timeout_ms);
  std::unique_ptr<process::Child> child_;
  std::string out_buffer_, err_buffer_;
  bool out_closed_ = false;
  std::optional<int> status_;
};

}  // namespace tovami::platform
