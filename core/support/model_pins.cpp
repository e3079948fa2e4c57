#include "core/support/model_pins.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "core/support/json.h"
#include "core/support/url_escape.h"

namespace tovami::support {
namespace {

namespace fs = std::filesystem;

// Far beyond any real pin file, which holds a line or two a model file.
constexpr std::size_t kMaxPinFile = 4 << 20;

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Lines are split at \n only, so a carriage return left at the end must count as blank.
bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Lowercases in place as it checks, so digests can be compared as text afterwards. On failure the
// text may be partly changed, which is harmless only because the entry is then refused.
bool HexDigest(std::string& text) {
  if (text.size() != 64) return false;
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The entry of one line, or what is wrong with it.
std::string ReadEntry(std::string_view line, ModelPin& pin) {
  // One line may hold at most 65536 bytes.
  auto parsed = ParseJson(line, 1 << 16);
  if (!parsed) return "not a JSON object (" + MessageOf(parsed.error()) + ")";
  const Json& j = *parsed;
  if (!j.is_object()) return "not a JSON object";
  auto text = [&](const char* key, std::string& out, bool needed) -> std::string {
    const auto it = j.find(key);
    // Null counts as absent. An optional member then leaves out as it was.
    if (it == j.end() || it->is_null()) return needed ? std::string("it has no \"") + key + "\"" : "";
    if (!it->is_string()) return std::string("its \"") + key + "\" is not a string";
    out = it->get<std::string>();
    return "";
  };
  // The order of this list decides which problem is named when a line has several.
  for (const auto& [key, needed, out] :
       {std::tuple<const char*, bool, std::string*>{"id", true, &pin.ID}, {"url", true, &pin.URL},
        {"sha256", true, &pin.SHA256}, {"revision", false, &pin.Revision}}) {
    if (std::string wrong = text(key, *out, needed); !wrong.empty()) return wrong;
  }
  // A slash makes the id the ARTIFACT/MEMBER kind even if it also holds a colon: "a/b:c" is one.
  // Both sides need at least one character, so "a/" and ":c" are refused.
  const std::size_t slash = pin.ID.find('/'), colon = pin.ID.find(':');
  const bool desktop = slash != std::string::npos && slash > 0 && slash + 1 < pin.ID.size();
  const bool speech = slash == std::string::npos && colon != std::string::npos && colon > 0 && colon + 1 < pin.ID.size();
  if (!desktop && !speech) {
    return "its id \"" + pin.ID + "\" is neither NAME:TYPE (a model of speech's catalog) nor ARTIFACT/MEMBER (a file of "
           "an artifact of the desktop program's catalogue)";
  }
  if (pin.URL.rfind("https://", 0) != 0 && pin.URL.rfind("file://", 0) != 0) {
    return "its url \"" + pin.URL + "\" does not start with https:// or file://";
  }
  if (pin.URL.rfind("file://", 0) == 0 && FileURLPath(pin.URL).empty()) {
    return "its url \"" + pin.URL + "\" is no file:// address of an absolute path on this machine";
  }
  const auto size = j.find("size");
  if (size == j.end()) return "it has no \"size\"";
  if (!size->is_number_integer()) return "its \"size\" is not a whole number of bytes";
  // Negative numbers are stored as signed and fail the first test; zero fails the second. The
  // upper bound makes the conversion to int64_t below exact.
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() < 1 ||
      size->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
    return "its \"size\" is not a number of bytes from 1 to 2^63-1";
  }
  pin.Size = size->get<std::int64_t>();
  if (!HexDigest(pin.SHA256)) return "its \"sha256\" is not 64 hexadecimal digits";
  return "";
}

}  // namespace

// The pointer leads into Pins and is invalid once that vector changes.
const ModelPin* ModelPins::Find(std::string_view id) const {
  for (const ModelPin& p : Pins) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// Only records the problem, for example "path:3: it has no "url""; the pin itself is not added or
// removed.
void ModelPins::Refuse(const ModelPin& pin, const std::string& what) {
  Problems.push_back(Path + ":" + std::to_string(pin.Line) + ": " + what);
}

namespace {

// The user's configuration folder; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string ConfigFolder() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = Env("HOME");
    if (home.empty()) return "";
    base = home + "/.config";
  }
  return base;
}

}  // namespace

// The variable is used as it stands and outranks the configuration folder. Empty when neither
// gives a path.
std::string ModelPinsPath() {
  if (std::string named = Env("TOVAMI_MODEL_PINS"); !named.empty()) return named;
  const std::string base = ConfigFolder();
  return base.empty() ? "" : base + "/Tovami/model-pins.jsonl";
}

std::string OldModelPinsPath() {
  // With a file named by the variable there is no old place, which also turns the move off.
  if (!Env("TOVAMI_MODEL_PINS").empty()) return "";
  const std::string base = ConfigFolder();
  return base.empty() ? "" : base + "/tovami/model-pins.jsonl";
}

// Returns text only when the folder or the move failed. An empty result means moved or nothing to
// do, and callers cannot tell which.
std::string MoveOldModelPins() {
  const std::string from = OldModelPinsPath(), to = ModelPinsPath();
  if (from.empty() || to.empty()) return "";
  std::error_code ec;
  // The link itself is looked at, not its target, so a symbolic link at the old place is not
  // moved.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return "";
  // A folder name that ignores case names both at once: nothing to move.
  if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) return "";
  // A rename can replace an existing file silently, so the target has to be free first. Even a
  // dangling link counts as taken.
  if (fs::exists(fs::symlink_status(to, ec))) return "";  // the new file wins; the old one is left as it is
  fs::create_directories(fs::path(to).parent_path(), ec);
  if (ec) return to + ": cannot make its folder to move " + from + " there: " + ec.message();
  fs::rename(from, to, ec);
  if (ec) return from + ": cannot be moved to " + to + ": " + ec.message();
  fs::remove(fs::path(from).parent_path(), ec);  // only when empty; a folder holding more stays
  return "";
}

std::string ModelPinsPlace() {
  const std::string path = ModelPinsPath();
  return path.empty() ? "$TOVAMI_MODEL_PINS, else $XDG_CONFIG_HOME/Tovami/model-pins.jsonl" : path;
}

ModelPins ParseModelPins(std::string_view text, const std::string& path) {
  ModelPins out;
  out.Path = path;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines are counted too, so the numbers match those of an editor, starting
    // at 1.
    ++number;
    // Blank is tested first: only then is the search for the first character sure to find one.
    if (Blank(line) || line[line.find_first_not_of(" \t")] == '#') continue;
    ModelPin pin;
    pin.Line = number;
    if (std::string wrong = ReadEntry(line, pin); !wrong.empty()) {
      out.Refuse(pin, wrong);
      continue;
    }
    for (auto it = out.Pins.begin(); it != out.Pins.end(); ++it) {
      if (it->ID == pin.ID) {
        out.Pins.erase(it);
        // The erase has invalidated the iterator, so the loop must stop here.
        break;
      }
    }
    out.Pins.push_back(std::move(pin));
  }
  return out;
}

// An empty path or an absent file gives no pins and no problem. Other failures to read give no
// pins and one problem.
ModelPins ReadModelPins(const std::string& path) {
  ModelPins none;
  none.Path = path;
  if (path.empty()) return none;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, which may be set for an absent file as well.
  if (status.type() == fs::file_type::not_found) return none;
  if (ec || !fs::is_regular_file(status)) {
    none.Problems.push_back(path + ": cannot be read: " + (ec ? ec.message() : "it is not a file"));
    return none;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    none.Problems.push_back(path + ": cannot be read: " + std::strerror(errno));
    return none;
  }
  // One byte more than the limit: if it gets filled, the file is too large, and no more than that
  // is read.
  std::string text(kMaxPinFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with the end and fail flags set, which is the
  // normal case, so only bad counts.
  if (in.bad()) {
    none.Problems.push_back(path + ": cannot be read: " + std::strerror(errno));
    return none;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxPinFile) {
    none.Problems.push_back(path + ": cannot be read: it is larger than 4 MiB, which no pin file is");
    return none;
  }
  return ParseModelPins(text, path);
}

ModelPins ReadModelPins() {
  if (std::string wrong = MoveOldModelPins(); !wrong.empty()) {
    // After a failed move the pins still lie in the old place, so they are read there, with the
    // reason put before other problems.
    ModelPins pins = ReadModelPins(OldModelPinsPath());
    pins.Problems.insert(pins.Problems.begin(), wrong);
    return pins;
  }
  return ReadModelPins(ModelPinsPath());
}

// Writes the form ReadEntry accepts. Dumping each string escapes quotes and line breaks, so the
// pin stays on one line.
std::string ModelPinLine(const ModelPin& pin) {
  const auto str = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); };
  return "{\"id\": " + str(pin.ID) + ", \"url\": " + str(pin.URL) + ", \"size\": " + std::to_string(pin.Size) +
         ", \"sha256\": " + str(pin.SHA256) + ", \"revision\": " + str(pin.Revision) + "}";
}

std::string FileURL(const std::string& absolute_path) {
  return "file://" + PercentEncode(absolute_path, PercentForm::kPath);
}

std::string FileURLPath(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) return "";
  url.remove_prefix(kScheme.size());
  // The slash check that follows also refuses a longer host that merely begins with this name.
  if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
  if (url.empty() || url.front() != '/' || url.find_first_of("?#") != std::string_view::npos) return "";
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path += url[i];
      continue;
    }
    // Both digits must exist and be hexadecimal, so "%4" at the end is refused and stoi below
    // cannot throw.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return "";
    }
    const char byte = static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
    // A zero byte would cut the path short wherever it is passed on as a C string.
    if (byte == '\0') return "";
    path += byte;
    i += 2;
  }
  return path;
}

}  // namespace tovami::support
