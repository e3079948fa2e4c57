// A program run to its end for a benchmark: its output and errors thrown away, its time and
// its peak memory measured.
#pragma once

#include <string>
#include <vector>

namespace speech::fixtures {

struct TimedRun {
  int status = -1;  // its exit status; 128 + the signal when a signal ended it, 127 when it did not start
  double seconds = 0;
  double peak_mb = 0;  // the child's own peak resident memory
};

// Runs argv[0] (a path) with the arguments after it, in this process's environment with the
// "NAME=value" entries of `env` added.
TimedRun timed_run(std::vector<std::string> argv, const std::vector<std::string>& env = {});

}  // namespace speech::fixtures
