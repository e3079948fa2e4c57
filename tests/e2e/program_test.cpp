// The whole program on a private session: single instance, the feedback address and a clean quit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

class EndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const std::string tool = MissingTool(); !tool.empty())
      GTEST_SKIP() << tool << " is not installed; bash scripts/bootstrap installs what these tests need";
    session_ = std::make_unique<Session>(Session::Config{GetParam(), true});
    ASSERT_TRUE(session_->Ready()) << session_->Why();
  }

  // Started, on the accessibility bus and in the tray.
  pid_t StartShown() {
    const pid_t pid = session_->Start();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&] { return session_->Frames().find("application\ttovami") != std::string::npos; }))
        << session_->Frames();
    EXPECT_TRUE(Eventually([&] { return !session_->Watcher().Items().empty(); }));
    return pid;
  }

  // Quits through the quit protocol; the program ends its children and the log ends the run.
  void QuitCleanly(pid_t pid) {
    std::vector<pid_t> children = Session::Children(pid);
    EXPECT_EQ(session_->Stop(pid), 0);
    for (pid_t child : children) EXPECT_TRUE(Session::Gone(child)) << "child " << child << " outlived the program";
    const auto events = session_->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "app_stopped") << events.back().dump();
  }

  std::unique_ptr<Session> session_;
};

TEST_P(EndToEnd, ASecondLaunchExitsAndTheFirstShowsItsSettings) {
  const pid_t first = StartShown();
  ASSERT_GT(first, 0);
  std::string err;
  EXPECT_EQ(session_->RunToEnd({}, &err), 1);
  EXPECT_NE(err.find("application failed code=IO_FAILED\n"), std::string::npos) << err;
  EXPECT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  QuitCleanly(first);
}

TEST_P(EndToEnd, TheFeedbackAddressOpensTheFeedbackWindow) {
  const pid_t first = StartShown();
  ASSERT_GT(first, 0);
  // xdg-open finds the scheme handler the program registered in the private XDG folders.
  session_->Desktop().Run({"xdg-open", "tovami://feedback"});
  EXPECT_TRUE(session_->Shows("Help and feedback")) << session_->Frames();
  QuitCleanly(first);
}

INSTANTIATE_TEST_SUITE_P(Desktop, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
