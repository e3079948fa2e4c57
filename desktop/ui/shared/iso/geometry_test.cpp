/*
 * Checks the camera, the outline builders and the clipping functions against values worked out by
 * hand. The camera tests project world points and feed the results through Camera::Add, so they
 * cover projection and clipping together, while the later tests call the 2D functions directly.
 * Exact comparison is kept for results without rounding; the others allow a small tolerance.
 */
#include "desktop/ui/shared/iso/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tovami::ui::iso {
namespace {

TEST(IsoCamera, FocusProjectsOntoCentreAndTowardCollapses) {
  for (double az : {0.0, 32.0, 212.0, 300.0}) {
    // The view starts at (10, 20) and measures 200 × 100, so its middle is (110, 70), where the
    // focus must land at each azimuth.
    const Camera c = NewCamera(az, 40, 2.5f, {10, 20, 200, 100}, {3, -4, 5});
    const Pt f = c.Project(c.Focus);
    EXPECT_FLOAT_EQ(f.x, 110);
    EXPECT_FLOAT_EQ(f.y, 70);
    const Vec p{7, 9, -2};
    // Moving a point along Toward moves it along the line of sight, so its screen position must
    // stay the same apart from float rounding.
    const Pt a = c.Project(p), b = c.Project(p.Add(c.Toward().Scale(5)));
    EXPECT_NEAR(a.x, b.x, 1e-4);
    EXPECT_NEAR(a.y, b.y, 1e-4);
  }
  const Camera c = NewCamera(0, 0, 1, {0, 0, 10, 10}, {});
  EXPECT_LT(c.Project({0, 0, 1}).y, c.Project({}).y);  // up is up the screen
  EXPECT_FLOAT_EQ(kProjection, 1.2649111f);
  EXPECT_FLOAT_EQ(ScaleFor(46, 18), 46 / (18 * 1.2649111f));
}

TEST(IsoCamera, PerpendicularFaceIsNotSeen) {
  const Camera c = NewCamera(90, 0, 1, {0, 0, 10, 10}, {});  // Toward ≈ (0, 1, 0)
  EXPECT_FALSE(c.Sees({0, 0, 1}));
  // A zero normal, as a degenerate face would give, has dot product 0 and so stays below the
  // threshold in Sees.
  EXPECT_FALSE(c.Sees({}));
  EXPECT_TRUE(c.Sees({0, 1, 0}));
  EXPECT_FALSE(c.Sees({0, -1, 0}));
  EXPECT_EQ(c.Light(), (Vec{-c.sinA, c.cosA, 0}));
}

TEST(IsoCamera, ClosedPolygonsAreCutAtTheBounds) {
  // Azimuth 90, elevation 0: world (x, y, z) maps to screen (5 + x... ) — use the projection directly.
  const Camera c = NewCamera(90, 0, 1.0f / kProjection, {0, 0, 10, 10}, {});
  // The scale cancels kProjection, so one world unit is one view unit, and the focus sits at (5,
  // 5). Screen (1, 2) comes from world (-4, 0, 3).
  auto at = [&](float sx, float sy) { return Vec{sx - 5, 0, 5 - sy}; };  // screen point (sx, sy)
  EXPECT_NEAR(c.Project(at(1, 2)).x, 1, 1e-5);
  EXPECT_NEAR(c.Project(at(1, 2)).y, 2, 1e-5);
  Polys list;
  c.Add(list, {at(20, 20), at(30, 20), at(30, 30)}, true);
  EXPECT_TRUE(list.empty());
  c.Add(list, {at(-10, 2), at(5, 2), at(5, 8)}, true);
  ASSERT_EQ(list.size(), 1u);
  float minX = 1e9;
  for (Pt p : list[0]) minX = std::min(minX, p.x);
  // Bounds reaches 4 beyond the 10 × 10 view, so the cut lies at x = -4 rather than at 0.
  EXPECT_NEAR(minX, -4, 1e-4);

  Polys runs;
  // The third point lies beyond the right bound at x = 14. The first run ends with a new point
  // there, and the second begins with one, which gives three points each.
  c.Add(runs, {at(0, 0), at(5, 5), at(30, 5), at(5, 6), at(6, 7)}, false);
  ASSERT_EQ(runs.size(), 2u);  // leaves and re-enters
  EXPECT_EQ(runs[0].size(), 3u);
  EXPECT_NEAR(runs[0][2].x, 14, 1e-4);
  EXPECT_EQ(runs[1].size(), 3u);
  Polys one;
  c.Add(one, {at(1, 1), at(2, 2), at(3, 1), at(4, 4)}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 4u);
}

TEST(IsoOutlines, PointOrders) {
  // The requested radius 6 is limited to half the shorter side, 4 / 2 = 2. The outline starts on
  // the top edge at (8, 0) and runs clockwise on screen.
  const Poly2 rr = RoundedRect(2, 0, 0, 10, 4, 6);
  ASSERT_EQ(rr.size(), 12u);  // radius 2, three points a corner
  EXPECT_NEAR(rr[0].x, 8, 1e-5);
  EXPECT_NEAR(rr[0].y, 0, 1e-5);
  EXPECT_NEAR(rr[2].x, 10, 1e-5);
  EXPECT_NEAR(rr[2].y, 2, 1e-5);
  EXPECT_NEAR(rr[11].x, 2, 1e-5);
  EXPECT_NEAR(rr[11].y, 0, 1e-5);
  EXPECT_EQ(RoundedRect(2, 0, 0, 10, 4, 0), (Poly2{{10, 0}, {10, 4}, {0, 4}, {0, 0}}));

  const Poly2 c = Circle(4, 1, 1, 2);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (Pt{3, 1}));
  EXPECT_NEAR(c[1].y, 3, 1e-5);  // increasing angle runs downward on screen
  const Poly2 d = Disc({0, 0}, 4);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[0], (Pt{4, 0}));
  EXPECT_LT(d[1].y, 0);  // −36°
}

TEST(IsoClipping, SegmentsAndPolygons) {
  Pt a, b;
  EXPECT_FALSE(ClipSegment({-5, -5}, {-1, 20}, 0, 0, 10, 10, a, b));
  EXPECT_FALSE(ClipSegment({2, 11}, {8, 11}, 0, 0, 10, 10, a, b));  // parallel, outside
  ASSERT_TRUE(ClipSegment({-10, 5}, {20, 5}, 0, 0, 10, 10, a, b));
  EXPECT_EQ(a, (Pt{0, 5}));
  EXPECT_EQ(b, (Pt{10, 5}));
  // The slanted edge passes exactly through the corner (0, 0). Comparing the area leaves the start
  // point, the direction and repeated corner points free.
  const Poly2 tri = ClipPolygon({{-5, 5}, {5, -5}, {5, 5}}, 0, 0, 10, 10);
  float area = 0;  // cut to the square (0, 0)–(5, 5)
  for (std::size_t i = 0; i < tri.size(); ++i) {
    const Pt a = tri[i], b = tri[(i + 1) % tri.size()];
    area += a.x * b.y - b.x * a.y;
  }
  EXPECT_FLOAT_EQ(std::fabs(area) / 2, 25);
  EXPECT_TRUE(ClipPolygon({{20, 20}, {30, 20}, {30, 30}}, 0, 0, 10, 10).empty());
}

}  // namespace
}  // namespace tovami::ui::iso
