// The `speech` program's frame: its subcommand table, the top-level usage, the lookup of the
// subcommand and the exit status of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "speech/worker/flags.h"

namespace speech::cli {

using worker::Failure;
using worker::ParsedCommand;
using worker::Subcommand;
using worker::UsageError;

struct CommandGroup {
  std::string title;
  std::vector<Subcommand> commands;
};

// Built anew on each call.
std::vector<CommandGroup> subcommand_table();
std::string print_usage(worker::Stream stream);
void print_failure(const Failure& failure);
bool asks_for_help(const std::vector<std::string>& args);
// One command line without the program's name, its real output on out; the exit status.
int dispatch(const std::vector<std::string>& args, std::ostream& out);
// Takes standard output for the output stream, then dispatches argv.
int run_command_line(int argc, char** argv);

// The descriptors of the subcommands that live here.
Subcommand tts_command();
Subcommand asr_command();
Subcommand vad_command();
Subcommand info_command();
Subcommand voice_command();
Subcommand devices_command();
Subcommand import_command();

int run_tts(const ParsedCommand& command, std::ostream& out);
int run_asr(const ParsedCommand& command, std::ostream& out);
int run_vad(const ParsedCommand& command, std::ostream& out);
int run_voice(const ParsedCommand& command, std::ostream& out);
int run_info(const ParsedCommand& command, std::ostream& out);
int run_devices(const ParsedCommand& command, std::ostream& out);
int run_import(const ParsedCommand& command, std::ostream& out);

// Shared by the subcommands.
double seconds_since(std::chrono::steady_clock::time_point start);
// The file name of a path ending in .gguf, else the argument as given.
std::string display_name(const std::string& model);
// A WAVE file as float samples; its faults as Failures of the option "audio".
struct Audio {
  int32_t sample_rate = 0;
  std::vector<float> mono;
};
Audio read_audio(const std::string& path);
std::string detection_defaults_text();
// The next text of stdin: the first line without a byte-order mark, one CR dropped, blank lines
// skipped; false at the end.
bool read_text_line(std::istream& in, std::string& line, bool& first);
struct SpeakerEmbedding {
  std::vector<float> values;
  uint64_t tokens = 0;
  uint64_t dim = 0;
};
// A speaker-inversion embedding of a safetensors file: its header and its tensor's bytes alone.
SpeakerEmbedding read_speaker_embedding(const std::string& path);
std::string split_file_name(const std::string& stem, size_t i, size_t n);
void write_split_wave(const std::string& path, const float* samples, size_t count, int32_t rate);

}  // namespace speech::cli
