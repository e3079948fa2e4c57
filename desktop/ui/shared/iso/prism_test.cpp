#include "desktop/ui/shared/iso/prism.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tovami::ui::iso {
namespace {

const Palette kMarked{{250, 250, 250, 255}, {40, 40, 60, 255}, {200, 180, 160, 255}, {1, 2, 3, 255}, {9, 9, 9, 255}};
const Color kOnTop{7, 7, 7, 255};

Prism Cube(bool reversed) {
  Prism p{{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {0, 0, 6}};
  if (reversed) std::reverse(p.Ring.begin(), p.Ring.end());
  return p;
}

TEST(IsoPrism, NormalsPointOutwardWhateverTheRingDirection) {
  const Camera cam = NewCamera(32, 40, 1, {0, 0, 100, 100}, {5, 5, 3});
  for (bool reversed : {false, true}) {
    const Facing f = Cube(reversed).Facing(cam);
    EXPECT_TRUE(f.top);
    EXPECT_FALSE(f.bottom);
    EXPECT_EQ(f.up, (Vec{0, 0, 1}));
    int seen = 0;
    for (std::size_t i = 0; i < f.normals.size(); ++i) {
      const Vec c = Cube(reversed).Center();
      EXPECT_FLOAT_EQ(c.z, 3);
      const Vec n = f.normals[i];
      EXPECT_FLOAT_EQ(n.Dot(n), 1);
      EXPECT_GT(n.Dot(Cube(reversed).Ring[i].Sub(c)), 0);
      seen += f.sides[i];
    }
    EXPECT_EQ(seen, 2);  // azimuth 32 looks at two sides
  }
}

TEST(IsoPrism, QueuesSidesTopBottomCreasesSilhouette) {
  Image img;
  img.Resize(100, 100);
  Canvas canvas;
  const Camera cam = NewCamera(32, 40, 3, {0, 0, 100, 100}, {5, 5, 3});
  canvas.Begin(img, {0, 0, 100, 100}, 1);
  Cube(false).Draw(canvas, cam, kMarked, 1, [&] { canvas.Fill({{{1, 1}, {2, 1}, {2, 2}}}, kOnTop); });
  const auto& ops = canvas.Ops();
  ASSERT_EQ(ops.size(), 6u);  // two side colours, top, on top, creases, silhouette
  EXPECT_NE(ops[0].color, ops[1].color);
  EXPECT_EQ(ops[2].color, kMarked.Top);
  EXPECT_EQ(ops[3].color, kOnTop);
  EXPECT_EQ(ops[4].color, kMarked.Crease);
  EXPECT_EQ(ops[4].polys.size(), 2u * 2 + 2);  // two crease edges: 2 discs + 1 quad each
  EXPECT_EQ(ops[5].color, kMarked.Edge);

  // One side colour: adjacent seen sides are one fill. From below, the bottom follows the top's place.
  Palette flat = kMarked;
  flat.Lit = flat.Shadow;
  const Camera below = NewCamera(45 + 90, -40, 3, {0, 0, 100, 100}, {5, 5, 3});
  canvas.Begin(img, {0, 0, 100, 100}, 1);
  Cube(false).Draw(canvas, below, flat, 1, [&] { canvas.Fill({{{1, 1}, {2, 1}, {2, 2}}}, kOnTop); });
  ASSERT_EQ(canvas.Ops().size(), 3u);  // sides, bottom, silhouette: no creases, no top
  EXPECT_EQ(canvas.Ops()[0].polys.size(), 2u);
  EXPECT_EQ(canvas.Ops()[1].color, flat.Face(below, {0, 0, -1}));
  EXPECT_EQ(canvas.Ops()[2].color, flat.Edge);
  canvas.End();
}

}  // namespace
}  // namespace tovami::ui::iso
