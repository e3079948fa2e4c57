/*
 * Draws the clipboard window, its error notice and its preview sizing in off-screen windows, and
 * checks the element tree, the panel's view state and the action calls that input leads to. Tests
 * change the state or the panel in place, then call `Step` to draw a frame from them, so what a
 * change does to the rows is checked after that frame. The calls land in a recorder that is
 * emptied when read, which makes the order of input and checks matter: calls left unread would
 * show up in the next comparison.
 */
#include "desktop/ui/features/clipboard/history.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::clipboard {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using domain::Clip;
using domain::ClipKind;
using features::testing::Window;

// The static catalog is built on the first call and lives until the program ends, so the returned
// reference stays valid in every test.
const copy::Catalog& En() {
  static const copy::Catalog c = copy::For("en");
  return c;
}

Clip TextClip(std::string id, std::string text, bool pinned = false) {
  Clip c;
  c.ID = std::move(id);
  c.Payload = domain::ClipTextPayload(std::move(text));
  c.Pinned = pinned;
  return c;
}

// Sets no metadata. A test that needs the row to be usable must add the files to `Clipboard.Meta`
// under the same id.
Clip FilesClip(std::string id, std::vector<std::string> paths) {
  Clip c;
  c.ID = std::move(id);
  c.Payload.Kind = ClipKind::kFiles;
  c.Payload.Files = std::move(paths);
  return c;
}

// The payload is just the first four bytes of a PNG signature and holds no picture. Tests that
// need one put a bitmap in the clip's `Meta` entry as its thumbnail.
Clip ImageClip(std::string id) {
  Clip c;
  c.ID = std::move(id);
  c.Payload.Kind = ClipKind::kImage;
  c.Payload.PNG = {0x89, 'P', 'N', 'G'};
  return c;
}

std::shared_ptr<const runtime::Bitmap> Solid(int w, int h) {
  auto b = std::make_shared<runtime::Bitmap>();
  b->Width = w;
  b->Height = h;
  // Four bytes per pixel, so 100 × 50 gives 20,000 bytes, all 200, alpha included. The sizes are
  // widened before the multiplication, which keeps it out of `int`.
  b->RGBA.assign(std::size_t(w) * std::size_t(h) * 4, 200);
  return b;
}

// The render function holds `this`, so a harness must stay where it was built; a moved one would
// draw from the old object. In return, a test's edits to `s` and `panel` are seen by the next
// frame without being passed on.
struct Harness {
  explicit Harness(float height = 400) {
    s.Preferences.Clipboard.Enabled = true;
    s.Platform = "linux-amd64";
    // Made in the body, when the state, the recorder and the panel already exist, because the
    // render function reads all three.
    w = std::make_unique<Window>(340, height, 0, [this](tk::Frame& f, const theme::Tokens& t) { Render(panel, f, s, actions, t); });
  }
  // The calls since the last look, without the empty preview requests of every frame.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // `Take` empties the recorder, so a second look without new input returns nothing. The filter
    // matches the whole string: a preview request with an id is kept.
    for (std::string& c : actions.Take()) {
      if (c != "HoverClipboard(, _, 0)") out.push_back(std::move(c));
    }
    return out;
  }
  // Reads the list of the last drawn frame, so the index and the list belong together. An empty
  // list gives an empty id instead of indexing into nothing.
  std::string Selected() const { return panel.items.empty() ? "" : panel.items[std::size_t(panel.selected)].ID; }
  tk::Offscreen& Ui() { return w->ui; }
  // The order of the members matters: `actions` takes the address of `s`, and `w` comes last so
  // that it is destroyed first, while everything its render function refers to still exists.
  runtime::State s;
  runtime::testing::RecordingActions actions{&s};
  Panel panel;
  std::unique_ptr<Window> w;
};

TEST(ClipboardTitle, TitlesAndFileBadges) {
  struct Case {
    Clip clip;
    std::string title, badge;
  };
  // The files cases fix where a name is split: at its last dot (`a.tar.gz` gives `a.tar` and
  // `GZ`), but not at a leading or trailing one. Eight characters still make a badge, eleven stay
  // in the title. A backslash separates folders too, and the dot in `v.dir` is not taken for an
  // extension.
  const std::vector<Case> cases = {
      {TextClip("a", "  one\n\ttwo   three \n"), "one two three", ""},
      {TextClip("b", "<b>bold</b> & co"), "<b>bold</b> & co", ""},
      {ImageClip("c"), "Images", ""},
      {FilesClip("d", {"/home/u/report.pdf"}), "report", "PDF"},
      {FilesClip("e", {"/home/u/a.tar.gz"}), "a.tar", "GZ"},
      {FilesClip("f", {"/home/u/.profile"}), ".profile", ""},
      {FilesClip("g", {"/home/u/notes."}), "notes.", ""},
      {FilesClip("h", {"/home/u/backup.verylongext"}), "backup.verylongext", ""},
      {FilesClip("i", {"/home/u/a.12345678"}), "a", "12345678"},
      {FilesClip("j", {"C:\\docs\\v.dir\\readme"}), "readme", ""},
      {FilesClip("k", {"/x/a.txt", "/y/b.png", "/z/c"}), "a.txt, b.png, c", "3"},
      {FilesClip("l", {}), "", ""},
  };
  for (const Case& c : cases) {
    // Files clips are checked through `FileLabelOf`, which returns the title and the badge apart;
    // the other kinds have no badge and go through `ClipTitle`.
    if (c.clip.Payload.Kind != ClipKind::kFiles) {
      EXPECT_EQ(ClipTitle(En(), c.clip), c.title) << c.clip.ID;
      continue;
    }
    const FileLabel label = FileLabelOf(c.clip);
    EXPECT_EQ(label.title, c.title) << c.clip.ID;
    EXPECT_EQ(label.badge, c.badge) << c.clip.ID;
  }
  // The same path 1234 times: the badge counts entries, not distinct files, and groups the digits.
  std::vector<std::string> many(1234, "/tmp/f");
  EXPECT_EQ(FileLabelOf(FilesClip("m", many)).badge, "1,234");
}

TEST(ClipboardPreview, HeightsOfBitmapsAndTexts) {
  Harness h;
  std::vector<int> got;
  // Measuring needs a `Frame`, which exists only while one is drawn, so the heights are collected
  // inside the callback and compared after `Step`. The list is assigned rather than appended to,
  // so drawing again would not lengthen it.
  tk::Offscreen ui(300, 300, [&](tk::Frame& f) {
    got = {PreviewHeight(f, 100, 50, {}), PreviewHeight(f, 10, 1000, {}), PreviewHeight(f, 1000, 10, {}),
           PreviewHeight(f, 0, 0, TextClip("a", "short")), PreviewHeight(f, 0, 0, TextClip("b", "1\n2\n3")),
           PreviewHeight(f, 0, 0, TextClip("c", std::string(100000, 'w') + "\n")),
           PreviewHeight(f, 0, 0, FilesClip("d", {"/a", "/b"}))};
  });
  ui.Step();
  ASSERT_EQ(got.size(), 7u);
  // A 2:1 bitmap lands between the limits at 173, while the very tall one stops at 220 and the
  // very flat one at 64.
  EXPECT_EQ(got[0], 173);
  EXPECT_EQ(got[1], 220);
  EXPECT_EQ(got[2], 64);
  EXPECT_EQ(got[3], 44);
  EXPECT_GT(got[4], 44);
  EXPECT_LT(got[4], 120);
  // A single line of 100,000 characters wraps and reaches the same upper limit of 220 as the tall
  // bitmap.
  EXPECT_EQ(got[5], 220);
  EXPECT_GT(got[6], 44);  // two lines of paths
}

TEST(ClipboardHistory, EmptyStatesAndSearch) {
  Harness h;
  struct Case {
    bool enabled;
    std::vector<Clip> items;
    std::string query;
    std::string_view shown;
  };
  // With a query, an empty history reads as "no matches" and not as "empty", as the third case
  // shows.
  const std::vector<Case> cases = {
      {true, {}, "", keys::ClipboardEmpty},
      {false, {}, "", keys::ClipboardOff},
      {true, {}, "x", keys::ClipboardNoMatches},
      {true, {TextClip("a", "alpha")}, "zzz", keys::ClipboardNoMatches},
  };
  // The cases share one window and panel, so each sets the switch, the clips and the query; a
  // value left out would carry over from the case before.
  for (const Case& c : cases) {
    h.s.Preferences.Clipboard.Enabled = c.enabled;
    h.s.Clipboard.Items = c.items;
    h.panel.searching = !c.query.empty();
    h.panel.Query = c.query;
    h.Ui().Step();
    EXPECT_NE(h.Ui().Named(En().Text(c.shown)), nullptr) << c.shown;
    EXPECT_EQ(h.Ui().Find("history"), nullptr);
  }
  h.s.Preferences.Clipboard.Enabled = true;
  h.s.Clipboard.Items = {TextClip("a", "Alpha"), TextClip("b", "beta"), FilesClip("f", {"/tmp/ALPHA.txt"})};
  // A query of spaces filters nothing out. `searching` is still true from the last case above, so
  // the queries from here on are set with the search open.
  h.panel.Query = "   ";
  h.Ui().Step();
  EXPECT_EQ(h.panel.items.size(), 2u);  // files clips only while file recording is on
  h.s.Preferences.Clipboard.FilesEnabled = true;
  h.Ui().Step();
  EXPECT_EQ(h.panel.items.size(), 3u);
  // Letter case is ignored: `alpha` finds the text `Alpha` and the file `ALPHA.txt`, and drops
  // `beta`.
  h.panel.Query = "alpha";
  h.Ui().Step();
  ASSERT_EQ(h.panel.items.size(), 2u);
  EXPECT_EQ(h.panel.items[0].ID, "a");
  EXPECT_EQ(h.panel.items[1].ID, "f");
  EXPECT_NE(h.Ui().Find("history/a"), nullptr);
  EXPECT_EQ(h.Ui().Find("history/b"), nullptr);
}

// Clip text is shown as plain text: markup in it is not read as markup.
TEST(ClipboardHistory, ClipTextIsPlainText) {
  Harness h;
  h.s.Clipboard.Items = {TextClip("m", "<b>bold</b> &amp; <i>co")};
  h.Ui().Step();
  int shown = 0;
  // Adds one for each element whose text is the whole raw string. Read as markup, the text would
  // lose its tags and the count would be 0.
  for (const tk::ElementInfo& e : h.Ui().Surface().Elements()) shown += e.text == "<b>bold</b> &amp; <i>co";
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(h.Ui().Get("history/m").name, "<b>bold</b> &amp; <i>co");
}

TEST(ClipboardHistory, KeysSearchAndClose) {
  Harness h;
  h.Ui().Step();
  h.Ui().SendKey(tk::Key::Enter);  // no rows: nothing
  EXPECT_TRUE(h.Calls().empty());
  h.s.Clipboard.Items = {TextClip("a", "one"), TextClip("b", "two"), TextClip("c", "three")};
  h.Ui().Step();
  h.Ui().Step();
  // Up on the first row stays there, and four Downs over three rows stop at the last: the
  // selection does not wrap around.
  h.Ui().SendKey(tk::Key::Up);
  EXPECT_EQ(h.Selected(), "a");
  for (int i = 0; i < 4; ++i) h.Ui().SendKey(tk::Key::Down);
  EXPECT_EQ(h.Selected(), "c");
  EXPECT_TRUE(h.Ui().Get("history/c").selected);
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"PasteClipboard(c)"});
  // From here Enter copies instead of pasting. Up moves from `c` to `b`, so the call names `b`.
  h.s.Clipboard.CopyOnly = true;
  h.Ui().SendKey(tk::Key::Up);
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"CopyClipboard(b)"});
  EXPECT_EQ(h.Ui().Get("history/a/activate").name, En().Text(keys::Copy));
  // The search: opened by its button, narrowed by typing, Enter activates the selection.
  h.Ui().Click("search-open");
  h.Ui().Step();
  h.Ui().Step();
  // `Type` sends its text to the search only if the field holds the focus, so this is checked
  // before typing.
  EXPECT_TRUE(h.Ui().Get("search").focused);
  h.Ui().Type("thr");
  h.Ui().Step();
  EXPECT_EQ(h.panel.items.size(), 1u);
  // `b` was selected and does not match `thr`, so the selection moves to `c`, the one row left.
  // Enter then activates it although the focus is in the field.
  EXPECT_EQ(h.Selected(), "c");
  h.Ui().SendKey(tk::Key::Enter);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"CopyClipboard(c)"});
  h.Ui().SendKey(tk::Key::Escape);  // closes the search, not the window
  h.Ui().Step();
  EXPECT_FALSE(h.panel.searching);
  EXPECT_EQ(h.panel.Query, "");
  EXPECT_EQ(h.Ui().Find("search"), nullptr);
  EXPECT_TRUE(h.Calls().empty());
  h.Ui().Step();
  // With the search already closed, the same key now closes the window.
  h.Ui().SendKey(tk::Key::Escape);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"CloseClipboard"});
  h.Ui().Click("search-open");
  h.Ui().Step();
  h.Ui().Type("zz");
  // The close button must clear the query as Escape does, or `zz` would go on filtering with no
  // field in sight.
  h.Ui().Click("search-close");
  EXPECT_FALSE(h.panel.searching);
  EXPECT_EQ(h.panel.Query, "");
}

TEST(ClipboardHistory, SelectionFollowsItsClip) {
  // At 200 pixels high and 38 per row, about five of the 20 rows fit, so the list has to scroll.
  Harness h(200);
  for (int i = 0; i < 20; ++i) h.s.Clipboard.Items.push_back(TextClip("c" + std::to_string(i), "item " + std::to_string(i)));
  h.Ui().Step();
  h.Ui().Step();
  h.Ui().SendKey(tk::Key::Down);
  h.Ui().SendKey(tk::Key::Down);
  EXPECT_EQ(h.panel.selected, 2);
  // An insertion above the selection shifts its index from 2 to 3 while the id stays `c2`: the
  // selection is held by id, not by position.
  h.s.Clipboard.Items.insert(h.s.Clipboard.Items.begin(), TextClip("new", "new copy"));
  h.Ui().Step();
  EXPECT_EQ(h.panel.selected, 3);
  EXPECT_EQ(h.Selected(), "c2");
  // Far down the list the view scrolls with the selection.
  for (int i = 0; i < 14; ++i) h.Ui().SendKey(tk::Key::Down);
  // Index 3 plus 14 presses is 17, and since `new` sits at index 0, that is `c16`.
  EXPECT_EQ(h.Selected(), "c16");
  h.Ui().Step();
  EXPECT_LE(h.panel.rowsBuilt, 12);
  const tk::ElementInfo& list = h.Ui().Get("history");
  const tk::ElementInfo& row = h.Ui().Get("history/c16");
  // The selected row must lie wholly inside the list, top and bottom, with half a pixel allowed
  // for rounding.
  EXPECT_GE(row.bounds.y, list.bounds.y);
  EXPECT_LE(row.bounds.y + row.bounds.h, list.bounds.y + list.bounds.h + 0.5f);
  // The selected clip goes: the first row, scrolled back to the top.
  h.s.Clipboard.Items.erase(h.s.Clipboard.Items.begin() + 17);
  h.Ui().Step();
  h.Ui().Step();
  // The removed clip was at index 17, where `c17` now stands. The selection does not pass to that
  // neighbour but starts over at 0.
  EXPECT_EQ(h.panel.selected, 0);
  EXPECT_EQ(h.Selected(), "new");
  ASSERT_NE(h.Ui().Find("history/new"), nullptr);
  EXPECT_NEAR(h.Ui().Get("history/new").bounds.y, h.Ui().Get("history").bounds.y, 0.5f);
}

TEST(ClipboardHistory, UsableRowsPinsAndActivation) {
  Harness h;
  const std::vector<std::string> two = {"/tmp/a.txt", "/tmp/b.txt"};
  h.s.Preferences.Clipboard.FilesEnabled = true;
  h.s.Clipboard.Items = {TextClip("t", "text"), FilesClip("ok", two), FilesClip("gone", two), FilesClip("dir", two),
                         FilesClip("short", two), FilesClip("nometa", two)};
  // Builds metadata for the two paths. The flags apply to the second file alone, so one bad file
  // is enough to disable the clip; `n` = 1 drops that file from the list.
  auto files = [](bool avail2, bool dir2, int n) {
    runtime::ClipboardMeta m;
    m.Files = {{"a.txt", "/tmp/a.txt", false, true}, {"b.txt", "/tmp/b.txt", dir2, avail2}};
    m.Files.resize(std::size_t(n));
    return m;
  };
  h.s.Clipboard.Meta = {{"ok", files(true, false, 2)}, {"gone", files(false, false, 2)},
                        {"dir", files(true, true, 2)}, {"short", files(true, false, 1)}};
  h.Ui().Step();
  const std::vector<std::pair<std::string, bool>> usable = {{"t", true},     {"ok", true},    {"gone", false},
                                                            {"dir", false},  {"short", false}, {"nometa", false}};
  for (const auto& [id, on] : usable) {
    EXPECT_EQ(Usable(h.s, h.s.Clipboard.Items[0]), true);
    EXPECT_EQ(h.Ui().Get("history/" + id + "/paste-item").enabled, on) << id;
    EXPECT_EQ(h.Ui().Get("history/" + id + "/activate").enabled, on) << id;
    // Both ways to activate are clicked: a usable row gives two paste calls, a disabled one none.
    h.Ui().Click("history/" + id + "/paste-item");
    h.Ui().Click("history/" + id + "/activate");
    const std::vector<std::string> want = on ? std::vector<std::string>{"PasteClipboard(" + id + ")", "PasteClipboard(" + id + ")"}
                                             : std::vector<std::string>{};
    EXPECT_EQ(h.Calls(), want) << id;
  }
  EXPECT_EQ(h.Ui().Get("history/ok/activate").name, En().Text(keys::ClipboardPaste));
  EXPECT_EQ(h.Ui().Get("history/ok").name, "a.txt, b.txt");
  // The pin slot holds the pin only under the pointer; a pin click does not activate.
  EXPECT_EQ(h.Ui().Find("history/t/pin"), nullptr);
  h.Ui().Hover("history/t");
  h.Ui().Step();
  ASSERT_NE(h.Ui().Find("history/t/pin"), nullptr);
  EXPECT_EQ(h.Ui().Get("history/t/pin").name, En().Text(keys::ClipboardPin));
  h.Ui().Click("history/t/pin");
  // The second argument is the wanted value, not the present one. The button's name follows the
  // state, so the test sets `Pinned` itself before looking again.
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"PinClipboard(t, true)"});
  h.s.Clipboard.Items[0].Pinned = true;
  h.Ui().Step();
  EXPECT_EQ(h.Ui().Get("history/t/pin").name, En().Text(keys::ClipboardUnpin));
  h.s.Clipboard.Busy = true;
  h.Ui().Step();
  EXPECT_FALSE(h.Ui().Get("history/t/pin").enabled);
  h.Ui().Click("history/t/pin");
  EXPECT_TRUE(h.Calls().empty());
  // While a clip is in use nothing activates.
  h.s.Clipboard.Busy = false;
  // `Busy` was cleared first, so what is disabled now is due to `Using` alone. It blocks even a
  // text clip, which has no files to be missing.
  h.s.Clipboard.Using = true;
  h.Ui().Step();
  h.Ui().Click("history/t/paste-item");
  EXPECT_FALSE(h.Ui().Get("history/t/pin").enabled);
  EXPECT_FALSE(Usable(h.s, h.s.Clipboard.Items[0]));
  EXPECT_TRUE(h.Calls().empty());
}

TEST(ClipboardHistory, PreviewAfterTheWait) {
  Harness h;
  // `fits` shows its whole text in the row and gets no preview. `lines` is short too, but its line
  // break is lost in the one-line title; `long` is too wide for the row.
  h.s.Clipboard.Items = {TextClip("fits", "short"), TextClip("lines", "one\ntwo"),
                         TextClip("long", std::string(300, 'x')), ImageClip("img")};
  h.s.Clipboard.Meta["img"].Thumbnail = Solid(100, 50);
  h.Ui().Step();
  h.Ui().Hover("history/fits/paste-item");
  h.Ui().Step(0.6);
  EXPECT_TRUE(h.Calls().empty());
  for (const std::string id : {"lines", "long"}) {
    h.Ui().Hover("history/" + id + "/paste-item");
    EXPECT_TRUE(h.Calls().empty()) << id;
    h.Ui().Step(0.3);
    EXPECT_TRUE(h.Calls().empty()) << id;  // still waiting
    // A resting pointer sends no further events, so the window has to ask for a frame itself or
    // the wait would never be seen to end.
    ASSERT_TRUE(h.Ui().Surface().FrameWanted().has_value());
    // 0.3 and 0.2 add up to 0.5, past the wait of 0.45.
    h.Ui().Step(0.2);
    const std::vector<std::string> calls = h.Calls();
    ASSERT_EQ(calls.size(), 1u) << id;
    // `rfind` from position 0 tests for a prefix; the height that follows is left open.
    EXPECT_EQ(calls[0].rfind("HoverClipboard(" + id + ", _, ", 0), 0u) << calls[0];
  }
  const tk::Rect main = h.Ui().Get("history/img/paste-item").bounds;
  h.Ui().Surface().PointerMove({main.x + 20, main.y + main.h / 2});  // over the thumbnail
  h.Ui().Step();
  h.Ui().Step(0.5);
  // The thumbnail is 100 × 50, and 173 is what `PreviewHeight` gives for that size.
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"HoverClipboard(img, _, 173)"});
  h.Ui().Surface().PointerLeave();
  h.Ui().Step();
  // Read with `Take`, because `Calls` would drop the very request checked here: the empty one that
  // follows when the pointer leaves.
  EXPECT_EQ(h.actions.Take(), std::vector<std::string>{"HoverClipboard(, _, 0)"});
}

// The preview asked for beside the popup is anchored to the popup's whole width at the hovered
// row (so it opens past the popup's edge, never over its own list), for each kind of row.
TEST(ClipboardHistory, ThePreviewIsAnchoredToThePopupsEdgeAtTheRow) {
  // The recorder writes the anchor as `_`, so this subclass keeps the last rectangle asked for per
  // clip id. It still passes the call on, and skips the empty requests, which belong to no clip.
  struct Anchors final : runtime::testing::RecordingActions {
    using RecordingActions::RecordingActions;
    void HoverClipboard(const std::string& id, runtime::Rect anchor, int height) override {
      RecordingActions::HoverClipboard(id, anchor, height);
      if (!id.empty()) asked[id] = anchor;
    }
    std::map<std::string, runtime::Rect> asked;
  };
  runtime::State s;
  s.Preferences.Clipboard.Enabled = true;
  s.Preferences.Clipboard.FilesEnabled = true;
  s.Platform = "linux-amd64";
  // The files clip has no metadata and so cannot be used, yet its preview is expected all the
  // same.
  s.Clipboard.Items = {TextClip("long", std::string(300, 'x')), FilesClip("files", {"/tmp/a.txt", "/tmp/b.txt"}),
                       ImageClip("img")};
  s.Clipboard.Meta["img"].Thumbnail = Solid(100, 50);
  Anchors actions(&s);
  Panel panel;
  constexpr float kWidth = 340;
  Window w(kWidth, 400, 0, [&](tk::Frame& f, const theme::Tokens& t) { Render(panel, f, s, actions, t); });
  w.ui.Step();
  for (const std::string id : {"long", "files", "img"}) {
    SCOPED_TRACE(id);
    const tk::Rect main = w.ui.Get("history/" + id).bounds;
    w.ui.Surface().PointerMove({main.x + 28, main.y + main.h / 2});
    w.ui.Step();
    w.ui.Step(0.6);
    // Must come before the lookup: `operator[]` would add an empty rectangle for a missing id and
    // hide that no request was made.
    ASSERT_TRUE(actions.asked.count(id));
    const runtime::Rect a = actions.asked[id];
    const tk::Rect row = w.ui.Get("history/" + id).bounds;
    // Only the vertical position and height come from the row; across, the anchor runs from 0 to
    // the full 340, not along the row's own edges.
    EXPECT_EQ(a, (runtime::Rect{0, row.y, kWidth, row.h}));
  }
}

// The card fills the popup window and holds the keyboard focus: nothing is drawn in the window's
// square corners outside its rounded edge (a focus ring around the card would show only there).
TEST(ClipboardHistory, NothingIsDrawnOutsideTheRoundedCard) {
  Harness h;
  h.s.Clipboard.Items = {TextClip("t", "text")};
  h.Ui().Step();
  h.Ui().Step();
  // Without the focus no ring could be drawn, and the check of the corners would prove nothing.
  ASSERT_NE(h.Ui().Surface().Focused(), 0u);
  const tk::RgbaImage img = h.Ui().Render();
  const int w = img.width - 1, hgt = img.height - 1;
  for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {w, 0}, {w - 1, 0}, {0, hgt}, {w, hgt}}) {
    EXPECT_EQ(img.At(x, y).a, 0) << x << "," << y;
  }
}

TEST(ClipboardStatus, RetryOnlyForALoadFailure) {
  struct Case {
    std::string error, platform;
    bool files;
    std::string button;
  };
  // An empty `button` means that neither may appear. The settings button needs all three: the
  // re-copy error, macOS and file recording switched on.
  const std::vector<Case> cases = {
      {"", "linux-amd64", false, ""},
      {std::string(keys::ClipboardLoadFailed), "linux-amd64", false, "retry"},
      {std::string(keys::ClipboardSaveFailed), "linux-amd64", false, ""},
      {std::string(keys::ClipboardAccessRequired), "linux-amd64", true, ""},
      {std::string(keys::ClipboardAccessRequired), "windows-amd64", true, ""},
      {std::string(keys::ClipboardAccessReCopy), "darwin-arm64", true, "access-settings"},
      {std::string(keys::ClipboardAccessReCopy), "darwin-arm64", false, ""},
  };
  for (const Case& c : cases) {
    runtime::State s;
    s.Clipboard.Error = c.error;
    s.Platform = c.platform;
    s.Preferences.Clipboard.FilesEnabled = c.files;
    runtime::testing::RecordingActions actions(&s);
    Window w(400, 120, [&](tk::Frame& f, const theme::Tokens& t) { Status(f, s, actions, t); });
    w.ui.Step();
    if (!c.error.empty()) {
      EXPECT_NE(w.ui.Named(En().Text(c.error)), nullptr) << c.error;
    }
    // Both ids are looked up in every case, so the wrong button showing up fails as well as the
    // right one missing.
    EXPECT_EQ(w.ui.Find("retry") != nullptr, c.button == "retry") << c.error;
    EXPECT_EQ(w.ui.Find("access-settings") != nullptr, c.button == "access-settings") << c.error;
    if (c.button.empty()) continue;
    w.ui.Click(c.button);
    EXPECT_EQ(actions.Take(), std::vector<std::string>{c.button == "retry" ? "RetryClipboard" : "OpenClipboardFileSettings"});
    // Set after the click, so the call above was made while the button was enabled; the next frame
    // must show it disabled.
    s.Clipboard.Busy = true;
    w.ui.Step();
    if (c.button == "retry") {
      EXPECT_FALSE(w.ui.Get("retry").enabled);
    }
  }
}

// Thousands of clips of tens of MiB each: a frame reads a bounded head of each clip once, and
// builds only the rows in view.
TEST(ClipboardHistory, LargeHistoryKeepsFramesBounded) {
  Harness h;
  const std::string big(50u << 20, 'a');
  const std::string medium(16u << 10, 'b');
  for (int i = 0; i < 2000; ++i) {
    // Clips 0, 500, 1000 and 1500 get 50 MiB of `a`, the other 1996 get 16 KiB of `b` followed by
    // their number. The number starts at byte 16,384, far past the 4096 that are read.
    h.s.Clipboard.Items.push_back(
        TextClip(std::string("c").append(std::to_string(i)), i % 500 == 0 ? big : medium + std::to_string(i)));
  }
  h.Ui().Step();
  // 2000 clips at 4096 bytes each allow 8,192,000 bytes, a small part of the text held in the
  // state.
  EXPECT_LE(h.panel.textRead, 2000 * std::int64_t(kTextCap));
  EXPECT_LE(h.panel.rowsBuilt, 20);
  int rows = 0;
  // Counts the rows in the element tree itself, so the limit does not rest on the panel's own
  // counter.
  for (const tk::ElementInfo& e : h.Ui().Surface().Elements()) rows += e.role == tk::Role::ListItem;
  EXPECT_LE(rows, 20);
  EXPECT_EQ(h.panel.items.size(), 2000u);
  for (const Clip& c : h.panel.items) ASSERT_LE(c.Payload.Text.size(), kTextCap);
  h.Ui().Step();
  EXPECT_EQ(h.panel.textRead, 0);  // cut once per clip id
  // A search over every clip reads the heads only, and a title is a head's.
  h.panel.searching = true;
  h.panel.Query = "b1999";  // beyond the head of clip 1999
  h.Ui().Step();
  EXPECT_EQ(h.panel.textRead, 0);
  EXPECT_TRUE(h.panel.items.empty());
  h.panel.Query = "bbb";
  h.Ui().Step();
  // All but the four clips of `a`, searched without reading any clip text again. The first match
  // is `c1`, so its row is in view below.
  EXPECT_EQ(h.panel.items.size(), 1996u);
  EXPECT_LE(h.Ui().Get("history/c1").name.size(), kTextCap);
  // Scrolled to the end, the rows there are built and no others.
  for (int i = 0; i < 3000; ++i) h.Ui().Surface().KeyPress(tk::Key::Down);
  h.Ui().Step();
  h.Ui().Step();
  // 3000 presses are more than the 1996 rows, and the selection stops at the last one; `c1` has
  // scrolled out and is no longer built.
  EXPECT_NE(h.Ui().Find("history/c1999"), nullptr);
  EXPECT_EQ(h.Ui().Find("history/c1"), nullptr);
  EXPECT_LE(h.panel.rowsBuilt, 20);
}

}  // namespace
}  // namespace tovami::ui::clipboard
