// The standard streams as the speech engine's programs use them.
#pragma once

#include <ostream>

namespace tovami::platform {

// The process's standard output as it was at the first call, for bytes that must reach it
// unchanged; from then on the runtime's standard output goes to standard error, so a stray
// print cannot reach what a peer reads.
std::ostream& take_standard_output();

enum class StdStream { output, error };
// Whether the stream is a terminal, and its width in columns (80 when it is none).
bool is_terminal(StdStream stream);
int terminal_width(StdStream stream);

}  // namespace tovami::platform
