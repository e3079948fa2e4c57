#include "speech/cli/commands.h"

#include "ggml-backend.h"
#include "speech/asr/qwen3_asr_engine.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "platform/speech_stdio.h"
#include "speech/worker/worker.h"

namespace speech::cli {
namespace {

constexpr const char* kUsage =
    "usage: speech COMMAND\n"
    "commands:\n"
    "  devices   list the compute devices this engine can run on\n"
    "  version   print the engine's release\n"
    "  worker    serve a model over JSON Lines on stdin and stdout (protocol 3)\n";

int devices(std::ostream& out) {
  for (ggml_backend_dev_t dev : usable_devices()) {
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    out << ggml_backend_dev_name(dev) << "\t" << ggml_backend_dev_description(dev);
    if (total > 0) out << "\t" << (free >> 20) << " MiB free of " << (total >> 20) << " MiB";
    out << "\n";
  }
  out << "default CPU threads: " << default_thread_count() << "\n";
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  route_ggml_log();
  if (args[0] == "version" || args[0] == "--version") {
    out << "speech " << speech_version() << "\n";
    return 0;
  }
  if (args[0] == "devices") return devices(out);
  if (args[0] == "worker") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return speech::worker::dispatch(speech::worker::worker_command(), rest, tovami::platform::take_standard_output());
  }
  err << "speech: there is no command " << args[0] << "; run speech --help for the commands\n";
  return 2;
}

}  // namespace speech::cli
