/*
 * Hands the arguments to run_command_line and exits with its result.
 */
#include "speech/cli/commands.h"

int main(int argc, char** argv) { return speech::cli::run_command_line(argc, argv); }
