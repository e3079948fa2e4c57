// What the keyboard module and its deploy program share: how librime is pointed at the
// runtime's folders, and a whole-file read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <rime_api.h>

namespace tovami::keyboard {

// The folders librime works with; they must outlive the setup and initialisation calls.
struct RimeFolders {
  std::string shared, user, prebuilt, staging;
};

// librime's start-up record for those folders. librime is never asked to set logging up (a
// second start in one process would abort); the caller does it once.
inline RimeTraits rimeTraits(const RimeFolders& folders) {
  // Zeroed with {} rather than librime's RIME_STRUCT, whose {0} clang takes for fields left out.
  RimeTraits traits{};
  RIME_STRUCT_INIT(RimeTraits, traits);
  traits.shared_data_dir = folders.shared.c_str();
  traits.user_data_dir = folders.user.c_str();
  traits.prebuilt_data_dir = folders.prebuilt.c_str();
  traits.staging_dir = folders.staging.c_str();
  traits.distribution_name = "Tovami";
  traits.distribution_code_name = "tovami";
  traits.distribution_version = "1";
  traits.app_name = nullptr;
  return traits;
}

inline bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace tovami::keyboard
