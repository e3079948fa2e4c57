// The system's curl as a child process with its standard output and error on pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovami::platform {
class SpawnedProgram;
}

namespace speech::store {

class ChildProcess {
 public:
  explicit ChildProcess(std::unique_ptr<tovami::platform::SpawnedProgram> program);
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  int stdout_pipe() const;
  int stderr_pipe() const;
  bool wait(int milliseconds, uint32_t& status);
  void terminate();
  void close();

 private:
  std::unique_ptr<tovami::platform::SpawnedProgram> program_;
};

// Starts the deployment's curl (an absolute path) with `input` on its standard input;
// missing_message when it is not there.
ChildProcess start_curl(const std::vector<std::string>& arguments, const std::string& missing_message,
                        const std::string& input = "");
size_t read_some(int handle, void* buffer, size_t size);
std::string read_all(int handle);
void close_pipe(int handle);
const char* null_device();

}  // namespace speech::store
