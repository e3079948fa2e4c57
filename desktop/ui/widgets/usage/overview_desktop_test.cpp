// The usage overview in a real toolkit window on a desktop of its own, read and driven over
// AT-SPI by a client in another process: the first-use card's turning microphone as an image of
// its size, then the dashboard's cards, and the vocabulary card's Edit button.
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
  std::string role, name;
  int w = 0, h = 0;
};

class UsageOnDesktop : public platform::desktop::testing::DesktopTest {
 protected:
  // The probe's listing of this process's accessible tree.
  std::vector<Accessible> Dump() {
    const std::string file = dir_.path() + "/tree.txt";
    vd_->Run({"sh", "-c", std::string(TOVAMI_ATSPI_PROBE) + " dump " + std::to_string(::getpid()) + " > " + file});
    std::vector<Accessible> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::size_t at = 0;
      for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
      f.push_back(line.substr(at));
      if (f.size() < 4) continue;
      Accessible a{f[1], f[2]};
      int x = 0, y = 0;
      std::istringstream(f[3]) >> x >> y >> a.w >> a.h;
      out.push_back(a);
    }
    return out;
  }
  static const Accessible* Find(const std::vector<Accessible>& tree, std::string_view role, std::string_view name) {
    for (const Accessible& a : tree) {
      if (a.role == role && a.name == name) return &a;
    }
    return nullptr;
  }
  int Click(const std::string& name) {
    return vd_->Run({TOVAMI_ATSPI_PROBE, "click", std::to_string(::getpid()), name});
  }
};

TEST_P(UsageOnDesktop, ReadAndDrivenOverAtspi) {
  app::AppOptions o;
  o.DataDir = dir_.path();
  o.Executable = "/opt/tovami/tovami";
  o.RegisterScheme = false;
  auto created = app::Application::Create(o);
  ASSERT_TRUE(created) << support::MessageOf(created.error());
  app::Application& a = **created;
  features::testing::LoadResources();

  runtime::State state;
  state.Preferences.HoldKey = "right_alt";
  runtime::testing::RecordingActions actions(&state);
  State page;
  int edits = 0;
  std::unique_ptr<platform::ui::GtkHost> host;
  std::shared_ptr<app::Window> window;
  const auto on_main = [&](const std::function<bool()>& f) {
    bool out = false;
    a.RunOnMain([&] { out = f(); });
    return out;
  };

  const auto steps = [&] {
    a.RunOnMain([&] {
      app::WindowOptions w;
      w.Title = "Settings";
      w.Width = 720;
      w.Height = 760;
      window = a.NewWindow(w);
      host = platform::ui::GtkHost::Attach(window->Native(), [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Children([&] { Overview(f, state, actions, page, [&] { ++edits; }, t); });
      });
      window->Show();
    });
    ASSERT_TRUE(Eventually([&] { return on_main([&] { return host->frames() > 2; }); }));

    std::vector<Accessible> tree;
    const std::string figure = "A desk microphone turns to face you and tips its capsule up to the right angle.";
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "image", figure) != nullptr;
    }));
    const Accessible* mic = Find(tree, "image", figure);
    EXPECT_EQ(mic->w, 160);
    EXPECT_EQ(mic->h, 172);
    EXPECT_TRUE(on_main([&] { return host->frames() > 3; }));  // it keeps turning

    // The first dictation: the dashboard replaces the hero; Edit opens the vocabulary.
    a.RunOnMain([&] {
      domain::UsageDay d;
      d.Date = "2026-01-05";
      d.Sessions = 1;
      d.SpeechMs = 6000;
      d.Words = 12;
      state.Usage.Records = {d};
      host->Redraw();
    });
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "image", figure) == nullptr && Find(tree, "push button", "Edit") != nullptr;
    }));
    ASSERT_EQ(Click("Edit"), 0);
    EXPECT_TRUE(Eventually([&] { return on_main([&] { return edits == 1; }); }));
    EXPECT_TRUE(on_main([&] { return actions.calls.empty(); }));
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

INSTANTIATE_TEST_SUITE_P(WindowManager, UsageOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::usage
