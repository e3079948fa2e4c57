// The speech program with the stand-in model families in place of the real ones, for tests only.
#include "speech/cli/commands.h"
#include "speech/testing/test_family.h"

int main(int argc, char** argv) {
  const speech::fixtures::TestFamilies families;
  return speech::cli::run_command_line(argc, argv);
}
