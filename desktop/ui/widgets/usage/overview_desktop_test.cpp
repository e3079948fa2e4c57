// The usage overview in a real toolkit window on a desktop of its own, read and driven over
// AT-SPI by a client in another process: the first-use card's turning microphone as an image of
// its size, then the dashboard's cards, and the vocabulary card's Edit button.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/widgets/usage/overview.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::usage {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;

using features::testing::Accessible;
using features::testing::Eventually;
using features::testing::Find;

class UsageOnDesktop : public features::testing::BlockOnDesktop {};

TEST_P(UsageOnDesktop, ReadAndDrivenOverAtspi) {
  app::Application& a = App();

  runtime::State state;
  state.Preferences.HoldKey = "right_alt";
  runtime::testing::RecordingActions actions(&state);
  State page;
  int edits = 0;

  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Settings", 720, 760, [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Children([&] { Overview(f, state, actions, page, [&] { ++edits; }, t); });
      });
    });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > 2; }); }));

    std::vector<Accessible> tree;
    const std::string figure = "A desk microphone turns to face you and tips its capsule up to the right angle.";
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "image", figure) != nullptr;
    }));
    const Accessible* mic = Find(tree, "image", figure);
    EXPECT_EQ(mic->w, 160);
    EXPECT_EQ(mic->h, 172);
    // It keeps turning: frames go on coming after the read, however slowly the machine draws them.
    std::uint64_t seen = 0;
    ASSERT_TRUE(OnMain([&] { return (seen = host_->Frames()) > 2; }));
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > seen; }); }));

    // The first dictation: the dashboard replaces the hero; Edit opens the vocabulary.
    a.RunOnMain([&] {
      domain::UsageDay d;
      d.Date = "2026-01-05";
      d.Sessions = 1;
      d.SpeechMs = 6000;
      d.Words = 12;
      state.Usage.Records = {d};
      host_->Redraw();
    });
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "image", figure) == nullptr && Find(tree, "push button", "Edit") != nullptr;
    }));
    ASSERT_EQ(Click("Edit"), 0);
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return edits == 1; }); }));
    EXPECT_TRUE(OnMain([&] { return actions.calls.empty(); }));
  };
  Drive(steps);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, UsageOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::usage
