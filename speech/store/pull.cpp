#include <cstdio>

#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/store/folder.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace {

void status_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", worker::marked(0, text).c_str());
  std::fflush(stderr);
}

}  // namespace

std::vector<CatalogPin> catalog_pins(const std::vector<std::string>& arguments) {
  std::vector<CatalogPin> pins;
  for (const std::string& a : arguments) {
    if (is_gguf_path(a)) {
      throw worker::UsageError("\"" + a + "\" is a model file; give the name of a model `speech models` lists");
    }
    pins.push_back(lookup_pin(a));
  }
  return pins;
}

worker::Subcommand pull_command() {
  worker::Subcommand s;
  s.name = "pull";
  s.usage = "pull NAME[:TYPE]...";
  s.summary = "fetch models ahead of their use";
  s.help =
      "Fetches each model's file from Hugging Face into the model folder unless it is there, checks its size and "
      "SHA-256\nagainst the catalog, and prints its path on stdout. A fetch that stops resumes where it stopped the "
      "next time, and\na process that fetches the same file waits for this one. Progress goes to stderr.\n"
      "The model pin file gives a catalog file the https:// or file:// address, size, SHA-256 and revision its entry "
      "in this\nbuild lacks, one JSON line an entry with the id NAME:TYPE; it is TOVAMI_MODEL_PINS, else\n"
      "XDG_CONFIG_HOME/tovami/model-pins.jsonl (~/.config/tovami/model-pins.jsonl). `speech quantize` prints the "
      "entry of\nthe file it writes, and the section \"Models\" of the README says how to get each model.";
  s.least_positionals = 1;
  s.run = run_pull;
  s.notice = worker::ReleaseNotice::after_run;
  return s;
}

worker::Subcommand rm_command() {
  worker::Subcommand s;
  s.name = "rm";
  s.usage = "rm NAME[:TYPE]... | speech rm --old";
  s.summary = "remove fetched models, or the files of earlier releases";
  s.help =
      "Removes each model's file from the model folder, with what was fetched of it, or with --old every file there "
      "that\nno model of this release names. Nothing in the folder is removed otherwise.";
  s.options = {{"--old", "", false, "remove the files no model of this release names, which speech models lists as old"}};
  s.least_positionals = 0;
  s.run = run_rm;
  s.notice = worker::ReleaseNotice::after_run;
  return s;
}

int run_pull(const worker::ParsedCommand& command, std::ostream& out) {
  const std::vector<CatalogPin> pins = catalog_pins(command.positionals);
  report_pin_problems();
  for (const CatalogPin& pin : pins) {
    std::string path;
    if (file_state(pin).fetched) {
      status_line(pin_name(pin) + " is fetched already");
      path = catalog_file_path(pin);
    } else {
      path = fetch_and_report(pin);
    }
    out << path << "\n";
    out.flush();
  }
  return 0;
}

int run_rm(const worker::ParsedCommand& command, std::ostream&) {
  const bool old = command.has("--old");
  if (command.positionals.empty() && !old) {
    throw worker::UsageError("name the models to remove, or give --old for the files of earlier releases");
  }
  const std::vector<CatalogPin> pins = catalog_pins(command.positionals);
  for (const CatalogPin& pin : pins) {
    const FileState state = file_state(pin);
    if (!state.fetched && state.partial_bytes == 0) {
      throw worker::Failure("invalid_argument", "",
                            pin_name(pin) + " is not in " + model_folder() + "; speech models says what is");
    }
  }
  for (const CatalogPin& pin : pins) {
    const uint64_t removed = remove_model_file(catalog_file_path(pin));
    status_line("Removed " + pin_name(pin) + ", " + size_text(removed));
  }
  if (old) {
    const std::vector<OldFile> files = old_files();
    if (files.empty()) status_line("No old files in " + model_folder());
    for (const OldFile& f : files) {
      const uint64_t removed = remove_model_file(f.path);
      status_line("Removed " + folder_relative_path(f.path) + ", " + size_text(removed));
    }
  }
  return 0;
}

}  // namespace speech::store
