// tovami-keyboard-ranker: the candidate ranker worker of the desktop program.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ranker/worker.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed reader must show up as a failed write (exit 1), not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tovami::ranker::run_worker(args, stdin, stdout, stderr);
}
