// The one flag layer of every `speech` subcommand: its record, the parse of its arguments,
// its usage text, the shared flags, the settings a model is opened with, and the dispatcher
// that turns what escapes a subcommand into a message and an exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "speech/worker/failure.h"
#include "speech/worker/options.h"
#include "speech/worker/terminal.h"

namespace speech::worker {

struct OptionSpec {
  std::string name;
  std::string metavar;  // empty: the flag takes no value
  bool repeatable = false;
  std::string help;
};

struct ParsedCommand;

// The models a subcommand runs.
enum class ModelKind {
  any,
  synthesis,
  recognition,
  detection,
  voice_files,  // a model that takes voice files
};

// When the later-release notice may print.
enum class ReleaseNotice {
  never,
  after_run,
  before_run,
};

struct Subcommand {
  std::string name;
  std::string usage;
  std::string summary;
  std::string help;
  std::vector<OptionSpec> options;
  bool request_options = false;
  bool task_options = false;
  ModelKind model_kind = ModelKind::any;
  bool model_first = false;
  uint64_t least_positionals = 0;
  uint64_t most_positionals = std::numeric_limits<uint64_t>::max();
  std::function<int(const ParsedCommand&, std::ostream&)> run;
  std::function<void(const Failure&, std::ostream&)> on_fatal;
  ReleaseNotice notice = ReleaseNotice::after_run;
  // Where the output stream leads, for the colours of --help.
  Stream output_stream = Stream::output;
};

struct ModelSettings {
  std::optional<std::string> device;
  std::optional<int32_t> threads;
  bool warm_up = false;
  std::vector<std::pair<std::string, std::string>> voices;
};

struct ParsedCommand {
  std::vector<std::string> positionals;
  OptionSettings options;
  std::vector<TaskOptionSetting> task_options;
  const Subcommand* subcommand = nullptr;
  std::vector<std::pair<std::string, std::string>> flags;

  bool has(const std::string& flag) const;
  std::optional<std::string> value(const std::string& flag) const;
  std::vector<std::string> values(const std::string& flag) const;
  std::optional<int32_t> integer(const std::string& flag) const;
  ModelSettings model_settings(bool warms_up, const std::optional<std::string>& default_device) const;
};

ParsedCommand parse_command(const Subcommand& subcommand, const std::vector<std::string>& args);
std::string options_help(const Subcommand& subcommand, Stream stream);
std::string task_command_name(int task);
std::string closest_match(const std::string& word, const std::vector<std::string>& candidates);
size_t osa_distance(std::string_view a, std::string_view b);

OptionSpec device_option(std::string help);
OptionSpec threads_option();
OptionSpec no_warmup_option();
OptionSpec verbose_option(std::string help);
OptionSpec add_voice_option();

// Runs one subcommand: --help, the parse, the run function and the reports of its failures;
// gives the exit status (130 for a failure coded "cancelled": stopped by a signal).
int dispatch(const Subcommand& subcommand, const std::vector<std::string>& args, std::ostream& out);
// The text and the status of a failure on standard error, in the command line's form.
std::string failure_text(const Failure& failure);

// Loads a model by the settings through speech.h, warm-up and voices included.
speech_model* open_model(const std::string& path, const ModelSettings& settings);

// The model store's reading of a MODEL argument: .gguf paths alone until a program installs
// the store's catalogue reading.
std::string resolve_model(const std::string& model);
bool names_model(const std::string& text);
// What an existing path that names no model is instead (a folder, an ONNX or WAVE file, another
// file), said with what to do; none when nothing is there.
std::optional<std::string> not_a_model(const std::string& path);
std::string missing_model_error(const std::string& usage, ModelKind model_kind);
struct ModelResolution {
  std::function<std::string(const std::string&)> resolve;
  std::function<bool(const std::string&)> names;
  std::function<std::string(const std::string&, ModelKind)> missing;
};
// Called once at start, before any other thread runs.
void install_model_resolution(ModelResolution resolution);

}  // namespace speech::worker
