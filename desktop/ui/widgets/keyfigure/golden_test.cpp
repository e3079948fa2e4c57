// The figure in a real window of a private X server, light and dark: the screenshot matches
// the golden image this build made (looked at once), and the chosen key's top, which sits at
// the window's centre once the figure has zoomed in, has the lit palette's top colour.
#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/widgets/keyfigure/render.h"
#include "platform/ui/testing/test_window.h"

namespace tovami::ui::keyfigure {
namespace {

namespace tk = platform::ui;

class KeyFigureGolden : public ::testing::TestWithParam<bool> {};

TEST_P(KeyFigureGolden, MatchesTheGoldenImage) {
  const bool dark = GetParam();
  ASSERT_TRUE(tk::testing::StartDesktop());
  // Reduced motion: every track at its last value, so the picture is still from the start.
  tk::testing::SetSystemPreferences(dark, true);
  const copy::Catalog en = copy::For("en");
  theme::Tokens tokens;
  auto window = tk::testing::TestWindow::Open("Key figure", 0, 0, 320, 200, [&](tk::Frame& f) {
    tokens = theme::Apply(f);
    f.Key("figure");
    Render(f, en, "HoldKeyFigureLabel", "fn", 0, tokens, 0);
  });
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Settle());
  EXPECT_EQ(tokens.Dark, dark);
  const tk::RgbaImage shot = window->Screenshot();
  ASSERT_EQ(shot.width, 320);
  ASSERT_EQ(shot.height, 200);

  const std::string golden =
      std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/widgets/keyfigure/testdata/figure_" + (dark ? "dark" : "light") + ".png";
  const std::string mismatch = tk::testing::CheckGolden(shot, golden, 2, 0.002);
  EXPECT_TRUE(mismatch.empty()) << mismatch;

  // Left and right of the legend on the lit key's top.
  const iso::Color top = colorsOf(tokens).lit.Top;
  for (int x : {147, 173}) {
    const tk::Color c = shot.At(x, 100);
    EXPECT_NEAR(c.r, top.R, 2) << "x " << x;
    EXPECT_NEAR(c.g, top.G, 2) << "x " << x;
    EXPECT_NEAR(c.b, top.B, 2) << "x " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeyFigureGolden, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace tovami::ui::keyfigure
