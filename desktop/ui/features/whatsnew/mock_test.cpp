/*
 * Pins the mock geometry to the numbers the cursor script relies on. The tests build elements
 * straight from desks, ids and states, then compare boxes and colours exactly. Several
 * expectations cross from the mock into the scenes' points and RowUnder, so moving an element
 * without moving its target fails here.
 */
#include "desktop/ui/features/whatsnew/mock.h"

#include <gtest/gtest.h>

namespace tovami::ui::whatsnew {
namespace {

// Distinct colours, so that a swapped token shows up. CardBorder and Text are chosen to give a
// round mixed value for the track.
Tokens MockTokens() {
  Tokens t;
  t.CardBorder = {200, 200, 200, 255};
  t.Text = {0, 0, 0, 255};
  t.Accent = {0, 100, 255, 255};
  t.AccentText = {255, 255, 255, 255};
  t.PillText = {240, 240, 240, 255};
  t.PillMuted = {150, 150, 150, 255};
  t.OnFill = {255, 255, 255, 255};
  return t;
}

TEST(WhatsNewMock, DocumentLinesAndHighlight) {
  const DocumentView none = Document(SelectionDesk(), 0);
  EXPECT_FALSE(none.highlight);
  EXPECT_EQ(none.window, (Box{50, 22, 460, 150, 12}));
  // The phrase of the selection scene starts at 50 inside the window and is 194 wide.
  EXPECT_EQ(none.lines[2], (Box{20, 82, 22, 6, 3}));
  // The right-hand line starts at 50 + 194 + 10 = 254 and runs to 400.
  EXPECT_EQ(none.lines[3], (Box{254, 82, 146, 6, 3}));
  EXPECT_EQ(none.phrase.X, 50);

  const DocumentView half = Document(SelectionDesk(), 0.5f);
  ASSERT_TRUE(half.highlight);
  EXPECT_EQ(half.highlight->Left, 48);
  EXPECT_EQ(half.highlight->Width, 99);  // (194 + 4) / 2
  const DocumentView full = Document(TermDesk(), 1);
  ASSERT_TRUE(full.highlight);
  EXPECT_FALSE(full.highlight->Width);  // natural width
  // The term starts at 250 on the stage: 250 - 50 for the window, less 2 of padding.
  EXPECT_EQ(full.highlight->Left, 198);
}

TEST(WhatsNewMock, BarButtonsLineUpWithTheCursorTargets) {
  const Tokens t = MockTokens();
  const BarView cold = Bar("", t);
  ASSERT_EQ(cold.items.size(), 7u);
  for (const BarButton& b : cold.items) EXPECT_FALSE(b.background) << b.id;
  EXPECT_EQ(cold.items[0].width, 94);
  EXPECT_EQ(cold.items[1].width, 110);
  EXPECT_EQ(cold.items[3].width, 66);
  EXPECT_FALSE(cold.items[4].width);
  EXPECT_EQ(cold.items[6].width, 27);
  // The button starts at 80 + 1 + 4 = 85, so its middle is 85 + 47 = 132.
  EXPECT_EQ(BarLeft(cold, "claude") + 94.0f / 2, points::claude.X);
  EXPECT_EQ(BarLeft(cold, "vocabulary"), points::vocabularyEdge);
  EXPECT_EQ(cold.transition.spring, screencast::kPop);

  const BarView hot = Bar("vocabulary", t);
  // Checks the other buttons too: exactly one may carry the hot background, and the dividers none.
  for (const BarButton& b : hot.items)
    EXPECT_EQ(b.background, b.id == "vocabulary" ? std::optional(iso::AlphaScale(t.PillText, 0.14f)) : std::nullopt) << b.id;
}

TEST(WhatsNewMock, MenuRowsUnderTheCursor) {
  const Tokens t = MockTokens();
  // The hover value -1 is what AskAt gives when no row is under the cursor.
  for (const MenuRow& row : Menu(-1, t).rows) {
    EXPECT_FALSE(row.background);
    EXPECT_EQ(row.text, t.PillText);
  }
  const MenuView m = Menu(1, t);
  EXPECT_EQ(m.rows[1].label, "SelectionExplain");
  EXPECT_EQ(m.rows[1].background, t.Accent);
  EXPECT_EQ(m.rows[1].text, t.AccentText);
  EXPECT_FALSE(m.rows[0].background);
  // Feeds the drawn boxes back into the hit test, at the top edge and half a unit above the bottom
  // edge of each row, so the two sets of numbers cannot drift apart.
  for (int i = 0; i < kMenuRows; ++i) {
    const Box& b = m.rows[static_cast<std::size_t>(i)].box;
    EXPECT_EQ(RowUnder({b.X + 10, b.Y}), i);
    EXPECT_EQ(RowUnder({b.X + 10, b.Y + b.H - 0.5f}), i);
  }
  EXPECT_EQ(RowUnder(points::menuRow1), 1);
}

TEST(WhatsNewMock, SwitchAndPill) {
  const Tokens t = MockTokens();
  const copy::Catalog en = copy::For("en");
  const Color base = iso::Mix(t.CardBorder, t.Text, 0.15f);
  struct Case {
    float on, knob;
    // Both ends and the middle: 440 + 16 * 0.5 = 448, with the track half way between its base
    // colour and the accent.
    Color track;
  } cases[] = {{1, 456, t.Accent}, {0, 440, base}, {0.5f, 448, iso::Mix(base, t.Accent, 0.5f)}};
  for (const Case& c : cases) {
    DraftState s;
    s.on = c.on;
    const DraftView v = Draft(en, s, t);
    EXPECT_EQ(v.knob, (Box{c.knob, 52, 16, 16, 8}));
    EXPECT_EQ(v.trackColor, c.track);
    EXPECT_EQ(v.knobColor, t.OnFill);
  }
  // 200 mixed 15 % towards 0 is 170.
  EXPECT_EQ(base, (Color{170, 170, 170, 255}));

  DraftState s;
  s.typed = 0;
  EXPECT_EQ(Draft(en, s, t).pillText, "");
  s.typed = 0.5f;
  // Half of 27 is 13.5, cut down to 13 characters.
  EXPECT_EQ(Draft(en, s, t).pillText, "Thursday's qu");  // 13 of 27
  EXPECT_EQ(Draft(en, s, t).pillTextColor, t.PillText);
  // Uses a real state from the script: by 5600 the switch is off and the count has replaced the
  // text.
  const DraftView still = Draft(en, DraftAt(screencast::Ms(5600)), t);
  EXPECT_EQ(still.pillText, "3 words");
  EXPECT_EQ(still.pillTextColor, t.PillMuted);
  EXPECT_EQ(still.knob.X, 440);
}

}  // namespace
}  // namespace tovami::ui::whatsnew
