#include "desktop/infrastructure/settings/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::settings {
namespace {

using tovami::testsupport::ReadFile;

struct SettingsStore : ::testing::Test {
  platform::testing::TempDir dir;
  std::string path = dir.Path() + "/data/preferences.json";
  Store store{path};
  void Put(const std::string& text) {
    std::filesystem::create_directories(dir.Path() + "/data");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(SettingsStore, MissingOrEmptyFileGivesTheDefaults) {
  const auto defaults = application::DefaultPreferences("windows");
  auto missing = store.Load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Preferences, defaults);
  EXPECT_TRUE(missing->Repairs.empty());
  Put("{}");
  auto empty = store.Load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Preferences, defaults.Normalize("windows").first);
  EXPECT_TRUE(empty->SetAside.empty());
  Put(R"({"undeclaredKey": 1})");
  EXPECT_TRUE(store.Load());
}

TEST_F(SettingsStore, SaveWritesIndentedJsonThatLoadsBack) {
  auto prefs = application::DefaultPreferences("windows");
  prefs.UILanguage = "zh-CN";
  ASSERT_EQ(store.Save(prefs), nullptr);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("{\n  \"", 0), 0u) << text.substr(0, 20);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.Load()->Preferences.UILanguage, "zh-CN");
}

TEST_F(SettingsStore, LegacyModelOverrideIsClearedAndReported) {
  auto prefs = application::DefaultPreferences("windows");
  prefs.ModelOverride = "zipformer-2023";
  ASSERT_EQ(store.Save(prefs), nullptr);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Preferences.ModelOverride, "");
  ASSERT_FALSE(loaded->Repairs.empty());
  EXPECT_EQ(loaded->Repairs.back(), "modelOverride");
}

// A file that does not decode is kept under a dated name and the program starts on defaults.
TEST_F(SettingsStore, AnUndecodableFileIsSetAsideAndDefaultsAreUsed) {
  Put(R"({"uiLanguage": "en",})");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error()->Message();
  EXPECT_EQ(loaded->Preferences, application::DefaultPreferences("windows").Normalize("windows").first);
  EXPECT_NE(loaded->DecodeFailure, nullptr);
  ASSERT_FALSE(loaded->SetAside.empty());
  EXPECT_EQ(loaded->SetAside.rfind(path + ".invalid-", 0), 0u);
  EXPECT_EQ(ReadFile(loaded->SetAside), R"({"uiLanguage": "en",})");
  EXPECT_FALSE(std::filesystem::exists(path));
  // A second damaged file the same second gets a name of its own.
  Put("not json");
  auto again = store.Load();
  ASSERT_TRUE(again);
  EXPECT_NE(again->SetAside, loaded->SetAside);
  EXPECT_EQ(ReadFile(loaded->SetAside), R"({"uiLanguage": "en",})");
}

// One mistyped value is repaired and counted; the file is kept and the rest survives a save.
TEST_F(SettingsStore, AMistypedValueIsRepairedAndTheRestKept) {
  Put(R"({"uiLanguage": "zh-CN", "sounds": "yes", "microphone": "USB", "clipboard": {"limits": {"count": "x"}}})");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error()->Message();
  EXPECT_TRUE(loaded->SetAside.empty());
  EXPECT_EQ(loaded->DecodeFailure, nullptr);
  EXPECT_EQ(loaded->Repairs, (std::vector<std::string>{"clipboard.limits.count", "sounds"}));
  EXPECT_TRUE(loaded->Preferences.Sounds);
  EXPECT_EQ(loaded->Preferences.UILanguage, "zh-CN");
  EXPECT_EQ(loaded->Preferences.Microphone, "USB");
  ASSERT_EQ(store.Save(loaded->Preferences), nullptr);
  auto again = store.Load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Repairs.empty());
  EXPECT_EQ(again->Preferences, loaded->Preferences);
}

// Nesting deep enough to exhaust a recursive reader is a damaged file like any other.
TEST_F(SettingsStore, AFileNestedTooDeepIsSetAside) {
  const std::string text = R"({"uiLanguage":)" + std::string(32000, '[') + std::string(32000, ']') + "}";
  Put(text);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error()->Message();
  EXPECT_NE(support::MessageOf(loaded->DecodeFailure).find("nests too deep"), std::string::npos);
  EXPECT_EQ(loaded->Preferences, application::DefaultPreferences("windows").Normalize("windows").first);
  ASSERT_FALSE(loaded->SetAside.empty());
  EXPECT_EQ(ReadFile(loaded->SetAside), text);
}

// Whatever holds the file's name and cannot be read as a file never stops the start: a link
// (never followed, whatever it points at), a folder, a file without read permission. Each is
// moved aside whole and the defaults run; the thing a link points at is untouched.
TEST_F(SettingsStore, ALinkAFolderOrAnUnreadableFileIsSetAsideNotFatal) {
  const std::string target = dir.Path() + "/elsewhere.json";
  std::ofstream(target) << R"({"uiLanguage": "zh-CN"})";
  const std::string loop = dir.Path() + "/data/loop";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(const std::string& aside)> check;
  } cases[] = {
      {"link to a file", [&] { std::filesystem::create_symlink(target, path); },
       [&](const std::string& aside) {
         EXPECT_TRUE(std::filesystem::is_symlink(aside));
         EXPECT_EQ(ReadFile(target), R"({"uiLanguage": "zh-CN"})");
       }},
      {"link loop", [&] { std::filesystem::create_symlink(loop, path), std::filesystem::create_symlink(path, loop); },
       [&](const std::string& aside) { EXPECT_TRUE(std::filesystem::is_symlink(aside)); }},
      {"folder",
       [&] {
         std::filesystem::create_directories(path);
         std::ofstream(path + "/inside") << "kept";
       },
       [&](const std::string& aside) { EXPECT_EQ(ReadFile(aside + "/inside"), "kept"); }},
      {"no read permission",
       [&] {
         Put(R"({"uiLanguage": "zh-CN"})");
         ::chmod(path.c_str(), 0);
       },
       [&](const std::string& aside) {
         ::chmod(aside.c_str(), 0600);
         EXPECT_EQ(ReadFile(aside), R"({"uiLanguage": "zh-CN"})");
       }},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "no read permission" && ::geteuid() == 0) continue;  // root reads it
    std::filesystem::create_directories(dir.Path() + "/data");
    c.make();
    auto loaded = store.Load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error()->Message();
    EXPECT_NE(loaded->DecodeFailure, nullptr) << c.name;
    EXPECT_EQ(loaded->Preferences, application::DefaultPreferences("windows").Normalize("windows").first) << c.name;
    ASSERT_EQ(loaded->SetAside.rfind(path + ".invalid-", 0), 0u) << c.name << ": " << loaded->SetAside;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.name;
    c.check(loaded->SetAside);
    // The defaults can be saved in its place.
    EXPECT_EQ(store.Save(loaded->Preferences), nullptr) << c.name;
    std::filesystem::remove(path);
    std::filesystem::remove(loop);
  }
}

// A value whose text is not UTF-8 takes its default like a mistyped one; every other value
// stays, and the old file is copied aside since the repaired file cannot hold that text.
TEST_F(SettingsStore, TextThatIsNotUtf8IsRepairedPerKeyAndTheOldFileKept) {
  const std::string text = "{\"onboardingCompleted\": true, \"uiLanguage\": \"zh-CN\", \"microphone\": \"USB \xff\xfe\","
                           " \"clipboard\": {\"shortcut\": \"\xc3\", \"enabled\": false}}";
  Put(text);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error()->Message();
  EXPECT_EQ(loaded->DecodeFailure, nullptr);
  EXPECT_TRUE(loaded->Preferences.OnboardingCompleted);
  EXPECT_EQ(loaded->Preferences.UILanguage, "zh-CN");
  EXPECT_FALSE(loaded->Preferences.Clipboard.Enabled);
  const auto defaults = application::DefaultPreferences("windows");
  EXPECT_EQ(loaded->Preferences.Microphone, defaults.Microphone);
  EXPECT_EQ(loaded->Preferences.Clipboard.Shortcut, defaults.Clipboard.Shortcut);
  EXPECT_EQ(loaded->Repairs, (std::vector<std::string>{"microphone", "clipboard.shortcut"}));
  ASSERT_EQ(loaded->SetAside.rfind(path + ".invalid-", 0), 0u) << loaded->SetAside;
  EXPECT_EQ(ReadFile(loaded->SetAside), text);
  // The repaired file is written at once: the next start finds it whole.
  auto again = store.Load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->SetAside.empty());
  EXPECT_TRUE(again->Repairs.empty());
  EXPECT_EQ(again->Preferences, loaded->Preferences);
}
}  // namespace
}  // namespace tovami::settings
