// The whole program on a private session: single instance, the feedback address and a clean quit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

class EndToEnd : public SessionTest {
 protected:
  // Started, on the accessibility bus and in the tray. At login no settings window opens, so
  // that one shown later is a later launch's.
  pid_t StartShown(bool at_login = false) {
    const pid_t pid = session_->Start(at_login ? std::vector<std::string>{"--launched-at-login"} : std::vector<std::string>{});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&] { return session_->Frames().find("application\ttovami") != std::string::npos; }))
        << session_->Frames();
    EXPECT_TRUE(Eventually([&] { return !session_->Watcher().Items().empty(); }));
    return pid;
  }
  // A launch run to its end, or killed after `seconds`: its stderr and "status=N" (124 when
  // it had to be killed).
  std::string LaunchBounded(int seconds) {
    return Session::Output("timeout -s KILL " + std::to_string(seconds) + " '" + session_->Program() +
                           "' 2>&1; echo \"status=$?\"");
  }
};

// A stopped first instance cannot hold later launches: a burst larger than the listener's
// backlog all give up within the hand-over's deadline and say why.
TEST_P(EndToEnd, LaunchesWhileTheFirstIsStoppedSayItIsNotAnswering) {
  const pid_t first = StartShown(true);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  std::vector<std::future<std::string>> launches;
  for (int i = 0; i < 12; ++i) launches.push_back(std::async(std::launch::async, [&] { return LaunchBounded(120); }));
  for (auto& launch : launches) {
    const std::string out = launch.get();
    EXPECT_NE(out.find("Tovami is already running but not answering"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
  }
  // Going on, it takes the launches still queued for it, each showing its settings, and quits
  // cleanly. The signal rather than the tray panel: the windows it raises may cover the panel.
  ASSERT_EQ(kill(first, SIGCONT), 0);
  EXPECT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  EXPECT_EQ(session_->Stop(first), 0);
}

// Removing the lock file, or the whole socket folder, under a running instance must not let a
// second one run beside it: the launch is still handed to the first.
TEST_P(EndToEnd, ALaunchAfterTheLockIsRemovedStillGoesToTheFirst) {
  const pid_t first = StartShown(true);
  ASSERT_GT(first, 0);
  const std::string folder = session_->Desktop().RuntimeDir() + "/tovami";
  for (const std::string& removed : {folder + "/instance.lock", folder}) {
    SCOPED_TRACE(removed);
    std::error_code ec;
    std::filesystem::remove_all(removed, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string out = LaunchBounded(120);
    EXPECT_NE(out.find("Tovami is already running; its window was brought forward\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  EXPECT_EQ(session_->Quit(first), "");
}

TEST_P(EndToEnd, ASecondLaunchExitsAndTheFirstShowsItsSettings) {
  const pid_t first = StartShown(true);
  ASSERT_GT(first, 0);
  std::string err;
  EXPECT_EQ(session_->RunToEnd({}, &err), 0);
  EXPECT_EQ(err.find("application failed"), std::string::npos) << err;
  EXPECT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  EXPECT_EQ(session_->Quit(first), "");
}

TEST_P(EndToEnd, TheFeedbackAddressOpensTheFeedbackWindow) {
  const pid_t first = StartShown();
  ASSERT_GT(first, 0);
  // xdg-open finds the scheme handler the program registered in the private XDG folders.
  session_->Desktop().Run({"xdg-open", "tovami://feedback"});
  EXPECT_TRUE(session_->Shows("Help and feedback")) << session_->Frames();
  EXPECT_EQ(session_->Quit(first), "");
}

// The quit protocol's signal: the same clean end as the tray panel's button.
TEST_P(EndToEnd, TerminationQuitsCleanly) {
  const pid_t pid = StartShown();
  ASSERT_GT(pid, 0);
  const std::vector<pid_t> children = Session::Children(pid);
  EXPECT_EQ(session_->Stop(pid), 0);
  for (pid_t child : children) EXPECT_TRUE(Session::Gone(child)) << "child " << child << " outlived the program";
  const auto events = session_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "app_stopped") << events.back().dump();
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
