/*
 * Gets models into the model folder and removes them again. Both runners first turn their
 * arguments into pins through catalog_pins, so a model file path among them fails before anything
 * is fetched or removed. run_pull then takes one of three ways for each pin: already there, made
 * from the publisher's files, or fetched as it is. run_rm checks every named pin before it removes
 * one, then deals with --old. Status lines go to stderr, which leaves out to the paths alone.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "speech/import/import.h"
#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/store/folder.h"
#include "speech/store/source.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace {

void status_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", worker::marked(0, text).c_str());
  std::fflush(stderr);
}

// The models this build makes from their publishers' files, as the help names them.
std::string made_models() {
  // pull_command calls this while it builds its help, so an exception from reading the catalog
  // must not stop the command from being described; the fallback text takes its place.
  try {
    const std::vector<std::string> families = import::imported_families();
    std::vector<std::string> names;
    for (const CatalogModel& m : model_catalog()) {
      if (m.source.present() && std::find(families.begin(), families.end(), m.source.family) != families.end()) {
        names.push_back(m.name);
      }
    }
    if (names.empty()) return "none in this build";
    std::string out;
    // Joins the names as prose: "a and b" for two, "a, b and c" for three, since the last one
    // takes "and" instead of a comma.
    for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
  } catch (const std::exception&) {
    return "see speech models";  // the catalogue's own fault is said by the commands that read it
  }
}

}  // namespace

// Keeps the order of the arguments and any repeats. A model file path is refused before the
// lookup, since these commands work on catalog names.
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
  s.summary = "get models ahead of their use";
  s.help =
      "Gets each model's file into the model folder unless it is there and prints its path on stdout.\n"
      "A model whose publisher's files the catalog pins is made here (" + made_models() + "): its publisher's files\n"
      "are fetched from the Hugging Face hub (HF_ENDPOINT names another; HF_TOKEN, when set, is sent as the bearer "
      "token)\nor from GitHub, each checked against the catalog's size and SHA-256, then imported into the model file "
      "of the\ntype asked for, and removed unless --keep-sources is given. Free space for both is checked first. A "
      "fetch that\nstops resumes where it stopped the next time (Ctrl-C or SIGTERM stops it with status 130, keeping "
      "what it fetched),\nand a process that gets the same file waits for this one. Progress goes to stderr.\n"
      "The other models' files have no verified source in this build: the model pin file gives one the https:// or "
      "file://\naddress, size, SHA-256 and revision, one JSON line an entry with the id NAME:TYPE; it is "
      "TOVAMI_MODEL_PINS, else\nXDG_CONFIG_HOME/Tovami/model-pins.jsonl (~/.config/Tovami/model-pins.jsonl), and "
      "it also overrides a made file.\n`speech quantize` prints the entry of the file it writes, and the section "
      "\"Models\" of the README says how to get\neach model.";
  s.options = {{"--keep-sources", "", false, "keep the publisher's files once the model file is made of them"}};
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
      "Removes each model's file from the model folder, with what was fetched of it (for a model made from its "
      "publisher's\nfiles, those files too), or with --old every file there that no model of this release names. "
      "Nothing in the folder\nis removed otherwise.";
  s.options = {{"--old", "", false, "remove the files no model of this release names, which speech models lists as old"}};
  // Zero lets --old stand alone; run_rm itself refuses a call with neither names nor --old.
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
    // Tested first, so a file already in the folder is neither made nor fetched again, yet its
    // path is still printed.
    if (file_state(pin).fetched) {
      status_line(pin_name(pin) + " is fetched already");
      path = catalog_file_path(pin);
    } else if (imported_from_source(pin)) {
      PullOptions options;
      options.keep_sources = command.has("--keep-sources");
      report_pin_problems();
      path = pull_source_and_report(pin, options);
    } else {
      path = fetch_and_report(pin);
    }
    out << path << "\n";
    // Flushed for each pin, so a reader gets a path as soon as its file is ready, and earlier
    // paths are already out if a later pin throws.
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
  // The whole list is checked before the first removal, so one model that is not there leaves all
  // the others in place.
  for (const CatalogPin& pin : pins) {
    const FileState state = file_state(pin);
    // Publisher's files count as something to remove even when the model file itself is absent.
    const bool sources = imported_from_source(pin) && source_bytes_here(pin.model->source) != 0;
    if (!state.fetched && state.partial_bytes == 0 && !sources) {
      throw worker::Failure("invalid_argument", "",
                            pin_name(pin) + " is not in " + model_folder() + "; speech models says what is");
    }
  }
  for (const CatalogPin& pin : pins) {
    uint64_t removed = remove_model_file(catalog_file_path(pin));
    if (imported_from_source(pin)) {
      // With what was fetched of its publisher's files.
      std::error_code ec;
      // The form with an error code does not throw, so a record that is missing or cannot be
      // removed does not stop the rest.
      std::filesystem::remove(record_path(pin), ec);
      // The source belongs to the model, not to one type, so removing a single NAME:TYPE takes the
      // files its other types would be made from too.
      removed += remove_source_files(pin.model->source);
    }
    status_line("Removed " + pin_name(pin) + ", " + size_text(removed));
  }
  if (old) {
    const std::vector<OldFile> files = old_files();
    // Finding none is reported but is no error, unlike a named model that is not there.
    if (files.empty()) status_line("No old files in " + model_folder());
    for (const OldFile& f : files) {
      const uint64_t removed = remove_model_file(f.path);
      status_line("Removed " + folder_relative_path(f.path) + ", " + size_text(removed));
    }
  }
  return 0;
}

}  // namespace speech::store
