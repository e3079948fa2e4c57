// Test helper: starts the given program in a process group, prints the child's pid and then
// waits to be killed, so that a test can kill a parent and watch its child.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process_group.h"

int main(int argc, char** argv) {
  tovami::platform::ProcessGroupSpec spec;
  for (int i = 1; i < argc; ++i) spec.Argv.emplace_back(argv[i]);
  auto child = tovami::platform::ProcessGroup::Start(spec);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error()->Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*child)->Pid());
  std::fflush(stdout);
  for (;;) pause();
}
