// A helper program of the text service run in the background: it gets the environment and, on
// descriptors 0 to 2, /dev/null; no other descriptor passes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovami::platform::tsf {

class BackgroundProgram {
 public:
  BackgroundProgram() = default;
  // A program still running is ended and reaped.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // argv[0] is the program's path. False when it cannot be started or one still runs.
  bool start(const std::vector<std::string>& argv);
  bool running() const { return pid_ > 0; }
  // Its exit status once it has ended (128 + the signal when a signal ended it); nothing while
  // it runs or when none was started.
  std::optional<int> poll();
  void end();

 private:
  int pid_ = -1;
};

}  // namespace tovami::platform::tsf
