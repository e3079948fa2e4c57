#include "desktop/ui/pages/menubar/menubar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/ui/features/scene/scene.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/features/testing/recording.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::menubar {
namespace {

namespace tk = platform::ui;
using features::testing::RecordingActions;

runtime::State Base() {
  runtime::State s = features::testing::ReadyState();
  s.Preferences.PolishEngine = "local";
  s.Polish.State = "ready";
  s.Preferences.MatchApp = true;
  s.SceneTarget.Known = true;
  s.SceneTarget.AppName = "Editor";
  return s;
}

struct Case {
  std::string name;
  std::function<void(runtime::State&)> change;
  int height;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases{
      {"polish off, model ready", [](runtime::State&) {}, 152},
      // The model's block is as tall as it lays out: its bar and phase row under the gap.
      {"model not ready", [](runtime::State& s) { s.Model.State = "provisioning"; }, 210},
      {"local ready scene", [](runtime::State& s) { s.Preferences.Polish = true; }, 214},
      {"local unsupported",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.Polish.State = "unsupported";
       },
       152},
      {"cloud despite unsupported",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.Polish.State = "unsupported";
         s.Preferences.PolishEngine = "cloud";
       },
       214},
      {"match app off",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.Preferences.MatchApp = false;
       },
       152},
      {"no app in front",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.SceneTarget.Known = false;
       },
       152},
      {"update available",
       [](runtime::State& s) {
         s.Update.Phase = "available";
         s.Update.Version = "2.1.0";
       },
       182},
      {"failed with a version", [](runtime::State& s) {
         s.Update.Phase = "restart-failed";
         s.Update.Version = "2.1.0";
       }, 182},
      {"failed without a version", [](runtime::State& s) { s.Update.Phase = "prepare-failed"; }, 152},
      {"idle update", [](runtime::State& s) { s.Update.Phase = "idle"; }, 152},
      {"everything",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.Model.State = "loading";
         s.Update.Phase = "downloading";
         s.Update.Version = "2.1.0";
       },
       284},
  };
  return cases;
}

TEST(TrayPanel, HeightTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    runtime::State s = Base();
    c.change(s);
    RecordingActions actions(s);
    EXPECT_EQ(HeightFor(s, actions), c.height);
    // The fixed numbers follow the scene card's own rule.
    const int base = c.height - ModelBlockHeight(s, actions) - (update::Notice(s, actions).second ? 30 : 0);
    EXPECT_EQ(base == 214, scene::Shown(s));
    EXPECT_EQ(base == 152, !scene::Shown(s));
  }
}

// The panel drawn at its fixed height: the footer sits at the bottom inside the padding, and
// the bottom rows reach 10 units into the side padding.
TEST(TrayPanel, LaidOutAtItsHeight) {
  features::testing::LoadResources();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    runtime::State s = Base();
    c.change(s);
    RecordingActions actions(s);
    const Panel panel;
    const float h = float(HeightFor(s, actions));
    tk::Offscreen ui(330, h, [&](tk::Frame& f) { panel.Render(f, s, actions); });
    ui.Settle();
    const tk::ElementInfo& footer = ui.Get("footer");
    EXPECT_FLOAT_EQ(footer.bounds.x, 6);
    EXPECT_FLOAT_EQ(footer.bounds.w, 330 - 12);
    // The content fits the fixed height (the footer reaches 4 into the bottom padding).
    EXPECT_LE(footer.bounds.y + footer.bounds.h, h - 16 + 4 + 0.5f);
    EXPECT_GT(footer.bounds.y + footer.bounds.h, h - 16 - 40);
    const tk::ElementInfo& quit = ui.Get("Quit Tovami");
    EXPECT_NEAR(quit.bounds.x + quit.bounds.w, 330 - 6, 0.01);
    EXPECT_FLOAT_EQ(quit.bounds.h, 30);
    EXPECT_FLOAT_EQ(ui.Get("Settings…").bounds.x, 6);
    EXPECT_EQ(ui.Find("update") != nullptr, update::Notice(s, actions).second);
  }
}

TEST(TrayPanel, FooterAndUpdateButtonsSendTheirActions) {
  features::testing::LoadResources();
  runtime::State s = Base();
  s.Update.Phase = "available";
  s.Update.Version = "2.1.0";
  RecordingActions actions(s);
  const Panel panel;
  tk::Offscreen ui(330, float(HeightFor(s, actions)), [&](tk::Frame& f) { panel.Render(f, s, actions); });
  ui.Settle();
  const tk::ElementInfo& update = ui.Get("update/Update to 2.1.0");
  EXPECT_NEAR(update.bounds.x, 6, 0.01);
  ui.Click("update/Update to 2.1.0");
  ui.Click("Settings…");
  ui.Click("Quit Tovami");
  EXPECT_EQ(actions.Take(), (std::vector<std::string>{"OpenUpdate", "OpenSettings", "Quit"}));
}

TEST(TrayPanel, HoverLightsTheFooterButton) {
  features::testing::LoadResources();
  runtime::State s = Base();
  RecordingActions actions(s);
  const Panel panel;
  theme::Tokens tokens;
  tk::Offscreen ui(330, 152, [&](tk::Frame& f) {
    panel.Render(f, s, actions);
    tokens = theme::Resolve(f.preferences().dark);
  });
  ui.Settle();
  const tk::Rect b = ui.Get("Quit Tovami").bounds;
  const tk::Point probe{b.x + 3, b.y + b.h / 2};
  EXPECT_EQ(ui.Render().At(int(probe.x), int(probe.y)), tokens.Canvas);
  ui.Hover("Quit Tovami");
  ui.Settle();
  const tk::Color c = ui.Render().At(int(probe.x), int(probe.y));
  const tk::Color want = tk::Mix(tokens.AccentSoft, tokens.Canvas, 1 - tokens.AccentSoft.a / 255.f);
  EXPECT_NEAR(c.r, want.r, 2);
  EXPECT_NEAR(c.g, want.g, 2);
  EXPECT_NEAR(c.b, want.b, 2);
}

// Light and dark in a real window: the golden this build made, and the canvas behind the column.
class TrayPanelGolden : public ::testing::TestWithParam<bool> {};

TEST_P(TrayPanelGolden, MatchesTheGoldenImage) {
  const bool dark = GetParam();
  ASSERT_TRUE(tk::testing::StartDesktop());
  tk::testing::SetSystemPreferences(dark, true);
  features::testing::LoadResources();
  runtime::State s = Base();
  s.Update.Phase = "available";
  s.Update.Version = "2.1.0";
  s.Preferences.Polish = true;
  RecordingActions actions(s);
  const Panel panel;
  theme::Tokens tokens;
  const int h = HeightFor(s, actions);
  auto window = tk::testing::TestWindow::Open("Tray panel", 0, 0, 330, h, [&](tk::Frame& f) {
    panel.Render(f, s, actions);
    tokens = theme::Resolve(f.preferences().dark);
  });
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Settle());
  const tk::RgbaImage shot = window->Screenshot();
  ASSERT_EQ(shot.width, 330);
  ASSERT_EQ(shot.height, h);
  const tk::Color canvas = shot.At(4, 4);
  EXPECT_EQ(canvas.r, tokens.Canvas.r);
  EXPECT_EQ(canvas.g, tokens.Canvas.g);
  EXPECT_EQ(canvas.b, tokens.Canvas.b);
  if (!dark) {
    EXPECT_EQ(tk::ToString(tk::Color{canvas.r, canvas.g, canvas.b, 255}), "#FAF8F5");
  }
  const std::string golden = std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/pages/menubar/testdata/panel_" +
                             (dark ? "dark" : "light") + ".png";
  const std::string mismatch = tk::testing::CheckGolden(shot, golden, 2, 0.002);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Modes, TrayPanelGolden, ::testing::Bool());

// The speech model's notice takes the height of its text: the panel grows with it, in either
// language, and the notice ends above the footer.
TEST(TrayPanel, AModelNoticeOfAnyLengthFitsAboveTheFooter) {
  features::testing::LoadResources();
  struct Notice {
    const char* name;
    std::function<void(runtime::State&)> change;
  };
  const std::vector<Notice> notices{
      {"no source",
       [](runtime::State& s) {
         s.Model.State = "awaiting_download";
         s.Model.Active.Unpinned = true;
       }},
      {"no room",
       [](runtime::State& s) {
         s.Model.State = "awaiting_download";
         s.Model.NeedBytes = 6'879'164'549;
         s.Model.FreeBytes = 2'254'857'830;
         s.Model.Folder = "/home/someone/.local/share/Tovami/models";
       }},
      {"unpinned refusal",
       [](runtime::State& s) {
         s.Model.State = "failed";
         s.Model.Active.Unpinned = true;
         s.Model.Failure = domain::ErrorCode("ARTIFACT_UNVERIFIED");
       }},
  };
  for (const char* language : {"en", "zh-CN"}) {
    for (const Notice& n : notices) {
      SCOPED_TRACE(std::string(language) + " " + n.name);
      runtime::State s = Base();
      s.Preferences.UILanguage = language;
      n.change(s);
      RecordingActions actions(s);
      const Panel panel;
      const int h = HeightFor(s, actions);
      // More than one line of notice: the old fixed allowance would have cut it.
      EXPECT_GT(ModelBlockHeight(s, actions), 64);
      tk::Offscreen ui(330, float(h), [&](tk::Frame& f) { panel.Render(f, s, actions); });
      ui.Settle();
      const tk::ElementInfo& footer = ui.Get("footer");
      EXPECT_LE(footer.bounds.y + footer.bounds.h, h - 16 + 4 + 0.5f);
      EXPECT_GT(footer.bounds.y + footer.bounds.h, h - 16 - 40);
      const tk::ElementInfo* notice = ui.Find(s.Model.State == "failed" ? "failed" : "offer");
      ASSERT_NE(notice, nullptr);
      EXPECT_LE(notice->bounds.y + notice->bounds.h, footer.bounds.y + 0.5f);
      for (const auto& e : ui.surface().Elements()) {
        if (e.role != tk::Role::Label || e.text.empty()) continue;
        EXPECT_LE(e.bounds.y + e.bounds.h, h + 0.5f) << e.text;
      }
    }
  }
}

}  // namespace
}  // namespace tovami::ui::menubar
