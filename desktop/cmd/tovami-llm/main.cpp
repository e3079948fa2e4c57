// tovami-llm: the local rewrite worker. One JSON request per line in, one reply per line out.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/cmd/tovami-llm/worker.h"

int main() {
  // A closed reply pipe is a write failure (exit 1), not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  tovami::llm::worker::Io io;
  io.Read = [](char* buf, std::size_t n) -> tovami::support::Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(0, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return tovami::support::Fail(tovami::support::NewError("read standard input failed"));
    }
  };
  io.Write = [](const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  };
  io.Diagnostic = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  };
  const int status = tovami::llm::worker::Serve(io);
  // The reader task may still wait on input: end without unwinding it.
  std::fflush(stdout);
  std::_Exit(status);
}
