/*
 * Tests the permission blocks and the settings guide by drawing them in a test Window.
 * Table-driven cases cover each consent and pane, checking the text shown, the controls present
 * and the action recorded after a click. The last test moves time forward to follow the guide's
 * entrance and the tile's hover colour.
 */
#include "desktop/ui/features/permissions/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::permissions {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Advance;
using features::testing::ChannelOf;
using features::testing::RecordingActions;
using features::testing::Window;

TEST(Permissions, MissingUnlessBothGranted) {
  struct Case {
    std::string mic, ax;
    bool missing;
  };
  // An empty consent counts as missing just like a refusal, and one granted permission never makes
  // up for the other.
  for (const Case& c : std::vector<Case>{{"granted", "granted", false}, {"granted", "", true}, {"denied", "granted", true},
                                         {"granted", "restricted", true}, {"", "", true}}) {
    runtime::State s;
    s.Permissions.Microphone = c.mic;
    s.Permissions.Accessibility = c.ax;
    EXPECT_EQ(Missing(s), c.missing) << c.mic << "/" << c.ax;
  }
}

// Status and Request are drawn together from one consent, so each case checks that the line and
// the button match. "denied" and "restricted" must lead to the same result.
TEST(Permissions, StatusAndRequestPerConsent) {
  const copy::Catalog en = copy::For("en");
  // Used to compare button colours below, so it has to resolve to the same tokens the window
  // passes to the drawing function.
  const theme::Tokens t = theme::Resolve(false);
  struct Case {
    Kind kind;
    std::string consent;
    std::string_view status;
    std::string button;  // empty: no button
    std::string sent;
  };
  const std::vector<Case> cases{
      {kMicrophone, "granted", keys::StatusGranted, "", ""},
      {kMicrophone, "denied", keys::StatusDenied, en.Text(keys::OpenSettings), "OpenMicrophoneSettings"},
      {kMicrophone, "restricted", keys::StatusDenied, en.Text(keys::OpenSettings), "OpenMicrophoneSettings"},
      {kMicrophone, "", keys::StatusUndetermined, en.Text(keys::Allow), "RequestMicrophone"},
      {kAccessibility, "granted", keys::StatusGranted, "", ""},
      {kAccessibility, "denied", keys::StatusDenied, en.Text(keys::OpenSettings), "OpenAccessibilitySettings"},
      {kAccessibility, "undetermined", keys::StatusUndetermined, en.Text(keys::Allow), "RequestAccessibility"},
  };
  for (const Case& c : cases) {
    // Primary changes the look and not the behaviour: the label and the action expected are the
    // same in both runs.
    for (bool primary : {true, false}) {
      SCOPED_TRACE(std::to_string(c.kind) + "/" + c.consent + (primary ? "/primary" : "/plain"));
      runtime::State s;
      (c.kind == kMicrophone ? s.Permissions.Microphone : s.Permissions.Accessibility) = c.consent;
      RecordingActions actions(s);
      Window w(400, 120, [&](tk::Frame& f, const theme::Tokens& tokens) {
        Status(f, s, actions, c.kind, tokens);
        Request(f, s, actions, c.kind, en.Text(keys::Allow), primary, tokens);
      });
      w.ui.Step();
      EXPECT_NE(w.ui.Named(en.Text(c.status)), nullptr);
      // Request keys its button by kind, so the microphone's is found as "0" and the accessibility
      // one as "1".
      const std::string key = std::to_string(c.kind);
      if (c.button.empty()) {
        EXPECT_EQ(w.ui.Find(key), nullptr);
        // A granted permission has no button, so there is nothing to click and the remaining
        // checks do not apply.
        continue;
      }
      EXPECT_EQ(w.ui.Get(key).name, c.button);
      EXPECT_EQ(w.ui.Get(key).look.text_color, primary ? t.AccentText : t.Text);
      w.ui.Click(key);
      EXPECT_EQ(actions.calls, std::vector<std::string>{c.sent});
    }
  }
}

TEST(Permissions, GuideByPane) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    std::string pane;
    std::string_view message;  // empty: nothing drawn
    bool tile;
  };
  // "input-monitoring" is not named in Guide and checks the default branch, which gives the drag
  // message and the tile. An empty pane must draw nothing at all.
  const std::vector<Case> cases{{"microphone", keys::GuideMicrophone, false},
                                {"screen-recording", keys::GuideScreenRecording, false},
                                {"accessibility", keys::GuideDrag, true},
                                {"input-monitoring", keys::GuideDrag, true},
                                {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane);
    runtime::State s;
    s.Guide.Pane = c.pane;
    // This number becomes the callout's key, which is why the lookups below start with "3".
    s.Guide.Shown = 3;
    s.Guide.App = "file:///usr/share/applications/tovami.desktop";
    RecordingActions actions(s);
    Window w(420, 140, [&](tk::Frame& f, const theme::Tokens& t) { Guide(f, s, actions, t); });
    w.ui.Step();
    if (c.message.empty()) {
      EXPECT_EQ(w.ui.Find("3"), nullptr);
      continue;
    }
    EXPECT_NE(w.ui.Named(en.Text(c.message)), nullptr);
    EXPECT_EQ(w.ui.Find("3/app") != nullptr, c.tile);
    if (c.tile) {
      const tk::ElementInfo& tile = w.ui.Get("3/app");
      EXPECT_EQ(tile.name, "Tovami");
      EXPECT_FLOAT_EQ(tile.bounds.h, 48);
      // The tile has to carry the app's URI unchanged, since that is what the drop target
      // receives.
      EXPECT_EQ(tile.drag_uris, std::vector<std::string>{s.Guide.App});
    }
    w.ui.Click("3/close");
    EXPECT_EQ(actions.calls, std::vector<std::string>{"CloseGuide"});
  }
}

// One window is kept throughout, because a replay can be seen only if the earlier showing has
// already finished in the same element tree.
TEST(Permissions, GuideReplaysForEachShowingAndTheTileLightsOnHover) {
  const theme::Tokens t = theme::Resolve(false);
  runtime::State s;
  s.Guide.Pane = "accessibility";
  s.Guide.Shown = 1;
  RecordingActions actions(s);
  Window w(420, 140, [&](tk::Frame& f, const theme::Tokens& tokens) { Guide(f, s, actions, tokens); });
  w.ui.Settle();
  EXPECT_EQ(ChannelOf(w.ui, "1", "enter"), 1);
  EXPECT_EQ(w.ui.Get("1/app").look.background, t.Canvas);
  w.ui.Hover("1/app");
  // 0.2 is longer than the tile's 0.12 tween, so the colour has reached its final value and can be
  // compared exactly.
  Advance(w.ui, 0.2);
  const tk::Color lit = *w.ui.Get("1/app").look.background;
  EXPECT_EQ(lit, kit::Over(tk::AlphaScale(t.AccentSoft, 0.5f), t.Canvas));

  s.Guide.Shown = 2;
  w.ui.Step();
  // The first showing had settled at 1. A value below 0.5 one step after the count changes shows
  // that the entrance started over under the new key instead of carrying on from the finished one.
  EXPECT_LT(ChannelOf(w.ui, "2", "enter"), 0.5f);
  w.ui.Settle();
  EXPECT_EQ(ChannelOf(w.ui, "2", "enter"), 1);
}

}  // namespace
}  // namespace tovami::ui::permissions
