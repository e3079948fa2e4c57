// The standard streams as the speech engine's programs use them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace tovami::platform {

// The process's standard output as it was at the first call, for bytes that must reach it
// unchanged; from then on the runtime's standard output goes to standard error, so a stray
// print cannot reach what a peer reads.
std::ostream& take_standard_output();
// The descriptor under that stream (flush the stream before writing to it directly).
int standard_output_descriptor();

// Reads at most size bytes of standard input, again when a signal interrupts the read: the
// bytes read, 0 at its end, or -1 with the system's text of the error in error.
long read_standard_input(void* buffer, size_t size, std::string& error);

enum class StdStream { output, error };
// Whether the stream is a terminal, and its width in columns (80 when it is none).
bool is_terminal(StdStream stream);
int terminal_width(StdStream stream);

}  // namespace tovami::platform
