// `speech devices`: the CPU and the GPUs a model can run on.
#include <cstdio>

#include "speech/cli/commands.h"
#include "speech/core/speech.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::cli {

// Implements the `devices` subcommand, which prints one entry per device as aligned text or as a
// single JSON object. The command description hands run_devices to the caller as its handler, and
// that handler collects all output in one string, so nothing is written until every device has
// been queried. A kind other than GPU or IGPU is reported as "cpu".
std::string device_kind_word(int32_t kind) {
  if (kind == SPEECH_DEVICE_GPU) return "gpu";
  if (kind == SPEECH_DEVICE_IGPU) return "igpu";
  return "cpu";
}

Subcommand devices_command() {
  Subcommand s;
  s.name = "devices";
  s.usage = "devices [--json]";
  s.summary = "list the devices a model can run on";
  s.help = "Lists the CPU and the GPUs a model can run on, in ggml's order, with their kind and memory.";
  s.options = {{"--json", "", false,
                "print one JSON object, {\"devices\": [{\"name\", \"description\", \"kind\", \"memory_total\", "
                "\"memory_free\"}]}"}};
  s.least_positionals = 0;
  s.most_positionals = 0;
  s.run = run_devices;
  return s;
}

int run_devices(const ParsedCommand& command, std::ostream& out) {
  const bool json = command.has("--json");
  std::string text = json ? "{\"devices\":[" : "";
  for (size_t i = 0; i < speech_device_count(); ++i) {
    size_t total = 0, free_bytes = 0;
    worker::check_status(speech_device_memory(i, &total, &free_bytes));
    int32_t kind = 0;
    worker::check_status(speech_device_kind(i, &kind));
    const std::string word = device_kind_word(kind);
    const std::string name = speech_device_name(i);
    const std::string description = speech_device_description(i);
    if (json) {
      // The kind goes in without json_quote because it is one of three fixed words; sizes stay in
      // raw bytes.
      text += (i > 0 ? "," : "") + std::string("{\"name\":") + worker::json_quote(name) +
              ",\"description\":" + worker::json_quote(description) + ",\"kind\":\"" + word +
              "\",\"memory_total\":" + std::to_string(total) + ",\"memory_free\":" + std::to_string(free_bytes) + "}";
      continue;
    }
    char cell[64];
    // Padding comes before painting, so anything paint adds doesn't count towards the width.
    // "CUDA0" gains five spaces; names of ten or more characters bypass the cell and are never
    // cut.
    std::snprintf(cell, sizeof cell, "%-10s", name.c_str());
    text += worker::paint(7, name.size() >= 10 ? name : cell, worker::Stream::output) + " ";
    std::snprintf(cell, sizeof cell, "%-5s", word.c_str());
    text += worker::paint(word == "cpu" ? 6 : 0, cell, worker::Stream::output) + " ";
    char rest[512];
    // Decimal gigabytes: 8589934592 bytes prints as 8.6 GB.
    std::snprintf(rest, sizeof rest, ", %.1f GB, %.1f GB free\n", static_cast<double>(total) / 1e9,
                  static_cast<double>(free_bytes) / 1e9);
    text += description + rest;
  }
  // With no devices, JSON mode still yields {"devices":[]}, while text mode prints nothing.
  if (json) text += "]}\n";
  out << text;
  out.flush();
  return 0;
}

}  // namespace speech::cli
