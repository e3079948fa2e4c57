/*
 * Carries out the quantize subcommand: it settles the output path, has the speech library write
 * the model in another weight type, and prints the new file's pin entry. When OUT is a folder, the
 * file name is put together from the model's own metadata, and its parts are checked before the
 * name joins the path. The finished file is then measured and hashed from the disk, and its id
 * comes from the catalog if its name is listed there, else from the name itself. Failures leave as
 * exceptions before a pin line is printed.
 */
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "speech/core/speech.h"
#include "core/support/model_pins.h"
#include "speech/store/commands.h"
#include "speech/store/fetch.h"
#include "speech/store/folder.h"
#include "speech/worker/front_end.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

// A part of the name from the model file's own metadata: it must not lead out of OUT.
void check_name_part(const std::string& part, const char* what) {
  // Both separators are refused on any platform, and ".." anywhere in the part, so "v1..2" fails
  // as well as "../x".
  bool bad = part.find('/') != std::string::npos || part.find('\\') != std::string::npos ||
             part.find("..") != std::string::npos;
  // Read as unsigned, the bytes of UTF-8 text from 0x80 up are not negative and so do not pass for
  // control characters.
  for (unsigned char c : part) bad = bad || c < 0x20 || c == 0x7F;
  if (bad) {
    throw worker::Failure("invalid_argument", "",
                          std::string("the model file's ") + what + " \"" + part +
                              "\" holds a path separator, \"..\" or a control character, so it cannot name a file in "
                              "OUT; give OUT as the path of the file to write");
  }
}

}  // namespace

// A name the catalog lists takes the catalog's type, whatever type was passed. For another,
// "My-Model-Q8_0.gguf" with "q8_0" loses its five-character ending, becomes "my-model-q8_0", sheds
// "-q8_0" and gives "my-model:q8_0".
std::string pin_id_for(const std::string& file_name, const std::string& type) {
  for (const CatalogModel& m : model_catalog()) {
    for (const CatalogFile& f : m.files) {
      if (f.file == file_name) return m.name + ":" + f.type;
    }
  }
  std::string stem = is_gguf_path(file_name) ? file_name.substr(0, file_name.size() - 5) : file_name;
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower_type = type;
  for (char& c : lower_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string tail = "-" + lower_type;
  // The strict comparison keeps a name that is nothing but the tail from shrinking to an empty
  // stem, and keeps the subtraction from wrapping below zero.
  if (stem.size() > tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0) {
    stem.resize(stem.size() - tail.size());
  }
  return stem + ":" + lower_type;
}

tovami::support::ModelPin pin_entry(const std::string& path, const std::string& type) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // If absolute() fails it gives an empty path, on which file_size() fails in turn, so the one
  // test of ec covers both calls.
  const uint64_t size = fs::file_size(absolute, ec);
  if (ec) throw io_failure("cannot read the size of " + path + ": " + ec.message());
  Sha256 digest;
  hash_prefix(absolute.string(), size, digest);
  tovami::support::ModelPin pin;
  pin.ID = pin_id_for(absolute.filename().string(), type);
  // The path is normalised as text alone: "/m/a/../b.gguf" becomes "/m/b.gguf" without a look at
  // the disk, and links stay as they are.
  pin.URL = tovami::support::FileURL(absolute.lexically_normal().string());
  pin.Size = static_cast<std::int64_t>(size);
  pin.SHA256 = digest.hex_digest();
  return pin;
}

void print_pin_line(const std::string& path, const std::string& type, std::ostream& out) {
  tovami::support::ModelPin pin = pin_entry(path, type);
  speech_model_info* written = nullptr;
  // The revision is optional: if the file's info or its source cannot be read, or the revision is
  // null, the line is still printed, without it.
  if (speech_model_file_info(path.c_str(), &written) >= 0) {
    const std::unique_ptr<speech_model_info, void (*)(speech_model_info*)> held(written, speech_model_info_free);
    const char* repository = nullptr;
    const char* revision = nullptr;
    if (speech_model_info_source(written, &repository, &revision) >= 0 && revision != nullptr) pin.Revision = revision;
  }
  out << tovami::support::ModelPinLine(pin) << "\n";
  out.flush();
}

// "Qwen3-ASR", "0.6B", no finetune, no version and "q8_0" give "Qwen3-ASR-0.6B-Q8_0.gguf"; an
// empty finetune or version takes its dash with it.
std::string quantize_file_name(const std::string& basename, const std::string& size_label, const std::string& finetune,
                               const std::string& version, const std::string& type) {
  check_name_part(basename, "basename");
  check_name_part(size_label, "size label");
  check_name_part(finetune, "finetune");
  check_name_part(version, "version");
  std::string upper = type;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The type comes from the command line rather than the metadata, but it ends up in the same path
  // and so passes the same check.
  check_name_part(upper, "type");
  std::string name = basename + "-" + size_label;
  if (!finetune.empty()) name += "-" + finetune;
  if (!version.empty()) name += "-" + version;
  return name + "-" + upper + ".gguf";
}

worker::Subcommand quantize_command() {
  worker::Subcommand s;
  s.name = "quantize";
  s.usage = "quantize MODEL OUT --type f16|q8_0|q6_k|q5_k|q4_k";
  s.summary = "write a model file of F32 weights in another weight type";
  s.help =
      "Writes MODEL, a model file of F32 weights as the converters write it, with its weights in another type, on the "
      "CPU,\neach tensor in the type its family's layout gives it in a file of that type: a matrix the model "
      "multiplies by in\nTYPE, or in Q8_0 instead of a K-quant where its rows are not whole blocks of 256 values and "
      "in F16 instead of Q8_0\nwhere they are not whole blocks of 32, and the rest as every file of the model holds "
      "it. OUT is the file to write,\nor a folder, in which the file takes the name GGUF's naming convention gives "
      "it, such as\nQwen3-ASR-0.6B-Q8_0.gguf. A file of Q6_K, Q5_K or Q4_K needs Vosquet 0.8.0 or later to read it. "
      "Last, it prints\nthe file's entry for the model pin file on stdout, with the id NAME:TYPE of the catalog file "
      "of that name, else\none made of OUT's name; add it to the pin file, and `speech pull` fetches the file from "
      "there.";
  s.options = {{"--type", "TYPE", false, "the weight type to write: f16, q8_0, q6_k, q5_k or q4_k"}};
  s.least_positionals = 2;
  s.most_positionals = 2;
  s.run = run_quantize;
  // UpdateNotice then holds a notice of a later release back until its finish(), after the
  // command's own output.
  s.notice = worker::ReleaseNotice::after_run;
  return s;
}

int run_quantize(const worker::ParsedCommand& command, std::ostream& out_stream) {
  const std::optional<std::string> type = command.value("--type");
  if (!type) throw worker::UsageError("give the type to write with --type: f16, q8_0, q6_k, q5_k or q4_k");
  const std::string model = command.positionals.at(0);
  std::string out = command.positionals.at(1);
  std::error_code ec;
  // An error, as for a path that does not exist yet, gives false, and OUT is then taken as the
  // file to write.
  if (fs::is_directory(out, ec)) {
    speech_model_info* raw = nullptr;
    const int32_t status = speech_model_file_info(model.c_str(), &raw);
    if (status < 0) throw worker::failure_from_status(status);
    const std::unique_ptr<speech_model_info, void (*)(speech_model_info*)> info(raw, speech_model_info_free);
    // Building a std::string from null is undefined, so a null field becomes an empty one, which
    // quantize_file_name can leave out.
    const auto text = [](const char* s) { return s == nullptr ? std::string() : std::string(s); };
    out = (fs::path(out) / quantize_file_name(text(speech_model_info_basename(raw)),
                                              text(speech_model_info_size_label(raw)),
                                              text(speech_model_info_finetune(raw)),
                                              text(speech_model_info_version(raw)), *type))
              .string();
  }
  // This stands after the folder case, so that a name made from the metadata is compared with the
  // model too, and before speech_quantize, which reads the model while it writes OUT.
  worker::refuse_writing_over("the output", out, {{"the model", model}});
  {
    const auto start = std::chrono::steady_clock::now();
    // The enclosing block ends the status line's life before the pin line is printed.
    worker::StatusLine line("Writing " + out + " in " + *type, 0);
    const int32_t status = speech_quantize(model.c_str(), type->c_str(), out.c_str());
    if (status < 0) throw worker::failure_from_status(status);
    char done[64];
    std::snprintf(done, sizeof done, " in %.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    line.print("Wrote " + out + done, 0);
  }
  std::fflush(stderr);
  print_pin_line(out, *type, out_stream);
  return 0;
}

}  // namespace speech::store
