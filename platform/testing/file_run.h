// For tests of command-line programs: one run of a program with its standard streams on files;
// and the test program itself started again for one of its tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovami::platform::testing {

struct FileRun {
  std::string program;            // absolute path
  std::vector<std::string> args;  // without the program name
  // This process's environment less the names in `unset`, then the "NAME=value" entries of
  // `set` in order (a later one wins).
  std::vector<std::string> unset;
  std::vector<std::string> set;
  std::string input, output, error;  // standard input is read from `input`; the others are made anew (0600)
};

// Runs it to its end: the exit status, 128 + the signal when a signal ended it, 127 when it
// could not be started.
int RunWithFiles(const FileRun& run);

// What a run to its end gave: its status as RunWithFiles gives it, and what it wrote.
struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs it as RunWithFiles does and reads back its output and errors. An empty `input` reads
// from /dev/null; an empty `output` or `error` is a file of a folder of the run's own, removed
// after it.
RunOutput RunCapturing(FileRun run);

// This test program started again with the "NAME=value" `vars` added to its environment, running
// only the GoogleTest `test` (disabled ones too, so that a test's other half can be a DISABLED_
// test that does nothing when run alone), on this program's standard streams. -1 when it cannot
// be started.
pid_t StartSelf(const std::string& test, const std::vector<std::string>& vars);

}  // namespace tovami::platform::testing
