/*
 * Works out the program's folders from environment variables, falling back step by step: DataDir
 * asks RoamingAppDataDir, which asks HomeDir. The paths are only computed here, not created or
 * checked for existence.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/stored_files.h"

namespace tovami::platform {

namespace {

// Unset and empty variables both give "", so callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

support::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return support::Fail(support::NewError("no home folder: set HOME"));
  return home;
}

support::Result<std::string> RoamingAppDataDir() {
  // A relative value is ignored, as if the variable were unset.
  if (std::string xdg = Env("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  auto home = HomeDir();
  if (!home) return home;
  return JoinPath(JoinPath(*home, ".local"), "share");
}

support::Result<std::string> DataDir(const std::string& app_name) {
  // The override is the data folder itself: `app_name` is not appended to it.
  if (std::string dir = Env("TOVAMI_DATA_DIR"); !dir.empty()) return dir;
  auto roaming = RoamingAppDataDir();
  if (!roaming) return roaming;
  return JoinPath(*roaming, app_name);
}

}  // namespace tovami::platform
