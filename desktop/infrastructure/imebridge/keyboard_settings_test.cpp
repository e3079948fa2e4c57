#include "desktop/infrastructure/imebridge/keyboard_settings.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovami::imebridge {
namespace {

namespace fs = std::filesystem;

using tovami::testsupport::ReadFile;

TEST(KeyboardSettings, KeysInOrderWithTheResolvedHighlight) {
  application::KeyboardPreferences prefs = application::DefaultKeyboardPreferences();
  const std::string json = KeyboardSettingsJson("", prefs);
  EXPECT_EQ(json.find("accentColor"), std::string::npos);
  EXPECT_EQ(json.find("dictationKey"), std::string::npos);
  EXPECT_EQ(json.rfind("{\"pageSize\":6,\"candidateSize\":\"medium\",\"appearance\":\"system\",\"accent\":\"yellow\",", 0), 0u)
      << json;
  const auto parsed = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(parsed["highlight"]["light"], nlohmann::ordered_json::parse(application::ToJson(prefs.Highlight(false)).dump()));
  EXPECT_EQ(parsed["highlight"]["dark"], nlohmann::ordered_json::parse(application::ToJson(prefs.Highlight(true)).dump()));
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "highlight");
  prefs.Accent = "custom";
  prefs.AccentColor = "#123456";
  const auto with = nlohmann::ordered_json::parse(KeyboardSettingsJson("right_alt", prefs));
  EXPECT_EQ(with["accentColor"], "#123456");
  EXPECT_EQ(with["dictationKey"], "right_alt");
  EXPECT_EQ(with["highlight"]["light"]["fill"], "#123456");
}

TEST(KeyboardSettings, WritesAtomicallyIntoPrivateFoldersAndLeavesNothingOnFailure) {
  testsupport::TempDir temp("keyboard-settings");
  const fs::path dir = temp.Path();
  const fs::path file = dir / "Tovami" / "keyboard.json";
  auto prefs = application::DefaultKeyboardPreferences();
  ASSERT_EQ(WriteKeyboardSettings(file.string(), "right_ctrl", prefs), nullptr);
  EXPECT_EQ(ReadFile(file), KeyboardSettingsJson("right_ctrl", prefs));
  EXPECT_EQ(fs::status(dir / "Tovami").permissions() & fs::perms::all, fs::perms::owner_all);
  prefs.PageSize = 9;
  ASSERT_EQ(WriteKeyboardSettings(file.string(), "", prefs), nullptr);
  EXPECT_EQ(ReadFile(file), KeyboardSettingsJson("", prefs));
  // A folder in the place of the file: the rename fails, the temporary file is gone.
  const fs::path blocked = dir / "Tovami" / "blocked.json";
  fs::create_directories(blocked / "inside");
  EXPECT_NE(WriteKeyboardSettings(blocked.string(), "", prefs), nullptr);
  for (const auto& e : fs::directory_iterator(dir / "Tovami")) {
    EXPECT_NE(e.path().filename().string().rfind(".keyboard-", 0), 0u) << e.path();
  }
  EXPECT_EQ(ReadFile(file), KeyboardSettingsJson("", prefs));
}

}  // namespace
}  // namespace tovami::imebridge
