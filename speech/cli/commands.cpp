/*
 * Turns a command line into the run of one subcommand and an exit status. run_command_line
 * prepares the process and passes the arguments to dispatch, which answers --version and --help
 * itself and looks up other first arguments in subcommand_table. print_usage prints from the same
 * table, so a new row shows up in both. The row found gets its run wrapped before worker::dispatch
 * parses and calls it, which ties the release notice to a run that has begun. An empty or unknown
 * command line prints the usage to stderr and gives status 2.
 */
#include "speech/cli/commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/speech/speech_stdio.h"
#include "platform/speech/speech_store_os.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/server/serve.h"
#include "speech/core/speech.h"
#include "speech/core/wave.h"
#include "speech/store/catalog.h"
#include "speech/store/commands.h"
#include "speech/store/release.h"
#include "speech/worker/json.h"
#include "speech/worker/worker.h"

namespace speech::cli {
namespace {

using worker::Stream;

}  // namespace

// The order of groups and rows is the order of the usage text and of the lookup in dispatch. The
// worker's row has its notice mode set before it enters the table, since dispatch reads the mode
// from there.
std::vector<CommandGroup> subcommand_table() {
  Subcommand worker_row = worker::worker_command();
  worker_row.notice = worker::ReleaseNotice::never;
  return {
      {"Speak and transcribe",
       {tts_command(), asr_command(), vad_command()}},
      {"Serve",
       {server::serve_command(),
        worker_row}},
      {"Models",
       {store::models_command(), store::pull_command(), store::rm_command(), info_command(), voice_command(),
        store::quantize_command(), import_command()}},
      {"This installation", {devices_command(), store::update_command()}},
  };
}

std::string print_usage(Stream stream) {
  const std::string logo = worker::logo(stream);
  std::string out = (logo.empty() ? "" : logo + " ") + worker::paint(7, "Vosquet", stream) + " " + speech_version() +
                    ", speech synthesis, recognition and detection on ggml\n\nusage: speech <subcommand> [options]\n";
  for (const CommandGroup& group : subcommand_table()) {
    out += "\n";
    out += worker::paint(7, group.title, stream) + "\n";
    for (const Subcommand& s : group.commands) {
      std::string name = s.name;
      // Pads before painting, so that whatever paint adds does not count towards the width: "tts"
      // gets seven spaces. A name of ten characters or more gets none and would touch its summary.
      if (name.size() < 10) name.append(10 - name.size(), ' ');
      out += "  " + worker::paint(2, name, stream) + s.summary + "\n";
    }
  }
  out += "\n";
  out += worker::paint(7, "Try", stream) +
         "\n  speech tts ./qwen3-tts-0.6b.gguf --voice ryan -o hello.wav \"Hello there.\"\n"
         "  speech asr ./qwen3-asr-0.6b.gguf hello.wav\n  speech serve --open\n\n";
  out += worker::paint(7, "Model pins", stream) +
         "\n  TOVAMI_MODEL_PINS, else XDG_CONFIG_HOME/Tovami/model-pins.jsonl (~/.config/Tovami/model-pins.jsonl),\n"
         "  gives a catalog file the address, size and SHA-256 this build lacks; speech pull --help says more\n\n";
  out += worker::paint(6,
                       "  speech <subcommand> --help   the subcommand's usage and options\n  speech --version            "
                       " the release and the version of the C API",
                       stream) +
         "\n";
  return out;
}

void print_failure(const Failure& failure) {
  std::fputs(worker::failure_text(failure).c_str(), stderr);
  std::fflush(stderr);
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // Arguments after "--" are operands, so {"--", "--help"} is no request for help.
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) {
    std::fputs(print_usage(Stream::error).c_str(), stderr);
    return 2;
  }
  if (args[0] == "--version") {
    char line[128];
    std::snprintf(line, sizeof line, "Vosquet %s, C API %d.%d\n", speech_version(), speech_api_version(),
                  speech_api_version());
    out << line;
    out.flush();
    return 0;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    out << print_usage(Stream::output);
    out.flush();
    return 0;
  }
  // Flattens the groups into a vector that owns the rows. `found` points into it, so the search
  // starts only once it has stopped growing.
  std::vector<Subcommand> all;
  for (CommandGroup& group : subcommand_table()) {
    for (Subcommand& s : group.commands) all.push_back(std::move(s));
  }
  const Subcommand* found = nullptr;
  std::vector<std::string> names;
  for (const Subcommand& s : all) {
    names.push_back(s.name);
    // The first row of a name wins, and the loop still runs to the end because closest_match needs
    // every name.
    if (found == nullptr && s.name == args[0]) found = &s;
  }
  if (found == nullptr) {
    const std::string match = worker::closest_match(args[0], names);
    const std::string hint = match.empty() ? "" : "; did you mean " + match + "?";
    std::fprintf(stderr, "%s there is no subcommand %s%s\n\n%s", worker::paint(5, "speech:", Stream::error).c_str(),
                 args[0].c_str(), hint.c_str(), print_usage(Stream::error).c_str());
    return 2;
  }
  // The release notice starts once the arguments parsed (the run begins) and finishes after the
  // run or its failure has been reported, never after a usage error.
  Subcommand command = *found;
  // Stays empty until the wrapped run begins, so an empty notice below means that parsing never
  // got that far.
  std::optional<store::UpdateNotice> notice;
  bool usage_error = false;
  // Copied out before command.run is replaced; a wrapper calling command.run would call itself.
  const auto run = command.run;
  const worker::ReleaseNotice mode = command.notice;
  command.run = [&notice, &usage_error, run, mode](const ParsedCommand& parsed, std::ostream& stream) {
    notice.emplace(mode);
    try {
      return run(parsed, stream);
    } catch (const UsageError&) {
      // A run can itself throw UsageError after parsing. The flag keeps the notice from finishing,
      // and the rethrow leaves the reporting to worker::dispatch.
      usage_error = true;
      throw;
    }
  };
  const int status = worker::dispatch(command, std::vector<std::string>(args.begin() + 1, args.end()), out);
  // The command's output goes out before the notice finishes.
  out.flush();
  if (notice && !usage_error) notice->finish();
  return status;
}

int run_command_line(int argc, char** argv) {
  std::ostream* out = nullptr;
  tovami::platform::ignore_broken_pipes();
  try {
    // Without an output stream nothing can be dispatched, so a failure here goes straight to
    // stderr with status 1.
    out = &tovami::platform::take_standard_output();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speech: io: %s\n", e.what());
    return 1;
  }
  route_ggml_log();
  store::install_model_store();
  const int status = dispatch(std::vector<std::string>(argv + 1, argv + argc), *out);
  out->flush();
  return status;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string display_name(const std::string& model) {
  return store::model_label(model);
}

Audio read_audio(const std::string& path) {
  try {
    WaveAudio wave = read_wave_file(path);
    return {wave.sample_rate, wave.mono()};
  } catch (const Error& e) {
    // Only an io error keeps its code; the other codes become invalid_argument.
    throw Failure(e.code() == ErrorCode::io ? "io" : "invalid_argument", "audio", e.what());
  }
}

// Lets a subcommand reject a list of files before it works on one. The answer of is_wave_file is
// dropped, since only its exception counts here, and the first file that throws ends the check.
void check_audio_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    try {
      (void)is_wave_file(path);
    } catch (const Error& e) {
      throw Failure(e.code() == ErrorCode::io ? "io" : "invalid_argument", "audio", e.what());
    }
  }
}

}  // namespace speech::cli
