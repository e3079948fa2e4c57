/*
 * Samples the scenes at the instants where something changes and compares the states with the
 * script. Boundaries are often probed from both sides, such as 3399 and 3400, because the flags
 * switch on exact milliseconds. Further tests tie the scene table to the catalogue and the
 * releases, and cover the edges of the menu's hit test.
 */
#include "desktop/ui/features/whatsnew/scenes.h"

#include <gtest/gtest.h>

#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "desktop/ui/shared/copy/copy.h"

namespace tovami::ui::whatsnew {
namespace {

using screencast::Ms;
using screencast::View;

TEST(WhatsNewScenes, TableCoversEverySlideOfTheCatalogue) {
  struct Row {
    const char* id;
    long long cycle, final;
    SceneKind kind;
  } rows[] = {{"selection-actions", 9200, 7000, SceneKind::Ask},
              {"selection-vocabulary", 8400, 6400, SceneKind::Term},
              {"hidden-draft", 8600, 5600, SceneKind::Draft}};
  const copy::Catalog en = copy::For("en");
  for (const Row& r : rows) {
    const Scene* s = SceneOf(r.id);
    ASSERT_NE(s, nullptr) << r.id;
    EXPECT_EQ(s->cycle, Ms(r.cycle));
    EXPECT_EQ(s->final, Ms(r.final));
    EXPECT_EQ(s->draw, r.kind);
    // A key missing from the catalogue would leave the slide without its text.
    for (std::string_view key : {s->title, s->body, s->label}) EXPECT_TRUE(en.Has(key)) << key;
  }
  EXPECT_EQ(Scenes().size(), 3u);
  EXPECT_EQ(SceneOf("no-such-slide"), nullptr);
  // Every slide named by a release needs a scene, since SceneOf gives nullptr for an unknown id.
  for (const Release& release : Releases())
    for (const std::string& id : release.Slides) EXPECT_NE(SceneOf(id), nullptr) << id;
  EXPECT_EQ(en.Text(SelectionDesk().key), "retrieval-augmented generation");
  // Dragging starts 1 before the phrase at 100 and ends 2 past it: 250 + 56 + 2 = 308 for the
  // term.
  EXPECT_EQ(SelectionDesk().Start(), (Point{99, 108}));
  EXPECT_EQ(TermDesk().end(), (Point{308, 108}));
}

TEST(WhatsNewScenes, RowUnderTheCursor) {
  // Covers the last point of a row and the first of the next, both side edges, which are
  // inclusive, and the first Y below the last row: (277 - 169) / 27 = 4.
  struct Case {
    Point p;
    int row;
  } cases[] = {{{150, 168}, -1}, {{150, 169}, 0}, {{150, 195.9f}, 0}, {{150, 196}, 1}, {points::menuRow1, 1},
               {{80, 250}, 3},   {{304, 276}, 3}, {{150, 277}, -1},   {{79, 200}, -1}, {{305, 200}, -1}};
  for (const Case& c : cases) EXPECT_EQ(RowUnder(c.p), c.row) << c.p.X << "," << c.p.Y;
}

TEST(WhatsNewScenes, SelectionActionsAtItsInstants) {
  AskState s = AskAt(Ms(3300));  // the menu is open and the cursor still on Claude
  EXPECT_TRUE(s.bar);
  EXPECT_TRUE(s.menu);
  EXPECT_EQ(s.hot, "claude");
  // The cursor is at Y 142, above the first row at 169.
  EXPECT_EQ(s.row, -1);
  EXPECT_EQ(s.selection, 1);

  s = AskAt(Ms(4000));
  EXPECT_EQ(s.cursor.Position, points::menuRow1);
  EXPECT_EQ(s.row, 1);

  s = AskAt(Ms(4150));  // the click on "Explain": both gone, the ripple starts on the row
  EXPECT_FALSE(s.bar);
  EXPECT_FALSE(s.menu);
  EXPECT_EQ(s.hot, "");
  EXPECT_EQ(s.row, -1);
  EXPECT_EQ(s.cursor.Ripple, 0);
  EXPECT_EQ(s.cursor.RipplePosition, points::menuRow1);
  EXPECT_FALSE(s.assistant);
  EXPECT_TRUE(AskAt(Ms(4400)).assistant);

  // (1700 - 1300) / 800 is half of the drag.
  EXPECT_EQ(AskAt(Ms(1700)).selection, 0.5f);
  EXPECT_EQ(AskAt(Ms(2250)).hot, "");  // the bar is up but the cursor is still at the phrase's end
  EXPECT_EQ(AskAt(Ms(3050)).hot, "claude");

  const AskState still = AskAt(Ms(7000));
  EXPECT_TRUE(still.assistant);
  EXPECT_FALSE(still.bar);
  // The state keeps its zoom; it is Shown that removes it for still frames.
  EXPECT_NE(still.lens, View(1, 280, 150));
  EXPECT_EQ(Shown(still.lens, true), View(1, 280, 150));
  EXPECT_EQ(AskAt(Ms(9200)), AskAt(Ms(0)));
  // A later round gives the same state, cursor and lens included.
  EXPECT_EQ(AskAt(Ms(9200 + 4000)), AskAt(Ms(4000)));
}

TEST(WhatsNewScenes, SelectionVocabularyAtItsInstants) {
  EXPECT_TRUE(TermAt(Ms(3099)).bar);
  EXPECT_TRUE(TermAt(Ms(3000)).hot);  // on the vocabulary button, on the bar line
  // The cursor left the phrase's end at 2100 and has not reached the button's edge at 362.
  EXPECT_FALSE(TermAt(Ms(2200)).hot);
  const TermState click = TermAt(Ms(3100));
  EXPECT_FALSE(click.bar);
  EXPECT_FALSE(click.hot);
  EXPECT_EQ(click.cursor.Press, 1);
  EXPECT_FALSE(TermAt(Ms(3399)).window);
  const TermState open = TermAt(Ms(3400));
  EXPECT_TRUE(open.window);
  EXPECT_FALSE(open.term);
  EXPECT_FALSE(TermAt(Ms(3999)).term);
  EXPECT_TRUE(TermAt(Ms(4000)).term);

  const TermState still = TermAt(Ms(6400));
  EXPECT_TRUE(still.window && still.term);
  // 6400 is inside the pause on the term's row, so the lens equals its key exactly.
  EXPECT_EQ(still.lens, View(1.3f, 280, 105));
  EXPECT_EQ(TermAt(Ms(8400)), TermAt(Ms(0)));
}

TEST(WhatsNewScenes, HiddenDraftAtItsInstants) {
  // Typing runs from 0 to 1400, so 700 is half way.
  EXPECT_EQ(DraftAt(Ms(700)).typed, 0.5f);
  const DraftState typed = DraftAt(Ms(1400));
  EXPECT_EQ(typed.typed, 1);
  EXPECT_EQ(typed.on, 1);
  EXPECT_EQ(DraftAt(Ms(1699)).on, 1);
  // At the click itself the switch has not moved yet; at 1770, half of its 140 ms, it is at 0.5.
  EXPECT_EQ(DraftAt(Ms(1700)).on, 1);
  EXPECT_EQ(DraftAt(Ms(1770)).on, 0.5f);
  EXPECT_EQ(DraftAt(Ms(1840)).on, 0);
  EXPECT_FALSE(DraftAt(Ms(1999)).count);
  EXPECT_TRUE(DraftAt(Ms(2000)).count);
  const DraftState still = DraftAt(Ms(5600));
  EXPECT_EQ(still.on, 0);
  EXPECT_TRUE(still.count);
  EXPECT_EQ(DraftAt(Ms(8600)), DraftAt(Ms(0)));
}

}  // namespace
}  // namespace tovami::ui::whatsnew
