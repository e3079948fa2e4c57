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
    sceneKind kind;
  } rows[] = {{"selection-actions", 9200, 7000, sceneKind::ask},
              {"selection-vocabulary", 8400, 6400, sceneKind::term},
              {"hidden-draft", 8600, 5600, sceneKind::draft}};
  const copy::Catalog en = copy::For("en");
  for (const Row& r : rows) {
    const scene* s = sceneOf(r.id);
    ASSERT_NE(s, nullptr) << r.id;
    EXPECT_EQ(s->cycle, Ms(r.cycle));
    EXPECT_EQ(s->final, Ms(r.final));
    EXPECT_EQ(s->draw, r.kind);
    for (std::string_view key : {s->title, s->body, s->label}) EXPECT_TRUE(en.Has(key)) << key;
  }
  EXPECT_EQ(Scenes().size(), 3u);
  EXPECT_EQ(sceneOf("no-such-slide"), nullptr);
  for (const Release& release : Releases())
    for (const std::string& id : release.Slides) EXPECT_NE(sceneOf(id), nullptr) << id;
  EXPECT_EQ(en.Text(selectionDesk().key), "retrieval-augmented generation");
  EXPECT_EQ(selectionDesk().start(), (Point{99, 108}));
  EXPECT_EQ(termDesk().end(), (Point{308, 108}));
}

TEST(WhatsNewScenes, RowUnderTheCursor) {
  struct Case {
    Point p;
    int row;
  } cases[] = {{{150, 168}, -1}, {{150, 169}, 0}, {{150, 195.9f}, 0}, {{150, 196}, 1}, {points::menuRow1, 1},
               {{80, 250}, 3},   {{304, 276}, 3}, {{150, 277}, -1},   {{79, 200}, -1}, {{305, 200}, -1}};
  for (const Case& c : cases) EXPECT_EQ(rowUnder(c.p), c.row) << c.p.X << "," << c.p.Y;
}

TEST(WhatsNewScenes, SelectionActionsAtItsInstants) {
  askState s = askAt(Ms(3300));  // the menu is open and the cursor still on Claude
  EXPECT_TRUE(s.bar);
  EXPECT_TRUE(s.menu);
  EXPECT_EQ(s.hot, "claude");
  EXPECT_EQ(s.row, -1);
  EXPECT_EQ(s.selection, 1);

  s = askAt(Ms(4000));
  EXPECT_EQ(s.cursor.Position, points::menuRow1);
  EXPECT_EQ(s.row, 1);

  s = askAt(Ms(4150));  // the click on "Explain": both gone, the ripple starts on the row
  EXPECT_FALSE(s.bar);
  EXPECT_FALSE(s.menu);
  EXPECT_EQ(s.hot, "");
  EXPECT_EQ(s.row, -1);
  EXPECT_EQ(s.cursor.Ripple, 0);
  EXPECT_EQ(s.cursor.RipplePosition, points::menuRow1);
  EXPECT_FALSE(s.assistant);
  EXPECT_TRUE(askAt(Ms(4400)).assistant);

  EXPECT_EQ(askAt(Ms(1700)).selection, 0.5f);
  EXPECT_EQ(askAt(Ms(2250)).hot, "");  // the bar is up but the cursor is still at the phrase's end
  EXPECT_EQ(askAt(Ms(3050)).hot, "claude");

  const askState still = askAt(Ms(7000));
  EXPECT_TRUE(still.assistant);
  EXPECT_FALSE(still.bar);
  EXPECT_NE(still.lens, View(1, 280, 150));
  EXPECT_EQ(shown(still.lens, true), View(1, 280, 150));
  EXPECT_EQ(askAt(Ms(9200)), askAt(Ms(0)));
  EXPECT_EQ(askAt(Ms(9200 + 4000)), askAt(Ms(4000)));
}

TEST(WhatsNewScenes, SelectionVocabularyAtItsInstants) {
  EXPECT_TRUE(termAt(Ms(3099)).bar);
  EXPECT_TRUE(termAt(Ms(3000)).hot);  // on the vocabulary button, on the bar line
  EXPECT_FALSE(termAt(Ms(2200)).hot);
  const termState click = termAt(Ms(3100));
  EXPECT_FALSE(click.bar);
  EXPECT_FALSE(click.hot);
  EXPECT_EQ(click.cursor.Press, 1);
  EXPECT_FALSE(termAt(Ms(3399)).window);
  const termState open = termAt(Ms(3400));
  EXPECT_TRUE(open.window);
  EXPECT_FALSE(open.term);
  EXPECT_FALSE(termAt(Ms(3999)).term);
  EXPECT_TRUE(termAt(Ms(4000)).term);

  const termState still = termAt(Ms(6400));
  EXPECT_TRUE(still.window && still.term);
  EXPECT_EQ(still.lens, View(1.3f, 280, 105));
  EXPECT_EQ(termAt(Ms(8400)), termAt(Ms(0)));
}

TEST(WhatsNewScenes, HiddenDraftAtItsInstants) {
  EXPECT_EQ(draftAt(Ms(700)).typed, 0.5f);
  const draftState typed = draftAt(Ms(1400));
  EXPECT_EQ(typed.typed, 1);
  EXPECT_EQ(typed.on, 1);
  EXPECT_EQ(draftAt(Ms(1699)).on, 1);
  EXPECT_EQ(draftAt(Ms(1700)).on, 1);
  EXPECT_EQ(draftAt(Ms(1770)).on, 0.5f);
  EXPECT_EQ(draftAt(Ms(1840)).on, 0);
  EXPECT_FALSE(draftAt(Ms(1999)).count);
  EXPECT_TRUE(draftAt(Ms(2000)).count);
  const draftState still = draftAt(Ms(5600));
  EXPECT_EQ(still.on, 0);
  EXPECT_TRUE(still.count);
  EXPECT_EQ(draftAt(Ms(8600)), draftAt(Ms(0)));
}

}  // namespace
}  // namespace tovami::ui::whatsnew
