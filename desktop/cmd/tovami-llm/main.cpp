// tovami-llm: the local rewrite worker. One JSON request per line in, one reply per line out.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/cmd/tovami-llm/worker.h"
#include "platform/child_process.h"
#include "platform/speech/speech_stdio.h"

int main() {
  // A closed reply pipe is a write failure (exit 1), not a signal.
  tovami::platform::IgnoreBrokenPipes();
  tovami::llm::worker::Io io;
  io.Read = [](char* buf, std::size_t n) -> tovami::support::Result<std::size_t> {
    std::string error;
    const long got = tovami::platform::read_standard_input(buf, n, error);
    if (got >= 0) return static_cast<std::size_t>(got);
    return tovami::support::Fail(tovami::support::NewError("read standard input failed"));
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
