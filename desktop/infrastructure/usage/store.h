// The usage store: usage.json, {"version":1,"days":[...]}, read leniently and written by rename.
#pragma once

#include <string>

#include "core/domain/usage.h"
#include "core/support/error.h"

namespace tovami::usage {

inline constexpr const char* kFileName = "usage.json";
// Years of daily records fit many times over.
inline constexpr std::int64_t kMaxBytes = 8 << 20;

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // A missing file is an empty log.
  support::Result<domain::UsageLog> Load() const;
  support::Err Save(const domain::UsageLog& log) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovami::usage
