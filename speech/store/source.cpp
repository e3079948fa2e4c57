/*
 * Makes a catalog model file on this machine from its publisher's files: it fetches them, checks
 * them, imports them and stores the result under its digest. pull_source does the work under a
 * lock and reports through a PullWatch, so the command line and the page share one path with
 * different displays. A small JSON record, written last, ties the finished file to the exact
 * source it came from; without a matching record there is no digest to find the file by. The
 * sources lie in their own tree below the model folder and are removed after a pull unless the
 * options keep them.
 */
#include "speech/store/source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/support/model_pins.h"
#include "platform/speech/speech_store_os.h"
#include "platform/stored_files.h"
#include "speech/import/import.h"
#include "speech/store/deployment.h"
#include "speech/store/fetch.h"
#include "speech/store/folder.h"
#include "speech/store/hops.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

// In bytes; a longer file is not taken for a record.
constexpr std::int64_t kRecordCap = 4096;
// Files of at least this many bytes get a line of their own when they are fetched.
constexpr uint64_t kNamedFile = 10000000;

// Makes one folder name of a repository: "a/b" becomes "a--b". Only the first slash is replaced.
std::string dashed(std::string repository) {
  const size_t slash = repository.find('/');
  if (slash != std::string::npos) repository.replace(slash, 1, "--");
  return repository;
}

// Written into the record and compared on reading, so a new revision in the catalog makes an old
// record stop matching.
std::string source_id(const CatalogSource& source) { return source.repository + "@" + source.revision; }

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

// Writes the file's bytes to the disk, then its digest.
std::string sealed_digest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw io_failure("cannot read " + path + ", which the import wrote");
  // The outcome is kept until the stream is closed, so that a failed sync does not leak it.
  const bool synced = tovami::platform::sync_stream(f);
  std::fclose(f);
  if (!synced) throw io_failure("cannot write " + path + "; check the space left on its disk");
  Sha256 digest;
  hash_prefix(path, size_or_zero(path), digest);
  return digest.hex_digest();
}

void write_record(const CatalogPin& pin, const std::string& digest, uint64_t size) {
  const std::string text = "{\"file\":" + worker::json_quote(pin.file->file) +
                           ",\"type\":" + worker::json_quote(pin.file->type) + ",\"size\":" + std::to_string(size) +
                           ",\"sha256\":" + worker::json_quote(digest) +
                           ",\"source\":" + worker::json_quote(source_id(pin.model->source)) + "}\n";
  const std::string path = record_path(pin);
  // Replaces the record as a whole; the folder is synced afterwards so that the new name lasts as
  // well as the text.
  if (tovami::support::Err err = tovami::platform::WriteReplacing(path, text)) {
    throw io_failure("cannot write " + path + ": " + err->Message() + "; check that its folder is writable");
  }
  tovami::platform::sync_folder(fs::path(path).parent_path().string());
}

// Removes the files the source lists, then the folders this leaves empty. Errors are passed over,
// since leftovers do not harm the finished model, and a file the source does not list keeps its
// folder.
void remove_sources(const CatalogSource& source) {
  const fs::path folder = sources_folder(source);
  for (const SourceFile& f : source.files) {
    std::error_code ec;
    fs::remove(folder / f.file, ec);
    // The folders a file of a subfolder leaves empty.
    for (fs::path up = (folder / f.file).parent_path(); up != folder && fs::is_empty(up, ec) && !ec;
         up = up.parent_path()) {
      fs::remove(up, ec);
    }
  }
  std::error_code ec;
  // Climbs from the revision's folder through the repository's to "sources", and stops at the
  // first that still holds something, such as another revision. The model folder itself is never
  // removed.
  for (fs::path up = folder; up != fs::path(model_folder()) && fs::is_directory(up, ec) && fs::is_empty(up, ec);
       up = up.parent_path()) {
    fs::remove(up, ec);
    if (ec) break;
  }
}

}  // namespace

std::string source_base(const CatalogSource& source) {
  return source.host == "github" ? deployment().github_base : hub_base();
}

// With repository "a/b", revision "r" and path "x/y.json", the hub's address ends in
// "/a/b/resolve/r/x/y.json" and GitHub's in "/a/b/raw/r/x/y.json". An empty path means the file
// has the same name there as here.
std::string source_url(const CatalogSource& source, const SourceFile& file) {
  const std::string& path = file.path.empty() ? file.file : file.path;
  return source_base(source) + "/" + source.repository + (source.host == "github" ? "/raw/" : "/resolve/") +
         source.revision + "/" + path;
}

// The revision has its own folder, so files of two revisions cannot mix in one import.
std::string sources_folder(const CatalogSource& source) {
  return (fs::path(model_folder()) / "sources" / dashed(source.repository) / source.revision).string();
}

std::string record_path(const CatalogPin& pin) {
  return (fs::path(model_folder()) / dashed(pin.model->repository) / "imported" / (pin.file->file + ".json")).string();
}

// An empty result means there is no usable record, whether it is absent, too long or about another
// source.
std::string recorded_digest(const CatalogPin& pin) {
  auto text = tovami::platform::ReadCapped(record_path(pin), kRecordCap);
  if (!text || static_cast<std::int64_t>(text->size()) > kRecordCap) return "";
  return record_digest(*text, pin.file->file, source_id(pin.model->source));
}

// Kept apart from the disk, so it can be given text directly. It answers with the digest only if
// file name and source both match what the catalog says now.
std::string record_digest(std::string_view text, const std::string& file_name, const std::string& from) {
  try {
    const worker::JsonValue record = worker::parse_json(text);
    if (record.kind != worker::JsonValue::object) return "";
    const worker::JsonValue* file = record.find("file");
    const worker::JsonValue* digest = record.find("sha256");
    const worker::JsonValue* source = record.find("source");
    for (const worker::JsonValue* v : {file, digest, source}) {
      if (v == nullptr || v->kind != worker::JsonValue::string) return "";
    }
    // The digest is also the name of the folder that holds the model file, so nothing but 64
    // lowercase hex digits passes.
    if (file->text != file_name || source->text != from || digest->text.size() != 64 ||
        digest->text.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return "";
    }
    return digest->text;
  } catch (const std::exception&) {
    return "";  // a damaged record: the file is made again
  }
}

// Counts finished files and partly fetched ones, as both take up room.
uint64_t source_bytes_here(const CatalogSource& source) {
  uint64_t bytes = 0;
  for (const SourceFile& f : source.files) {
    const std::string path = (fs::path(sources_folder(source)) / f.file).string();
    bytes += size_or_zero(path) + size_or_zero(part_path(path));
  }
  return bytes;
}

// Returns the bytes freed, as summed from remove_model_file.
uint64_t remove_source_files(const CatalogSource& source) {
  const fs::path folder = sources_folder(source);
  uint64_t removed = 0;
  for (const SourceFile& f : source.files) removed += remove_model_file((folder / f.file).string());
  remove_sources(source);  // the folders left empty
  std::error_code ec;
  const fs::path all = fs::path(model_folder()) / "sources";
  // remove_sources stops at once if this source's folder does not exist, so an empty "sources" is
  // looked for separately.
  if (fs::is_directory(all, ec) && fs::is_empty(all, ec)) fs::remove(all, ec);
  return removed;
}

namespace {

// Where a pull's lines and progress go: stderr for the command line, the page's events for a
// load from the page.
struct PullWatch {
  bool styled = false;  // lines marked and painted for a terminal
  std::function<void(const std::string&)> say;
  FetchProgress fetching;   // the bytes of the sources still to come; false stops the fetch
  FetchProgress preparing;  // the import's; false stops it
};

// Nothing is fetched that this build could not make into the model file.
void check_importable(const CatalogPin& pin) {
  const CatalogSource& source = pin.model->source;
  // Tested before a pull starts, as the sources can be large and would be of no use to a build
  // without an importer for their family.
  const std::vector<std::string> families = import::imported_families();
  if (std::find(families.begin(), families.end(), source.family) == families.end()) {
    throw io_failure("this build cannot make " + pin_name(pin) + " from its publisher's files yet (" +
                     source.repository + "), so nothing is fetched; the section \"Models\" of the README says how to "
                     "convert them with reference/" + source.family + "/convert.py and pin the file in " +
                     tovami::support::ModelPinsPlace());
  }
}

// What is left to fetch of the source and room for it and for the file made of it, before
// anything starts or any folder is made for it.
Room check_source_room(const CatalogPin& pin) {
  const CatalogSource& source = pin.model->source;
  const std::string folder = sources_folder(source);
  std::error_code ec;
  uint64_t left = 0;
  size_t files_left = 0;
  for (const SourceFile& f : source.files) {
    const std::string path = (fs::path(folder) / f.file).string();
    if (fs::is_regular_file(path, ec)) continue;
    // The min keeps a part longer than the catalog's size from wrapping the unsigned subtraction.
    // With files of 100 and 50 bytes and a 30-byte part of the first, left is 70 + 50 = 120.
    const uint64_t have = std::min(size_or_zero(part_path(path)), f.size);
    left += f.size - have;
    ++files_left;
  }
  // The sources are still there while the model file is written, so the room must hold both at
  // once.
  return check_free_space(model_folder(), left + pin.file->size,
                          pin_name(pin) + " (" + std::to_string(files_left) + " files of " + source.repository +
                              " to fetch, " + size_text(left) + ", and the model file made of them, about " +
                              size_text(pin.file->size) + ")");
}

std::string pull_source(const CatalogPin& pin, const PullOptions& options, const PullWatch& watch) {
  const auto mark = [&](int kind, const std::string& text) { return watch.styled ? worker::marked(kind, text) : text; };
  const auto tint = [&](const std::string& text) {
    return watch.styled ? worker::paint(6, text, worker::Stream::error) : text;
  };
  // Hides the say() of this file on purpose: lines must go to the watch, not straight to stderr.
  const auto& say = watch.say;
  const CatalogSource& source = pin.model->source;
  const std::string name = pin_name(pin);
  const std::string folder = sources_folder(source);
  const std::string record = record_path(pin);
  // A refusal leaves no folder behind; the lock's wait may find the file made by another.
  check_source_room(pin);
  std::error_code ec;
  // The lock is taken on the record's path, so the record's folder has to exist first.
  fs::create_directories(fs::path(record).parent_path(), ec);
  if (ec) throw io_failure("cannot make the folder " + fs::path(record).parent_path().string() + ": " + ec.message());
  // Held until the function returns, so one process at a time fetches, imports and cleans up for
  // this file.
  FileLock lock(record, [&] { say("  waiting for another process that prepares " + name); });
  if (file_state(pin).fetched) return catalog_file_path(pin);
  // Measured again under the lock, because another process may have fetched some of the files
  // during the wait.
  const Room room = check_source_room(pin);

  // total covers the files already here as well, while files_left counts those still missing; with
  // none missing, the lines about fetching are left out.
  uint64_t total = 0;
  size_t files_left = 0;
  for (const SourceFile& f : source.files) {
    total += f.size;
    if (!fs::is_regular_file(fs::path(folder) / f.file, ec)) ++files_left;
  }

  const auto start = std::chrono::steady_clock::now();
  if (files_left != 0) {
    say(mark(2, "Fetching " + name + " from its publisher's files: " + source.repository + " at " +
                    source.revision.substr(0, 7) + ", " + std::to_string(source.files.size()) + " files, " +
                    size_text(total)) +
        tint(", from " + outside_text(without_user(source_base(source))) + " into " + folder));
  }
  say("  " + room.text());
  // One progress for the whole download: bytes of all the files still to come, parts included.
  uint64_t to_come = 0, before = 0;
  for (const SourceFile& f : source.files) {
    if (!fs::is_regular_file(fs::path(folder) / f.file, ec)) to_come += f.size;
  }
  for (const SourceFile& f : source.files) {
    FetchTarget target;
    target.url = source_url(source, f);
    target.path = (fs::path(folder) / f.file).string();
    // A file under its final name is not fetched again, which lets a stopped pull go on from the
    // files it had finished.
    if (fs::is_regular_file(target.path, ec)) continue;
    target.size = f.size;
    // Size and digest come from the catalog, not from the server that sends the file.
    target.sha256 = f.sha256;
    target.label = f.file + " of " + source.repository;
    target.file = f.file;
    target.hub = source.host == "hub";  // the token goes to the hub alone
    // The name may include a subfolder, so the parent is made for each file.
    fs::create_directories(fs::path(target.path).parent_path(), ec);
    // The files that take a while are named; the small ones arrive as soon as asked for.
    if (f.size >= kNamedFile) say("  " + f.file + " (" + size_text(f.size) + ")");
    fetch_target(
        target, [&](uint64_t done, uint64_t) { return watch.fetching(before + done, to_come); },
        [&say](const std::string& note) { say("    " + note); });
    // Moves the base on for the next file. With 100 and 50 bytes to come, 20 bytes into the second
    // file show as 120 of 150; skipped files count on neither side.
    before += f.size;
  }
  if (files_left != 0) {
    say(mark(0, "Fetched the files of " + source.repository + " in " + seconds_text(seconds_since(start)) +
                    " and checked the size and SHA-256 of each"));
  }

  // Every file matched: only now is anything made of them.
  say(mark(2, "Preparing the model\u2026") + tint(" " + name + ", " + pin.file->file + " of type " + pin.file->type));
  const auto prepare_start = std::chrono::steady_clock::now();
  const fs::path repository_folder = fs::path(model_folder()) / dashed(pin.model->repository);
  // A staging folder inside the repository's own, so that an unfinished file never has its final
  // path and the later rename stays within one tree.
  const fs::path staging = repository_folder / "imports";
  fs::create_directories(staging, ec);
  if (ec) throw io_failure("cannot make the folder " + staging.string() + ": " + ec.message());
  const std::string out = (staging / pin.file->file).string();
  {
    import::import_request request;
    request.family = source.family;
    request.folder = folder;
    request.out = out;
    request.type = pin.file->type;
    // Repository and revision together, the same text the record will hold.
    request.revision = source_id(source);
    bool made = false;
    try {
      made = import::import_checkpoint(request, watch.preparing);
    } catch (const worker::Failure&) {
      throw;
    } catch (const std::exception& e) {
      fs::remove(out, ec);
      throw io_failure("cannot prepare " + name + " from the files of " + source.repository + ": " +
                       outside_text(e.what()) + "; the fetched files are kept in " + folder);
    }
    // False means watch.preparing asked for a stop. The sources stay, so the next run need not
    // fetch them again.
    if (!made) throw io_failure("preparing " + name + " was stopped; the same command prepares it again");
  }
  // Sealed as a fetched file is: its bytes on the disk, then its name under its digest, then
  // the record that names it.
  const std::string digest = sealed_digest(out);
  const uint64_t size = size_or_zero(out);
  // The digest names the folder, so a file with other bytes cannot take the place of an earlier
  // one.
  const fs::path final_folder = repository_folder / digest;
  fs::create_directories(final_folder, ec);
  if (ec) throw io_failure("cannot make the folder " + final_folder.string() + ": " + ec.message());
  const fs::path final_path = final_folder / pin.file->file;
  fs::rename(out, final_path, ec);
  if (ec) throw io_failure("cannot rename " + out + " to " + final_path.string() + ": " + ec.message());
  tovami::platform::sync_folder(final_folder.string());
  // Only after the rename is on the disk: a record written sooner could, after a crash, name a
  // file that is not there.
  write_record(pin, digest, size);
  fs::remove(staging, ec);  // when empty

  // Last of all, since until the record stands the sources are what the model could be made from
  // again.
  if (!options.keep_sources) remove_sources(source);
  say(mark(0, "Prepared " + name + ", " + pin.file->file + " (" + size_text(size) + "), in " +
                  seconds_text(seconds_since(prepare_start)) + "; its SHA-256 is " + digest +
                  (options.keep_sources ? "; the publisher's files are kept in " + folder
                                        : "; the publisher's files are removed")));
  return final_path.string();
}

}  // namespace

std::string pull_source_and_report(const CatalogPin& pin, const PullOptions& options) {
  check_importable(pin);
  // Covers the whole pull, so that both progress callbacks can see an interrupt and answer false,
  // which stops the fetch or the import.
  InterruptScope interrupts;
  // Two displays, so that the import's speed is not taken from the fetch's.
  StderrProgress fetch_display(worker::stderr_ansi());
  StderrProgress import_display(worker::stderr_ansi());
  PullWatch watch;
  watch.styled = true;
  // Both displays are finished first, so that a line does not land in the middle of a progress
  // line still being drawn.
  watch.say = [&](const std::string& line) {
    fetch_display.finish();
    import_display.finish();
    say(line);
  };
  watch.fetching = [&](uint64_t done, uint64_t all) { return fetch_display.report(done, all) && !interrupted(); };
  watch.preparing = [&](uint64_t done, uint64_t all) {
    // The first report of the import also closes the fetch's display, in case no line came
    // between.
    fetch_display.finish();
    return import_display.report(done, all) && !interrupted();
  };
  try {
    return pull_source(pin, options, watch);
  } catch (...) {
    // Called inside the handler, where the exception in flight is still at hand for it to examine
    // or throw on.
    rethrow_as_interrupted();
  }
}

// Picks the cheapest way: a file already here, a plain download, or an import from the publisher's
// files. note and carry_on are called without a test for an empty function, so the import needs
// real ones.
std::string get_model_file(const CatalogPin& pin, const FetchProgress& progress, const FetchNote& note,
                           const std::function<bool()>& carry_on) {
  if (file_state(pin).fetched) return catalog_file_path(pin);
  if (!imported_from_source(pin)) return fetch_file(pin, progress, note);
  check_importable(pin);
  PullWatch watch;
  // Strips the indent meant for a terminal, so "  waiting" becomes "waiting". For a line of spaces
  // alone find_first_not_of gives npos, and the min turns that into the line's length, so substr
  // gives an empty text instead of throwing.
  watch.say = [&note](const std::string& line) { note(line.substr(std::min(line.find_first_not_of(' '), line.size()))); };
  watch.fetching = progress;
  // The import's byte counts are dropped here; the caller is only asked whether to go on.
  watch.preparing = [&carry_on](uint64_t, uint64_t) { return carry_on(); };
  return pull_source(pin, PullOptions{}, watch);
}

}  // namespace speech::store
