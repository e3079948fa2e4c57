/*
 * Declares the import subcommand and runs it: the parsed options become one request, an output
 * folder is turned into a file path, and the checkpoint is then imported with progress on stderr.
 * Errors from the importer are rethrown as a Failure of kind "io" or "model_file". The pin line
 * goes to the caller's stream only after the import has succeeded.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/support/model_pins.h"
#include "speech/cli/commands.h"
#include "speech/core/error.h"
#include "speech/core/speech.h"
#include "speech/import/import.h"
#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/worker/front_end.h"
#include "speech/worker/terminal.h"

namespace speech::cli {

Subcommand import_command() {
  Subcommand s;
  s.name = "import";
  s.usage = "import FOLDER OUT --type f32|f16|q8_0|q6_k|q5_k|q4_k [--family F] [--revision R]";
  s.summary = "write a model file of a weight type from a publisher's checkpoint folder";
  s.help =
      "Reads FOLDER, a checkpoint as its publisher ships it (config.json, safetensors weights or their shards, "
      "the\ntokenizer's files; Qwen3-TTS's speech_tokenizer/ within it; Silero VAD's "
      "silero_vad_16k.safetensors), and writes OUT,\nthe model file of TYPE, tensor by tensor: the same bytes "
      "as reference/<family>/convert.py followed by speech\nquantize, with no Python and no F32 file between. "
      "The family is found from the folder unless --family names it. OUT\nis the file to write, or a folder, in "
      "which the file takes the name GGUF's naming convention gives it, such as\nQwen3-ASR-1.7B-Q8_0.gguf. "
      "--revision gives OWNER/NAME@COMMIT, or COMMIT, of the repository the folder came from;\nwithout it, a "
      "Hugging Face cache snapshot or a git clone names its own. Progress goes to stderr. Last, it prints "
      "the\nfile's entry for the model pin file on stdout.";
  s.options = {{"--type", "TYPE", false, "the weight type to write: f32, f16, q8_0, q6_k, q5_k or q4_k"},
               {"--family", "F", false, "the family: qwen3-asr, qwen3-tts or silero-vad (default: found from the folder)"},
               {"--revision", "R", false, "OWNER/NAME@COMMIT or COMMIT of the checkpoint"}};
  // Equal bounds mean exactly two positionals, FOLDER and OUT, which run_import reads by index.
  s.least_positionals = 2;
  s.most_positionals = 2;
  s.run = run_import;
  s.notice = worker::ReleaseNotice::after_run;
  return s;
}

int run_import(const ParsedCommand& command, std::ostream& out_stream) {
  const std::optional<std::string> type = command.value("--type");
  // A run without --type ends here, before any path is looked at.
  if (!type) throw UsageError("give the type to write with --type: f32, f16, q8_0, q6_k, q5_k or q4_k");
  import::import_request request;
  request.folder = command.positionals.at(0);
  request.out = command.positionals.at(1);
  request.type = *type;
  // An absent --family or --revision is passed on as empty text, the same as one given empty.
  request.family = command.value("--family").value_or("");
  request.revision = command.value("--revision").value_or("");
  // Into a folder, the file takes the name GGUF's naming convention gives it, as with speech quantize.
  std::error_code ec;
  // With the error code overload a missing or unreadable path gives false instead of throwing, so
  // OUT is then taken as the file to write. An existing folder "models" becomes "models/NAME".
  if (std::filesystem::is_directory(request.out, ec)) {
    try {
      const import::import_naming name = import::import_name_of(request);
      request.out = (std::filesystem::path(request.out) /
                     store::quantize_file_name(name.basename, name.size_label, name.finetune, name.version, *type))
                        .string();
    } catch (const Error& e) {
      // Only an Error carries a code to tell "io" from "model_file"; a plain runtime_error below
      // is always "model_file".
      throw Failure(e.code() == ErrorCode::io ? "io" : "model_file", "", e.what());
    } catch (const std::runtime_error& e) {
      throw Failure("model_file", "", e.what());
    }
  }
  // This has to follow the folder step, since request.out is only now the path that will be
  // written.
  worker::refuse_writing_over("the output", request.out, {{"the checkpoint", request.folder}});
  // Finding the name above is not counted in the time reported.
  const auto start = std::chrono::steady_clock::now();
  {
    std::fprintf(stderr, "Importing %s into %s in %s\n", request.folder.c_str(), request.out.c_str(), type->c_str());
    std::fflush(stderr);
    store::StderrProgress display(worker::stderr_ansi());
    try {
      import::import_checkpoint(request, [&display](uint64_t done, uint64_t total) {
        return display.report(done, total);
      });
    } catch (const Error& e) {
      // The display is finished before the Failure leaves, so the error message comes after the
      // progress output.
      display.finish();
      throw Failure(e.code() == ErrorCode::io ? "io" : "model_file", "", e.what());
    } catch (const std::runtime_error& e) {
      display.finish();
      throw Failure("model_file", "", e.what());
    }
    display.finish();
  }
  // The cast drops the fraction: 12.9 seconds prints as "12 s", and anything under a second as "0
  // s".
  std::fprintf(stderr, "%s\n",
               worker::marked(0, "Wrote " + request.out + " in " + std::to_string(static_cast<int>(seconds_since(start))) +
                                     " s")
                   .c_str());
  std::fflush(stderr);
  store::print_pin_line(request.out, *type, out_stream);
  return 0;
}

}  // namespace speech::cli
