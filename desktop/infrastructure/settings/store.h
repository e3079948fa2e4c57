// The preferences store: preferences.json in the data folder, decoded leniently over the
// "windows" defaults and repaired; written with two-space indentation by rename.
#pragma once

#include <string>
#include <vector>

#include "core/application/preferences.h"
#include "core/support/error.h"

namespace tovami::settings {

inline constexpr const char* kFileName = "preferences.json";
// Far above any real preferences file; a larger file is treated as damaged.
inline constexpr std::int64_t kMaxBytes = 4 << 20;

struct Loaded {
  application::Preferences Preferences;
  // JSON key names of what the repair changed: first the values of the wrong type, which took
  // their defaults (as paths, "clipboard.limits.count"), then what Normalize changed. Its size
  // is the count the shell records as "preferences_repaired".
  std::vector<std::string> Repairs;
  // When the file would not be read or decode at all (no JSON object, too large, nesting too
  // deep, a link or a folder in its place, unreadable): where it was moved
  // ("preferences.json.invalid-" and the UTC date and time); the preferences are then the
  // repaired defaults. When it decoded but held text that is not UTF-8 (those values took their
  // defaults): where a copy of it was kept. Empty otherwise.
  std::string SetAside;
  // Why it would not be read or decode; null when it did.
  support::Err DecodeFailure;
  // Why it could not be moved or copied aside; the defaults run regardless and the file stays.
  support::Err SetAsideFailure;
};

// Recognition-model identifiers that are no longer valid choices on Windows.
const std::vector<std::string>& LegacyModelOverrides();

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // A missing file gives the defaults. A file that will not be read or decode is moved aside
  // instead of stopping the program; nothing is returned as a failure.
  support::Result<Loaded> Load() const;
  support::Err Save(const application::Preferences& prefs) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovami::settings
