#include <chrono>
#include <cstdio>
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
      "Reads FOLDER, a checkpoint as its publisher ships it (config.json, safetensors weights or their shards, the "
      "tokenizer's\nfiles), and writes OUT, the model file of TYPE, tensor by tensor: the same bytes as "
      "reference/<family>/convert.py\nfollowed by speech quantize, with no Python and no F32 file between. The family "
      "comes from config.json unless\n--family names it; --revision gives OWNER/NAME@COMMIT, or COMMIT, of the "
      "repository the folder came from.\nProgress goes to stderr. Last, it prints the file's entry for the model pin "
      "file on stdout.";
  s.options = {{"--type", "TYPE", false, "the weight type to write: f32, f16, q8_0, q6_k, q5_k or q4_k"},
               {"--family", "F", false, "the family: qwen3-asr or silero-vad (default: from config.json)"},
               {"--revision", "R", false, "OWNER/NAME@COMMIT or COMMIT of the checkpoint"}};
  s.least_positionals = 2;
  s.most_positionals = 2;
  s.run = run_import;
  s.notice = 1;
  return s;
}

int run_import(const ParsedCommand& command, std::ostream& out_stream) {
  const std::optional<std::string> type = command.value("--type");
  if (!type) throw UsageError("give the type to write with --type: f32, f16, q8_0, q6_k, q5_k or q4_k");
  import::import_request request;
  request.folder = command.positionals.at(0);
  request.out = command.positionals.at(1);
  request.type = *type;
  request.family = command.value("--family").value_or("");
  request.revision = command.value("--revision").value_or("");
  worker::refuse_writing_over("the output", request.out, {{"the checkpoint", request.folder}});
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
      display.finish();
      throw Failure(e.code() == ErrorCode::io ? "io" : "model_file", "", e.what());
    } catch (const std::runtime_error& e) {
      display.finish();
      throw Failure("model_file", "", e.what());
    }
    display.finish();
  }
  std::fprintf(stderr, "%s\n",
               worker::marked(0, "Wrote " + request.out + " in " + std::to_string(static_cast<int>(seconds_since(start))) +
                                     " s")
                   .c_str());
  std::fflush(stderr);
  // Last, the pin entry of what was written, at the revision the file names.
  tovami::support::ModelPin pin = store::pin_entry(request.out, *type);
  speech_model_info* written = nullptr;
  if (speech_model_file_info(request.out.c_str(), &written) >= 0) {
    const std::unique_ptr<speech_model_info, void (*)(speech_model_info*)> held(written, speech_model_info_free);
    const char* repository = nullptr;
    const char* revision = nullptr;
    if (speech_model_info_source(written, &repository, &revision) >= 0 && revision != nullptr) pin.Revision = revision;
  }
  out_stream << tovami::support::ModelPinLine(pin) << "\n";
  out_stream.flush();
  return 0;
}

}  // namespace speech::cli
