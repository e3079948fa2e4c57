/*
 * Drives the real view in an offscreen window at chosen instants and checks the element tree, the
 * layout and the pixels. Time comes from a clock lambda that returns a variable, so a test sets
 * the instant, steps the window and then looks elements up by key path or accessible name. Most
 * tests share the Window fixture; the one about cut words builds its own narrower window for each
 * sentence. Golden images guard the finished still in light and dark.
 */
#include "desktop/ui/widgets/showcase/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/support/text.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/screencast/testing/golden.h"

namespace tovami::ui::showcase {
namespace {

namespace golden = screencast::testing;
using screencast::Ms;

// 1,700,000,000 s is a whole number of 6.4 s loops: loop time 0.
const support::WallTime kLoopStart{std::chrono::seconds(1'700'000'000)};
// Mixes Han, which may be cut anywhere, with Latin words, which may not. It is passed to Render
// directly, so the catalog's own sentence plays no part here.
const std::string kSentence = "把这个 PR merge 到 main 之前，先跑一下 CI。";

// An offscreen window whose fields are the view's inputs. The build lambda reads them anew for
// each frame, so a test sets mode, legend or radii before calling At. The lambda holds this, so a
// Window must stay where it was constructed.
struct Window {
  int mode = Looping;
  std::string legend = "Fn";
  std::vector<float> radii;
  support::WallTime now = kLoopStart;
  theme::Tokens tokens;
  // Declared last: the fields the build lambda uses are constructed before it and destroyed after
  // it.
  tk::Offscreen ui;

  // The comma expression loads the resources before the offscreen window is constructed and then
  // yields w. Empty levels select the breathing ones.
  explicit Window(bool reduced = false, bool dark = false, float w = 400, float h = 360)
      : ui((features::testing::LoadResources(), w), h,
           [this](tk::Frame& f) {
             tokens = theme::Apply(f);
             f.Root().Background(tokens.Canvas).Children([&] {
               Render(f, copy::For("en"), mode, legend, {}, tokens, radii, kSentence,
                      [this](double) { return now; });
             });
           },
           tk::SystemPreferences{dark, false, reduced}) {}
  // Moves the clock to a time counted from the loop's start, then steps twice, because Render
  // sizes its layers from the previous layout.
  void At(screencast::Time loop) {
    now = kLoopStart + std::chrono::duration_cast<support::WallTime::duration>(loop);
    ui.Step();
    ui.Step();
  }
};

// One window walks through the loop, so each stage must also clear away what the stage before it
// showed.
TEST(ShowcaseWindow, TheLoopAtItsInstants) {
  Window w;
  w.At(Ms(0));  // listening, nothing typed: the hold key's cap
  EXPECT_NE(w.ui.Find("pill/listening/legend"), nullptr);
  EXPECT_NE(w.ui.Named("Fn"), nullptr);
  EXPECT_EQ(w.ui.Find("pill/listening/typed"), nullptr);
  EXPECT_NE(w.ui.Find("caret"), nullptr);
  // A wanted frame is what keeps the loop running.
  EXPECT_TRUE(w.ui.Surface().FrameWanted().has_value());

  w.At(Ms(1800));  // half the sentence typed, shown by its tail
  // Half of 31 code points is 15, "把这个 PR merge 到 "; its last eight are "merge 到 ", which already
  // start at a word.
  const std::string typed = Tail(Head(kSentence, 0.5f));
  EXPECT_EQ(w.ui.Get("pill/listening/typed").text, typed);
  // Searching backwards from position 0 makes rfind a test for a prefix.
  EXPECT_EQ(typed.rfind("…", 0), 0u);
  EXPECT_EQ(w.ui.Find("pill/listening/legend"), nullptr);

  w.At(Ms(3600));  // inserted
  EXPECT_NE(w.ui.Find("pill/inserted"), nullptr);
  EXPECT_NE(w.ui.Named("Inserted"), nullptr);
  EXPECT_EQ(w.ui.Get("sentence").text, kSentence);
  EXPECT_EQ(w.ui.Find("caret"), nullptr);

  w.legend.clear();
  // 6400 ms is one full period, so progress is back at 0 and no text is typed.
  w.At(Ms(6400));  // the loop again, without a legend: only the voice mark
  EXPECT_NE(w.ui.Find("pill/listening/mark"), nullptr);
  EXPECT_EQ(w.ui.Find("pill/listening/legend"), nullptr);
  EXPECT_EQ(w.ui.Find("pill/listening/typed"), nullptr);
}

// Through the whole typing phase the pill's text, drawn in the real layout, lies inside the pill
// and neither starts nor ends inside a word, for the mixed sentence and an English one.
TEST(ShowcaseWindow, ThePillNeverCutsAWord) {
  for (const std::string& sentence : {kSentence, std::string("Let's move the design review to Thursday at three.")}) {
    SCOPED_TRACE(sentence);
    support::WallTime now = kLoopStart;
    // At 320 this window is narrower than the fixture's default 400, which leaves the pill less
    // room.
    tk::Offscreen ui((features::testing::LoadResources(), 320.0f), 560, [&](tk::Frame& f) {
      const theme::Tokens tokens = theme::Apply(f);
      f.Root().Background(tokens.Canvas).Children([&] {
        Render(f, copy::For("en"), Looping, "Fn", {}, tokens, {}, sentence, [&](double) { return now; });
      });
    });
    // Compared as code points: in UTF-8 a Han character takes three bytes, so byte positions would
    // not show the neighbouring characters.
    const std::u32string all = support::DecodeUtf8(sentence);
    // Only ASCII letters form words here; Han, spaces, punctuation and the apostrophe count as
    // breaks.
    auto letter = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
    int shown = 0;
    // Sixty instants, from 0 to 3540 ms; at 3600 the sentence is inserted and the typed text is
    // gone.
    for (int ms = 0; ms < 3600; ms += 60) {
      now = kLoopStart + std::chrono::duration_cast<support::WallTime::duration>(Ms(ms));
      ui.Step();
      ui.Step();
      const tk::ElementInfo* typed = ui.Find("pill/listening/typed");
      // Until a first whole word is typed the pill has no typed element.
      if (!typed) continue;
      ++shown;
      std::string text = typed->text;
      if (text.rfind("…", 0) == 0) text = text.substr(std::string("…").size());
      const std::u32string part = support::DecodeUtf8(text);
      const std::size_t at = all.find(part);
      // An assertion rather than an expectation, because the position is used as an index below.
      ASSERT_NE(at, std::u32string::npos) << text;
      const std::size_t end = at + part.size();
      // A word is cut when letters stand on both sides of the edge: "n review" would start between
      // the g and the n of "design". The position checks keep both lookups inside the sentence.
      EXPECT_FALSE(at > 0 && letter(all[at - 1]) && letter(all[at])) << "starts inside a word: " << typed->text;
      EXPECT_FALSE(end < all.size() && letter(all[end - 1]) && letter(all[end])) << "ends inside a word: " << typed->text;
      const tk::Rect pill = ui.Get("pill").bounds, r = typed->bounds;
      EXPECT_GE(r.x, pill.x) << typed->text;
      EXPECT_LE(r.x + r.w, pill.x + pill.w) << typed->text;
    }
    // Without this the test would pass if the typed element never appeared and every instant were
    // skipped.
    EXPECT_GT(shown, 20);
  }
}

TEST(ShowcaseWindow, StillFormsAndReducedMotion) {
  Window listening;
  listening.mode = Listening;
  // At this instant the loop would be more than halfway through typing, so a missing typed element
  // shows that the mode holds still.
  listening.At(Ms(2000));
  EXPECT_NE(listening.ui.Find("pill/listening/legend"), nullptr);  // never typed text
  EXPECT_EQ(listening.ui.Find("pill/listening/typed"), nullptr);
  EXPECT_NE(listening.ui.Find("caret"), nullptr);
  EXPECT_TRUE(listening.ui.Surface().FrameWanted().has_value());  // the mark and the caret move

  Window still(true);  // the listening still under reduced motion shows its caret
  still.mode = Listening;
  still.At(Ms(100));
  // The caret is fully opaque instead of taking the opacity of its blink phase.
  EXPECT_EQ(still.ui.Get("caret").look.opacity, 1);

  Window reduced(true);
  reduced.At(Ms(100));
  // Settled first, so a transition still under way is not what asks for a frame.
  reduced.ui.Settle();
  EXPECT_NE(reduced.ui.Find("pill/inserted"), nullptr);
  EXPECT_FALSE(reduced.ui.Surface().FrameWanted().has_value());
  const tk::ElementInfo& root = reduced.ui.Get("showcase");
  EXPECT_EQ(root.role, tk::Role::Image);
  EXPECT_EQ(root.name, "Illustration of Tovami dictating into another app");
}

// One radius serves all corners, four are taken clockwise from the top left, and any other count
// tried here, two, gives square corners.
TEST(ShowcaseWindow, CornerRadii) {
  struct Case {
    std::vector<float> radii;
    float tl, tr, br, bl;
  };
  for (const Case& c : std::vector<Case>{{{13}, 13, 13, 13, 13}, {{13, 13, 0, 0}, 13, 13, 0, 0}, {{13, 13}, 0, 0, 0, 0}}) {
    Window w(true);
    w.radii = c.radii;
    w.At(Ms(0));
    const tk::Radii r = w.ui.Get("showcase").look.radii;
    EXPECT_EQ(r.top_left, c.tl);
    EXPECT_EQ(r.top_right, c.tr);
    EXPECT_EQ(r.bottom_right, c.br);
    EXPECT_EQ(r.bottom_left, c.bl);
  }
}

TEST(ShowcaseWindow, StillFrameInLightAndDark) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Reduced motion selects the inserted still, so the picture does not depend on the point in
    // the loop.
    Window w(true, dark);
    w.radii = {13, 13, 0, 0};
    w.At(Ms(0));
    w.ui.Settle();
    const tk::RgbaImage image = w.ui.Render();
    golden::ExpectGolden(image, std::string("desktop/ui/widgets/showcase/testdata/inserted-") + (dark ? "dark" : "light") + ".png");
    const theme::Tokens t = theme::Resolve(dark);
    const tk::Rect editor = w.ui.Get("editor").bounds;
    EXPECT_FLOAT_EQ(editor.w, 248);
    EXPECT_TRUE(golden::Near(golden::At(image, editor.x + 210, editor.y + 32), t.Card, 3));  // right of the placeholder bars
    const tk::Rect pill = w.ui.Get("pill").bounds;
    EXPECT_FLOAT_EQ(pill.y, editor.y + editor.h - 22);  // overlapping the editor by 22
    // The pill's surface is 240/255 opaque over the backdrop: within 15 of its colour.
    const tk::Color surface{t.PillSurface.r, t.PillSurface.g, t.PillSurface.b, 255};
    // The backdrop shows through by 15/255, which shifts a channel by at most 15; the limit of 16
    // leaves one step for rounding.
    EXPECT_TRUE(golden::Near(golden::At(image, pill.x + pill.w - 8, pill.y + pill.h / 2), surface, 16));
  }
}

}  // namespace
}  // namespace tovami::ui::showcase
