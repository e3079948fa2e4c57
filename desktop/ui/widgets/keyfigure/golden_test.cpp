// The figure in a real window of a private X server, light and dark: the screenshot matches
// the golden image this build made (looked at once), and the chosen key's top, which sits at
// the window's centre once the figure has zoomed in, has the lit palette's top colour.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "desktop/ui/shared/copy/keys.h"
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
    Render(f, en, copy::keys::HoldKeyFigureLabel, "fn", 0, tokens, 0);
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
  const iso::Color top = ColorsOf(tokens).lit.Top;
  for (int x : {147, 173}) {
    const tk::Color c = shot.At(x, 100);
    EXPECT_NEAR(c.r, top.r, 2) << "x " << x;
    EXPECT_NEAR(c.g, top.g, 2) << "x " << x;
    EXPECT_NEAR(c.b, top.b, 2) << "x " << x;
  }
}

// The moving figure through the offscreen harness, whose clock the test holds: at the start
// (seen from behind, lid closed, the whole deck in view) and 1.2 s in (turning, opening).
TEST_P(KeyFigureGolden, TheMovingFigureMatchesItsGoldens) {
  const bool dark = GetParam();
  const copy::Catalog en = copy::For("en");
  const theme::Tokens tokens = theme::Resolve(dark);
  tk::Offscreen off(320, 200, [&](tk::Frame& f) {
    f.Key("figure");
    Render(f, en, copy::keys::HoldKeyFigureLabel, "fn", 0, tokens, 0);
  });
  const std::string dir = std::string(TOVAMI_SOURCE_DIR) + "/desktop/ui/widgets/keyfigure/testdata/";
  const std::string mode = dark ? "dark" : "light";
  const tk::RgbaImage start = off.Render();
  std::string mismatch = tk::testing::CheckGolden(start, dir + "start_" + mode + ".png", 2, 0.002);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
  // The deck sits in the middle at zoom 0: the corners show the card; at the centre lies the
  // closed lid's outer face, which faces up and so has the body's top colour.
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{317, 2}, std::pair{2, 197}, std::pair{317, 197}}) {
    EXPECT_EQ(start.At(x, y), tokens.Card) << x << "," << y;
  }
  const iso::Color lid = ColorsOf(tokens).body.Top;
  EXPECT_EQ(start.At(160, 100), (tk::Color{lid.r, lid.g, lid.b, 255}));
  for (int i = 0; i < 120; ++i) off.Step(0.01);
  mismatch = tk::testing::CheckGolden(off.Render(), dir + "turning_" + mode + ".png", 2, 0.002);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Modes, KeyFigureGolden, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace tovami::ui::keyfigure
