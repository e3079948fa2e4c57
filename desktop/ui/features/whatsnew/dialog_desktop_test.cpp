// The dialog in a real toolkit window on a desktop of its own, read and driven over AT-SPI by a
// client in another process: the dialog, its stage image and buttons with their names and
// sizes, Next moving to the second slide and Skip dismissing once.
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
#include "desktop/ui/features/whatsnew/view.h"
#include "desktop/ui/shared/runtime/testing/recording_actions.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::whatsnew {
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

class Actions final : public runtime::testing::RecordingActions {
 public:
  explicit Actions(runtime::State& s) : runtime::testing::RecordingActions(&s) {}
  void DismissWhatsNew() override {
    runtime::testing::RecordingActions::DismissWhatsNew();
    state->WhatsNew.Slides.clear();
  }
};

struct Accessible {
  std::string role, name;
  int w = 0, h = 0;
};

class WhatsNewOnDesktop : public platform::desktop::testing::DesktopTest {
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

TEST_P(WhatsNewOnDesktop, ReadAndDrivenOverAtspi) {
  app::AppOptions o;
  o.DataDir = dir_.path();
  o.Executable = "/opt/tovami/tovami";
  o.RegisterScheme = false;
  auto created = app::Application::Create(o);
  ASSERT_TRUE(created) << support::MessageOf(created.error());
  app::Application& a = **created;
  features::testing::LoadResources();

  runtime::State state;
  state.WhatsNew.Slides = {{"selection-actions", "1.4.0"}, {"hidden-draft", "1.4.0"}};
  state.WhatsNew.Seq = 1;
  Actions actions(state);
  Dialog dialog;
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
      w.Width = 640;
      w.Height = 600;
      window = a.NewWindow(w);
      host = platform::ui::GtkHost::Attach(window->Native(), [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas);
        dialog.Render(f, runtime::Store{&state, &actions}, t);
      });
      window->Show();
    });
    ASSERT_TRUE(Eventually([&] { return on_main([&] { return host->frames() > 1 && dialog.open; }); }));

    std::vector<Accessible> tree;
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "push button", "Next") != nullptr;
    }));
    const Accessible* panel = Find(tree, "dialog", "What's new");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->w, 560);
    const Accessible* stage = Find(tree, "image", "A bar appears under selected text and opens Claude with a prompt about it");
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->h, 300);
    EXPECT_NE(Find(tree, "push button", "Skip"), nullptr);
    EXPECT_NE(Find(tree, "image", "Step 1 of 2"), nullptr);

    ASSERT_EQ(Click("Next"), 0);
    EXPECT_TRUE(Eventually([&] { return on_main([&] { return dialog.index == 1; }); }));
    ASSERT_TRUE(Eventually([&] {
      tree = Dump();
      return Find(tree, "push button", "Done") != nullptr;
    }));
    EXPECT_EQ(Find(tree, "push button", "Skip"), nullptr);
    EXPECT_NE(Find(tree, "push button", "Previous"), nullptr);

    ASSERT_EQ(Click("Previous"), 0);
    EXPECT_TRUE(Eventually([&] { return on_main([&] { return dialog.index == 0; }); }));
    ASSERT_EQ(Click("Skip"), 0);
    EXPECT_TRUE(Eventually([&] { return on_main([&] { return !dialog.open; }); }));
    EXPECT_TRUE(on_main([&] { return actions.calls == std::vector<std::string>{"DismissWhatsNew"}; }));
    ASSERT_TRUE(Eventually([&] { return Find(Dump(), "dialog", "What's new") == nullptr; }));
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

INSTANTIATE_TEST_SUITE_P(WindowManager, WhatsNewOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::whatsnew
