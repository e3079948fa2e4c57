// The verification marker inside each published model folder, `.verified.json`: the artifact,
// its archive's digest, and the digest of each file (and of the checkpoint each made file was
// made from). Written last into the staging folder, read before a folder is taken as installed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/support/error.h"

namespace tovami::provision {

inline constexpr const char* kMarker = ".verified.json";

struct MarkerData {
  std::string artifact, archive;
  std::map<std::string, std::string> files;
  // The file made from a checkpoint -> the checkpoint's inventory digest.
  std::map<std::string, std::string> checkpoints;
};

support::Err WriteMarker(const std::filesystem::path& folder, const MarkerData& m);
// None when the file cannot be read; a marker with `decoded` false when it does not decode.
std::optional<std::pair<bool, MarkerData>> ReadMarker(const std::filesystem::path& folder);

}  // namespace tovami::provision
