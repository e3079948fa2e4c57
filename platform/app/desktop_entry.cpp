/*
 * Builds the text of small .desktop files and puts them in the user's data and config folders.
 * Both writers follow one path: check the program path with ExecSafe, create the folder, then hand
 * the text to WriteReplacing with the Quick options. Scheme registration goes on to run xdg-mime
 * and reads mimeapps.list back, because the helper's exit status proves nothing. The folders come
 * from the environment on each call, so no state is kept between calls.
 */
#include "platform/app/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/app/app.h"
#include "platform/child_process.h"
#include "platform/command_output.h"
#include "platform/stored_files.h"

namespace tovami::platform::app {
namespace {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

// Nothing is escaped here: callers pass an `exec` whose path has passed ExecSafe, and `extra` must
// bring its own line ends.
std::string Entry(const std::string& name, const std::string& exec, const std::string& extra) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nNoDisplay=true\nTerminal=false\n" +
         extra;
}

// Whether the user's mimeapps.list names `file` first as the default for `mime`: what
// `xdg-mime default` records, and what the desktop's lookup reads before any scan of entries.
bool DefaultRecorded(const std::string& list, const std::string& mime, const std::string& file) {
  std::ifstream in(list);
  std::string line;
  bool defaults = false;
  while (std::getline(in, line)) {
    // A list with CRLF line ends would otherwise fail the comparison with the section header
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      defaults = line == "[Default Applications]";
      continue;
    }
    // The "=" is part of the match, so x-scheme-handler/ab does not pick up a line for
    // x-scheme-handler/abc.
    if (!defaults || !line.starts_with(mime + "=")) continue;
    const std::string value = line.substr(mime.size() + 1);
    // The first matching line decides: "a.desktop;b.desktop;" gives "a.desktop", and a value
    // without a semicolon is compared whole.
    return value.substr(0, value.find(';')) == file;
  }
  return false;
}

// Why nothing could be recorded in the config folder's mimeapps.list: the first step of the
// path that cannot be written, and the system's word for it.
std::string WhyUnrecorded(const std::string& folder, const std::string& list) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return "its folder " + folder + " cannot be made (" + std::strerror(errno) + ")";
  }
  // An existing list must itself be writable; a missing one needs a writable folder to be created
  // in.
  if (::access(list.c_str(), F_OK) == 0) {
    if (::access(list.c_str(), W_OK) != 0) return list + " cannot be written (" + std::strerror(errno) + ")";
  } else if (::access(folder.c_str(), W_OK) != 0) {
    return folder + " cannot be written (" + std::strerror(errno) + ")";
  }
  return list + " does not name it after xdg-mime ran";
}

// The folder is made by the callers beforehand, so the write need not do it.
WriteOptions Quick() {
  WriteOptions o;
  o.sync = false;
  o.make_dirs = false;
  return o;
}

}  // namespace

bool ExecSafe(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7f) return false;
    // strchr also finds the terminating zero, but a zero byte was already refused above. Bytes
    // from 0x80 up pass, so UTF-8 paths are accepted.
    if (std::strchr("\"'\\$`%;&|<>()*?#~=[]{}", c)) return false;
  }
  return true;
}

// A relative XDG_DATA_HOME counts as unset, and the folder under the home is used.
std::string DataHome() {
  const char* v = std::getenv("XDG_DATA_HOME");
  return v && *v == '/' ? v : HomeDir() + "/.local/share";
}

std::string ConfigHome() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  return v && *v == '/' ? v : HomeDir() + "/.config";
}

std::string SchemeEntryPath(const std::string& name) { return DataHome() + "/applications/" + name + ".desktop"; }

support::Err RegisterScheme(const std::string& executable, const std::string& name, const std::string& scheme,
                            bool* written, bool* handler) {
  if (written) *written = false;
  if (handler) *handler = false;
  if (!ExecSafe(executable))
    return support::NewError("the program path " + executable + " needs quoting in a desktop entry; not registered");
  const std::string path = SchemeEntryPath(name);
  const std::string file = name + ".desktop";
  const std::string entry = Entry(name, executable + " %u", "MimeType=x-scheme-handler/" + scheme + ";\n");
  std::error_code ec;
  std::filesystem::create_directories(DirName(path), ec);
  // A missing entry reads as empty text, which differs from any entry, so a first registration
  // counts as written.
  std::string before;
  {
    std::ifstream in(path, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The file is written even when unchanged; `written` is set only once that has succeeded.
  if (auto err = WriteReplacing(path, entry, Quick())) return err;
  if (written) *written = before != entry;
  auto xdg_mime = ResolveProgram("xdg-mime");
  if (!xdg_mime) return nullptr;  // the entry alone lets the desktop find it
  const std::string mime = "x-scheme-handler/" + scheme;
  // Started like every other child: only descriptors 0 to 2 reach it, and a wedged helper
  // cannot hold the start-up.
  auto ran = CommandOutput(support::Context::Background(), *xdg_mime, {"default", file, mime}, std::chrono::seconds(10));
  if (!ran) return support::NewError("xdg-mime did not set the handler: " + support::MessageOf(ran.error()));
  // xdg-mime exits 0 even when it could write nothing: only the recorded default counts.
  const std::string list = ConfigHome() + "/mimeapps.list";
  if (!DefaultRecorded(list, mime, file)) {
    return support::NewError("could not make " + file + " the desktop's handler of " + mime + ": " +
                             WhyUnrecorded(ConfigHome(), list) + "; " + scheme + ":// links may open another program");
  }
  if (handler) *handler = true;
  return nullptr;
}

std::string AutostartPath(const std::string& name) { return ConfigHome() + "/autostart/" + name + ".desktop"; }

support::Err SetAutostart(const std::string& executable, const std::string& name, bool on) {
  const std::string path = AutostartPath(name);
  if (!on) {
    // An entry that is already absent is success, so switching off twice is fine.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return support::NewError("cannot remove " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  // Checked only when switching on: an entry can be removed whatever the program's path is.
  if (!ExecSafe(executable))
    return support::NewError("the program path " + executable + " needs quoting in a desktop entry; not registered");
  std::error_code ec;
  std::filesystem::create_directories(DirName(path), ec);
  return WriteReplacing(path,
                        Entry(name, executable + " " + kLaunchedAtLoginSwitch, "X-GNOME-Autostart-enabled=true\n"),
                        Quick());
}

bool AutostartEnabled(const std::string& name) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the entry's place counts as not enabled.
  return lstat(AutostartPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tovami::platform::app
