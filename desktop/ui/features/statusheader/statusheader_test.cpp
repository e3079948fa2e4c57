/*
 * Checks the status rules as a table, then the header as drawn in a window 360 wide. The drawing
 * tests start from `Granted`, which shows no chip, and change the state that the window's callback
 * holds by reference, so the next frame picks it up. Time moves only by the steps a test takes,
 * which lets it stop in the middle of a fade.
 */
#include "desktop/ui/features/statusheader/statusheader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::statusheader {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::Advance;
using features::testing::ChannelOf;
using features::testing::RecordingActions;
using features::testing::Window;

// Meets none of the rules in `Status`, so whatever chip appears later comes from the test's own
// change.
runtime::State Granted() {
  runtime::State s;
  s.Permissions.Microphone = "granted";
  s.Permissions.Accessibility = "granted";
  s.Dictation.State = domain::SessionState("idle");
  s.Model.State = "ready";
  return s;
}

// Several rows meet two rules at once to pin the order: "capturing" with a denied microphone must
// listen, and an empty microphone state with a failed model must ask for permission.
TEST(StatusHeader, PriorityTable) {
  const theme::Tokens t = theme::Resolve(false);
  struct Case {
    std::string session, mic, ax, model;
    std::string_view key;
    tk::Color colour;
  };
  const std::vector<Case> cases{
      {"capturing", "denied", "granted", "ready", keys::StatusListening, t.Live},
      {"idle", "denied", "granted", "ready", keys::StatusPermission, t.Warning},
      {"idle", "granted", "restricted", "ready", keys::StatusPermission, t.Warning},
      {"idle", "", "granted", "failed", keys::StatusPermission, t.Warning},
      {"preparing", "granted", "granted", "ready", keys::StatusTranscribing, t.Muted},
      {"reviewing", "granted", "granted", "ready", keys::StatusTranscribing, t.Muted},
      {"committing", "granted", "granted", "failed", keys::StatusTranscribing, t.Muted},
      {"finalizing", "granted", "granted", "ready", keys::StatusTranscribing, t.Muted},
      {"idle", "granted", "granted", "provisioning", keys::StatusPreparing, t.Muted},
      {"completed", "granted", "granted", "loading", keys::StatusPreparing, t.Muted},
      {"idle", "granted", "granted", "failed", keys::StatusModelFailed, t.Danger},
      {"idle", "granted", "granted", "unselected", keys::StatusModelFailed, t.Danger},
      {"idle", "granted", "granted", "ready", "", {}},
      {"failed", "granted", "granted", "awaiting_download", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.mic + "/" + c.ax + "/" + c.model);
    runtime::State s;
    s.Dictation.State = domain::SessionState(c.session);
    s.Permissions.Microphone = c.mic;
    s.Permissions.Accessibility = c.ax;
    s.Model.State = c.model;
    const Shown got = Status(s, t);
    EXPECT_EQ(got.text, c.key);
    EXPECT_EQ(got.shown, !c.key.empty());
    // The rows without a chip carry a blank colour, which is not compared.
    if (got.shown) {
      EXPECT_EQ(got.colour, c.colour);
    }
  }
}

TEST(StatusHeader, ChipFadesAndDotBlendsColours) {
  runtime::State s = Granted();
  RecordingActions actions(s);
  Window w(360, 60, [&](tk::Frame& f, const theme::Tokens& t) { Render(f, s, actions, t); });
  const theme::Tokens t = theme::Resolve(false);
  w.ui.Settle();
  EXPECT_EQ(w.ui.Find("status"), nullptr);
  EXPECT_NE(w.ui.Named("Tovami"), nullptr);
  const tk::Rect help = w.ui.Get("feedback").bounds;
  EXPECT_FLOAT_EQ(help.w, 22);
  EXPECT_FLOAT_EQ(help.h, 22);
  // The right edge is expected at 356: the button's right margin of -4 carries it 4 past 352.
  EXPECT_NEAR(help.x + help.w, 360 - 8 + 4, 0.01);  // the spacer keeps it at the right edge

  s.Dictation.State = domain::SessionState("capturing");
  w.ui.Step();
  EXPECT_LT(ChannelOf(w.ui, "status", "enter"), 0.5f);
  // 0.13 is just over the fade's 0.12, so the chip must be fully in.
  Advance(w.ui, 0.13);
  EXPECT_FLOAT_EQ(ChannelOf(w.ui, "status", "enter"), 1);
  EXPECT_EQ(w.ui.Get("status/color").look.background, t.Live);
  EXPECT_NE(w.ui.Named("Listening"), nullptr);
  EXPECT_EQ(w.ui.Named("Listening")->look.text_color, t.Muted);

  s.Dictation.State = domain::SessionState("idle");
  s.Permissions.Accessibility = "";
  // 0.05 of 0.12 leaves the dot between the two colours, so it must equal neither. The 0.1 that
  // follows brings the total to 0.15, past the end.
  Advance(w.ui, 0.05);
  const tk::Color mid = *w.ui.Get("status/color").look.background;
  EXPECT_NE(mid, t.Live);
  EXPECT_NE(mid, t.Warning);
  Advance(w.ui, 0.1);
  EXPECT_EQ(w.ui.Get("status/color").look.background, t.Warning);

  s = Granted();
  // The chip stays in the tree while it fades out, so the window must settle before it can be
  // found gone.
  w.ui.Settle();
  EXPECT_EQ(w.ui.Find("status"), nullptr);
}

TEST(StatusHeader, HelpOpensFeedback) {
  runtime::State s = Granted();
  RecordingActions actions(s);
  Window w(360, 60, [&](tk::Frame& f, const theme::Tokens& t) { Render(f, s, actions, t); });
  w.ui.Settle();
  EXPECT_EQ(w.ui.Get("feedback").name, "Help and feedback");
  w.ui.Click("feedback");
  // Comparing the whole list also proves that one click sends one call and nothing else.
  EXPECT_EQ(actions.calls, std::vector<std::string>{"OpenFeedback"});
}

}  // namespace
}  // namespace tovami::ui::statusheader
