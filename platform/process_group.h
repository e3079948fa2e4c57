// A child process bound to a group that can be ended as a whole, with its standard input and
// output as pipes: the stand-in for a job object that kills on close. On Linux the child leads
// its own process group, and is killed when the desktop program dies.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

struct ProcessGroupSpec {
  // The program's path first, then its arguments.
  std::vector<std::string> Argv;
  // Standard error discarded (the default) or shared with this process.
  bool DiscardStderr = true;
};

class ProcessGroup {
 public:
  // Starts the program in a new group, with pipes for its standard input and output. Every
  // process it starts belongs to the group too (unless it leaves it on purpose).
  static support::Result<std::unique_ptr<ProcessGroup>> Start(const ProcessGroupSpec& spec);

  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  // Stops the group, closes the pipes and reaps the child.
  ~ProcessGroup();

  int Pid() const { return pid_; }

  // Writes all bytes to the child's standard input; callers serialise their lines themselves.
  support::Err Write(std::string_view bytes);
  // Reads what the child wrote to its standard output; 0 at its end.
  support::Result<std::size_t> Read(char* buf, std::size_t n);
  // Closes the child's standard input (it sees the end of its input).
  void CloseInput();

  // Waits until the child has ended and gives its exit status (128 + signal when killed).
  int Wait();
  // Kills every process of the group; only the first call acts.
  void Stop();

 private:
  ProcessGroup(int pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  const int pid_;
  std::mutex in_mu_;
  int in_;
  const int out_;
  std::mutex wait_mu_;
  bool reaped_ = false;
  int status_ = 0;
  std::once_flag stopped_;
};

}  // namespace tovami::platform
