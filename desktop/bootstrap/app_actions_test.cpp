#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/domain/errors.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using testing::FakeFramework;
using testing::TestLoop;
namespace keys = ui::copy::keys;

// Every consent granted, no devices, text targets that are never used here.
struct QuietPlatform : FixedPlatform {
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override {
    return std::make_shared<windows::Targets>(windows::Targets::Options{});
  }
};

// A platform whose selection is what the test last set; the watch's callback is kept.
struct SelectingPlatform : QuietPlatform {
  std::mutex mu;
  support::Result<SelectedTextRead> read = SelectedTextRead{};
  std::function<void()> released;
  support::Result<SelectedTextRead> ReadSelection() override {
    std::lock_guard lock(mu);
    return read;
  }
  void Select(support::Result<SelectedTextRead> r) {
    std::lock_guard lock(mu);
    read = std::move(r);
  }
  support::Err StartSelectionWatch(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    released = std::move(callback);
    return nullptr;
  }
  std::function<void()> Released() {
    std::lock_guard lock(mu);
    return released;
  }
};

// The whole App from `New` and `Ready`, on a stand-in framework driven by the test's loop.
struct Actions : ::testing::Test {
  // A display, when a test starts one; it outlives the App, whose connections are on it.
  std::unique_ptr<platform::desktop::testing::VirtualDesktop> vd;
  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  std::string prefsFile = platform::JoinPath(data, "preferences.json");
  TestLoop loop;
  FakeFramework* fake = nullptr;
  std::unique_ptr<App> app;
  std::shared_ptr<Platform> system;  // QuietPlatform when not set

  Actions() {
    setenv("XDG_DATA_HOME", platform::JoinPath(dir.Path(), "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", platform::JoinPath(dir.Path(), "config").c_str(), 1);
  }
  ~Actions() override {
    loop.End();
    app.reset();
  }

  void Start(bool onboarded = true) {
    Options o;
    o.DataDir = data;
    o.SkipOnboarding = onboarded;
    Sources s;
    s.Fonts = [] { return support::Err(); };
    s.Production = false;
    s.System = system ? system : std::make_shared<QuietPlatform>();
    s.Framework = [this](platform::app::AppOptions) -> support::Result<std::unique_ptr<platform::app::Application>> {
      auto f = std::make_unique<FakeFramework>(loop);
      fake = f.get();
      return std::unique_ptr<platform::app::Application>(std::move(f));
    };
    auto made = App::New(o, s);
    ASSERT_TRUE(made) << support::MessageOf(made.error());
    app = std::move(*made);
    app->Start();
    app->Ready();
  }
  ui::runtime::Actions& Act() { return app->Store().Actions(); }
  application::Preferences Saved() {
    auto loaded = settings::Store(prefsFile).Load();
    EXPECT_TRUE(loaded) << support::MessageOf(loaded.error());
    return loaded ? loaded->Preferences : application::Preferences{};
  }
  // Runs the App's queue until `done` holds (60 s at most: a display's round trips on a loaded machine).
  bool Until(const std::function<bool()>& done) {
    return testsupport::PumpUntil(done, [&] { loop.Pump(std::chrono::milliseconds(10)); }, std::chrono::seconds(60));
  }
  std::string Title(const std::string& window) {
    auto all = app->Windows();
    return all.count(window) ? all[window]->Title() : std::string("<none>");
  }
};

TEST_F(Actions, TheStoreIsTheAppsStateAndOperations) {
  Start();
  auto store = app->Store();
  EXPECT_EQ(store.StatePtr, &app->State());
  EXPECT_EQ(store.ActionsPtr, &app->Actions());
  Act().OpenSettings();
  EXPECT_EQ(Title("settings"), ShellText("en", keys::SettingsTitle));

  // The errors returned at once are the interface's own, so the views can tell them apart.
  EXPECT_TRUE(support::IsIn(Act().InstallInputMethod(), *ui::runtime::ErrNoInputMethodHost()));
  EXPECT_TRUE(support::IsIn(Act().RemoveInputMethod(), *ui::runtime::ErrNoInputMethodHost()));
  EXPECT_TRUE(support::IsIn(Act().CopySelection(), *ui::runtime::ErrSelectionEmpty()));
  EXPECT_TRUE(support::IsIn(Act().AddReplacement("", "x"), *ui::runtime::ErrInvalidVocabularyEdit()) ||
              support::IsIn(Act().AddReplacement("", "x"), *ui::runtime::ErrVocabularyUnavailable()));
}

// Each change is saved to preferences.json, normalised, and re-applied to what follows it.
TEST_F(Actions, UpdatePreferencesSavesAndReapplies) {
  Start();
  Act().OpenSettings();
  struct Case {
    const char* name;
    std::function<void(application::Preferences&)> mutate;
    std::function<void(const application::Preferences& saved)> check;
  };
  const Case cases[] = {
      {"language",
       [](auto& p) { p.UILanguage = "zh-CN"; },
       [&](const auto& saved) {
         EXPECT_EQ(saved.UILanguage, "zh-CN");
         EXPECT_EQ(Title("settings"), ShellText("zh-CN", keys::SettingsTitle));
       }},
      {"an unknown language is normalised away",
       [](auto& p) { p.UILanguage = "xx"; },
       [&](const auto& saved) {
         EXPECT_EQ(saved.UILanguage, "en");
         EXPECT_EQ(Title("settings"), ShellText("en", keys::SettingsTitle));
       }},
      {"clipboard limits",
       [](auto& p) { p.Clipboard.Limits.Count = 7; },
       [&](const auto& saved) {
         EXPECT_EQ(saved.Clipboard.Limits.Count, 7);
         EXPECT_EQ(app->State().Clipboard.Error, "");
       }},
      {"sounds",
       [](auto& p) { p.Sounds = !p.Sounds; },
       [&](const auto& saved) { EXPECT_EQ(saved.Sounds, app->Snapshot().Preferences().Sounds); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Act().UpdatePreferences(c.mutate);
    const auto saved = Saved();
    c.check(saved);
    // The file, the snapshot the workers read and State agree.
    EXPECT_TRUE(saved == app->State().Preferences);
    EXPECT_TRUE(saved == app->Snapshot().Preferences());
  }
}

TEST_F(Actions, AFailedSaveLeavesThePreferencesAsTheyWere) {
  Start();
  Act().UpdatePreferences([](auto& p) { p.Sounds = true; });
  const auto before = app->State().Preferences;
  // A folder where the file goes: the save cannot replace it.
  std::filesystem::remove(prefsFile);
  std::filesystem::create_directory(prefsFile);
  Act().UpdatePreferences([](auto& p) {
    p.Clipboard.Limits.Count = 9;
    p.CheckUpdates = !p.CheckUpdates;
  });
  EXPECT_TRUE(app->State().Preferences == before);
  EXPECT_TRUE(app->Snapshot().Preferences() == before);
  EXPECT_EQ(app->State().Clipboard.Error, "ClipboardPreferencesSaveFailed");
  EXPECT_TRUE(app->State().Update.StateError);
}

TEST_F(Actions, DictationKeysRefuseCollisionsAndOnboardingCompletes) {
  Start(false);
  ASSERT_EQ(Title("onboarding"), ShellText("en", keys::Title));
  const auto start = app->State().Preferences;
  ASSERT_FALSE(start.HoldKey.empty());
  // The translation key may not be the hold key.
  Act().SetTranslateKey(start.HoldKey);
  EXPECT_EQ(app->State().Preferences.TranslateKey, start.TranslateKey);
  // "off" remembers the key it replaces.
  if (start.TranslateKey != "off") {
    Act().SetTranslateKey("off");
    EXPECT_EQ(Saved().TranslateKey, "off");
    EXPECT_EQ(Saved().PreviousTranslateKey, start.TranslateKey);
  }

  Act().CompleteOnboarding();
  const auto saved = Saved();
  EXPECT_TRUE(saved.OnboardingCompleted);
  EXPECT_EQ(saved.WhatsNewSeen, kAppVersion);
  EXPECT_EQ(Title("onboarding"), "<none>");
  EXPECT_EQ(Title("settings"), ShellText("en", keys::SettingsTitle));
}

// A command of the selection menu reads the selection again: a password field refuses it, a
// read failure is returned as it is, and a blank re-read still runs it on the offered text.
TEST_F(Actions, SelectionCommandsRereadTheSelection) {
  auto platform = std::make_shared<SelectingPlatform>();
  system = platform;
  Start();
  Act().UpdatePreferences([](auto& p) { p.Selection.Enabled = true; });
  ASSERT_TRUE(Until([&] { return platform->Released() != nullptr; }));
  platform->Select(SelectedTextRead{"Tovami", false});
  platform->Released()();
  ASSERT_TRUE(Until([&] { return app->State().Selection.Text == "Tovami"; }));

  platform->Select(SelectedTextRead{"", true});
  EXPECT_EQ(domain::CodeOf(Act().AddSelectionVocabulary()), domain::ErrorCode::kSecureFieldBlocked);
  const auto broken = support::NewError("the accessibility bus went away");
  platform->Select(support::Fail(broken));
  EXPECT_EQ(Act().AddSelectionVocabulary(), broken);

  platform->Select(SelectedTextRead{" \n", false});
  const auto added = Act().AddSelectionVocabulary();
  EXPECT_EQ(added, nullptr) << support::MessageOf(added);
  ASSERT_TRUE(Until([&] {
    for (const auto& v : app->State().Vocabulary)
      if (v.Hotword && (v.To == "Tovami" || v.From == "Tovami")) return true;
    return false;
  }));
}

// On a real display: turning the history on starts watching, a copy in a GTK 3 program
// arrives in State through the App's controller, and the history window toggles.
TEST_F(Actions, ACopyInAnotherProgramReachesTheHistory) {
  vd = platform::desktop::testing::VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  auto target = vd->Window({"entry:plain"});
  ASSERT_TRUE(target);
  Start();
  ASSERT_FALSE(app->State().Preferences.Clipboard.Enabled);
  Act().UpdatePreferences([](auto& p) { p.Clipboard.Enabled = true; });
  EXPECT_TRUE(Saved().Clipboard.Enabled);
  ASSERT_TRUE(Until([&] { return !app->State().Clipboard.Busy; }));

  const std::string text = "copied from the entry";
  ASSERT_EQ(target->Ask("set plain \"" + text + "\""), "ok");
  ASSERT_EQ(vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())}), 0);
  ASSERT_TRUE(target->Focus("plain"));
  ASSERT_EQ(target->Ask("select plain 0 " + std::to_string(text.size())), "ok");
  ASSERT_EQ(vd->Run({"xdotool", "key", "ctrl+c"}), 0);
  ASSERT_TRUE(Until([&] {
    const auto& items = app->State().Clipboard.Items;
    return !items.empty() && items.front().Payload.Text == text;
  }));

  Act().OpenClipboard();
  ASSERT_TRUE(Until([&] { return app->Windows().count("clipboard") == 1; }));
  Act().OpenClipboard();
  EXPECT_TRUE(Until([&] { return app->Windows().count("clipboard") == 0; }));
}

}  // namespace
}  // namespace tovami::bootstrap
