#include "desktop/ui/pages/menubar/menubar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/ui/features/scene/scene.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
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
// the bottom rows span the content column, as the cards above do.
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
    EXPECT_FLOAT_EQ(footer.bounds.x, 16);
    EXPECT_FLOAT_EQ(footer.bounds.w, 330 - 32);
    // The content fits the fixed height (the footer reaches 4 into the bottom padding).
    EXPECT_LE(footer.bounds.y + footer.bounds.h, h - 16 + 4 + 0.5f);
    EXPECT_GT(footer.bounds.y + footer.bounds.h, h - 16 - 40);
    const tk::ElementInfo& quit = ui.Get("Quit Tovami");
    EXPECT_NEAR(quit.bounds.x + quit.bounds.w, 330 - 16, 0.01);
    EXPECT_FLOAT_EQ(quit.bounds.h, 30);
    EXPECT_FLOAT_EQ(ui.Get("Settings…").bounds.x, 16);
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
  EXPECT_NEAR(update.bounds.x, 16, 0.01);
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
    tokens = theme::Resolve(f.Preferences().dark);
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
    tokens = theme::Resolve(f.Preferences().dark);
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

// The element of key `path`'s last part whose keyed ancestors include the earlier parts in order.
const tk::ElementInfo* Under(const tk::Surface& surface, const std::vector<std::string>& path) {
  for (const tk::ElementInfo& e : surface.Elements()) {
    if (e.key != path.back()) continue;
    auto want = path.rbegin() + 1;
    for (const tk::ElementInfo* up = surface.Find(e.parent); up != nullptr && want != path.rend();
         up = surface.Find(up->parent)) {
      if (up->key == *want) ++want;
    }
    if (want == path.rend()) return &e;
  }
  return nullptr;
}

// The text element that draws `text`.
const tk::ElementInfo* Label(const tk::Surface& surface, const std::string& text) {
  for (const tk::ElementInfo& e : surface.Elements()) {
    if (e.text == text) return &e;
  }
  return nullptr;
}

float CentreX(const tk::Rect& r) { return r.x + r.w / 2; }
float Right(const tk::Rect& r) { return r.x + r.w; }

// What a real-window test reads of the panel drawn at its height in one language.
struct InWindow {
  const copy::Catalog& catalog;
  const runtime::State& state;
  RecordingActions& actions;
  const tk::Surface& ui;
  int height;
};

// Draws the panel in a real light window in English and in Chinese, its state Base() with
// `change`, and hands each to `check`; a fatal failure stops at that language, as in one loop.
void InEachLanguage(const std::function<void(runtime::State&)>& change,
                    const std::function<void(const InWindow&)>& check) {
  ASSERT_TRUE(tk::testing::StartDesktop());
  tk::testing::SetSystemPreferences(false, true);
  features::testing::LoadResources();
  for (const char* language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    const copy::Catalog c = copy::For(language);
    runtime::State s = Base();
    s.Preferences.UILanguage = language;
    change(s);
    RecordingActions actions(s);
    const Panel panel;
    const int h = HeightFor(s, actions);
    auto window = tk::testing::TestWindow::Open("Tray panel", 0, 0, 330, h,
                                                [&](tk::Frame& f) { panel.Render(f, s, actions); });
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->Settle());
    check(InWindow{c, s, actions, window->Surface(), h});
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Read from the real window in both languages: the bottom rows' buttons sit inside the content
// column, their icons on the cards' icon column, their labels on the cards' label column (the
// title's too), and "Quit Tovami" ends where the cards' trailing marks end. Before, the footer
// reached 10 into the side padding and its labels began 19 left of the cards'.
TEST(TrayPanel, FooterSharesTheContentsColumnsInTheRealWindow) {
  const auto change = [](runtime::State& s) {
    s.Update.Phase = "available";
    s.Update.Version = "2.1.0";
    s.Preferences.Polish = true;
  };
  InEachLanguage(change, [](const InWindow& w) {
    const copy::Catalog& c = w.catalog;
    const tk::Surface& ui = w.ui;
    const int h = w.height;
    const std::string settings = c.Text(copy::keys::SettingsMenu), quit = c.Text(copy::keys::Quit);
    const std::string update = update::Notice(w.state, w.actions).first;

    const tk::ElementInfo* card = ui.FindKey("scene");
    const tk::ElementInfo* dictate = ui.FindKey("dictate");
    const tk::ElementInfo* footer = ui.FindKey("footer");
    ASSERT_TRUE(card && dictate && footer);
    const tk::Rect column{16, 0, 330 - 32, float(h)};
    for (const tk::ElementInfo* row : {dictate, footer, ui.FindKey("update")}) {
      ASSERT_NE(row, nullptr);
      EXPECT_FLOAT_EQ(row->bounds.x, column.x) << row->key;
      EXPECT_FLOAT_EQ(Right(row->bounds), Right(column)) << row->key;
    }

    const tk::ElementInfo* card_icon = Under(ui, {"scene", "icon"});
    ASSERT_NE(card_icon, nullptr);
    for (const std::string& button : {settings, update}) {
      const tk::ElementInfo* icon = Under(ui, {button, "icon"});
      ASSERT_NE(icon, nullptr) << button;
      EXPECT_NEAR(CentreX(icon->bounds), CentreX(card_icon->bounds), 0.5f) << button;
      EXPECT_NEAR(icon->bounds.x, card_icon->bounds.x, 0.5f) << button;
    }

    const tk::ElementInfo* card_label = Label(ui, c.Text(copy::keys::SceneChat));
    ASSERT_NE(card_label, nullptr);
    for (const std::string& text : {c.Text(copy::keys::StartDictate), c.Text(copy::keys::Title), settings, update}) {
      const tk::ElementInfo* label = Label(ui, text);
      ASSERT_NE(label, nullptr) << text;
      EXPECT_NEAR(label->bounds.x, card_label->bounds.x, 0.5f) << text;
    }

    // The trailing edge: the key cap in the dictation button and the last footer label.
    const tk::ElementInfo* kbd = Under(ui, {"dictate", "kbd"});
    const tk::ElementInfo* quit_label = Label(ui, quit);
    ASSERT_TRUE(kbd && quit_label);
    EXPECT_NEAR(Right(quit_label->bounds), Right(kbd->bounds), 0.5f);
    EXPECT_NEAR(Right(kbd->bounds), Right(card->bounds) - 12, 0.5f);
  });
}

// The first element drawing a text inside the element keyed `key`.
const tk::ElementInfo* TextIn(const tk::Surface& surface, const std::string& key) {
  for (const tk::ElementInfo& e : surface.Elements()) {
    if (e.text.empty()) continue;
    for (const tk::ElementInfo* up = surface.Find(e.parent); up != nullptr; up = surface.Find(up->parent))
      if (up->key == key) return &e;
  }
  return nullptr;
}

// Read from the real window: a failed model's notice starts on the footer's icon column and ends
// where its last label ends, as the cards' contents do, instead of flush with the column's edge;
// its text begins where "Settings…" begins (before, 7 to 8 left of it).
TEST(TrayPanel, AFailedModelsNoticeSharesTheFootersColumnsInTheRealWindow) {
  const auto change = [](runtime::State& s) {
    s.Model.State = "failed";
    s.Model.Failure = domain::ErrorCode("PROVISIONING_FAILED");
  };
  InEachLanguage(change, [](const InWindow& w) {
    const copy::Catalog& c = w.catalog;
    const tk::Surface& ui = w.ui;
    const tk::ElementInfo* notice = ui.FindKey("failed");
    const tk::ElementInfo* icon = Under(ui, {c.Text(copy::keys::SettingsMenu), "icon"});
    const tk::ElementInfo* quit = Label(ui, c.Text(copy::keys::Quit));
    const tk::ElementInfo* footer = ui.FindKey("footer");
    ASSERT_TRUE(notice && icon && quit && footer);
    EXPECT_NEAR(notice->bounds.x, icon->bounds.x, 0.5f);
    EXPECT_GT(notice->bounds.x, footer->bounds.x + 8);
    EXPECT_NEAR(Right(notice->bounds), Right(quit->bounds), 0.5f);
    EXPECT_LE(notice->bounds.y + notice->bounds.h, footer->bounds.y + 0.5f);
    const tk::ElementInfo* text = TextIn(ui, "failed");
    const tk::ElementInfo* settings = Label(ui, c.Text(copy::keys::SettingsMenu));
    ASSERT_TRUE(text && settings);
    EXPECT_NEAR(text->bounds.x, settings->bounds.x, 0.5f) << text->text;
  });
}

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
      for (const auto& e : ui.Surface().Elements()) {
        if (e.role != tk::Role::Label || e.text.empty()) continue;
        EXPECT_LE(e.bounds.y + e.bounds.h, h + 0.5f) << e.text;
      }
    }
  }
}

}  // namespace
}  // namespace tovami::ui::menubar
