#include "desktop/cmd/tovami/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "core/support/json.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/internal/center/center.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::cmd {
namespace {

using namespace std::chrono_literals;

std::string Capture(const std::string& command, int* status = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  std::array<char, 512> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Generous: the program starts and draws under the sanitizers on a loaded machine.
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = 60s) {
  return testsupport::Eventually(std::forward<F>(f), limit, 50ms);
}

TEST(Entry, PrintsTheProfileWithItsFingerprint) {
  std::string out = Capture(TOVAMI_PROGRAM " --print-center-profile");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  auto json = support::ParseJson(out);
  ASSERT_TRUE(json);
  auto profile = center::Parse(center::ActiveDocument());
  ASSERT_TRUE(profile);
  EXPECT_EQ((*json)["fingerprint"], center::Fingerprint(*profile));
  EXPECT_EQ((*json)["profile"]["clientID"], "tovami-desktop");
  EXPECT_EQ(json->size(), 2u);
}

// The built program finds the rewrite worker, its llama-server builds and the keyboard ranker
// by the rule an installed one uses ("resources" beside the program), as `scripts/run` starts it.
TEST(Entry, TheBuiltProgramFindsItsResources) {
  const std::string resources = platform::app::ResourcesFolderOf(TOVAMI_PROGRAM);
  EXPECT_NE(rewriting::Locate(resources), "") << resources;
  EXPECT_NE(keyboardmodel::Locate(resources), "") << resources;
}

TEST(Entry, OtherArgumentsStartTheProgram) {
  platform::testing::TempDir dir;
  setenv("TOVAMI_DATA_DIR", dir.Path().c_str(), 1);
  unsetenv("DISPLAY");
  std::string out, err;
  EXPECT_EQ(cmd::Run({"--print-center-profile", "x"}, out, err), 1);
  EXPECT_TRUE(out.empty());
  // Without a display the framework cannot start, and the line says why.
  EXPECT_NE(err.find("application failed code=IO_FAILED: "), std::string::npos) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.substr(4, 1), "/");  // the date comes first
}

// The program on a desktop of its own, with private data and XDG folders.
class Program : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vd_ = platform::desktop::testing::VirtualDesktop::Start(GetParam());
    ASSERT_TRUE(vd_);
    data_ = dir_.Path() + "/data";
    mkdir(data_.c_str(), 0700);
    setenv("TOVAMI_DATA_DIR", data_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.Path() + "/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.Path() + "/config").c_str(), 1);
    setenv("HOME", dir_.Path().c_str(), 1);
    unsetenv("TOVAMI_E2E_CONTROL");
  }
  void Preferences(const std::string& json) { std::ofstream(data_ + "/preferences.json") << json; }
  pid_t Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TOVAMI_PROGRAM);
    pid_t pid = vd_->Spawn(args);
    // Running once the instance socket is there.
    EXPECT_TRUE(Eventually([&] {
      struct stat st {};
      return stat((vd_->RuntimeDir() + "/tovami/instance.sock").c_str(), &st) == 0;
    }));
    return pid;
  }
  std::string Frames() {
    return Capture(std::string("'") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR + "/desktop/cmd/tovami/atspi_frames.py'");
  }
  bool Shows(const std::string& title) {
    return Eventually([&] { return Frames().find("frame\t" + title + "\t1\t") != std::string::npos; });
  }
  std::string Log() {
    return testsupport::ReadFile(data_ + "/logs/events.0.jsonl");
  }
  // SIGTERM quits through the quit protocol.
  int Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = -1;
    EXPECT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::unique_ptr<platform::desktop::testing::VirtualDesktop> vd_;
  platform::testing::TempDir dir_;
  std::string data_;
};

TEST_P(Program, ASecondLaunchExitsAndTheFirstShowsItsSettings) {
  // One value of the wrong type is repaired and reported once the recorder opens.
  Preferences(R"({"onboardingCompleted": true, "launchAtLogin": true, "sounds": "yes"})");
  pid_t first = Start({"--launched-at-login"});
  // Started at login: no settings window, and the login entry follows the preference.
  const std::string autostart = dir_.Path() + "/config/autostart/tovami.desktop";
  EXPECT_TRUE(Eventually([&] { return std::ifstream(autostart).good(); }));
  ASSERT_TRUE(Eventually([&] { return Frames().find("application\ttovami") != std::string::npos; })) << Frames();
  EXPECT_EQ(Frames().find("Tovami Settings"), std::string::npos);

  int status = 0;
  std::string said = Capture(std::string(TOVAMI_PROGRAM) + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said, "Tovami is already running; its window was brought forward\n");
  EXPECT_TRUE(Shows("Tovami Settings")) << Frames();
  EXPECT_EQ(Stop(first), 0);
  EXPECT_NE(Log().find("\"app_stopped\""), std::string::npos);
  const std::string log = Log();
  const auto started = log.find("\"app_started\""), repaired = log.find("\"preferences_repaired\"");
  ASSERT_NE(repaired, std::string::npos) << log;
  EXPECT_LT(started, repaired) << log;
  EXPECT_NE(log.find("\"count\":1", repaired), std::string::npos) << log;

  // With the preference off the entry goes.
  Preferences(R"({"onboardingCompleted": true, "launchAtLogin": false})");
  pid_t again = Start({"--launched-at-login"});
  EXPECT_TRUE(Eventually([&] { return !std::ifstream(autostart).good(); }));
  EXPECT_EQ(Stop(again), 0);
}

// Started from a terminal, the program says so when it opens its onboarding, and only then.
TEST_P(Program, SaysItOpensTheOnboardingOnlyWhenItDoes) {
  const std::string said = dir_.Path() + "/stdout.txt";
  const auto start = [&] {
    pid_t pid = vd_->Spawn({"sh", "-c", std::string("exec '") + TOVAMI_PROGRAM + "' >'" + said + "'"});
    EXPECT_TRUE(Eventually([&] {
      struct stat st {};
      return stat((vd_->RuntimeDir() + "/tovami/instance.sock").c_str(), &st) == 0;
    }));
    return pid;
  };
  pid_t first = start();
  EXPECT_TRUE(Eventually([&] { return testsupport::ReadFile(said).find("onboarding") != std::string::npos; }))
      << testsupport::ReadFile(said);
  EXPECT_EQ(testsupport::ReadFile(said), "Tovami opens its onboarding: it has not been completed yet.\n");
  EXPECT_EQ(Stop(first), 0);

  Preferences(R"({"onboardingCompleted": true})");
  pid_t again = start();
  ASSERT_TRUE(Shows("Tovami Settings")) << Frames();
  EXPECT_EQ(testsupport::ReadFile(said), "");
  EXPECT_EQ(Stop(again), 0);
}

TEST_P(Program, AFeedbackAddressOpensTheFeedbackWindow) {
  pid_t first = Start();
  ASSERT_TRUE(Eventually([&] { return Frames().find("application\ttovami") != std::string::npos; }));
  // The launch that xdg-open starts hands the address over and ends with status 1.
  vd_->Run({"xdg-open", "tovami://feedback"});
  EXPECT_TRUE(Shows("Help and feedback")) << Frames();
  EXPECT_EQ(Stop(first), 0);
}

TEST_P(Program, ASystemSuspendIsRecorded) {
  // The session bus stands in for the system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
  pid_t first = Start();
  vd_->Spawn({TOVAMI_PYTHON, TOVAMI_SOURCE_DIR "/platform/app/fake_logind.py"});
  EXPECT_TRUE(Eventually([&] { return Log().find("\"power_suspend\"") != std::string::npos; })) << Log();
  EXPECT_EQ(Stop(first), 0);
}

// A preferences file that is a link loop, and a usage file cut short: the program starts, sets
// both aside, records it and tells the user by a notification where each went.
TEST_P(Program, DamagedStoredFilesDoNotStopTheStartAndAreToldOfOnce) {
  const std::string log = dir_.Path() + "/notifications.jsonl";
  vd_->Spawn({TOVAMI_PYTHON, TOVAMI_SOURCE_DIR "/platform/notifications/notification_server.py", log});
  ASSERT_TRUE(Eventually([&] {
    return vd_->Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                     "/org/freedesktop/Notifications", "--method",
                     "org.freedesktop.Notifications.GetServerInformation"}) == 0;
  }));
  symlink((data_ + "/preferences.json").c_str(), (data_ + "/preferences.json").c_str());
  std::ofstream(data_ + "/usage.json") << R"({"version":1,"days":[{"date":"2026-12-01","sess)";

  pid_t first = Start();
  const auto aside = [&](const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      if (e.path().filename().string().rfind(name + ".invalid-", 0) == 0) return e.path().string();
    }
    return std::string();
  };
  const auto told = [&](const std::string& path) {
    return !path.empty() && testsupport::ReadFile(log).find(path) != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return told(aside("preferences.json")) && told(aside("usage.json")); }))
      << aside("preferences.json") << " " << aside("usage.json");
  EXPECT_TRUE(std::filesystem::is_symlink(aside("preferences.json")));
  EXPECT_EQ(Stop(first), 0);
  const std::string events = Log();
  EXPECT_NE(events.find("\"preferences_set_aside\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"usage_set_aside\""), std::string::npos) << events;
}

INSTANTIATE_TEST_SUITE_P(WindowManager, Program, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::cmd
