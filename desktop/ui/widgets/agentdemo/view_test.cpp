/*
 * Runs the demo in an offscreen window with a clock the tests set by hand, and looks at the
 * elements the toolkit really built. One test walks the flow forward through its steps, one
 * follows the copy button's label through its change, and one compares the finished still with
 * stored images in light and dark. Elements are found by the path of their keys, such as
 * "agent/field/send", so renaming a key in view.cpp breaks the lookups here.
 */
#include "desktop/ui/widgets/agentdemo/view.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/screencast/testing/golden.h"

namespace tovami::ui::agentdemo {
namespace {

namespace golden = screencast::testing;
using screencast::Ms;

// A whole number of 9.6 s loops after the epoch: loop time 0.
const support::WallTime kLoopStart{std::chrono::nanoseconds(9'600'000'000LL * 177'083'333LL)};
const std::string kPrompt = "Help me report a problem with Tovami: ask me what happened, then file a GitHub issue.";

// now and tokens are declared before ui because ui's callback reads the one and writes the other:
// members are built in this order and destroyed in reverse. The callback holds this, so a Window
// has to stay where it was created.
struct Window {
  support::WallTime now = kLoopStart;
  theme::Tokens tokens;
  tk::Offscreen ui;

  // The comma expression loads the resources first and then yields 340 as the width, so they are
  // there before the offscreen window is constructed.
  explicit Window(bool reduced = false, bool dark = false)
      : ui((features::testing::LoadResources(), 340.0f), 500,
           [this](tk::Frame& f) {
             tokens = theme::Apply(f);
             Render(f, copy::For("en"), kPrompt, tokens, [this](double) { return now; });
           },
           tk::SystemPreferences{dark, false, reduced}) {}
  // Moves the clock to an instant counted from the start of a loop and steps twice with the clock
  // held there. The cast fits the time to the wall clock's own duration type, whose tick may be
  // coarser.
  void At(int ms) {
    now = kLoopStart + std::chrono::duration_cast<support::WallTime::duration>(Ms(ms));
    ui.Step();
    ui.Step();
  }
};

// A single window goes forward through the loop, so each stop carries over the elements of the one
// before, as on screen. The instants match those of the pure tests in agentdemo_test.cpp.
TEST(AgentDemoWindow, TheFlowAtItsInstants) {
  const theme::Tokens t = theme::Resolve(false);
  Window w;
  w.At(2000);
  EXPECT_NE(w.ui.Find("prompt-card"), nullptr);
  EXPECT_NE(w.ui.Named("Copied"), nullptr);
  EXPECT_EQ(w.ui.Find("agent"), nullptr);

  w.At(2300);
  EXPECT_NE(w.ui.Find("agent"), nullptr);
  EXPECT_NE(w.ui.Named("Ask Codex anything"), nullptr);
  // An empty reply builds no element at all, so the lookup finds nothing rather than an empty
  // text.
  EXPECT_EQ(w.ui.Find("agent/reply"), nullptr);

  w.At(3500);
  EXPECT_EQ(w.ui.Get("agent/field").look.border_color, t.AccentInk);
  EXPECT_NE(w.ui.Find("paste"), nullptr);
  EXPECT_NE(w.ui.Named("Ctrl+V"), nullptr);
  EXPECT_NE(w.ui.Find("agent/field/placeholder"), nullptr);

  w.At(3700);
  EXPECT_NE(w.ui.Find("agent/field/pasted"), nullptr);
  EXPECT_EQ(w.ui.Get("agent/field/send").look.background, t.Text);

  w.At(4600);
  EXPECT_NE(w.ui.Find("agent/asked"), nullptr);
  EXPECT_NE(w.ui.Find("agent/field/placeholder"), nullptr);
  EXPECT_EQ(w.ui.Get("agent/field").look.border_color, t.CardBorder);

  w.At(5500);
  // Half of the sentence, cut by the same Head helper, so the check doesn't depend on how many
  // characters that is.
  EXPECT_EQ(w.ui.Get("agent/reply").text, screencast::Head("I'll ask a few questions, then file the issue.", 0.5f));
  EXPECT_EQ(w.ui.Find("agent/issue"), nullptr);
  w.At(6300);
  EXPECT_NE(w.ui.Find("agent/issue"), nullptr);
  // The live demo still wants another frame after its last step, since the loop goes on.
  EXPECT_TRUE(w.ui.Surface().FrameWanted().has_value());
}

// The copy button's label stays inside its pill while "Copy" turns into "Copied", in English and
// Chinese: the leaving label does not push the new one aside.
TEST(AgentDemoWindow, TheCopyLabelStaysInsideItsPill) {
  for (const char* language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    support::WallTime now = kLoopStart;
    theme::Tokens tokens;
    // Built by hand instead of through Window, which is fixed to English.
    tk::Offscreen ui((features::testing::LoadResources(), 340.0f), 500, [&](tk::Frame& f) {
      tokens = theme::Apply(f);
      Render(f, copy::For(language), kPrompt, tokens, [&](double) { return now; });
    });
    const copy::Catalog c = copy::For(language);
    int seen = 0;
    // 21 steps of 50 ms around the click at 1400 ms. Step(0.05) moves the toolkit's time by the
    // same amount as the clock, so the labels' transitions run at their true pace beside the flow.
    for (int ms = 1200; ms <= 2200; ms += 50) {
      now = kLoopStart + std::chrono::duration_cast<support::WallTime::duration>(Ms(ms));
      ui.Step(0.05);
      const tk::ElementInfo* button = ui.Find("prompt-card/copy");
      ASSERT_NE(button, nullptr) << ms;
      for (const std::string& label : {c.Text(copy::keys::Copy), c.Text(copy::keys::Copied)}) {
        // The label is also the key, so during the change both elements can be found: the old one
        // fading out and the new one coming in. One that is absent at this instant is skipped.
        const tk::ElementInfo* e = ui.Find("prompt-card/copy/" + label);
        if (!e) continue;
        ++seen;
        const tk::Rect b = button->bounds, r = e->bounds;
        EXPECT_GE(r.x, b.x) << label << " at " << ms;
        EXPECT_LE(r.x + r.w, b.x + b.w) << label << " at " << ms;
        EXPECT_NEAR(r.x + r.w / 2, b.x + b.w / 2, 1) << label << " is centred at " << ms;
      }
    }
    // Guards against a loop that skipped everything: if the lookups found no label, the checks
    // above would pass without testing anything.
    EXPECT_GT(seen, 10);
  }
}

TEST(AgentDemoWindow, StillFrameInLightAndDark) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Window w(true, dark);
    w.At(1000);  // any time: the finished flow
    // Lets the enter transitions finish, so that the image below doesn't catch a half-faded
    // element.
    w.ui.Settle();
    EXPECT_FALSE(w.ui.Surface().FrameWanted().has_value());
    EXPECT_NE(w.ui.Find("agent/issue"), nullptr);
    EXPECT_NE(w.ui.Find("agent/asked"), nullptr);
    EXPECT_NE(w.ui.Named("Issue opened"), nullptr);
    const tk::ElementInfo& root = w.ui.Get("agentdemo");
    EXPECT_EQ(root.role, tk::Role::Image);
    EXPECT_EQ(root.name, "A coding agent turns the copied prompt into a GitHub issue");
    const tk::RgbaImage image = w.ui.Render();
    golden::ExpectGolden(image, std::string("desktop/ui/widgets/agentdemo/testdata/finished-") + (dark ? "dark" : "light") + ".png");
    const theme::Tokens t = theme::Resolve(dark);
    // Unzoomed, the send button sits where the layout put it, in `Subtle` (nothing pasted).
    const tk::Rect send = w.ui.Get("agent/field/send").bounds;
    // Window, field and button offsets add up to 20 + 12 + 276 - 10 - 24 = 274, which holds only
    // at zoom 1 with the stage in the corner.
    EXPECT_FLOAT_EQ(send.x, 20 + 12 + 276 - 10 - 24);
    // The icon is 12 wide in a button of 24 and covers 6 to 18, so a sample at 5 hits the plain
    // background beside it.
    EXPECT_TRUE(golden::Near(golden::At(image, send.x + 5, send.y + 12), t.Subtle, 3));
    const tk::Rect card = w.ui.Get("agent/issue").bounds;
    // 6 in from the right edge lies within the card's padding of 12, clear of any text.
    EXPECT_TRUE(golden::Near(golden::At(image, card.x + card.w - 6, card.y + card.h / 2), t.Card, 3));
  }
}

}  // namespace
}  // namespace tovami::ui::agentdemo
