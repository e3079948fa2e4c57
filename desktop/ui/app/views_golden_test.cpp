// Every window view in light and dark as goldens this build made, within tolerance: the opaque
// windows photographed from a real window on a private X server, the transparent ones drawn
// offscreen (without a compositor there is nothing behind them to photograph). With reduced
// motion every picture is a still; what follows the wall clock (the dictation demo's breathing
// bars) is masked out of the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/ui/app/app.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/pages/menubar/menubar.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/shared/typography/typography.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::app {
namespace {

namespace tk = platform::ui;
using features::testing::RecordingActions;

runtime::State Base() {
  runtime::State s = features::testing::ReadyState();
  s.Preferences.HoldKey = "right_alt";
  s.Preferences.PolishEngine = "local";
  s.Preferences.MatchApp = true;
  s.Polish.State = "ready";
  s.SelectionReader = true;
  s.Hold.Active = true;
  s.Account.Credential = "absent";
  s.Version = "0.1.6";
  return s;
}

struct Window {
  std::string name;
  std::function<void(runtime::State&)> set;
  std::function<View(runtime::State&, runtime::Actions&)> make;
  int width, height;          // a height of 0 is the tray panel's own
  bool opaque;                // photographed from a real window
  std::string selected;       // settings: the sidebar entry shown selected
  std::vector<std::string> masked;  // keys of elements that follow the wall clock
};

const std::vector<Window>& Windows() {
  static const std::vector<Window> all{
      {"settings", [](runtime::State& s) { s.Focus = {"general", 1}; }, Settings, 760, 560, true, "general", {}},
      {"model", [](runtime::State& s) { s.Focus = {"model", 1}; }, Settings, 760, 560, true, "model", {}},
      {"about", [](runtime::State& s) { s.Focus = {"about", 1}; }, Settings, 760, 560, true, "about", {"showcase"}},
      {"onboarding",
       [](runtime::State& s) { s.Model.State = "unselected"; },
       Onboarding, 840, 560, true, "", {"showcase"}},
      {"panel",
       [](runtime::State& s) {
         s.Preferences.Polish = true;
         s.SceneTarget.Known = true;
         s.SceneTarget.AppName = "Editor";
         s.Update.Phase = "available";
         s.Update.Version = "2.1.0";
       },
       Panel, 330, 0, true, "", {}},
      {"feedback", nullptr, Feedback, 820, 500, true, "", {}},
      {"guide", [](runtime::State& s) { s.Guide.Pane = "microphone"; }, Guide, 360, 220, false, "", {}},
      {"trayhint", [](runtime::State& s) { s.TrayHint.Below = true; }, TrayHint, 260, 64, false, "", {}},
      {"reminder",
       [](runtime::State& s) {
         s.Update.Phase = "available";
         s.Update.Version = "2.1.0";
         s.Update.ReminderVisible = true;
       },
       UpdateReminder, 400, 132, false, "", {}},
      {"fileaccess",
       [](runtime::State& s) { s.Clipboard.FileConfirmation = true; },
       [](runtime::State& s, runtime::Actions& a) { return ClipboardAccess(s, a, nullptr); }, 380, 220, false, "",
       {}},
  };
  return all;
}

std::string Golden(const std::string& name) {
  const char* dir = std::getenv("TOVAMI_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : TOVAMI_SOURCE_DIR) + "/desktop/ui/app/testdata/" + name + ".png";
}

const tk::ElementInfo* Keyed(const std::vector<tk::ElementInfo>& elements, const std::string& key) {
  for (const tk::ElementInfo& e : elements)
    if (e.key == key) return &e;
  return nullptr;
}

// Paints the box of an element one flat colour in the shot.
void Mask(tk::RgbaImage& shot, const tk::Rect& r) {
  for (int y = std::max(0, int(r.y)); y < std::min(shot.height, int(r.y + r.h + 1)); ++y)
    for (int x = std::max(0, int(r.x)); x < std::min(shot.width, int(r.x + r.w + 1)); ++x) {
      std::uint8_t* p = &shot.pixels[(std::size_t(y) * std::size_t(shot.width) + std::size_t(x)) * 4];
      p[0] = p[1] = p[2] = 0x80;
      p[3] = 0xff;
    }
}

class ViewGolden : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(ViewGolden, MatchesTheGoldenImage) {
  const auto& [name, dark] = GetParam();
  const Window* win = nullptr;
  for (const Window& w : Windows())
    if (w.name == name) win = &w;
  ASSERT_NE(win, nullptr);
  features::testing::LoadResources();
  ASSERT_FALSE(typography::Register());
  runtime::State s = Base();
  if (win->set) win->set(s);
  RecordingActions actions(s);
  const View view = win->make(s, actions);
  const int height = win->height > 0 ? win->height : menubar::HeightFor(s, actions);
  const theme::Tokens tokens = theme::Resolve(dark);

  tk::RgbaImage shot;
  std::vector<tk::ElementInfo> elements;
  std::unique_ptr<tk::testing::TestWindow> window;
  std::unique_ptr<tk::Offscreen> offscreen;
  if (win->opaque) {
    ASSERT_TRUE(tk::testing::StartDesktop());
    tk::testing::SetSystemPreferences(dark, true);
    window = tk::testing::TestWindow::Open(name, 0, 0, win->width, height, view.Content.Toolkit());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->Settle());
    shot = window->Screenshot();
    elements = window->Surface().Elements();
  } else {
    offscreen = std::make_unique<tk::Offscreen>(float(win->width), float(height), view.Content.Toolkit(),
                                                tk::SystemPreferences{dark, false, true});
    offscreen->Settle();
    shot = offscreen->Render();
    elements = offscreen->Surface().Elements();
    // Nothing is painted behind the block.
    EXPECT_EQ(shot.At(0, shot.height - 1).a, 0);
  }
  ASSERT_EQ(shot.width, win->width);
  ASSERT_EQ(shot.height, height);

  if (win->opaque) {
    // The pixel trial: the window's page paints `Canvas` (#FAF8F5 in light) at its bottom right.
    const tk::Color corner = shot.At(shot.width - 3, shot.height - 3);
    EXPECT_EQ((tk::Color{corner.r, corner.g, corner.b, 255}), tokens.Canvas);
    if (!dark) {
      EXPECT_EQ(tk::ToString(tk::Color{corner.r, corner.g, corner.b, 255}), "#FAF8F5");
    }
  }
  if (!win->selected.empty()) {
    // The selected sidebar entry is inked in the `Text` colour.
    const tk::ElementInfo* entry = nullptr;
    for (const tk::ElementInfo& e : elements)
      if (e.role == tk::Role::PageTab && e.key == win->selected) entry = &e;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->selected);
    EXPECT_EQ(entry->look.background, tokens.Text);
    const tk::Color ink = shot.At(int(entry->bounds.x + entry->bounds.w - 4), int(entry->bounds.y + entry->bounds.h / 2));
    EXPECT_EQ((tk::Color{ink.r, ink.g, ink.b, 255}), tokens.Text);
  }

  for (const std::string& key : win->masked) {
    const tk::ElementInfo* e = Keyed(elements, key);
    ASSERT_NE(e, nullptr) << key;
    Mask(shot, e->bounds);
  }
  const std::string mismatch = tk::testing::CheckGolden(shot, Golden(name + (dark ? "_dark" : "_light")), 2, 0.003);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Window& w : Windows()) out.push_back(w.name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Windows, ViewGolden, ::testing::Combine(::testing::ValuesIn(Names()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "_dark" : "_light");
                         });

}  // namespace
}  // namespace tovami::ui::app
