/*
 * Parses the catalogue text of the deployment into models, files and sources, lays the entries of
 * the pin file over it, and answers questions about MODEL arguments from the result. parse_catalog
 * checks and fills a fresh ModelCatalog, apply_pins then changes its files, and model_catalog
 * keeps the finished object for the life of the process. The lookups hand out pointers into that
 * one object, which nothing changes once it is stored. A single mutex guards the build and the
 * list of pin problems. Faults in the catalogue throw std::runtime_error, while a wrong MODEL
 * argument throws worker::UsageError.
 */
#include "speech/store/catalog.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "speech/store/deployment.h"
#include "speech/store/estimate.h"
#include "speech/store/folder.h"
#include "speech/worker/failure.h"
#include "speech/worker/flags.h"

namespace speech::store {
namespace {

using worker::JsonValue;

// Not recursive, and held during the whole build, so nothing called from the build may call
// model_catalog() or pin_problems().
std::mutex catalog_mutex;
// Null until a build has succeeded, then never replaced, which is what keeps the CatalogPin
// pointers valid.
std::unique_ptr<const ModelCatalog> built_catalog;
std::vector<std::string> built_problems;

// The order of the groups in catalog_names_by_task(). A model whose task is not spelled exactly
// like one of these is left out of that text.
const char* const kTasks[] = {"synthesis", "recognition", "detection"};

std::string join(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
  return out;
}

}  // namespace

// The reference outlives the lock because the stored catalogue is const and stays in place.
const ModelCatalog& model_catalog() {
  std::lock_guard lock(catalog_mutex);
  if (!built_catalog) {
    // Works on a local copy: if parsing or pinning throws, built_catalog stays null and the next
    // call starts again.
    ModelCatalog catalog = parse_catalog(deployment().catalog_text);
    built_problems = apply_pins(catalog, tovami::support::ReadModelPins());
    built_catalog = std::make_unique<const ModelCatalog>(std::move(catalog));
  }
  return *built_catalog;
}

// Takes the pins by value because Refuse needs an object it can change; the problems collected
// there are returned. A refused entry is skipped and the remaining ones still apply.
std::vector<std::string> apply_pins(ModelCatalog& catalog, tovami::support::ModelPins pins) {
  for (const tovami::support::ModelPin& p : pins.Pins) {
    // ARTIFACT/MEMBER entries belong to the desktop program's catalogue.
    if (p.ID.find('/') != std::string::npos) continue;
    // A pin must give its type: a bare NAME yields the type "", which matches no file that has a
    // type. Repository names are not accepted here either, as they contain a '/' and were skipped
    // above.
    const auto [name, type] = split_model_name(p.ID);
    CatalogFile* file = nullptr;
    for (CatalogModel& m : catalog) {
      if (m.name != name) continue;
      for (CatalogFile& f : m.files) {
        if (f.type == type) file = &f;
      }
    }
    if (file == nullptr) {
      pins.Refuse(p, "it pins " + p.ID + ", which is no file of speech's catalog; `speech models` lists them");
      continue;
    }
    // Replaces the size but leaves expected_size alone, so the catalogue's own figure remains for
    // comparison. When two pins name the same file, the later one wins.
    file->size = static_cast<uint64_t>(p.Size);
    file->sha256 = p.SHA256;
    file->url = p.URL;
    file->revision = p.Revision;
  }
  return pins.Problems;
}

const std::vector<std::string>& pin_problems() {
  // Forces the build so that the list is filled. It has to come before the lock below, since
  // model_catalog() takes the same mutex.
  model_catalog();
  std::lock_guard lock(catalog_mutex);
  return built_problems;
}

void report_pin_problems() {
  static std::once_flag once;
  // If building the catalogue throws in here, call_once does not count the call as done, and a
  // later call tries again.
  std::call_once(once, [] {
    for (const std::string& problem : pin_problems()) {
      std::fprintf(stderr, "speech: model pin file %s\n", outside_text(problem).c_str());
    }
    std::fflush(stderr);
  });
}

// Both pointers of the pin must be set, as they are in what lookup_pin returns.
std::string unpinned_text(const CatalogPin& pin) {
  return "this build has no verified source for " + pin_name(pin) + " (" + pin.file->file +
         "): its catalog gives no SHA-256 to check a copy against, so nothing is fetched. The section \"Models\" of "
         "the README says how to get the file and pin it in " + tovami::support::ModelPinsPlace() +
         "; or give the path of a copy you trust";
}

// An object without the member, a member of another kind and a parent that is no object all end in
// the same error, so callers can use the result unchecked. The reference points into the parsed
// tree and must not outlive it.
const JsonValue& catalog_member(const JsonValue& object, const std::string& key, JsonValue::Kind kind) {
  const JsonValue* member = object.kind == JsonValue::object ? object.find(key) : nullptr;
  if (member == nullptr || member->kind != kind) {
    throw std::runtime_error("the catalog built into speech lacks a well-formed \"" + key + "\"");
  }
  return *member;
}

std::vector<std::string> catalog_strings(const JsonValue& object, const std::string& key) {
  std::vector<std::string> out;
  for (const JsonValue& e : catalog_member(object, key, JsonValue::array).elements) {
    if (e.kind != JsonValue::string) {
      throw std::runtime_error("the catalog's \"" + key + "\" holds a value that is not a string");
    }
    out.push_back(e.text);
  }
  return out;
}

namespace {

// Upper-case digits fail as well, so an accepted digest or commit has one spelling and can be
// compared as plain text.
bool lower_hex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A path inside a repository: relative, '/'-separated, no empty, "." or ".." part, no
// backslash or control character.
bool repository_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  // Walks the parts between slashes: "a/../b" yields "a" and then "..", which is refused, and
  // "a//b" yields an empty part. For the last part find gives npos, min turns it into the size,
  // and start moves past the end to stop the loop.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

CatalogSource parse_source(const JsonValue& s) {
  CatalogSource source;
  source.family = catalog_member(s, "family", JsonValue::string).text;
  source.repository = catalog_member(s, "repository", JsonValue::string).text;
  source.revision = catalog_member(s, "revision", JsonValue::string).text;
  const JsonValue* host = s.find("host");
  // Without a host the source is taken to be on the hub.
  source.host = host != nullptr && host->kind == JsonValue::string ? host->text : "hub";
  if (source.host != "hub" && source.host != "github") {
    throw std::runtime_error("the catalog gives " + source.repository + " the host \"" + outside_text(source.host) +
                             "\", neither hub nor github");
  }
  const size_t slash = source.repository.find('/');
  // Demands one slash with text on both sides: in "o/n" it stands at 1 and the size is 3, while
  // "o", "/n", "o/" and "o/n/x" fail. repository_path then also refuses owners or names such as
  // "..".
  if (slash == std::string::npos || slash == 0 || slash + 1 == source.repository.size() ||
      source.repository.find('/', slash + 1) != std::string::npos || !repository_path(source.repository)) {
    throw std::runtime_error("the catalog gives a source repository \"" + outside_text(source.repository) +
                             "\", which is no OWNER/NAME");
  }
  if (!lower_hex(source.revision, 40)) {
    throw std::runtime_error("the catalog gives " + source.repository + " the revision \"" +
                             outside_text(source.revision) + "\", which is no commit");
  }
  for (const JsonValue& f : catalog_member(s, "files", JsonValue::array).elements) {
    SourceFile file;
    file.file = catalog_member(f, "file", JsonValue::string).text;
    file.sha256 = catalog_member(f, "sha256", JsonValue::string).text;
    if (const JsonValue* path = f.find("path"); path != nullptr && path->kind == JsonValue::string) {
      file.path = path->text;
      if (!repository_path(file.path)) {
        throw std::runtime_error("the catalog's source " + source.repository + " gives the path \"" +
                                 outside_text(file.path) + "\", which is no plain path");
      }
    }
    // The number is parsed from its text, so large sizes stay exact. from_chars stops at the '.'
    // of "1.5", which leaves ptr short of end, and reports an error for a minus sign or a value
    // over 64 bits.
    const std::string& size_text = catalog_member(f, "size", JsonValue::number).text;
    const char* end = size_text.data() + size_text.size();
    const auto [ptr, ec] = std::from_chars(size_text.data(), end, file.size);
    if (ec != std::errc() || ptr != end || !repository_path(file.file) || !lower_hex(file.sha256, 64)) {
      throw std::runtime_error("the catalog's source " + source.repository + " lists the file \"" +
                               outside_text(file.file) + "\" without a plain path, a whole size and a SHA-256");
    }
    // Compares only the name in the checkpoint folder, because two entries of one name would claim
    // the same place there.
    for (const SourceFile& other : source.files) {
      if (other.file == file.file) throw std::runtime_error("the catalog's source " + source.repository + " lists " + file.file + " twice");
    }
    source.files.push_back(std::move(file));
  }
  if (source.files.empty()) throw std::runtime_error("the catalog's source " + source.repository + " lists no file");
  // A shape is taken only for a family that can be estimated; otherwise parse_catalog would count
  // on a size that nobody can work out.
  if (const JsonValue* shape = s.find("shape")) {
    if (shape->kind != JsonValue::object || !estimates_family(source.family)) {
      throw std::runtime_error("the catalog gives " + source.repository + " a shape that no estimate of " +
                               source.family + " reads");
    }
    source.shape = *shape;
  }
  return source;
}

}  // namespace

// Touches no shared state, so it can be called on any text without the lock. The first fault ends
// the parse with an exception and no partial catalogue is returned.
ModelCatalog parse_catalog(std::string_view text) {
  const JsonValue root = worker::parse_json(text);
  ModelCatalog catalog;
  for (const JsonValue& m : catalog_member(root, "models", JsonValue::array).elements) {
    CatalogModel model;
    model.name = catalog_member(m, "name", JsonValue::string).text;
    model.repository = catalog_member(m, "repository", JsonValue::string).text;
    model.type = catalog_member(m, "type", JsonValue::string).text;
    model.start = catalog_strings(m, "start");
    model.revision = catalog_member(m, "revision", JsonValue::string).text;
    model.task = catalog_member(m, "task", JsonValue::string).text;
    model.languages = catalog_strings(m, "languages");
    model.voice_files = catalog_member(m, "voice_files", JsonValue::boolean).flag;
    // Must be read before the files, whose sizes may depend on the shape of this source.
    if (const JsonValue* source = m.find("source")) model.source = parse_source(*source);
    for (const JsonValue& f : catalog_member(m, "files", JsonValue::array).elements) {
      CatalogFile file;
      // Made here from a source of a known shape: its size is the estimate of what the import writes.
      const bool estimated = f.find("size") == nullptr && model.source.shape.kind == JsonValue::object;
      if (!estimated) {
        const std::string& size_text = catalog_member(f, "size", JsonValue::number).text;
        // Refuses exponents too, even for whole values such as 1e3, and gives them a clearer
        // message than the check below would.
        if (size_text.find_first_of(".eE") != std::string::npos) {
          throw std::runtime_error("the catalog gives a file's size as a number with a fraction");
        }
        const char* end = size_text.data() + size_text.size();
        // 18446744073709551615 is the largest size that passes; one more is out of range.
        const auto [ptr, ec] = std::from_chars(size_text.data(), end, file.size);
        if (ec != std::errc() || ptr != end) {
          throw std::runtime_error("the catalog gives a file's size " + size_text + ", which is no unsigned 64-bit number");
        }
      }
      file.type = catalog_member(f, "type", JsonValue::string).text;
      file.file = catalog_member(f, "file", JsonValue::string).text;
      if (estimated) {
        try {
          // Needs file.type, which is why the type is read above and the size is not settled
          // before it.
          file.size = estimate_size(model.source.family, model.source.shape, file.type,
                                    source_text_bytes(model.source))
                          .total();
        } catch (const std::runtime_error& e) {
          // Adds the model and type to the estimate's message, which would otherwise not tell
          // which entry is at fault.
          throw std::runtime_error("the catalog's estimate of " + model.name + ":" + file.type + ": " + e.what());
        }
      }
      // Recorded before any pin is applied, for given and estimated sizes alike.
      file.expected_size = file.size;
      file.sha256 = catalog_member(f, "sha256", JsonValue::string).text;
      model.files.push_back(std::move(file));
    }
    catalog.push_back(std::move(model));
  }
  return catalog;
}

// Only the last five characters count, in either case of ASCII letters and without regard to the
// locale. ".gguf" alone passes; "x.gguf.part" does not.
bool is_gguf_path(std::string_view text) {
  if (text.size() < 5) return false;
  std::string tail(text.substr(text.size() - 5));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".gguf";
}

// Splits at the last colon, so "a:b:c" gives "a:b" and "c". "x" and "x:" both give an empty type,
// which lookup_pin reads as the model's default.
std::pair<std::string, std::string> split_model_name(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The comparison is exact, including case. Null means that neither a name nor a repository
// matches.
const CatalogModel* find_catalog_model(const std::string& name) {
  for (const CatalogModel& m : model_catalog()) {
    if (m.name == name || m.repository == name) return &m;
  }
  return nullptr;
}

// Does not look at the type: "silero-vad:nosuch" counts as naming a model, and lookup_pin then
// reports the unknown type.
bool names_a_model(const std::string& text) {
  return is_gguf_path(text) || find_catalog_model(split_model_name(text).first) != nullptr;
}

// Resolves catalogue names only. A path to a .gguf file gets no special treatment, so callers have
// to sort paths out beforehand with is_gguf_path.
CatalogPin lookup_pin(const std::string& text) {
  const auto [name, type] = split_model_name(text);
  if (const CatalogModel* model = find_catalog_model(name)) {
    const std::string wanted = type.empty() ? model->type : type;
    // Collected during the search, so that it holds the full list when no type matches.
    std::vector<std::string> types;
    for (const CatalogFile& f : model->files) {
      if (f.type == wanted) return {model, &f};
      types.push_back(f.type);
    }
    throw worker::UsageError(model->name + " has no " + wanted + " file in this release's catalog; its files are of the types " +
                             join(types, ", ") + ", and " + model->name + " alone names its " + model->type);
  }
  std::vector<std::string> names;
  for (const CatalogModel& m : model_catalog()) names.push_back(m.name);
  // Searches with the name alone, without the type, so that a suffix such as ":q4_k" does not
  // spoil the match.
  const std::string suggestion = worker::closest_match(name, names);
  throw worker::UsageError("\"" + text + "\" is neither a model file, whose path ends in .gguf, nor a model of the catalog" +
                           (suggestion.empty() ? ": " : "; did you mean " + suggestion + "? The catalog holds ") +
                           catalog_names_by_task() + ". `speech models` lists them with their types and languages");
}

// The shortest form that lookup_pin resolves to the same file: the default type is dropped, and a
// pin found by its repository comes back under the model's name.
std::string pin_name(const CatalogPin& pin) {
  if (pin.file->type == pin.model->type) return pin.model->name;
  return pin.model->name + ":" + pin.file->type;
}

// An empty HF_ENDPOINT counts as not set. Trailing slashes are stripped because callers add their
// own.
std::string hub_base() {
  std::string base = environment_value("HF_ENDPOINT");
  if (base.empty()) return "https://huggingface.co";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string model_host_base() {
  if (environment_value("HF_ENDPOINT").empty()) return deployment().host_base;
  return hub_base() + "/";
}

// A pin's address is used whole. Otherwise the parts are joined without a slash after the base,
// which must therefore end in one.
std::string file_url(const CatalogPin& pin) {
  if (!pin.file->url.empty()) return pin.file->url;
  return model_host_base() + pin.model->repository + "/resolve/" + pin.model->revision + "/" + pin.file->file;
}

std::string model_label(const std::string& text) {
  if (!is_gguf_path(text)) return text;
  // Both separators are cut on every platform, so a Windows path is shortened the same way
  // elsewhere.
  const size_t cut = text.find_last_of("/\\");
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  // A drive prefix without a separator remains after the cut above: "C:x.gguf" becomes "x.gguf".
  if (cut == std::string::npos && name.size() >= 2 && name[1] == ':') name = name.substr(2);
  return name;
}

std::string catalog_names_by_task() {
  std::vector<std::string> groups;
  for (const char* task : kTasks) {
    std::vector<std::string> names;
    for (const CatalogModel& m : model_catalog()) {
      if (m.task == task) names.push_back(m.name);
    }
    if (!names.empty()) groups.push_back(join(names, ", ") + " (" + task + ")");
  }
  return join(groups, "; ");
}

std::string missing_model_error(const std::string& usage, worker::ModelKind kind) {
  std::string text = "the model is missing: speech " + usage +
                     "\nMODEL is a model file (.gguf) or the name of one in `speech models`, which is fetched the first "
                     "time it is used.\n";
  std::vector<const CatalogModel*> chosen;
  for (const CatalogModel& m : model_catalog()) {
    bool take = false;
    switch (kind) {
      case worker::ModelKind::synthesis: take = m.task == "synthesis"; break;
      case worker::ModelKind::recognition: take = m.task == "recognition"; break;
      case worker::ModelKind::detection: take = m.task == "detection"; break;
      case worker::ModelKind::voice_files: take = m.voice_files; break;
      case worker::ModelKind::any: take = true; break;
    }
    // These two kinds list every fitting model. For the others only models with start languages
    // appear, since the list is meant to point to one per language.
    const bool listed_whole = kind == worker::ModelKind::detection || kind == worker::ModelKind::voice_files;
    if (take && !listed_whole && m.start.empty()) take = false;
    if (take) chosen.push_back(&m);
  }
  if (chosen.empty()) return text + "The catalog of this release names no such model; give a model file.";
  text += kind == worker::ModelKind::voice_files ? "The models that take voice files:\n"
          : kind == worker::ModelKind::detection ? "The models that detect speech:\n"
                      : "No model is chosen for you; the one to start with depends on the language:\n";
  // A pass of its own, because the padding of the first row already depends on the longest name.
  size_t width = 0;
  for (const CatalogModel* m : chosen) width = std::max(width, m->name.size());
  const std::string* previous_task = nullptr;
  for (const CatalogModel* m : chosen) {
    text += "  ";
    if (kind == worker::ModelKind::any) {
      // The task is printed only where it changes, which gives one label per group as long as
      // models of a task stand together in the catalogue.
      std::string column = previous_task != nullptr && *previous_task == m->task ? "" : m->task;
      // Pads to 13, so "recognition" with its 11 letters keeps two blanks; a longer task is never
      // cut.
      column.resize(std::max<size_t>(column.size(), 13), ' ');
      text += column;
      previous_task = &m->task;
    }
    std::string name = m->name;
    name.resize(width + 2, ' ');
    text += name + join(kind == worker::ModelKind::voice_files ? m->languages : m->start, " ") + "\n";
  }
  std::string example = usage;
  const size_t at = example.find("MODEL");
  // Replaces the first MODEL only, with the first listed model; a usage text without the word is
  // shown as it is.
  if (at != std::string::npos) example.replace(at, 5, chosen.front()->name);
  return text + "For example: speech " + example;
}

bool has_real_digest(const CatalogFile& file) { return file.sha256 != std::string(64, '0'); }

// A pin that brings a digest makes this false, so the pinned file then takes precedence over the
// import.
bool imported_from_source(const CatalogPin& pin) { return !has_real_digest(*pin.file) && pin.model->source.present(); }

// Backslashes already in the text are kept as they are, so the result is for display and cannot be
// decoded back.
std::string outside_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](const char* form, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof code, form, value);
    out += code;
  };
  // The loop has no step of its own: every branch has to advance i, or it would never end.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      hex("\\x%02x", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, else 0.
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The length test keeps the reads below inside the text; a sequence cut off at the end is
    // escaped byte by byte.
    if (length != 0 && i + length <= text.size()) {
      for (size_t k = 1; k < length; ++k) {
        // Setting the length to 0 also ends this loop.
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
      }
      if (length != 0) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // Refuses what correct lead and continuation bytes still allow: overlong forms after E0
        // and F0, surrogates after ED, and values above U+10FFFF after F4.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second > 0x8F))
          length = 0;
      }
    } else {
      length = 0;
    }
    if (length == 0) {
      // Consumes just this byte, so a valid character right after a stray one is still recognised.
      hex("\\x%02x", c);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // After C2 the second byte equals the code point, so C2 9B is U+009B.
      hex("\\u%04x", static_cast<unsigned char>(text[i + 1]));  // C1 controls
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace speech::store
