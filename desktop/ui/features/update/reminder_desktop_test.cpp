// The reminder content in a real flyout window, read and driven over AT-SPI from another
// process: the offer text and its three buttons, each sending its action.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::update {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;
namespace keys = copy::keys;

using features::testing::Accessible;
using features::testing::Eventually;
using features::testing::Has;
using features::testing::Named;

// A suite name of its own lets the instantiation below apply to these tests alone.
class ReminderOnDesktop : public features::testing::BlockOnDesktop {};

// The steps run on the driver thread, so windows, the host, the state and the recorded calls are
// touched through `RunOnMain` or `OnMain`. The probe is called directly from the driver thread,
// which leaves the UI thread free to answer it.
TEST_P(ReminderOnDesktop, OfferAndButtonsInAFlyout) {
  app::Application& a = App();

  runtime::State state;
  state.Update.Phase = "staged";
  state.Update.Version = "2.1.0";
  state.Update.ReminderVisible = true;
  runtime::testing::RecordingActions actions(&state);
  // Declared outside the steps because the teardown has to release both, even when a step fails
  // early.
  std::unique_ptr<platform::ui::GtkHost> host;
  std::shared_ptr<app::Window> flyout;
  const copy::Catalog c = copy::For("en");

  const auto steps = [&] {
    a.RunOnMain([&] {
      app::FlyoutOptions f;
      f.AnchorKind = app::FlyoutOptions::Anchor::kRect;
      f.AnchorRect = {600, 10, 24, 24};
      f.Where = app::Placement::kBottomEnd;
      f.Gap = 8;
      f.Width = 360;
      f.Height = 120;
      f.Title = "Update";
      flyout = a.NewFlyout(f);
      // This ASSERT leaves only the inner lambda, so the flyout is tested again below before the
      // steps go on.
      ASSERT_TRUE(flyout);
      host = platform::ui::GtkHost::Attach(flyout->Native(), [&](platform::ui::Frame& fr) {
        const theme::Tokens t = theme::Apply(fr);
        fr.Root().Background(t.Canvas).Padding(12).Children([&] { Reminder(fr, state, actions, t); });
      });
      flyout->ShowInactive();
    });
    ASSERT_TRUE(flyout);
    // A frame must have been drawn and the window be visible before its accessible tree is worth
    // reading.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host->Frames() > 0 && flyout->Visible(); }); }));

    std::vector<Accessible> tree;
    // Polls until the view button is listed. The listing that succeeded stays in `tree` and serves
    // the checks on the other two buttons.
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Has(tree, "push button", c.Text(keys::UpdateView));
    }));
    // The offer line is drawn text without an accessible object of its own.
    EXPECT_TRUE(OnMain([&] {
      for (const platform::ui::ElementInfo& e : host->Surface().Elements()) {
        if (e.text == c.UpdateDownloaded("2.1.0")) return true;
      }
      return false;
    }));
    EXPECT_TRUE(Has(tree, "push button", c.Text(keys::UpdateLater)));
    // Matched by name alone, so the role of the icon button does not matter.
    EXPECT_TRUE(Named(tree, c.Text(keys::UpdateDismiss)));

    // The exit status 0 covers the probe's side only. The action is recorded on the UI thread, so
    // each click waits for the call count to grow before the next one; that fixes the order
    // compared below.
    ASSERT_EQ(Click(c.Text(keys::UpdateLater)), 0);
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return actions.calls.size() == 1; }); }));
    ASSERT_EQ(Click(c.Text(keys::UpdateView)), 0);
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return actions.calls.size() == 2; }); }));
    ASSERT_EQ(Click(c.Text(keys::UpdateDismiss)), 0);
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return actions.calls.size() == 3; }); }));
    EXPECT_TRUE(OnMain([&] {
      return actions.calls == std::vector<std::string>{"LaterUpdate", "OpenUpdate", "DismissUpdateReminder"};
    }));

    // Once the reminder is no longer visible the flyout has no content.
    a.RunOnMain([&] {
      // Changing the state does not draw by itself, so a redraw is requested in the same turn on
      // the UI thread.
      state.Update.ReminderVisible = false;
      host->Redraw();
    });
    // Takes a fresh listing on each try, since `tree` still holds the old buttons.
    EXPECT_TRUE(Eventually([&] { return !Has(Dump(), "push button", c.Text(keys::UpdateView)); }));
  };
  features::testing::RunDriven(a, steps, [&] {
    // The host is attached to the flyout's native window, so it goes before the window closes. The
    // flyout is empty if its creation failed.
    host.reset();
    if (flyout) flyout->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ReminderOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::update
