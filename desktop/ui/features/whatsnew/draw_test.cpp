/*
 * Checks the assembled frames against the script at chosen instants. One test walks the scene
 * table and draws the still frame of each scene; the other samples moments just at or after a
 * change in the script and looks for the elements that should have come or gone.
 */
#include "desktop/ui/features/whatsnew/draw.h"

#include <gtest/gtest.h>

namespace tovami::ui::whatsnew {
namespace {

using screencast::Ms;

// Zoom 1 about the stage centre, the lens that Shown returns for a still frame.
const screencast::StageBox kUnzoomed = screencast::Stage(560, 300, screencast::View(1, 280, 150));

TEST(WhatsNewDraw, StillFramesAtTheFinalTimes) {
  const Tokens tokens;
  const copy::Catalog en = copy::For("en");
  for (const auto& [id, s] : Scenes()) {
    SCOPED_TRACE(id);
    switch (s.draw) {
      case SceneKind::Ask: {
        const AskFrame f = DrawAsk(tokens, s.final, true);
        EXPECT_EQ(f.stage.Scale, 1);
        EXPECT_EQ(f.stage.Move, kUnzoomed.Move);
        EXPECT_TRUE(f.assistant);
        EXPECT_FALSE(f.bar);
        EXPECT_FALSE(f.menu);
        // The last click is at 4150 and the still frame at 7000, so the ripple has ended.
        EXPECT_FALSE(f.pointer.ring);
        EXPECT_GT(DrawAsk(tokens, s.final, false).stage.Scale, 1);  // zoomed when animated
        break;
      }
      case SceneKind::Term: {
        const TermFrame f = DrawTerm(tokens, s.final, true);
        EXPECT_EQ(f.stage.Scale, 1);
        EXPECT_TRUE(f.vocabulary);
        EXPECT_TRUE(f.term);
        EXPECT_FALSE(f.bar);
        break;
      }
      case SceneKind::Draft: {
        const DraftFrame f = DrawDraft(tokens, en, s.final, true);
        EXPECT_EQ(f.stage.Scale, 1);
        // The switch has been off since 1840, so the knob sits at 440 + 16 * 0.
        EXPECT_EQ(f.draft.knob.X, 440);
        EXPECT_EQ(f.draft.pillText, en.PillWords(3));
        break;
      }
    }
  }
}

TEST(WhatsNewDraw, ElementsFollowTheStates) {
  const Tokens tokens;
  AskFrame a = DrawAsk(tokens, Ms(3300), false);
  ASSERT_TRUE(a.bar && a.menu);
  EXPECT_TRUE(a.bar->items[0].background);  // "claude" is hot
  for (const MenuRow& row : a.menu->rows) EXPECT_FALSE(row.background);
  // The cursor has rested on menuRow1 since 3950: (209 - 169) / 27 truncates to row 1.
  a = DrawAsk(tokens, Ms(4000), false);
  EXPECT_TRUE(a.menu->rows[1].background);
  // Bar and menu end at the very millisecond of the click, which also starts the ripple ring.
  a = DrawAsk(tokens, Ms(4150), false);
  EXPECT_FALSE(a.bar || a.menu);
  ASSERT_TRUE(a.pointer.ring);
  EXPECT_EQ(a.pointer.ring->Size, 14);

  TermFrame t = DrawTerm(tokens, Ms(3000), false);
  ASSERT_TRUE(t.bar);
  // Index 4 because the divider at index 2 counts as an item.
  EXPECT_TRUE(t.bar->items[4].background);
  EXPECT_FALSE(DrawTerm(tokens, Ms(2200), false).bar->items[4].background);
  t = DrawTerm(tokens, Ms(3400), false);
  EXPECT_TRUE(t.vocabulary);
  EXPECT_FALSE(t.term);
  EXPECT_EQ(t.vocabulary->key, "vocabulary");

  const copy::Catalog en = copy::For("en");
  EXPECT_EQ(DrawDraft(tokens, en, Ms(1400), false).draft.pillText, "Thursday's quarterly review");
  EXPECT_EQ(DrawDraft(tokens, en, Ms(1840), false).draft.knob.X, 440);
  EXPECT_EQ(DrawDraft(tokens, en, Ms(2000), false).draft.pillText, "3 words");
}

}  // namespace
}  // namespace tovami::ui::whatsnew
