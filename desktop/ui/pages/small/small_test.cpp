/*
 * Renders each small page into an offscreen surface and checks it three ways: elements found by
 * key or name, single pixels, and the actions a click records. Every test loads the resources
 * first, then builds the state, the recording actions and the surface, and lets the surface settle
 * or step before looking anything up. The frame callbacks hold the state by reference, so a later
 * change to it shows in the next step. The last test compares the tray hint with stored images.
 */
#include "desktop/ui/pages/small/small.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/node.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::RecordingActions;

// The icons drawn inside the element at `key_path`.
std::vector<const tk::Svg::Data*> IconsIn(tk::Offscreen& ui, std::string_view key_path) {
  // Climbs from every node that has an SVG towards the top and keeps the icon if the climb meets
  // the element. The pointers are borrowed from the surface's nodes, and an icon drawn twice is
  // listed twice.
  std::vector<const tk::Svg::Data*> out;
  const auto& nodes = ui.Surface().Internals().node_map;
  const std::uint64_t root = ui.Get(key_path).id;
  for (const auto& [id, node] : nodes) {
    if (node->svg.empty()) continue;
    // The climb starts at the node itself, so an icon on the element counts too. Id 0 means there
    // is no parent left.
    for (std::uint64_t up = id; up != 0;) {
      if (up == root) {
        out.push_back(node->svg.data().get());
        break;
      }
      const auto it = nodes.find(up);
      // A node missing from the map or without a parent ends the climb, which leaves its icon out
      // of the result.
      up = it == nodes.end() || it->second->parent == nullptr ? 0 : it->second->parent->id;
    }
  }
  return out;
}

// Compares addresses, not drawings: a match needs the drawn icon to share the data that icons::Get
// returns for the name.
bool Has(const std::vector<const tk::Svg::Data*>& icons, std::string_view name) {
  return std::find(icons.begin(), icons.end(), icons::Get(name).data().get()) != icons.end();
}

TEST(SmallWindows, GuidePaneChoosesTheBlock) {
  features::testing::LoadResources();
  const copy::Catalog en = copy::For("en");
  struct Case {
    std::string pane;
    std::string_view shown;  // empty: nothing drawn
  };
  for (const Case& c : std::vector<Case>{{"keyboard", keys::GuideKeyboardTitle},
                                         {"microphone", keys::GuideMicrophone},
                                         {"screen-recording", keys::GuideScreenRecording},
                                         {"", ""}}) {
    SCOPED_TRACE(c.pane);
    runtime::State s;
    s.Guide.Pane = c.pane;
    // The lookups below use this number as the block's key: "2" for the block and "2/close" for
    // its button.
    s.Guide.Shown = 2;
    RecordingActions actions(s);
    tk::Offscreen ui(420, 160, [&](tk::Frame& f) { guide::Render(f, s, actions); });
    ui.Settle();
    EXPECT_EQ(ui.Find("2") != nullptr, !c.shown.empty());
    if (c.shown.empty()) continue;
    EXPECT_NE(ui.Named(en.Text(c.shown)), nullptr);
    // The root stays transparent: the block's rounded corner shows nothing behind it.
    EXPECT_EQ(ui.Render().At(0, 0).a, 0);
    ui.Click("2/close");
    // The whole list is compared, so an extra action fails the test as surely as a missing one.
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"CloseGuide"});
  }
}

TEST(SmallWindows, TrayHintArrowPointsAtTheIcon) {
  features::testing::LoadResources();
  for (const bool below : {true, false}) {
    SCOPED_TRACE(below);
    // Known is left at its default, so the arrows expected below also depend on that default being
    // true.
    runtime::State s;
    s.TrayHint.Below = below;
    RecordingActions actions(s);
    tk::Offscreen ui(260, 56, [&](tk::Frame& f) { trayhint::Render(f, s, actions); });
    ui.Settle();
    EXPECT_NE(ui.Named("Tovami lives here"), nullptr);
    // "0" is the key trayhint::Render passes to kit::Callout.
    const auto drawn = IconsIn(ui, "0");
    EXPECT_TRUE(Has(drawn, below ? "arrow-down" : "arrow-up"));
    EXPECT_FALSE(Has(drawn, below ? "arrow-up" : "arrow-down"));
    EXPECT_TRUE(Has(drawn, "x"));
    EXPECT_EQ(ui.Render().At(0, 0).a, 0);
    EXPECT_EQ(ui.Get("0/close").name, "Close");
    ui.Click("0/close");
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"CloseTrayHint"});
  }
}

// Where the tray icon's place is only a guess, the hint names the tray instead of pointing an
// arrow at a corner that may hold no panel.
TEST(SmallWindows, TrayHintWithoutAKnownPlaceHasNoArrow) {
  features::testing::LoadResources();
  // Text width differs by language, so the check that the words end before the close button runs
  // for each one.
  for (const char* language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    runtime::State s;
    s.Preferences.UILanguage = language;
    s.TrayHint.Known = false;
    // Set on purpose with Known false: if Below were still obeyed, "arrow-down" would be drawn and
    // the check below would fail.
    s.TrayHint.Below = true;
    RecordingActions actions(s);
    tk::Offscreen ui(260, 56, [&](tk::Frame& f) { trayhint::Render(f, s, actions); });
    ui.Settle();
    const copy::Catalog c = copy::For(language);
    EXPECT_EQ(ui.Named(c.Text(copy::keys::TrayHintHere)), nullptr);
    const tk::ElementInfo* text = ui.Named(c.Text(copy::keys::TrayHintSomewhere));
    ASSERT_NE(text, nullptr);
    EXPECT_LE(text->bounds.x + text->bounds.w, ui.Get("0/close").bounds.x) << "the words fit beside the close button";
    const auto drawn = IconsIn(ui, "0");
    EXPECT_FALSE(Has(drawn, "arrow-down"));
    EXPECT_FALSE(Has(drawn, "arrow-up"));
    EXPECT_TRUE(Has(drawn, "x"));
  }
}

TEST(SmallWindows, UpdateReminderOnlyWhileOffered) {
  features::testing::LoadResources();
  struct Case {
    std::string phase;
    // `visible` is the input flag and `shown` the expected result. Both the phase and the flag
    // must allow the reminder: "downloading" hides it despite the flag, and "available" hides it
    // without the flag.
    bool visible, shown;
  };
  for (const Case& c : std::vector<Case>{{"available", true, true},
                                         {"staged", true, true},
                                         {"ready", true, true},
                                         {"downloading", true, false},
                                         {"available", false, false}}) {
    SCOPED_TRACE(c.phase + (c.visible ? " visible" : ""));
    runtime::State s;
    s.Update.Phase = c.phase;
    s.Update.Version = "2.1.0";
    s.Update.ReminderVisible = c.visible;
    RecordingActions actions(s);
    tk::Offscreen ui(360, 110, [&](tk::Frame& f) { updatereminder::Render(f, s, actions); });
    ui.Settle();
    EXPECT_EQ(ui.Find("view-update") != nullptr, c.shown);
    const tk::RgbaImage shot = ui.Render();
    EXPECT_EQ(shot.At(0, 0).a, 0);
    if (!c.shown) {
      // The centre of the 360 by 110 surface. The corner is transparent in both outcomes, so it
      // can't tell an empty page from a drawn one.
      EXPECT_EQ(shot.At(180, 55).a, 0);  // nothing painted at all
      continue;
    }
    ui.Click("view-update");
    EXPECT_EQ(actions.Take(), std::vector<std::string>{"OpenUpdate"});
  }
}

TEST(SmallWindows, FileAccessReportsItsHeightOnlyWhileAsked) {
  features::testing::LoadResources();
  runtime::State s;
  s.Platform = "linux-amd64";
  RecordingActions actions(s);
  // Starts at a value the page doesn't return here, so the 0 expected below proves that the
  // callback ran and assigned it.
  int height = -1;
  tk::Offscreen ui(420, 400, [&](tk::Frame& f) { height = clipboardaccess::Render(f, s, actions); });
  ui.Step();
  EXPECT_EQ(height, 0);
  EXPECT_EQ(ui.Render().At(210, 100).a, 0);
  // The callback reads `s` by reference, so the next step sees the flag without a new surface, and
  // `height` is overwritten by each run.
  s.Clipboard.FileConfirmation = true;
  ui.Step();
  ui.Step();
  EXPECT_GT(height, 100);
  EXPECT_EQ(ui.Render().At(0, 0).a, 0);
  ui.Click("confirm-access");
  EXPECT_EQ(actions.Take(), std::vector<std::string>{"ConfirmClipboardFiles"});
}

// The tray hint in light and dark, drawn offscreen (a transparent window has no backdrop to
// photograph without a compositor): the golden this build made and the card colour inside.
class TrayHintGolden : public ::testing::TestWithParam<bool> {};

TEST_P(TrayHintGolden, MatchesTheGoldenImage) {
  const bool dark = GetParam();
  features::testing::LoadResources();
  runtime::State s;
  s.TrayHint.Below = true;
  RecordingActions actions(s);
  tk::Offscreen ui(260, 56, [&](tk::Frame& f) { trayhint::Render(f, s, actions); }, {dark, false, true});
  ui.Settle();
  const tk::RgbaImage shot = ui.Render();
  // Checked exactly, without the tolerances given to the golden comparison, at the middle column
  // three rows below the top edge.
  EXPECT_EQ(shot.At(130, 3), theme::Resolve(dark).Card);
  const std::string golden = std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/pages/small/testdata/trayhint_" +
                             (dark ? "dark" : "light") + ".png";
  // An empty string means the images match; otherwise the text becomes the failure message.
  const std::string mismatch = tk::testing::CheckGolden(shot, golden, 2, 0.002);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

// Bool() yields false and true, so light and dark run as separate tests, each with its own image.
INSTANTIATE_TEST_SUITE_P(Modes, TrayHintGolden, ::testing::Bool());

}  // namespace
}  // namespace tovami::ui
