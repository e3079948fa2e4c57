#include "desktop/infrastructure/imebridge/keyboard_settings.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/infrastructure/imebridge/protocol.h"

namespace tovami::imebridge {
namespace {

namespace fs = std::filesystem;

std::string RandomPart() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back("0123456789abcdef"[digit(device)]);
  return out;
}

// Creates the missing folders one by one, each owner-only.
support::Err MakeFolders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return nullptr;
  if (auto err = MakeFolders(folder.parent_path())) return err;
  if (!fs::create_directory(folder, ec) && ec) {
    return support::NewError("cannot create the folder " + folder.string() + ": " + ec.message());
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return support::NewError("cannot make the folder " + folder.string() + " private: " + ec.message());
  return nullptr;
}

}  // namespace

std::string KeyboardSettingsJson(const std::string& dictation_key, const application::KeyboardPreferences& prefs) {
  nlohmann::ordered_json out = application::ToJson(prefs);
  if (!dictation_key.empty()) out["dictationKey"] = dictation_key;
  out["highlight"] = {{"light", application::ToJson(prefs.Highlight(false))},
                      {"dark", application::ToJson(prefs.Highlight(true))}};
  return DumpSafe(out);
}

support::Err WriteKeyboardSettings(const std::string& path, const std::string& dictation_key,
                                   const application::KeyboardPreferences& prefs) {
  const std::string content = KeyboardSettingsJson(dictation_key, prefs);
  const fs::path target(path);
  if (auto err = MakeFolders(target.parent_path())) return err;
  const fs::path temp = target.parent_path() / (".keyboard-" + RandomPart() + ".json");
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{temp};
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return support::NewError("cannot create " + temp.string());
    out << content;
    out.close();
    if (!out) return support::NewError("cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return support::NewError("cannot replace " + target.string() + ": " + ec.message());
  return nullptr;
}

}  // namespace tovami::imebridge
