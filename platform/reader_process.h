// A hidden helper process with its standard input, output and error each on a pipe, for the
// reader of a window's visible text. The readers of output and error can be woken by
// `Abort`, so a pipe that a stray process keeps open never holds the caller.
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

namespace tovami::platform {

struct ReaderCommand {
  std::string Program;               // absolute path
  std::vector<std::string> Args;     // without the program name
  std::vector<std::string> ExtraEnv; // "NAME=value", after this process's own (a later one wins)
};

class ReaderProcess {
 public:
  enum class StartStep { kInput, kOutput, kStart };
  struct StartFailure {
    StartStep step;
    support::Err err;
  };
  static std::unique_ptr<ReaderProcess> Start(const ReaderCommand& command, StartFailure* failure);

  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;
  // Kills the child if it still runs, reaps it and closes every pipe.
  ~ReaderProcess();

  support::Err Write(std::string_view bytes);
  void CloseInput();
  // Up to `n` bytes of standard output (or error); 0 at the end or once aborted.
  support::Result<std::size_t> ReadOutput(char* buf, std::size_t n);
  support::Result<std::size_t> ReadError(char* buf, std::size_t n);
  // Makes every read, now and later, answer the end.
  void Abort();
  // SIGKILL unless already reaped.
  void Kill();
  // Waits for the end and reaps; the exit status, 128 + signal when killed.
  int Wait();
  bool Exited();

 private:
  ReaderProcess(std::unique_ptr<process::Child> child, int wake_read, int wake_write);
  support::Result<std::size_t> ReadFrom(int fd, char* buf, std::size_t n);
  std::unique_ptr<process::Child> child_;
  const int wake_read_, wake_write_;
};

// The folder of the running program ("/opt/tovami"), empty when unknown.
std::string ProgramFolder();

}  // namespace tovami::platform
