// The verification marker: written whole with the owner's permissions only; read leniently
// (keys without regard to case, null values skipped), refusing a value of the wrong type.
#include "desktop/infrastructure/provision/marker.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/support/json.h"
#include "desktop/infrastructure/provision/store_parts.h"

namespace tovami::provision {

namespace fs = std::filesystem;
using support::Err;

Err WriteMarker(const fs::path& folder, const MarkerData& m) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [k, v] : m.files) files[k] = v;
  // Joined by hand to keep this key order, since a default nlohmann object sorts its keys; dump()
  // does the quoting and escaping.
  std::string text = "{\"artifact\":" + nlohmann::json(m.artifact).dump() + ",\"archiveSha256\":" +
                     nlohmann::json(m.archive).dump() + ",\"files\":" + files.dump();
  // An artifact with no file made from a checkpoint gets no "checkpoints" key at all.
  if (!m.checkpoints.empty()) {
    nlohmann::json made = nlohmann::json::object();
    for (const auto& [k, v] : m.checkpoints) made[k] = v;
    text += ",\"checkpoints\":" + made.dump();
  }
  text += "}";
  const fs::path path = folder / kMarker;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Tested after close, so an error in the final flush counts as well.
  if (!out) return Provisioning("marker");
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return ec ? Provisioning("marker") : nullptr;
}

// Nothing means the marker could not be opened or read. False means it is there but is not an
// object of the expected types, and the data with it may be half filled. True means it was parsed;
// whether it fits the artifact is for the caller to compare.
std::optional<std::pair<bool, MarkerData>> ReadMarker(const fs::path& folder) {
  std::ifstream in(folder / kMarker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto parsed = support::ParseJson(text);
  MarkerData m;
  if (!parsed || !parsed->is_object()) return std::make_pair(false, m);
  const nlohmann::json& j = *parsed;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // "archiveSHA256" and "archiveSha256" both become "archivesha256". Other keys are ignored.
    const std::string key = Lower(it.key());
    const auto& v = it.value();
    if (key == "artifact" || key == "archivesha256") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::make_pair(false, m);
      (key == "artifact" ? m.artifact : m.archive) = v.get<std::string>();
    } else if (key == "files" || key == "checkpoints") {
      if (v.is_null()) continue;
      if (!v.is_object()) return std::make_pair(false, m);
      for (auto f = v.begin(); f != v.end(); ++f) {
        // A null for a single file is refused, unlike a null for the whole object. File names keep
        // their case.
        if (!f.value().is_string()) return std::make_pair(false, m);
        (key == "files" ? m.files : m.checkpoints)[f.key()] = f.value().get<std::string>();
      }
    }
  }
  return std::make_pair(true, m);
}

}  // namespace tovami::provision
