// A key connected from the provider page in a real toolkit window against a loopback model
// provider: the cloud polish service verifies the key and lists the models, and the window
// shows the provider in use with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/infrastructure/cloudpolish/fakes_test.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/ui/features/cloud/cloud.h"
#include "desktop/ui/features/testing/block_on_desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"
#include "testsupport/wait.h"

namespace tovami::ui::cloud {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;
namespace keys = copy::keys;
namespace fake = cloudpolish::testing;

using tovami::testsupport::Eventually;

// The shell's side of the pages: connecting runs in a task, every status of the service is
// posted into `State.Cloud`, and the service's chosen model becomes the preference.
class CloudShell : public runtime::testing::RecordingActions {
 public:
  CloudShell(app::Application& a, runtime::State& s, cloudpolish::Service& service)
      : RecordingActions(&s), app_(a), state_(s), service_(service) {
    service_.OnStatus([this](const cloudpolish::Status& st) {
      app_.Post([this, st] {
        runtime::Cloud& c = state_.Cloud;
        c = {st.Phase, st.Provider, st.Email, st.Models, st.Listing, st.Saved, st.Failure, st.FailureProvider};
        if (!st.Model.empty()) state_.Preferences.CloudModel = st.Model;
        if (redraw) redraw();
      });
    });
  }
  ~CloudShell() override { Join(); }
  void Join() {
    if (task_.joinable()) task_.join();
  }
  std::function<void()> redraw;
  support::Err connect_error;

  void ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& base) override {
    RecordingActions::ConnectCloudKey(provider, "<key>", base);
    Join();
    task_ = std::thread([this, provider, key, base] { connect_error = service_.ConnectKey(provider, key, base); });
  }

 private:
  app::Application& app_;
  runtime::State& state_;
  cloudpolish::Service& service_;
  std::thread task_;
};

using features::testing::Accessible;
using features::testing::Has;

class ConnectOnDesktop : public features::testing::BlockOnDesktop {};

TEST_P(ConnectOnDesktop, ConnectedKeyShowsTheProviderInUseAndItsModels) {
  fake::FakeServer provider;
  const std::vector<std::string> listed = {"m-mini", "m-luna-2", "m-luna-preview"};
  provider.Respond([&](const fake::Seen& s) -> fake::Answer {
    if (s.path.ends_with("/models")) return {200, fake::ModelList(listed)};
    return {404, "{}"};
  });
  auto store = std::make_shared<fake::TestStore>();
  cloudpolish::Settings settings;
  settings.secrets = store;
  settings.base = provider.Base() + "/v1";
  settings.issuer = "http://127.0.0.1:9";
  cloudpolish::Service service(std::move(settings));

  app::Application& a = App();

  runtime::State state;
  CloudShell shell(a, state, service);
  Nav nav;
  nav.Provider = "openai";
  std::unique_ptr<platform::ui::GtkHost> host;
  std::shared_ptr<app::Window> window;
  const copy::Catalog c = copy::For("en");

  const auto steps = [&] {
    a.RunOnMain([&] {
      app::WindowOptions w;
      w.Title = "Settings";
      w.Width = 640;
      w.Height = 800;
      window = a.NewWindow(w);
      host = platform::ui::GtkHost::Attach(window->Native(), [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Children([&] { Pages(f, state, shell, nav, t); });
      });
      shell.redraw = [&] { host->Redraw(); };
      window->Show();
    });
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return host->Frames() > 0 && host->Surface().FindKey("cloud-key"); }); }));
    a.RunOnMain([&] {
      nav.Key = "sk-test-1";
      host->Redraw();
    });
    const std::string connect = c.Text(keys::CloudConnect);
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        const platform::ui::ElementInfo* b = host->Surface().FindKey("cloud-connect");
        return b != nullptr && b->enabled;
      });
    }));
    // Connect, pressed over AT-SPI as a screen reader would; the accessible button may still be
    // the one from before it was enabled, so a refused press is tried again.
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] { return state.Cloud.Phase == "verifying" || state.Cloud.Phase == "connected"; }) ||
             vd_->Run({TOVAMI_ATSPI_PROBE, "click", std::to_string(::getpid()), connect}) == 0;
    }));
    ASSERT_TRUE(Eventually([&] { return OnMain([&] { return state.Cloud.Phase == "connected"; }); }));
    EXPECT_TRUE(OnMain([&] {
      return state.Cloud.Provider == "openai" && state.Cloud.Models == std::vector<std::string>{"m-luna-2", "m-luna-preview", "m-mini"};
    }));
    // The page goes back to the list in the frame that sees the success, which may come later.
    EXPECT_TRUE(Eventually([&] { return OnMain([&] { return nav.Key.empty() && nav.Provider.empty(); }); }))
        << "success returns to the list";
    const auto seen = provider.Seen("/v1/models");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-test-1");

    // The list shows the provider in use, its model and the listed models.
    std::vector<Accessible> tree;
    EXPECT_TRUE(Eventually([&] {
      tree = Dump();
      return Has(tree, "image", c.Text(keys::CloudInUse)) && Has(tree, "push button", c.Text(keys::CloudDisconnect));
    }));
    // Waited for: the frame the redraw asks for may come after the tree was read.
    EXPECT_TRUE(Eventually([&] {
      return OnMain([&] {
        host->Redraw();
        bool model = false;
        for (const platform::ui::ElementInfo& e : host->Surface().Elements()) {
          if (e.text == "m-luna-2" || e.name == "m-luna-2") model = true;
        }
        return model;
      });
    }));
    shell.Join();
    EXPECT_EQ(shell.connect_error, nullptr) << support::MessageOf(shell.connect_error);
  };
  std::thread driver([&] {
    steps();
    shell.Join();
    a.RunOnMain([&] {
      shell.redraw = nullptr;
      host.reset();
      if (window) window->Close();
      a.Quit();
    });
  });
  (void)a.Run();
  driver.join();
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ConnectOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::cloud
