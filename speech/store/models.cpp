/*
 * Prints the model catalog, joined with what the model folder holds, as a plain table, a styled
 * terminal listing or one JSON object. run_models picks the form: --json wins, then the terminal
 * decides between the other two. All three walk model_catalog() and ask file_state about the files
 * as they go, so the output reflects the folder at that moment. The two text forms share one
 * name-column width from pin_width, and run_models appends the old files to them, while the JSON
 * carries its own list.
 */
#include <filesystem>

#include "speech/core/speech.h"
#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/store/folder.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

using worker::paint;
using worker::Stream;

// Sets the order of the sections in styled_listing. A model whose task is not in this list is left
// out there, although plain_table and catalog_json still show it.
const char* const kListedTasks[] = {"synthesis", "recognition", "detection"};

// Width of the name column: the longest pin name plus two spaces, so a longest name of 20 gives
// 22. Starting from 4, the length of the NAME heading, keeps an empty catalog at 6.
size_t pin_width() {
  size_t longest = 4;
  for (const CatalogModel& m : model_catalog()) {
    for (const CatalogFile& f : m.files) longest = std::max(longest, pin_name({&m, &f}).size());
  }
  return std::max<size_t>(longest + 2, 6);
}

std::string quoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ",";
    out += worker::json_quote(words[i]);
  }
  return out + "]";
}

// Display columns of UTF-8 text: one a character.
size_t columns(const std::string& text) {
  size_t n = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so only first bytes are counted: the ellipsis
  // is three bytes and counts as 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string plain_table(size_t e) {
  std::string out = "The models of Vosquet " + std::string(speech_version()) + ", fetched into " + model_folder() + "\n\n";
  out += pad_column("NAME", e) + "TYPE  SIZE     FETCHED  TASK         LANGUAGES\n";
  for (const CatalogModel& m : model_catalog()) {
    for (const CatalogFile& f : m.files) {
      const FileState state = file_state({&m, &f});
      // Whole percent, rounded down: 999 bytes of 1000 show as 99%.
      const std::string cell = state.fetched              ? "yes"
                               : state.partial_bytes != 0 ? std::to_string(state.partial_bytes * 100 / f.size) + "%"
                                                          : "no";
      out += pad_column(pin_name({&m, &f}), e) + pad_column(f.type, 6) + pad_column(size_text(f.size), 9) +
             pad_column(cell, 9) + pad_column(m.task, 13) + join_words(m.languages) + "\n";
    }
  }
  out += "\nThe model to start with for each language:\n";
  for (const char* task : {"synthesis", "recognition"}) {
    bool first = true;
    for (const CatalogModel& m : model_catalog()) {
      if (m.task != task || m.start.empty()) continue;
      // The task stands only on its first row; later rows get 13 spaces instead, so the names stay
      // in line.
      out += "  " + pad_column(first ? task : "", 13) + pad_column(m.name, e) + join_words(m.start) + "\n";
      first = false;
    }
  }
  out += "\nA subcommand given a NAME[:TYPE] fetches its file the first time; speech pull fetches it ahead, and speech "
         "rm removes it.\n";
  return out;
}

}  // namespace

// Pads by bytes, not display columns, so it suits ASCII text. Text that fills the width or exceeds
// it still gets two spaces, which keeps it apart from the next column.
std::string pad_column(const std::string& text, size_t width) {
  if (text.size() >= width) return text + "  ";
  return text + std::string(width - text.size(), ' ');
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// Shortens a word list to width columns by dropping words from the end and saying how many. For
// "en de fr es it" and width 13, the whole takes 14. "en" with the tail for 5 takes 11 and is
// kept; "en de" with the tail for 4 takes 14, so the result is "en … 4 more".
std::string clip_list(const std::vector<std::string>& words, int width) {
  const std::string whole = join_words(words);
  if (static_cast<int>(whole.size()) <= width) return whole;
  std::string out;
  const size_t n = words.size();
  for (size_t i = 0; i < n; ++i) {
    // The count includes words[i], because this tail is put on out, which holds only the words
    // before it, when the candidate does not fit. If even the first word fails, the tail is
    // returned alone, whatever its own length.
    const std::string tail = " \u2026 " + std::to_string(n - i) + " more";
    const std::string candidate = out + (out.empty() ? "" : " ") + words[i];
    if (static_cast<int>(columns(candidate + tail)) > width) return out + tail;
    out = candidate;
  }
  // Reached when the words exceed width in bytes but fit in columns, as non-ASCII text can, since
  // the first test counts bytes.
  return out;
}

// Works on the text of the path alone and does not touch the disk, so run_rm can call it for a
// file it has just removed.
std::string folder_relative_path(const std::string& path) {
  return fs::path(path).lexically_relative(model_folder()).string();
}

std::string styled_listing(Stream stream, size_t e) {
  const int w = worker::console_width(stream);
  std::string out = paint(7, "Models of Vosquet " + std::string(speech_version()), stream) +
                    paint(6, ", fetched into " + model_folder(), stream) + "\n";
  for (const char* task : kListedTasks) {
    std::string heading = task;
    heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
    out += "\n" + paint(7, heading, stream) + "\n";
    for (const CatalogModel& m : model_catalog()) {
      if (m.task != task) continue;
      for (const CatalogFile& f : m.files) {
        const bool main_type = f.type == m.type;
        const FileState state = file_state({&m, &f});
        // The name is padded before it is painted, because pad_column counts bytes and would take
        // escape codes for text.
        std::string row = "  " + paint(main_type ? 7 : 6, pad_column(pin_name({&m, &f}), e), stream) +
                          pad_column(f.type, 6) + pad_column(size_text(f.size), 10);
        if (state.fetched) {
          row += paint(0, "\u2713", stream) + "   ";
        } else if (state.partial_bytes != 0) {
          const std::string percent = std::to_string(state.partial_bytes * 100 / f.size) + "%";
          // Fills the same four columns as the other two marks: 5% gets two spaces and 45% gets
          // one.
          row += paint(4, percent, stream) + std::string(4 - std::min<size_t>(percent.size(), 3), ' ');
        } else {
          row += paint(6, "-", stream) + "   ";
        }
        // The cells before the languages take 2 + e + 6 + 10 + 4 columns, and one is left free at
        // the right edge: with w 80 and e 22 the list gets 35. The test means a list is shown only
        // where it has at least 8.
        if (main_type && w > static_cast<int>(e) + 30) row += clip_list(m.languages, w - static_cast<int>(e) - 23);
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row + "\n";
      }
    }
  }
  out += "\n" + paint(7, "Start with", stream) + "\n";
  for (const char* task : {"synthesis", "recognition"}) {
    bool first = true;
    for (const CatalogModel& m : model_catalog()) {
      if (m.task != task || m.start.empty()) continue;
      out += "  " + paint(6, pad_column(first ? task : "", 13), stream) + pad_column(m.name, e);
      // The same sum for this section: 2 + 13 + e columns come first and one stays free, so the
      // list again gets at least 8 or is left out.
      if (w > static_cast<int>(e) + 23) out += clip_list(m.start, w - static_cast<int>(e) - 16);
      out += "\n";
      first = false;
    }
  }
  out += "\n" +
         paint(6,
               "A subcommand given a NAME[:TYPE] fetches its file the first time; speech pull fetches it ahead, and "
               "speech rm removes it.",
               stream) +
         "\n";
  return out;
}

// Builds the object by hand; the first_ flags put a comma before every element but the first.
// "partial" is a byte count, not the percentage the text forms show.
std::string catalog_json() {
  std::string out = "{\"version\":" + worker::json_quote(speech_version()) +
                    ",\"directory\":" + worker::json_quote(model_folder()) + ",\"models\":[";
  bool first_model = true;
  for (const CatalogModel& m : model_catalog()) {
    out += first_model ? "" : ",";
    first_model = false;
    out += "{\"name\":" + worker::json_quote(m.name) + ",\"repository\":" + worker::json_quote(m.repository) +
           ",\"revision\":" + worker::json_quote(m.revision) + ",\"task\":" + worker::json_quote(m.task) +
           ",\"languages\":" + quoted_list(m.languages) + ",\"voice_files\":" + (m.voice_files ? "true" : "false") +
           ",\"start\":" + quoted_list(m.start) + ",\"type\":" + worker::json_quote(m.type) + ",\"files\":[";
    bool first_file = true;
    for (const CatalogFile& f : m.files) {
      const CatalogPin pin{&m, &f};
      const FileState state = file_state(pin);
      out += first_file ? "" : ",";
      first_file = false;
      out += "{\"type\":" + worker::json_quote(f.type) + ",\"file\":" + worker::json_quote(f.file) +
             ",\"size\":" + std::to_string(f.size) + ",\"sha256\":" + worker::json_quote(f.sha256) +
             ",\"url\":" + worker::json_quote(file_url(pin)) + ",\"path\":" + worker::json_quote(catalog_file_path(pin)) +
             ",\"fetched\":" + (state.fetched ? "true" : "false") + ",\"partial\":" + std::to_string(state.partial_bytes) +
             "}";
    }
    out += "]}";
  }
  out += "],\"old\":[";
  bool first_old = true;
  for (const OldFile& old : old_files()) {
    out += first_old ? "" : ",";
    first_old = false;
    out += "{\"path\":" + worker::json_quote(old.path) + ",\"size\":" + std::to_string(old.size) + "}";
  }
  return out + "]}";
}

worker::Subcommand models_command() {
  worker::Subcommand s;
  s.name = "models";
  s.usage = "models [--json]";
  s.summary = "list the models a NAME fetches, what is fetched, and which to start with";
  s.help =
      "Lists the catalog of this release: each model's NAME[:TYPE], which a subcommand takes in place of a model file "
      "and\nfetches from Hugging Face the first time, with its type, size, whether it is fetched, its task and "
      "languages; for\neach language the model to start with; and the files in the model folder that no model of this "
      "release names.\nThe folder is SPEECH_MODEL_DIR, or Vosquet/models in the system's cache folder.";
  s.options = {{"--json", "", false,
                "print one JSON object with every pin of the catalog, each file's path and whether it is fetched"}};
  s.least_positionals = 0;
  s.most_positionals = 0;
  s.run = run_models;
  s.notice = worker::ReleaseNotice::after_run;
  return s;
}

int run_models(const worker::ParsedCommand& command, std::ostream& out) {
  if (command.has("--json")) {
    out << catalog_json() << "\n";
    out.flush();
    return 0;
  }
  const size_t e = pin_width();
  // The style follows standard output, even though the text is written to out.
  std::string text = worker::ansi_enabled(Stream::output) ? styled_listing(Stream::output, e) : plain_table(e);
  const std::vector<OldFile> old = old_files();
  if (!old.empty()) {
    text += "\nOld files, which no model of this release names; speech rm --old removes them:\n";
    for (const OldFile& f : old) text += "  " + pad_column(size_text(f.size), 9) + folder_relative_path(f.path) + "\n";
  }
  out << text;
  out.flush();
  return 0;
}

}  // namespace speech::store
