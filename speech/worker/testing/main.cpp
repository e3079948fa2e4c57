// The worker with the stand-in model families in place of the real ones, for tests only.
#include <iostream>

#include "platform/speech/speech_stdio.h"
#include "speech/testing/test_family.h"
#include "speech/worker/worker.h"

int main(int argc, char** argv) {
  std::ios_base::sync_with_stdio(false);
  const speech::fixtures::TestFamilies families;
  std::ostream& out = tovami::platform::take_standard_output();
  // Called as `speech` is: the command word, then the worker's arguments.
  if (argc < 2 || std::string(argv[1]) != "worker") {
    std::cerr << "usage: speech-worker-testing worker MODEL [options]\n";
    return 2;
  }
  return speech::worker::dispatch(speech::worker::worker_command(), std::vector<std::string>(argv + 2, argv + argc), out);
}
