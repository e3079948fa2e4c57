// The start of a whole App over stored data that is damaged: nothing the user had is lost,
// what reads is used, and the user is told where the old files are.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/support/json.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/bootstrap/private_bus.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "desktop/infrastructure/windows/capture.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::FakeFramework;
using testing::TestLoop;

using tovami::testsupport::ReadFile;
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct TestPlatform : FixedPlatform {
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override {
    return std::make_shared<windows::Targets>(windows::Targets::Options{});
  }
};

// The names beside `file` that a set-aside gave.
std::vector<std::string> Aside(const std::string& file) {
  std::vector<std::string> out;
  const std::string prefix = platform::BaseName(file) + ".invalid-";
  for (const auto& e : std::filesystem::directory_iterator(platform::DirName(file))) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

struct DataStart : ::testing::Test {
  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  std::string notifications = platform::JoinPath(dir.Path(), "notifications.jsonl");
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<TestLoop> loop = std::make_unique<TestLoop>();
  FakeFramework* fake = nullptr;
  std::unique_ptr<App> app;

  DataStart() {
    setenv("XDG_DATA_HOME", platform::JoinPath(dir.Path(), "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", platform::JoinPath(dir.Path(), "config").c_str(), 1);
    bus = std::make_unique<testing::PrivateBus>(testing::NotificationServerCommand(notifications));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    std::filesystem::create_directories(data);
  }
  ~DataStart() override {
    End();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void End() {
    loop->End();
    app.reset();
    loop = std::make_unique<TestLoop>();
  }
  // A whole App: New, then its start on the framework and `Ready`.
  void Run() {
    if (app) End();
    Options o;
    o.DataDir = data;
    o.SkipOnboarding = true;
    Sources s;
    s.Fonts = [] { return support::Err(); };
    s.Production = false;
    s.System = std::make_shared<TestPlatform>();
    s.Framework = [this](platform::app::AppOptions) -> support::Result<std::unique_ptr<platform::app::Application>> {
      auto f = std::make_unique<FakeFramework>(*loop);
      fake = f.get();
      return std::unique_ptr<platform::app::Application>(std::move(f));
    };
    auto made = App::New(std::move(o), std::move(s));
    ASSERT_TRUE(made) << support::MessageOf(made.error());
    app = std::move(*made);
    app->Start();
    app->Ready();
  }
  // The bodies of the notifications shown so far.
  std::vector<std::string> Told() {
    std::vector<std::string> out;
    std::ifstream in(notifications);
    for (std::string line; std::getline(in, line);) {
      auto j = support::ParseJson(line);
      if (j && (*j)["call"] == "Notify" && (*j)["summary"] == "Tovami data") out.push_back((*j)["body"]);
    }
    return out;
  }
  // The event log, closed by the quit listeners.
  std::string Log() {
    for (auto& fn : fake->quit_listeners) fn();
    return ReadFile(platform::JoinPath(platform::JoinPath(data, "logs"), "events.0.jsonl"));
  }
};

// One value that is not text, one mistyped day, one mistyped vocabulary entry and a sealed
// write's leftover: the start keeps every readable value, day and entry, sets each damaged file
// aside whole, records it and tells the user once where it went.
TEST_F(DataStart, DamagedFilesAreSetAsideTheirReadablePartKeptAndTheUserTold) {
  ASSERT_FALSE(bus->address.empty());
  const std::string prefs = "{\"onboardingCompleted\": true, \"sounds\": false, \"microphone\": \"USB \xff\"}";
  Put(platform::JoinPath(data, "preferences.json"), prefs);
  const std::string usage = R"({"version":1,"days":[{"date":"2026-12-01","sessions":1,"speechMs":9,"words":3},)"
                            R"({"date":"2026-12-02","words":"many"},)"
                            R"({"date":"2026-12-03","sessions":2,"speechMs":9,"words":4}]})";
  Put(platform::JoinPath(data, "usage.json"), usage);
  auto key = secrets::Key("Tovami Dev", "vocabulary-key");
  ASSERT_TRUE(key) << support::MessageOf(key.error());
  const std::string vocabulary = platform::JoinPath(data, "vocabulary.bin");
  auto sealed = encryptedfile::File::New(vocabulary, *key, encryptedfile::kVocabularyLabel,
                                         encryptedfile::kVocabularyMaxBytes);
  ASSERT_EQ(sealed->Write(R"([{"id":"a","from":"one","to":"One","approved":true,"origin":"user_approved"},)"
                          R"({"id":"b","from":"two","to":"Two","approved":"yes"},)"
                          R"({"id":"c","from":"three","to":"Three","approved":true,"origin":"user_approved"}])"),
            nullptr);
  const std::string vocabularyBytes = ReadFile(vocabulary);
  Put(platform::JoinPath(data, ".sealed-4242"), vocabularyBytes);
  // And a first key's write killed at its rename, beside the keys.
  const std::string keys = platform::DirName(*secrets::KeyPath("Tovami Dev", "vocabulary-key"));
  const std::string keyLeftover = platform::JoinPath(keys, ".key-5151");
  Put(keyLeftover, "stale");

  Run();
  // Preferences: the other values stand, so onboarding does not come back.
  EXPECT_TRUE(app->State().Preferences.OnboardingCompleted);
  EXPECT_FALSE(app->State().Preferences.Sounds);
  auto prefsAside = Aside(platform::JoinPath(data, "preferences.json"));
  ASSERT_EQ(prefsAside.size(), 1u);
  EXPECT_TRUE(ReadFile(prefsAside[0]) == prefs);
  // Usage: the two readable days; the file is aside before any dictation could save over it.
  ASSERT_EQ(app->State().Usage.Records.size(), 2u);
  EXPECT_EQ(app->State().Usage.Records[1].Date, "2026-12-03");
  auto usageAside = Aside(platform::JoinPath(data, "usage.json"));
  ASSERT_EQ(usageAside.size(), 1u);
  EXPECT_EQ(ReadFile(usageAside[0]), usage);
  EXPECT_FALSE(std::filesystem::exists(platform::JoinPath(data, "usage.json")));
  // Vocabulary: the two readable entries, and adding goes on working.
  EXPECT_EQ(app->State().Vocabulary.size(), 2u);
  auto vocabularyAside = Aside(vocabulary);
  ASSERT_EQ(vocabularyAside.size(), 1u);
  EXPECT_TRUE(ReadFile(vocabularyAside[0]) == vocabularyBytes);
  EXPECT_EQ(app->Store().Actions().AddReplacement("four", "Four"), nullptr);
  EXPECT_EQ(app->State().Vocabulary.size(), 3u);
  // The leftover of a killed write is gone.
  EXPECT_FALSE(std::filesystem::exists(platform::JoinPath(data, ".sealed-4242")));
  EXPECT_FALSE(std::filesystem::exists(keyLeftover));

  // Told once each, with where the old file is.
  std::vector<std::string> told;
  ASSERT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if ((told = Told()).size() >= 3) return true;
    }
    return false;
  }()) << told.size();
  ASSERT_EQ(told.size(), 3u);
  for (const std::string& aside : {prefsAside[0], usageAside[0], vocabularyAside[0]}) {
    EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const std::string& t) { return t.find(aside) != std::string::npos; }), 1)
        << aside;
  }
  const std::string log = Log();
  for (const char* event : {"\"preferences_set_aside\"", "\"usage_set_aside\"", "\"vocabulary_set_aside\"", "\"usage_load\""}) {
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
  }

  // The next start finds whole files and says nothing.
  Run();
  EXPECT_TRUE(app->DataNotices().empty());
  EXPECT_EQ(app->State().Vocabulary.size(), 3u);
  EXPECT_TRUE(app->State().Preferences.OnboardingCompleted);
}

// A link or a folder where the preferences file belongs never stops the start: it is moved
// aside unfollowed, the defaults run, and the user is told where it went.
TEST_F(DataStart, PreferencesThatAreALinkOrAFolderAreSetAsideAndTheStartGoesOn) {
  const std::string file = platform::JoinPath(data, "preferences.json");
  const std::string other = platform::JoinPath(data, "other");
  for (int which : {0, 1, 2}) {
    if (which == 0) std::filesystem::create_symlink(other, file), std::filesystem::create_symlink(file, other);
    if (which == 1) std::filesystem::create_directories(platform::JoinPath(file, "inside"));
    if (which == 2) {
      Put(platform::JoinPath(dir.Path(), "target.json"), R"({"onboardingCompleted": true})");
      std::filesystem::create_symlink(platform::JoinPath(dir.Path(), "target.json"), file);
    }
    Run();
    ASSERT_TRUE(app) << which;
    EXPECT_FALSE(app->State().Preferences.OnboardingCompleted) << which;
    auto aside = Aside(file);
    ASSERT_EQ(aside.size(), 1u) << which;
    ASSERT_EQ(app->DataNotices().size(), 1u) << which;
    EXPECT_EQ(app->DataNotices()[0].Event, "preferences_set_aside");
    EXPECT_EQ(app->DataNotices()[0].Path, aside[0]);
    EXPECT_NE(app->DataNotices()[0].Failure, nullptr);
    // A change of settings saves a regular file in its place.
    auto prefs = app->State().Preferences;
    prefs.Sounds = !prefs.Sounds;
    EXPECT_TRUE(app->SavePreferences(prefs)) << which;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << which;
    End();
    std::filesystem::remove_all(aside[0]);
    std::filesystem::remove(file);
    std::filesystem::remove(other);
  }
  EXPECT_EQ(ReadFile(platform::JoinPath(dir.Path(), "target.json")), R"({"onboardingCompleted": true})");
}

// A change of settings that cannot be saved is not kept and leaves the file's path in the
// state the windows draw it from; the next change that saves clears it.
TEST_F(DataStart, AChangeThatCannotBeSavedLeavesTheFileToTellOf) {
  Run();
  const std::string file = platform::JoinPath(data, "preferences.json");
  // The save's temporary name taken by a folder fails the write whoever runs the test.
  std::filesystem::create_directories(file + ".tmp");
  const bool sounds = app->State().Preferences.Sounds;
  app->Store().Actions().UpdatePreferences([](application::Preferences& p) { p.Sounds = !p.Sounds; });
  EXPECT_EQ(app->State().Preferences.Sounds, sounds);
  EXPECT_EQ(app->State().PreferencesUnsaved, file);
  std::filesystem::remove(file + ".tmp");
  app->Store().Actions().UpdatePreferences([](application::Preferences& p) { p.Sounds = !p.Sounds; });
  EXPECT_EQ(app->State().Preferences.Sounds, !sounds);
  EXPECT_TRUE(app->State().PreferencesUnsaved.empty());
}

// A vocabulary whose key this computer does not have (the data folder moved without its keys):
// it is kept aside, and the state the Vocabulary page reads names the kept file, beside the
// notification a desktop without a notification service would never show.
TEST_F(DataStart, AVocabularySealedWithAMissingKeyIsKeptAsideAndNamedForItsPage) {
  auto key = secrets::Key("Tovami Dev", "vocabulary-key");
  ASSERT_TRUE(key) << support::MessageOf(key.error());
  const std::string vocabulary = platform::JoinPath(data, "vocabulary.bin");
  auto sealed = encryptedfile::File::New(vocabulary, *key, encryptedfile::kVocabularyLabel,
                                         encryptedfile::kVocabularyMaxBytes);
  ASSERT_EQ(sealed->Write(R"([{"id":"a","from":"one","to":"One","approved":true,"origin":"user_approved"}])"), nullptr);
  const std::string bytes = ReadFile(vocabulary);
  auto keyFile = secrets::KeyPath("Tovami Dev", "vocabulary-key");
  ASSERT_TRUE(keyFile);
  ASSERT_TRUE(std::filesystem::remove(*keyFile));

  Run();
  const std::string aside = app->State().VocabularyAside;
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(aside, vocabulary);
  EXPECT_TRUE(ReadFile(aside) == bytes) << "the sealed vocabulary is kept whole";
  EXPECT_TRUE(app->State().Vocabulary.empty());
  EXPECT_TRUE(app->State().Clipboard.Aside.empty());
}

}  // namespace
}  // namespace tovami::bootstrap
