// The dialog in a real toolkit window on a desktop of its own, read and driven over AT-SPI by a
// client in another process: the dialog, its stage image and buttons with their names and
// sizes, Next moving to the second slide and Skip dismissing once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/features/whatsnew/view.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::whatsnew {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;

class Actions final : public runtime::testing::RecordingActions {
 public:
  explicit Actions(runtime::State& s) : runtime::testing::RecordingActions(&s) {}
  void DismissWhatsNew() override {
    runtime::testing::RecordingActions::DismissWhatsNew();
    // Without this the next frame would find slides and a closed dialog, and open it again.
    // Emptied slides let the test wait for the dialog to leave the tree.
    state->WhatsNew.Slides.clear();
  }
};

using features::testing::Accessible;
using features::testing::Eventually;
using features::testing::Find;

class WhatsNewOnDesktop : public features::testing::BlockOnDesktop {};

TEST_P(WhatsNewOnDesktop, ReadAndDrivenOverAtspi) {
  app::Application& a = App();

  // The draw callback refers to these locals, so they must live for as long as the window draws.
  runtime::State state;
  state.WhatsNew.Slides = {{"selection-actions", "1.4.0"}, {"hidden-draft", "1.4.0"}};
  state.WhatsNew.Seq = 1;
  Actions actions(state);
  Dialog dialog;

  // The callback changes the dialog on the main thread, so these steps read its fields through
  // OnMain and wait with Eventually rather than expecting a result at once.
  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Settings", 640, 600, [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas);
        dialog.Render(f, runtime::Store{&state, &actions}, t);
      });
    });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host_->Frames() > 1 && dialog.open; }); }));

    std::vector<Accessible> tree;
    // The accessible tree can lag behind the drawn frames, so it is dumped again until Next
    // appears. The last dump stays in `tree` for the checks below.
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "push button", "Next") != nullptr;
    }));
    const Accessible* panel = Find(tree, "dialog", "What's new");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->w, 560);
    // The stage is found by its scene's label, which also shows that the first slide is the one
    // drawn.
    const Accessible* stage = Find(tree, "image", "A bar appears under selected text and opens Claude with a prompt about it");
    ASSERT_NE(stage, nullptr);
    // The window's 600 less 236 leaves 364, which the stage caps at 300.
    EXPECT_EQ(stage->h, 300);
    EXPECT_NE(Find(tree, "push button", "Skip"), nullptr);
    EXPECT_NE(Find(tree, "image", "Step 1 of 2"), nullptr);

    ASSERT_EQ(Click("Next"), 0);
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return dialog.index == 1; }); }));
    ASSERT_TRUE(Eventually([&] {
      // Replaces the vector that `panel` and `stage` point into, so neither may be used from here
      // on.
      tree = Dump();
      return Find(tree, "push button", "Done") != nullptr;
    }));
    EXPECT_EQ(Find(tree, "push button", "Skip"), nullptr);
    EXPECT_NE(Find(tree, "push button", "Previous"), nullptr);

    ASSERT_EQ(Click("Previous"), 0);
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return dialog.index == 0; }); }));
    // The button is in the accessible tree once a frame has drawn the first slide again.
    ASSERT_TRUE(Eventually([&] { return Find(Dump(), "push button", "Skip") != nullptr; }));
    ASSERT_EQ(Click("Skip"), 0);
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return !dialog.open; }); }));
    // Exactly one call: moving with Next and Previous must not have dismissed anything.
    EXPECT_TRUE(OnMain([&] { return actions.calls == std::vector<std::string>{"DismissWhatsNew"}; }));
    ASSERT_TRUE(Eventually([&] { return Find(Dump(), "dialog", "What's new") == nullptr; }));
  };
  Drive(steps);
}

// Runs the whole walk twice, once for each value of the base fixture's flag.
INSTANTIATE_TEST_SUITE_P(WindowManager, WhatsNewOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::whatsnew
