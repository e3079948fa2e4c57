// The whole program on a private session: single instance, the feedback address and a clean quit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

class EndToEnd : public SessionTest {
 protected:
  // Started, on the accessibility bus and in the tray.
  pid_t StartShown() {
    const pid_t pid = session_->Start();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&] { return session_->Frames().find("application\ttovami") != std::string::npos; }))
        << session_->Frames();
    EXPECT_TRUE(Eventually([&] { return !session_->Watcher().Items().empty(); }));
    return pid;
  }
};

TEST_P(EndToEnd, ASecondLaunchExitsAndTheFirstShowsItsSettings) {
  const pid_t first = StartShown();
  ASSERT_GT(first, 0);
  std::string err;
  EXPECT_EQ(session_->RunToEnd({}, &err), 1);
  EXPECT_NE(err.find("application failed code=IO_FAILED: Tovami is already running\n"), std::string::npos) << err;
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
