// The shell's own steps through a whole App: the updates from a real signed feed, the system
// notifications on a private session bus, the final quit, the what's-new slides and the
// scene peek.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/support/json.h"
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/bootstrap/private_bus.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/pages/settings/settings.h"
#include "platform/ui/ui.h"
#include "platform/stored_files.h"
#include "platform/testing/file_run.h"
#include "platform/testing/update_feed.h"
#include "platform/updater/linux_updater.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::FakeFramework;
using testing::TestLoop;

struct TestPlatform : FixedPlatform {
  std::shared_ptr<windows::Targets> NewTargets(DeliveryGetter, TargetGates) override {
    return std::make_shared<windows::Targets>(windows::Targets::Options{});
  }
};

// A valid deployment profile that is not the product's own.
constexpr std::string_view kOtherProfile =
    R"({"url":"https://api.other.example","authMode":"oidc","issuer":"https://id.other.example",)"
    R"("clientID":"other-desktop","resource":"https://api.other.example","scopes":["openid"],"entitlement":"x"})";

struct ShellSteps : ::testing::Test {
  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  std::unique_ptr<TestLoop> loop = std::make_unique<TestLoop>();
  FakeFramework* fake = nullptr;
  std::unique_ptr<App> app;

  ShellSteps() {
    setenv("XDG_DATA_HOME", platform::JoinPath(dir.Path(), "xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", platform::JoinPath(dir.Path(), "config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~ShellSteps() override { End(); }
  // Ends the UI loop, then the App; a fresh loop for the next one.
  void End() {
    loop->End();
    app.reset();
    EXPECT_TRUE(UpdateTasks().Wait(30s));  // the update tasks end soon after their machine
    loop = std::make_unique<TestLoop>();
  }

  void Make(Options o, std::string_view profile = {}) {
    if (app) End();
    o.DataDir = data;
    Sources s;
    s.Fonts = [] { return support::Err(); };
    s.Production = false;
    s.System = std::make_shared<TestPlatform>();
    s.Profile = profile;
    s.Framework = [this](platform::app::AppOptions) -> support::Result<std::unique_ptr<platform::app::Application>> {
      auto f = std::make_unique<FakeFramework>(*loop);
      fake = f.get();
      return std::unique_ptr<platform::app::Application>(std::move(f));
    };
    auto made = App::New(std::move(o), std::move(s));
    ASSERT_TRUE(made) << support::MessageOf(made.error());
    app = std::move(*made);
  }
  void Preferences(const std::function<void(application::Preferences&)>& change) {
    ASSERT_EQ(platform::EnsurePrivateDir(data), nullptr);
    auto p = application::DefaultPreferences("windows");
    change(p);
    ASSERT_EQ(settings::Store(platform::JoinPath(data, "preferences.json")).Save(p), nullptr);
  }
  // Pumps the UI thread until `done` holds (30 s at most).
  bool Until(const std::function<bool()>& done) {
    return testsupport::PumpUntil(done, [&] { loop->Pump(10ms); }, 30s);
  }
  void Quit() {
    for (auto& fn : fake->quit_listeners) fn();
  }
};

std::vector<support::Json> Calls(const std::string& log) {
  std::vector<support::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (auto j = support::ParseJson(line)) out.push_back(*j);
  }
  return out;
}

// A release on the signed feed becomes State.Update through the App; the reminder is a system
// notification, and choosing "view" on it opens the update section of the settings.
TEST_F(ShellSteps, AFeedsReleaseReachesTheStateAndItsNotificationOpensTheUpdate) {
  const std::string log = platform::JoinPath(dir.Path(), "notifications.jsonl");
  testing::PrivateBus bus(testing::NotificationServerCommand(log));
  ASSERT_FALSE(bus.address.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

  platform::testing::UpdateFeed feed;
  const std::string install = platform::JoinPath(dir.Path(), "install");
  std::filesystem::create_directories(install);
  feed.Publish("stable", "2.0.0", "notes 2.0.0", "tovami-2.0.0.tar.gz",
               platform::testing::ReleasePackage(dir.Path(), "2.0.0", "exit 0"));
  // Onboarded; no speech model to fetch, so nothing keeps the shell busy.
  Preferences([](application::Preferences& p) {
    p.OnboardingCompleted = true;
    p.ModelOverride = "no-such-bundle";
  });
  Make(Options{});
  app->UpdateMachinery().updater = std::make_shared<platform::LinuxUpdater>(
      platform::LinuxUpdaterConfig{.feed = feed.Base(), .public_key = feed.Key().PublicPem(), .release = true,
                                   .install = install, .version = kAppVersion, .program = "tovami", .http = nullptr,
                                   .on_step = nullptr});
  app->Start();
  app->Ready();
  ASSERT_NE(app->UpdatePolicy(), nullptr);
  ASSERT_TRUE(Until([&] { return app->State().Update.Phase == "available"; })) << app->State().Update.Phase;
  EXPECT_EQ(app->State().Update.Version, "2.0.0");
  EXPECT_EQ(app->State().Update.Notes, "notes 2.0.0");
  EXPECT_GE(feed.ManifestRequests(), 1);

  // Once idle for two seconds the reminder goes out as a notification of the key.
  const std::string key = "tovami.update.stable.2.0.0.available";
  int id = 0;
  ASSERT_TRUE(Until([&] {
    for (const auto& c : Calls(log))
      if (c["call"] == "Notify" && c["actions"].size() == 4) id = c["id"].get<int>();
    return id != 0;
  }));
  EXPECT_EQ(app->State().UpdateNotifications.Permission, "allowed");
  ASSERT_TRUE(Until([&] { return app->UpdatePolicy()->Saved().Reminders.size() == 1; }));
  EXPECT_EQ(app->UpdatePolicy()->Saved().Reminders[0].Key, key);

  // The user picks "view" on it.
  const std::string invoke = "gdbus call --address '" + bus.address +
                             "' --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications"
                             " --method org.tovami.Test.Invoke " +
                             std::to_string(id) + " '\"view\"' > /dev/null";
  ASSERT_EQ(std::system(invoke.c_str()), 0);
  ASSERT_TRUE(Until([&] { return app->State().Focus.Section == "about"; }));
  EXPECT_TRUE(app->NotificationLaunch());

  Quit();
  EXPECT_TRUE(app->Updates()->Stopped());
  End();  // before the session bus goes
}

// Offline, with another deployment profile: no source, no policy, nothing asked of the feed;
// a notification action from the launch finds no policy and is dropped. The final quit runs
// its listeners in the order they were registered.
TEST_F(ShellSteps, WithoutASourceNothingIsCheckedAndTheFinalQuitKeepsItsOrder) {
  platform::testing::UpdateFeed feed;
  struct Case {
    bool offline;
    std::string_view profile;
  };
  for (const Case& c : {Case{true, {}}, Case{false, kOtherProfile}}) {
    Options o;
    o.Offline = c.offline;
    o.SkipOnboarding = true;
    Make(o, c.profile);
    app->UpdateMachinery().updater = std::make_shared<platform::LinuxUpdater>(
        platform::LinuxUpdaterConfig{.feed = feed.Base(), .public_key = feed.Key().PublicPem(), .release = true,
                                     .install = dir.Path(), .version = kAppVersion, .program = "tovami",
                                     .http = nullptr, .on_step = nullptr});
    app->Start();
    app->NotificationAction("tovami.update.stable.9.9.9.available", "view");
    EXPECT_EQ(app->PendingUpdateAction().first, "tovami.update.stable.9.9.9.available");
    app->Ready();
    EXPECT_EQ(app->State().Update.Phase, "unsupported") << c.offline;
    EXPECT_EQ(app->UpdatePolicy(), nullptr);
    EXPECT_TRUE(app->PendingUpdateAction().first.empty());
    EXPECT_TRUE(app->NotificationLaunch());
    EXPECT_EQ(app->State().Focus.Section, "");

    Quit();
    EXPECT_EQ(app->QuitSteps(), (std::vector<std::string>{"diagnostics", "polish", "dictation", "updates", "hold_key",
                                                          "selection_watch", "clipboard", "pollers"}));
    EXPECT_TRUE(app->Updates()->Stopped());
    End();
  }
  EXPECT_EQ(feed.ManifestRequests(), 0);
}

TEST_F(ShellSteps, DismissingWhatsNewNeverLowersTheSeenVersion) {
  struct Case {
    std::string seen, after;
  };
  for (const Case& c : {Case{"", kAppVersion}, Case{"0.0.1", kAppVersion}, Case{kAppVersion, kAppVersion},
                        Case{"9.0.0", "9.0.0"}, Case{"not a version", kAppVersion}}) {
    Preferences([&](application::Preferences& p) { p.WhatsNewSeen = c.seen; });
    Make(Options{});
    app->State().WhatsNew.Slides = {{"a", kAppVersion}};
    app->DismissWhatsNew();
    EXPECT_TRUE(app->State().WhatsNew.Slides.empty());
    EXPECT_EQ(app->State().Preferences.WhatsNewSeen, c.after) << c.seen;
    auto stored = settings::Store(platform::JoinPath(data, "preferences.json")).Load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Preferences.WhatsNewSeen, c.after) << c.seen;
  }
  // Showing the slides of the running version opens the dialog again on a new sequence.
  const auto latest = ui::whatsnew::Latest(kAppVersion);
  const int seq = app->State().WhatsNew.Seq;
  app->ShowWhatsNewSlides();
  EXPECT_EQ(app->State().WhatsNew.Slides, latest);
  EXPECT_EQ(app->State().WhatsNew.Seq, latest.empty() ? seq : seq + 1);
}

// The build's own version has release notes: About offers them, and a first start after an
// earlier version shows its slides.
TEST_F(ShellSteps, TheRunningVersionHasWhatsNewAndAboutListsIt) {
  ASSERT_FALSE(ui::whatsnew::Latest(kAppVersion).empty()) << "no release notes for " << kAppVersion;
  Preferences([](application::Preferences& p) {
    p.OnboardingCompleted = true;
    p.WhatsNewSeen = "0.1.5";
    p.ModelOverride = "no-such-bundle";
  });
  Make(Options{});
  app->Start();
  app->Ready();
  EXPECT_EQ(app->State().Version, kAppVersion);
  EXPECT_FALSE(app->State().WhatsNew.Slides.empty());
  app->DismissWhatsNew();

  ui::features::testing::LoadResources();
  app->State().Focus = {"about", app->State().Focus.Seq + 1};
  ui::settings::Page page;
  auto& actions = app->Actions();
  platform::ui::Offscreen about(900, 1800, [&](platform::ui::Frame& f) { page.Render(f, app->State(), actions); });
  about.Step();
  about.Step();
  ASSERT_NE(about.Find("product/whats-new"), nullptr);
  page.Close(app->State(), actions);
}

// The scene of the application in front: a secure field gives none, a failed peek none, and an
// answer that a later peek overtook is ignored.
TEST_F(ShellSteps, TheScenePeekAnswersOnlyTheLatestAndNeverForASecureField) {
  Make(Options{});
  app->Queue().Start();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false;
  std::string next = "secure";
  app->scenePeek = [&](const support::Context& ctx, std::uint64_t) -> support::Result<contracts::TargetSnapshot> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::unique_lock lock(mu);
    const std::string what = next;
    if (what == "old") {
      entered = true;
      cv.notify_all();
      EXPECT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return released; }));
    }
    if (what == "error") return support::Fail(support::NewError("no scene"));
    contracts::TargetSnapshot s;
    s.Sensitive = what == "secure";
    s.Application = "org." + what;
    s.ApplicationName = what;
    s.Site = "example.org";
    return s;
  };
  auto peek = [&](const std::string& what) {
    {
      std::lock_guard lock(mu);
      next = what;
    }
    app->PeekScene();
  };
  auto answered = [&](int n) { return Until([&] { return app->SceneAnswers() == n; }); };

  peek("secure");
  ASSERT_TRUE(answered(1));
  EXPECT_FALSE(app->State().SceneTarget.Known);
  peek("notes");
  ASSERT_TRUE(answered(2));
  EXPECT_TRUE(app->State().SceneTarget.Known);
  EXPECT_EQ(app->State().SceneTarget.AppName, "notes");
  EXPECT_EQ(app->State().SceneTarget.Hints.App, "org.notes");
  EXPECT_EQ(app->State().SceneTarget.Hints.Site, "example.org");
  peek("error");
  ASSERT_TRUE(answered(3));
  EXPECT_FALSE(app->State().SceneTarget.Known);

  // The first of two peeks answers last and is ignored.
  peek("old");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return entered; }));
  }
  peek("mail");
  ASSERT_TRUE(answered(4));
  EXPECT_EQ(app->State().SceneTarget.AppName, "mail");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(answered(5));
  EXPECT_EQ(app->State().SceneTarget.AppName, "mail");
}

}  // namespace
}  // namespace tovami::bootstrap
