/*
 * Pins down the layout tables, the lookups and the legend geometry with numbers worked out by
 * hand. The layout tests rely on the 18 unit pitch and the 0.8 inset on each side, and the legend
 * tests on the two font scales. The last test uses a camera looking straight down, so that world
 * units equal pixels.
 */
#include "desktop/ui/widgets/keyfigure/keys.h"

#include <gtest/gtest.h>

#include <map>

namespace tovami::ui::keyfigure {
namespace {

TEST(KeyLayouts, RowsSpanTheKeyboard) {
  EXPECT_FLOAT_EQ(kKeysDepth, 101.16f);
  for (const char* platform : {"darwin", "windows"}) {
    std::map<int, float> rowEnd;  // row → right edge of its last key
    for (const Key& k : KeysOf(platform)) {
      EXPECT_GT(k.w, 0) << k.id;
      // Undoes the inset and the short first row before dividing by the pitch. The lower arrows
      // start half a row down, at 4.5 pitches, which truncates to 4 and keeps them in row 5.
      const int r = k.y < 11 ? 0 : 1 + int((k.y - 0.8f - 11.16f) / 18);  // the arrows' halves in their row
      rowEnd[r] = std::max(rowEnd[r], k.x + k.w);
    }
    // 15 units of 18 make 270, less the last cap's inset.
    for (auto [y, end] : rowEnd) EXPECT_FLOAT_EQ(end, 270 - 0.8f) << platform << " row " << y;
    EXPECT_EQ(rowEnd.size(), 6u);
  }
  // 67 common keys, 7 in the bottom row and 4 arrows.
  EXPECT_EQ(KeysOf("darwin").size(), 78u);
  EXPECT_EQ(KeysOf("windows").size(), 78u);
  // An unknown platform still gives a usable layout: 14 + 14 + 14 + 13 + 12 keys.
  EXPECT_EQ(KeysOf("beos").size(), 67u);  // the five common rows
}

TEST(KeyLayouts, ArrowsHomingAndTouch) {
  const Key* up = KeyOf("darwin", "up");
  ASSERT_NE(up, nullptr);
  // The bottom row starts one pitch before the full depth, so "up" is at 83.96 and the other three
  // are 9 further toward the user.
  EXPECT_FLOAT_EQ(up->y, 101.16f - 18 + 0.8f);
  EXPECT_FLOAT_EQ(up->d, 9 - 1.6f);
  for (const char* id : {"left", "down", "right"}) EXPECT_FLOAT_EQ(KeyOf("darwin", id)->y, up->y + 9) << id;
  EXPECT_FLOAT_EQ(KeyOf("darwin", "left")->x + 18, up->x);
  EXPECT_EQ(up->mark, "up");
  EXPECT_TRUE(KeyOf("windows", "ad")->homing);
  EXPECT_TRUE(KeyOf("darwin", "ag")->homing);
  EXPECT_FALSE(KeyOf("darwin", "af")->homing);
  EXPECT_TRUE(KeyOf("darwin", "power")->touch);
  EXPECT_FALSE(KeyOf("windows", "power")->touch);
  EXPECT_EQ(KeyOf("windows", "lalt")->mark, "Alt");
  EXPECT_FLOAT_EQ(KeyOf("darwin", "esc")->w, 27 - 1.6f);
  EXPECT_FLOAT_EQ(KeyOf("darwin", "esc")->d, 0.62f * 18 - 1.6f);
  const iso::Prism cap = KeyOf("darwin", "fn")->Prism(0.9f);
  // The base sits at 10.3 - 0.9 = 9.4 and the cap is 1.6 high.
  EXPECT_FLOAT_EQ(cap.Ring[0].z + cap.Up.z, 11.0f);
}

TEST(KeyLayouts, WhichKeysShow) {
  for (const char* id : {"fn", "right_option", "right_command", "right_alt", "right_ctrl", "menu"})
    EXPECT_TRUE(Shows(id)) << id;
  // Ids must match exactly: the layout calls this key "lalt".
  EXPECT_FALSE(Shows("left_alt"));
  // Both layouts have "lctrl", so this fixes the order of the search.
  EXPECT_EQ(KeyboardOf("lctrl"), "darwin");
  EXPECT_EQ(KeyboardOf("right_alt"), "windows");
  EXPECT_EQ(KeyboardOf("f13"), "");
}

TEST(KeyLegends, WordsAndIconsAreCentred) {
  const auto alt = Legend("Alt", 0, 0, 12);
  ASSERT_EQ(alt.size(), 5u);  // A: two lines, l: one, t: two
  // The first point is the left foot of the A, half the word's width of 1.44 to the left of the
  // centre.
  EXPECT_NEAR(alt[0][0].x, -0.72f * 4.6f, 1e-5);
  EXPECT_NEAR(alt[0][0].y, 0.4f * 4.6f, 1e-5);  // baseline 0.4 below the middle, toward the user
  EXPECT_FLOAT_EQ(alt[0][0].z, 12);
  const auto up = Legend("up", 10, 20, 11.9f);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].size(), 4u);
  // The triangle repeats its first point to close, hence four points for three corners.
  EXPECT_EQ(up[0].front(), up[0].back());
  EXPECT_NEAR(up[0][1].x, 10, 1e-5);
  // The tip is at 0.62 in the unit square: 0.12 above the middle, times 7.5, is 0.9 away from the
  // user.
  EXPECT_NEAR(up[0][1].y, 20 - 0.9f, 1e-5);
  // One box and four loops; "fn" below has two lines for each letter.
  EXPECT_EQ(Legend("command", 0, 0, 0).size(), 5u);
  EXPECT_EQ(Legend("fn", 0, 0, 0).size(), 4u);
  EXPECT_TRUE(Legend("", 0, 0, 0).empty());
  // Four segments need five points.
  EXPECT_EQ(Arc(4, 0, 0, 1, 1, 0, 90).size(), 5u);
}

TEST(KeyLayouts, InViewAllowsMoreSlackAtTheTop) {
  // Azimuth 90, elevation 90: world (x, y) lands on screen (x, y) around the focus.
  const iso::Rect view{0, 0, 100, 100};
  const iso::Camera cam = iso::NewCamera(90, 90, 1 / iso::kProjection, view, {50, 50, 10});
  // The cap is 2 by 2 with (x, y) as its upper left corner, so the far edge is at y + 2.
  auto at = [](float x, float y) { return Key{"k", x, y, 2, 2, ""}; };
  EXPECT_TRUE(at(50, 50).InView(cam, view));
  EXPECT_TRUE(at(50, -9.5f).InView(cam, view));   // bottom edge at −7.5 > −8
  EXPECT_FALSE(at(50, -10.5f).InView(cam, view));
  EXPECT_TRUE(at(-5.5f, 50).InView(cam, view));   // right edge at −3.5 > −4
  EXPECT_FALSE(at(-6.5f, 50).InView(cam, view));
  // At the bottom the near edge counts: 103.5 is within the slack of 4, and 104.5 is not.
  EXPECT_TRUE(at(50, 103.5f).InView(cam, view));
  EXPECT_FALSE(at(50, 104.5f).InView(cam, view));
}

}  // namespace
}  // namespace tovami::ui::keyfigure
