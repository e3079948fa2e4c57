/*
 * Draws the stepper in an offscreen window and checks its dots by the keys "0", "1" and so on,
 * along with the accessible step name. One test settles the window and compares resting sizes and
 * colours for several positions. The other changes the position between frames and samples the
 * animation while it runs and once it has settled.
 */
#include "desktop/ui/features/stepper/stepper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"

namespace tovami::ui::stepper {
namespace {

namespace tk = platform::ui;
using features::testing::Advance;
using features::testing::Window;

// The view captures this by reference, so a changed field shows up in the next frame without
// rebuilding the window.
struct Steps {
  int current = 0, last = 0;
};

TEST(Stepper, DotsByPosition) {
  const theme::Tokens t = theme::Resolve(false);
  struct Case {
    int current, last;
    std::string name;
    std::vector<std::pair<float, tk::Color>> dots;
  };
  // The row has last + 1 dots, and the name counts from one: current 1 and last 3 give "Step 2 of
  // 4" with four dots. In the final case current is past last, so no dot is wide and all three are
  // faint.
  const std::vector<Case> cases{
      {0, 0, "Step 1 of 1", {{22, t.Text}}},
      {1, 3, "Step 2 of 4", {{6, t.Faint}, {22, t.Text}, {6, t.CardBorder}, {6, t.CardBorder}}},
      {3, 2, "Step 4 of 3", {{6, t.Faint}, {6, t.Faint}, {6, t.Faint}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const copy::Catalog catalog = copy::For("en");
    Window w(300, 40, [&](tk::Frame& f, const theme::Tokens& tokens) { Render(f, catalog, c.current, c.last, tokens); });
    w.ui.Settle();
    ASSERT_NE(w.ui.Named(c.name), nullptr);
    // Keys start at 0, so the key equal to the count must find nothing; this catches a surplus
    // dot.
    EXPECT_EQ(w.ui.Find(std::to_string(c.dots.size())), nullptr);
    for (std::size_t i = 0; i < c.dots.size(); ++i) {
      const tk::ElementInfo& dot = w.ui.Get(std::to_string(i));
      EXPECT_FLOAT_EQ(dot.bounds.w, c.dots[i].first) << i;
      EXPECT_FLOAT_EQ(dot.bounds.h, 6) << i;
      EXPECT_EQ(dot.look.background, c.dots[i].second) << i;
    }
  }
}

TEST(Stepper, AdvancingSpringsTheWidthAndFadesTheColour) {
  const theme::Tokens t = theme::Resolve(false);
  const copy::Catalog catalog = copy::For("en");
  Steps steps{0, 2};
  Window w(300, 40, [&](tk::Frame& f, const theme::Tokens& tokens) { Render(f, catalog, steps.current, steps.last, tokens); });
  w.ui.Settle();
  steps.current = 1;
  // 0.06 s rounds up to four frames, about 0.067 s, which leaves both widths strictly between 6
  // and 22.
  Advance(w.ui, 0.06);
  const float growing = w.ui.Get("1").bounds.w, shrinking = w.ui.Get("0").bounds.w;
  EXPECT_GT(growing, 6);
  EXPECT_LT(growing, 22);
  EXPECT_GT(shrinking, 6);
  EXPECT_LT(shrinking, 22);
  EXPECT_NE(w.ui.Get("0").look.background, t.Text);
  EXPECT_NE(w.ui.Get("0").look.background, t.Faint);
  // Five more frames bring the total to 0.15 s.
  Advance(w.ui, 0.08);  // the colour is done after 120 ms, the width still moving
  EXPECT_EQ(w.ui.Get("0").look.background, t.Faint);
  EXPECT_EQ(w.ui.Get("1").look.background, t.Text);
  w.ui.Settle();
  EXPECT_NEAR(w.ui.Get("1").bounds.w, 22, 0.05);
  EXPECT_NEAR(w.ui.Get("0").bounds.w, 6, 0.05);
  EXPECT_NE(w.ui.Named("Step 2 of 3"), nullptr);
}

}  // namespace
}  // namespace tovami::ui::stepper
