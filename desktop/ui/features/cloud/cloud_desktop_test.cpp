// The provider pages in a real toolkit window, read over AT-SPI from another process: the key
// field is a password field whose text never leaves the process.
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

#include "desktop/ui/features/cloud/cloud.h"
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

template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Accessible {
  std::string role, name, text;
};

class CloudOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  // The probe's output for a verb on this process.
  std::string Probe(const std::string& args) {
    const std::string file = dir_.path() + "/probe.txt";
    vd_->Run({"sh", "-c", std::string(TOVAMI_ATSPI_PROBE) + " " + args + " > " + file});
    std::ifstream in(file);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<Accessible> Dump() {
    std::vector<Accessible> out;
    std::istringstream in(Probe("dump " + std::to_string(::getpid())));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::size_t at = 0;
      for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
      f.push_back(line.substr(at));
      if (f.size() < 6) continue;
      out.push_back({f[1], f[2], f[5]});
    }
    return out;
  }
};

TEST_P(CloudOnDesktop, KeyFieldIsPasswordTextThatCannotBeRead) {
  app::AppOptions o;
  o.DataDir = dir_.path();
  o.Executable = "/opt/tovami/tovami";
  o.RegisterScheme = false;
  auto created = app::Application::Create(o);
  ASSERT_TRUE(created) << support::MessageOf(created.error());
  app::Application& a = **created;
  features::testing::LoadResources();

  runtime::State state;
  runtime::testing::RecordingActions actions(&state);
  Nav nav;
  nav.Provider = "openai";
  std::unique_ptr<platform::ui::GtkHost> host;
  std::shared_ptr<app::Window> window;
  const auto on_main = [&](const std::function<bool()>& f) {
    bool out = false;
    a.RunOnMain([&] { out = f(); });
    return out;
  };
  const std::string label = copy::For("en").Text(keys::CloudKeyLabel);
  const std::string secret = "sk-secret-4711";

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
    ASSERT_TRUE(Eventually([&] { return on_main([&] { return host->frames() > 0 && host->surface().FindKey("cloud-key"); }); }));
    // A key in the field, as typed.
    a.RunOnMain([&] {
      nav.Key = secret;
      host->Redraw();
    });
    ASSERT_TRUE(Eventually([&] {
      return on_main([&] {
        const platform::ui::ElementInfo* connect = host->surface().FindKey("cloud-connect");
        return connect != nullptr && connect->enabled;
      });
    }));

    std::vector<Accessible> tree;
    const Accessible* field = nullptr;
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
    const std::string read = Probe("text " + std::to_string(::getpid()) + " '" + label + "'");
    EXPECT_EQ(read.find("secret"), std::string::npos) << read;
    EXPECT_EQ(read.find("sk-"), std::string::npos) << read;
    EXPECT_TRUE(on_main([&] { return nav.Key == secret; }));
  };
  std::thread driver([&] {
    steps();
    a.RunOnMain([&] {
      host.reset();
      if (window) window->Close();
      a.Quit();
    });
  });
  (void)a.Run();
  driver.join();
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CloudOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::cloud
