// The usage store: usage.json, {"version":1,"days":[...]}, read leniently and written by rename.
#pragma once

#include <string>

#include "core/domain/usage.h"
#include "core/support/error.h"

namespace tovami::usage {

inline constexpr const char* kFileName = "usage.json";
// Years of daily records fit many times over.
inline constexpr std::int64_t kMaxBytes = 8 << 20;

// What the program starts with: the days that could be read. A damaged file is moved aside
// first, so that the next save, which holds only those days, loses nothing.
struct Loaded {
  domain::UsageLog Log;
  // Why the file was not whole (unreadable, too large, no JSON, another version, days that
  // would not decode); null when it was whole or missing.
  support::Err Damage;
  int Dropped = 0;       // days left out of a file that otherwise read
  std::string SetAside;  // where the damaged file went ("usage.json.invalid-" and the UTC time)
  // Why it could not be moved; the file is still in place and must not be saved over.
  support::Err SetAsideFailure;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // A missing file is an empty log; any damage fails.
  support::Result<domain::UsageLog> Load() const;
  // Keeps every day that reads and sets a damaged file aside; never fails.
  Loaded LoadRepairing() const;
  support::Err Save(const domain::UsageLog& log) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovami::usage
