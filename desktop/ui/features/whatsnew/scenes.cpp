/*
 * Holds the script of the scenes: cursor and lens timelines, click instants, the table of scenes
 * and the functions that sample them. A sampler reduces the time to its cycle, reads the timelines
 * and derives the flags from fixed instants. Those instants repeat numbers from the timelines, so
 * a click, the element it opens or closes and the cursor's arrival have to be moved together.
 * Static data is built on first use, and the rest is computed afresh per call.
 */
#include "desktop/ui/features/whatsnew/scenes.h"

#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::whatsnew {

namespace {

using screencast::Clicks;
using screencast::Ms;
using screencast::Timeline;
using screencast::View;

Lens At(float zoom, Point p) { return View(zoom, p.X, p.Y); }
// The lens at which the stage is not zoomed; timelines start and end on it.
constexpr Lens rested{1, points::centre};

constexpr Time kAskCycle = Ms(9200), kTermCycle = Ms(8400), kDraftCycle = Ms(8600);

// In the 9200 cycle, 9200 becomes 0 and 13200 becomes 4000.
Time Reduce(Time t, Time cycle) { return t % cycle; }

struct Timelines {
  Timeline<Point> cursor;
  Timeline<Lens> lens;
  Clicks clicks;
};

// Two neighbouring keys with the same value are a pause, and differing ones a move. The cursor
// drags from the phrase's start to its end between 1300 and 2100, the same span AskAt uses for the
// selection. Both timelines finish where they began, so the loop restarts without a jump.
const Timelines& Ask() {
  using namespace points;
  static const Timelines t = [] {
    const Desk& d = SelectionDesk();
    return Timelines{
        {{0, rest}, {150, rest}, {1300, d.Start()}, {2100, d.end()}, {2250, d.end()}, {3050, claude},
         {3350, claude}, {3950, menuRow1}, {4500, menuRow1}, {5400, assistantComposer},
         {8300, assistantComposer}, {9000, rest}},
        {{0, rested}, {700, rested}, {1400, View(1.4f, 200, 112)}, {2300, View(1.4f, 200, 112)},
         {3000, View(1.32f, 200, 170)}, {4200, View(1.32f, 200, 170)}, {4900, rested}, {5300, rested},
         {6100, At(1.14f, assistantView)}, {8300, At(1.14f, assistantView)}, {9000, rested}},
        {Ms(1300), Ms(4150)}};
  }();
  return t;
}

// The second click, at 3100, falls into the pause on the vocabulary button from 2800 to 3300, and
// TermAt hides the bar at that instant.
const Timelines& Term() {
  using namespace points;
  static const Timelines t = [] {
    const Desk& d = TermDesk();
    return Timelines{
        {{0, rest}, {500, rest}, {1300, d.Start()}, {1800, d.end()}, {2100, d.end()},
         {2800, vocabularyButton}, {3300, vocabularyButton}, {4200, vocabularyRest},
         {7500, vocabularyRest}, {8200, rest}},
        {{0, rested}, {700, rested}, {1400, View(1.4f, 270, 118)}, {2200, View(1.4f, 270, 118)},
         {2800, View(1.3f, 300, 140)}, {3200, View(1.3f, 300, 140)}, {3800, rested}, {4100, rested},
         {4900, At(1.3f, termRow)}, {7500, At(1.3f, termRow)}, {8200, rested}},
        {Ms(1300), Ms(3100)}};
  }();
  return t;
}

// The click at 1700 lies in the pause on the switch, and DraftAt starts turning the switch off at
// the same time.
const Timelines& Draft() {
  using namespace points;
  static const Timelines t{
      {{0, rest}, {300, rest}, {1600, draftSwitch}, {2200, draftSwitch}, {4000, pill}, {6800, pill},
       {8200, rest}, {8600, rest}},
      {{0, rested}, {400, rested}, {1600, View(1.16f, 300, 88)}, {2400, View(1.16f, 300, 88)},
       {3400, At(1.24f, pill)}, {6800, At(1.24f, pill)}, {8200, rested}, {8600, rested}},
      {Ms(1700)}};
  return t;
}

}  // namespace

const Desk& SelectionDesk() {
  static const Desk d{copy::keys::WhatsNewDemoPhrase, 100, 194};
  return d;
}

const Desk& TermDesk() {
  static const Desk d{copy::keys::WhatsNewDemoTerm, 250, 56};
  return d;
}

// The still times lie inside pauses of the lens and cursor (7000 between 6100 and 8300, for
// example), so a still frame never catches a movement half way.
const std::map<std::string, Scene, std::less<>>& Scenes() {
  namespace k = copy::keys;
  static const std::map<std::string, Scene, std::less<>> table{
      {"selection-actions",
       {k::WhatsNewSelectionTitle, k::WhatsNewSelectionBody, k::WhatsNewSelectionLabel, kAskCycle,
        Ms(7000), SceneKind::Ask}},
      {"selection-vocabulary",
       {k::WhatsNewVocabularyTitle, k::WhatsNewVocabularyBody, k::WhatsNewVocabularyLabel,
        kTermCycle, Ms(6400), SceneKind::Term}},
      {"hidden-draft",
       {k::WhatsNewDraftTitle, k::WhatsNewDraftBody, k::WhatsNewDraftLabel, kDraftCycle, Ms(5600),
        SceneKind::Draft}},
  };
  return table;
}

const Scene* SceneOf(std::string_view id) {
  const auto& table = Scenes();
  // std::less<> lets the map compare with a string_view directly, without building a string. The
  // returned pointer stays valid because the table is static.
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

int RowUnder(Point p) {
  // The menu spans x 80 … 304; its rows start at 169 (top 165 + padding 4), 26 high with a gap of 1.
  if (p.X < 80 || p.X > 304 || p.Y < 169) return -1;
  // The gap counts to the row above it, so 195.9 is still row 0 and 196 is row 1. From 277 on the
  // result is 4, which is no row.
  const int row = static_cast<int>((p.Y - 169) / 27);
  return row < kMenuRows ? row : -1;
}

AskState AskAt(Time t) {
  t = Reduce(t, kAskCycle);
  const Timelines& tl = Ask();
  AskState s;
  s.cursor = screencast::CursorAt(tl.cursor, tl.clicks, t);
  s.lens = screencast::Sample(tl.lens, t, screencast::MixLens);
  s.selection = screencast::Span(t, Ms(1300), Ms(2100));
  // The end is exclusive, so bar and menu are already gone at the click at 4150.
  s.bar = t >= Ms(2250) && t < Ms(4150);
  s.menu = t >= Ms(3200) && t < Ms(4150);
  s.assistant = t >= Ms(4400);
  // 47 and 13 are half the button's size. The open menu keeps the button hot after the cursor has
  // left it for the rows.
  if ((s.bar && screencast::Over(s.cursor.Position, points::claude, 47, 13)) || s.menu) s.hot = "claude";
  s.row = s.menu ? RowUnder(s.cursor.Position) : -1;
  return s;
}

TermState TermAt(Time t) {
  t = Reduce(t, kTermCycle);
  const Timelines& tl = Term();
  TermState s;
  s.cursor = screencast::CursorAt(tl.cursor, tl.clicks, t);
  s.lens = screencast::Sample(tl.lens, t, screencast::MixLens);
  s.selection = screencast::Span(t, Ms(1300), Ms(1800));
  s.bar = t >= Ms(1950) && t < Ms(3100);
  const Point c = s.cursor.Position;
  // The centre takes the cursor's own X, so Over tests just the height around the bar line. The
  // left edge is compared separately, and no right edge is needed for a button of natural width.
  s.hot = s.bar && c.X >= points::vocabularyEdge && screencast::Over(c, {c.X, points::barLine}, 1, 13);
  s.window = t >= Ms(3400);
  s.term = t >= Ms(4000);
  return s;
}

DraftState DraftAt(Time t) {
  t = Reduce(t, kDraftCycle);
  const Timelines& tl = Draft();
  DraftState s;
  s.cursor = screencast::CursorAt(tl.cursor, tl.clicks, t);
  s.lens = screencast::Sample(tl.lens, t, screencast::MixLens);
  // The switch takes 140 ms to go off: at 1770 it is at 1 - 70 / 140 = 0.5.
  s.on = t < Ms(1700) ? 1 : 1 - screencast::Span(t, Ms(1700), Ms(1840));
  s.typed = screencast::Span(t, Ms(0), Ms(1400));
  s.count = t >= Ms(2000);
  return s;
}

Lens Shown(const Lens& lens, bool still) { return still ? rested : lens; }

}  // namespace tovami::ui::whatsnew
