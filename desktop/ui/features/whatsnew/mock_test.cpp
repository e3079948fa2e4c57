#include "desktop/ui/features/whatsnew/mock.h"

#include <gtest/gtest.h>

namespace tovami::ui::whatsnew {
namespace {

Tokens tokens() {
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
  const documentView none = document(selectionDesk(), 0);
  EXPECT_FALSE(none.highlight);
  EXPECT_EQ(none.window, (Box{50, 22, 460, 150, 12}));
  // The phrase of the selection scene starts at 50 inside the window and is 194 wide.
  EXPECT_EQ(none.lines[2], (Box{20, 82, 22, 6, 3}));
  EXPECT_EQ(none.lines[3], (Box{254, 82, 146, 6, 3}));
  EXPECT_EQ(none.phrase.X, 50);

  const documentView half = document(selectionDesk(), 0.5f);
  ASSERT_TRUE(half.highlight);
  EXPECT_EQ(half.highlight->Left, 48);
  EXPECT_EQ(half.highlight->Width, 99);  // (194 + 4) / 2
  const documentView full = document(termDesk(), 1);
  ASSERT_TRUE(full.highlight);
  EXPECT_FALSE(full.highlight->Width);  // natural width
  EXPECT_EQ(full.highlight->Left, 198);
}

TEST(WhatsNewMock, BarButtonsLineUpWithTheCursorTargets) {
  const Tokens t = tokens();
  const barView cold = bar("", t);
  ASSERT_EQ(cold.items.size(), 7u);
  for (const barButton& b : cold.items) EXPECT_FALSE(b.background) << b.id;
  EXPECT_EQ(cold.items[0].width, 94);
  EXPECT_EQ(cold.items[1].width, 110);
  EXPECT_EQ(cold.items[3].width, 66);
  EXPECT_FALSE(cold.items[4].width);
  EXPECT_EQ(cold.items[6].width, 27);
  EXPECT_EQ(barLeft(cold, "claude") + 94.0f / 2, points::claude.X);
  EXPECT_EQ(barLeft(cold, "vocabulary"), points::vocabularyEdge);
  EXPECT_EQ(cold.transition.spring, screencast::kPop);

  const barView hot = bar("vocabulary", t);
  for (const barButton& b : hot.items)
    EXPECT_EQ(b.background, b.id == "vocabulary" ? std::optional(iso::scaleAlpha(t.PillText, 0.14f)) : std::nullopt) << b.id;
}

TEST(WhatsNewMock, MenuRowsUnderTheCursor) {
  const Tokens t = tokens();
  for (const menuRow& row : menu(-1, t).rows) {
    EXPECT_FALSE(row.background);
    EXPECT_EQ(row.text, t.PillText);
  }
  const menuView m = menu(1, t);
  EXPECT_EQ(m.rows[1].label, "SelectionExplain");
  EXPECT_EQ(m.rows[1].background, t.Accent);
  EXPECT_EQ(m.rows[1].text, t.AccentText);
  EXPECT_FALSE(m.rows[0].background);
  for (int i = 0; i < kMenuRows; ++i) {
    const Box& b = m.rows[static_cast<std::size_t>(i)].box;
    EXPECT_EQ(rowUnder({b.X + 10, b.Y}), i);
    EXPECT_EQ(rowUnder({b.X + 10, b.Y + b.H - 0.5f}), i);
  }
  EXPECT_EQ(rowUnder(points::menuRow1), 1);
}

TEST(WhatsNewMock, SwitchAndPill) {
  const Tokens t = tokens();
  const copy::Catalog en = copy::For("en");
  const Color base = iso::mix(t.CardBorder, t.Text, 0.15f);
  struct Case {
    float on, knob;
    Color track;
  } cases[] = {{1, 456, t.Accent}, {0, 440, base}, {0.5f, 448, iso::mix(base, t.Accent, 0.5f)}};
  for (const Case& c : cases) {
    draftState s;
    s.on = c.on;
    const draftView v = draft(en, s, t);
    EXPECT_EQ(v.knob, (Box{c.knob, 52, 16, 16, 8}));
    EXPECT_EQ(v.trackColor, c.track);
    EXPECT_EQ(v.knobColor, t.OnFill);
  }
  EXPECT_EQ(base, (Color{170, 170, 170, 255}));

  draftState s;
  s.typed = 0;
  EXPECT_EQ(draft(en, s, t).pillText, "");
  s.typed = 0.5f;
  EXPECT_EQ(draft(en, s, t).pillText, "Thursday's qu");  // 13 of 27
  EXPECT_EQ(draft(en, s, t).pillTextColor, t.PillText);
  const draftView still = draft(en, draftAt(screencast::Ms(5600)), t);
  EXPECT_EQ(still.pillText, "3 words");
  EXPECT_EQ(still.pillTextColor, t.PillMuted);
  EXPECT_EQ(still.knob.X, 440);
}

}  // namespace
}  // namespace tovami::ui::whatsnew
