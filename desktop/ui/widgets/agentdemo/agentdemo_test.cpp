/*
 * Checks the demo's plain functions without a window or toolkit. FrameAt turns a loop time into a
 * Frame, and PromptCard, Agent and PasteCapOf turn that Frame into the texts, colours and flags to
 * draw, so the tests pick an instant and compare values. The last test covers FrameNow, which
 * starts from the wall clock and has a separate path for reduced motion.
 */
#include "desktop/ui/widgets/agentdemo/agentdemo.h"

#include <gtest/gtest.h>

namespace tovami::ui::agentdemo {
namespace {

using screencast::Ms;
using screencast::View;

// Five tokens get five different colours, so an equality check against one of them can't pass
// because another was used by mistake.
Tokens DemoTokens() {
  Tokens t;
  t.CardBorder = {200, 200, 200, 255};
  t.AccentInk = {0, 80, 200, 255};
  t.Text = {20, 20, 20, 255};
  t.Subtle = {230, 230, 230, 255};
  t.Faint = {160, 160, 160, 255};
  return t;
}

// The rows sit on the edges of the flow's steps: at 1399 ms nothing is copied yet, at 1400 ms it
// is, and 2299/2300 bracket the change to the agent window. Moving a step in FrameAt means moving
// its rows here.
TEST(AgentDemo, FrameFieldsFollowTheirWindows) {
  struct Row {
    long long t;
    bool agent, copied, focused, pasteKey, pasted, asked, opened;
    float reply;
  } rows[] = {
      {0, false, false, false, false, false, false, false, 0},
      {1399, false, false, false, false, false, false, false, 0},
      {1400, false, true, false, false, false, false, false, 0},
      {2299, false, true, false, false, false, false, false, 0},
      {2300, true, false, false, false, false, false, false, 0},
      {3300, true, false, true, false, false, false, false, 0},
      {3400, true, false, true, true, false, false, false, 0},
      {3650, true, false, true, true, true, false, false, 0},
      {3950, true, false, true, false, true, false, false, 0},
      {4600, true, false, false, false, false, true, false, 0},
      {5000, true, false, false, false, false, true, false, 0},
      {5500, true, false, false, false, false, true, false, 0.5f},
      {6000, true, false, false, false, false, true, false, 1},
      {6300, true, false, false, false, false, true, true, 1},
      {9599, true, false, false, false, false, true, true, 1},
  };
  // The time streamed into each check names the failing row. reply is compared exactly: it runs
  // from 0 at 5000 ms to 1 at 6000 ms, and 5500 ms gives 0.5, which a float holds without
  // rounding.
  for (const Row& r : rows) {
    const Frame f = FrameAt(Ms(r.t));
    EXPECT_EQ(f.agent, r.agent) << r.t;
    EXPECT_EQ(f.copied, r.copied) << r.t;
    EXPECT_EQ(f.focused, r.focused) << r.t;
    EXPECT_EQ(f.pasteKey, r.pasteKey) << r.t;
    EXPECT_EQ(f.pasted, r.pasted) << r.t;
    EXPECT_EQ(f.asked, r.asked) << r.t;
    EXPECT_EQ(f.opened, r.opened) << r.t;
    EXPECT_EQ(f.reply, r.reply) << r.t;
  }
  // 9600 ms is one whole loop and reduces to 0, so the last instant joins the first.
  EXPECT_EQ(FrameAt(Ms(9600)), FrameAt(Ms(0)));
  EXPECT_EQ(FrameAt(Ms(1300)).lens, View(1.55f, 250, 288));
  EXPECT_EQ(FrameAt(Ms(7000)).lens, View(1.2f, 170, 274));
}

TEST(AgentDemo, PiecesAtTheStoryInstants) {
  const copy::Catalog en = copy::For("en");
  const Tokens t = DemoTokens();

  PromptCardView card = PromptCard(en, FrameAt(Ms(2000)));
  EXPECT_EQ(card.icon, "check");
  EXPECT_EQ(card.label, "Copied");
  EXPECT_EQ(PromptCard(en, FrameAt(Ms(1000))).label, "Copy");

  AgentView a = Agent(en, FrameAt(Ms(2300)), t);
  EXPECT_EQ(a.reply, "");
  EXPECT_FALSE(a.fieldPrompt);
  EXPECT_EQ(a.placeholder, "Ask Codex anything");
  EXPECT_EQ(a.placeholderColor, t.Faint);
  EXPECT_EQ(a.fieldBorder, t.CardBorder);

  // Between the paste key going down at 3400 ms and the text landing by 3650 ms: the cap shows
  // while the field still holds its placeholder.
  const Frame f3500 = FrameAt(Ms(3500));
  a = Agent(en, f3500, t);
  EXPECT_EQ(a.fieldBorder, t.AccentInk);
  EXPECT_FALSE(a.fieldPrompt);
  const auto cap = PasteCapOf(f3500);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->legend, "Ctrl+V");
  // The cap hangs 14 right of and 18 below the pointer, so it is checked against this frame's
  // cursor rather than a fixed place.
  EXPECT_EQ(cap->at, (Point{f3500.cursor.Position.X + 14, f3500.cursor.Position.Y + 18}));
  EXPECT_FALSE(PasteCapOf(FrameAt(Ms(3950))));

  a = Agent(en, FrameAt(Ms(3700)), t);
  EXPECT_TRUE(a.fieldPrompt);
  EXPECT_EQ(a.sendBackground, t.Text);

  // The click's ripple starts at the very instant the prompt counts as sent, and on the send
  // button. The field is emptied and unfocused in the same frame.
  const Frame sent = FrameAt(Ms(4600));
  EXPECT_EQ(sent.cursor.Ripple, 0);
  EXPECT_EQ(sent.cursor.RipplePosition, points::sendButton);
  a = Agent(en, sent, t);
  EXPECT_TRUE(a.bubble);
  EXPECT_FALSE(a.fieldPrompt);
  EXPECT_EQ(a.placeholder, "Ask Codex anything");
  EXPECT_EQ(a.fieldBorder, t.CardBorder);
  EXPECT_EQ(a.sendBackground, t.Subtle);

  EXPECT_EQ(Agent(en, FrameAt(Ms(5500)), t).reply, "I'll ask a few question");  // 23 of 46
  EXPECT_TRUE(Agent(en, FrameAt(Ms(6300)), t).issue);
}

TEST(AgentDemo, ReducedMotionShowsTheFinishedFlowUnzoomed) {
  const support::WallTime now{std::chrono::seconds(1'700'000'000)};
  const Shown still = FrameNow(now, true);
  EXPECT_FALSE(still.animating);
  EXPECT_EQ(still.f.lens, View(1, 170, 250));
  EXPECT_TRUE(still.f.agent && still.f.asked && still.f.opened);
  EXPECT_EQ(still.f.reply, 1);
  EXPECT_EQ(still.f.cursor.Position, points::rest);
  EXPECT_EQ(still.f.cursor.Ripple, -1);
  // 1234 ms later the result is equal, so the still frame doesn't depend on the clock.
  EXPECT_EQ(FrameNow(now, true), FrameNow(now + Ms(1234), true));

  const Shown live = FrameNow(now, false);
  EXPECT_TRUE(live.animating);
  // 1.7e9 s is 177,083,333 loops and 3.2 s.
  EXPECT_EQ(live.f, FrameAt(Ms(3200)));
}

}  // namespace
}  // namespace tovami::ui::agentdemo
