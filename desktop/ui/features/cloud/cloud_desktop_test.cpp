// The provider pages in a real toolkit window, read over AT-SPI from another process: the key
// field is a password field whose text never leaves the process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/cloud/cloud.h"
#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::cloud {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;
namespace keys = copy::keys;

using features::testing::Accessible;
using features::testing::Eventually;

class CloudOnDesktop : public features::testing::BlockOnDesktop {};

TEST_P(CloudOnDesktop, KeyFieldIsPasswordTextThatCannotBeRead) {
  app::Application& a = App();

  runtime::State state;
  runtime::testing::RecordingActions actions(&state);
  Nav nav;
  nav.Provider = "openai";
  std::unique_ptr<platform::ui::GtkHost> host;
  std::shared_ptr<app::Window> window;
  const std::string label = copy::For("en").Text(keys::CloudKeyLabel);
  const std::string secret = "sk-secret-4711";

  // Runs beside the main loop, so the window, host and `nav` are touched only through `RunOnMain`
  // and `OnMain`.
  const auto steps = [&] {
    a.RunOnMain([&] {
      app::WindowOptions w;
      w.Title = "Settings";
      w.Width = 640;
      w.Height = 700;
      window = a.NewWindow(w);
      host = platform::ui::GtkHost::Attach(window->Native(), [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Children([&] { Pages(f, state, actions, nav, t); });
      });
      window->Show();
    });
    // The form must have been drawn once before a key is put into it.
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host->Frames() > 0 && host->Surface().FindKey("cloud-key"); }); }));
    // A key in the field, as typed.
    a.RunOnMain([&] {
      // Set directly instead of typed, so a redraw has to be requested for the field to pick it
      // up.
      nav.Key = secret;
      host->Redraw();
    });
    // Connect is enabled only with a non-empty key, so this proves that a frame containing the key
    // was drawn. Reading earlier could pass on an empty field.
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        const platform::ui::ElementInfo* connect = host->Surface().FindKey("cloud-connect");
        return connect != nullptr && connect->enabled;
      });
    }));

    std::vector<Accessible> tree;
    const Accessible* field = nullptr;
    // The accessibility tree can lag behind the window, so it is read again until the field
    // reports some text. `field` points into `tree` and must be reset with each new dump.
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      field = nullptr;
      for (const Accessible& e : tree) {
        if (e.name == label) field = &e;
      }
      return field != nullptr && !field->text.empty() && field->text != "-";
    }));
    EXPECT_EQ(field->role, "password text");
    EXPECT_EQ(field->text.find("sk-"), std::string::npos) << field->text;
    for (const Accessible& e : tree) {
      EXPECT_EQ(e.text.find("secret"), std::string::npos) << e.role << " " << e.name;
      EXPECT_EQ(e.name.find("secret"), std::string::npos) << e.role << " " << e.name;
    }
    // Asks for the field's text directly as well, since that is a separate way to read it besides
    // the tree dump.
    const std::string read = Atspi().Output("text", {label});
    EXPECT_EQ(read.find("secret"), std::string::npos) << read;
    EXPECT_EQ(read.find("sk-"), std::string::npos) << read;
    // Shows that the key was still present during the checks, so they did not pass merely because
    // it was gone.
    EXPECT_TRUE(OnMain([&] { return nav.Key == secret; }));
  };
  features::testing::RunDriven(a, steps, [&] {
    // The host is attached to the window and its callback uses locals of this test, so it goes
    // before the window closes.
    host.reset();
    if (window) window->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CloudOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::cloud
