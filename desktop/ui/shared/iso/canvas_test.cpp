/*
 * Draws small scenes and checks pixel bytes, the queued operations or a second image of the same
 * scene. The first tests use shapes simple enough to work out by hand; the fixture further down
 * draws at scale 1.5 in eight bands and compares with the reference. Pixels are read only after
 * End, which does the painting.
 */
#include "desktop/ui/shared/iso/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/ui/shared/iso/testing/reference.h"

namespace tovami::ui::iso {
namespace {

Poly2 Square(float x, float y, float w, float h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

std::array<int, 4> PixelAt(const Image& img, int x, int y) {
  const std::uint8_t* p = img.Bytes() + y * img.Stride() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

using Px = std::array<int, 4>;

TEST(IsoCanvas, CoverageBlendsPremultiplied) {
  Image img;
  img.Resize(4, 2);
  Canvas canvas;
  canvas.Begin(img, {0, 0, 4, 2}, 1);
  // Half a pixel gives mask 0.5 · 255 + 0.5 = 128, and so red and alpha 128.
  canvas.Fill({Square(0, 0, 0.5f, 1)}, {255, 0, 0, 255});
  canvas.Fill({Square(1, 0, 1, 1)}, {255, 0, 0, 255});
  canvas.Fill({Square(2, 0, 1, 1)}, {255, 255, 255, 128});
  canvas.End();
  EXPECT_EQ(PixelAt(img, 0, 0), (Px{128, 0, 0, 128}));
  EXPECT_EQ(PixelAt(img, 1, 0), (Px{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(img, 2, 0), (Px{128, 128, 128, 128}));
  EXPECT_EQ(PixelAt(img, 3, 0), (Px{0, 0, 0, 0}));

  std::vector<std::uint8_t> cairo(static_cast<std::size_t>(img.height) * 20);
  // Each output row has 16 bytes of pixels and 4 of padding.
  ToCairoARGB32(img, cairo.data(), 20);
  EXPECT_EQ((Px{cairo[0], cairo[1], cairo[2], cairo[3]}), (Px{0, 0, 128, 128}));  // B, G, R, A
}

TEST(IsoCanvas, DropsEmptyOperationsAndClearsTheImage) {
  Image img;
  img.Resize(3, 3);
  // End returns at once on an empty queue, so the zeros expected below can only come from Begin.
  std::fill(img.words.begin(), img.words.end(), 0xffffffffu);
  Canvas canvas;
  canvas.Begin(img, {0, 0, 3, 3}, 1);
  canvas.Fill({Square(0, 0, 3, 3)}, {255, 0, 0, 0});
  canvas.Fill({}, {255, 0, 0, 255});
  canvas.Stroke({}, 2, {255, 0, 0, 255});
  EXPECT_TRUE(canvas.Ops().empty());
  canvas.End();
  for (auto w : img.words) EXPECT_EQ(w, 0u);
}

TEST(IsoCanvas, OnePointStrokeIsADisc) {
  Image img;
  img.Resize(20, 20);
  Canvas canvas;
  canvas.Begin(img, {0, 0, 10, 10}, 2);
  // At scale 2 the centre lands on (10, 10) and the radius is 4 · 2 / 2 = 4.
  canvas.Stroke({{{5, 5}}}, 4, {0, 0, 0, 255});
  ASSERT_EQ(canvas.Ops().size(), 1u);
  const Poly2& d = canvas.Ops()[0].polys.at(0);
  ASSERT_EQ(d.size(), 10u);
  for (Pt p : d) EXPECT_NEAR(std::hypot(p.x - 10, p.y - 10), 4, 1e-5);
}

TEST(IsoCanvas, OppositeWindingsCutHoles) {
  Image img;
  img.Resize(10, 10);
  Canvas canvas;
  canvas.Begin(img, {0, 0, 10, 10}, 1);
  Poly2 inner = Square(3, 3, 4, 4);
  // Reversed, the inner square counts as −1 and cancels the outer one where they overlap.
  std::reverse(inner.begin(), inner.end());
  canvas.Fill({Square(1, 1, 8, 8), inner}, {0, 0, 255, 255});
  canvas.End();
  EXPECT_EQ(PixelAt(img, 5, 5), (Px{0, 0, 0, 0}));
  EXPECT_EQ(PixelAt(img, 2, 5), (Px{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(img, 0, 5), (Px{0, 0, 0, 0}));
}

// Five rows in eight bands leave bands 0, 2 and 5 empty and give the others one row each. The
// width of 70 also takes the shape across the tile edge at 64.
TEST(IsoCanvas, BandsOfOneOrNoRowDrawTheSame) {
  Image one, eight;
  one.Resize(70, 5);
  eight.Resize(70, 5);
  for (auto [img, processors] : {std::pair{&one, 1}, std::pair{&eight, 8}}) {
    Canvas canvas;
    canvas.SetProcessors(processors);
    EXPECT_EQ(canvas.Bands(), processors);
    for (int frame = 0; frame < 3; ++frame) {  // the bands' threads are kept between frames
      canvas.Begin(*img, {0, 0, 70, 5}, 1);
      canvas.Fill({{{0.5f, 0.2f}, {69.7f, 1.5f}, {20.3f, 4.9f}}}, {10, 200, 30, 200});
      canvas.End();
    }
  }
  EXPECT_EQ(one.words, eight.words);
  // Two blank images would be equal too, so one pixel must be painted.
  EXPECT_NE(PixelAt(eight, 20, 2)[3], 0);
  Canvas many;
  many.SetProcessors(64);
  EXPECT_EQ(many.Bands(), 8);
}

// The scenes below are checked against the independent rasteriser, channel by channel.
class IsoReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 100 × 60 view fills this at scale 1.5. Bands are 11 or 12 rows high and there are three
    // tiles across, so the shapes cross both kinds of border.
    img.Resize(150, 90);
    canvas.SetProcessors(8);
    canvas.Begin(img, {0, 0, 100, 60}, 1.5f);
  }
  // Ends the frame itself: tests queue before this call and read pixels after it.
  void Check(const std::string& name) {
    canvas.End();
    const auto r = testing::CheckAgainstReference(canvas, img, name);
    EXPECT_TRUE(r.ok) << r.output;
  }
  Image img;
  Canvas canvas;
};

TEST_F(IsoReference, SharedEdgeFilledOnceHasNoSeam) {
  // The shared edge lies at 50.5 · 1.5 = 75.75, so column 75 is three quarters left square and one
  // quarter right; within one operation these add up to full.
  canvas.Fill({Square(10.3f, 10.7f, 40.2f, 30.1f), Square(50.5f, 10.7f, 30.4f, 30.1f)}, {200, 40, 90, 160});
  Check("shared_once");
  // The column of the shared edge is covered as one surface.
  EXPECT_EQ(PixelAt(img, 75, 40), PixelAt(img, 60, 40));
}

TEST_F(IsoReference, SharedEdgeFilledTwiceIsBlendedTwice) {
  canvas.Fill({Square(10.3f, 10.7f, 40.2f, 30.1f)}, {200, 40, 90, 160});
  canvas.Fill({Square(50.5f, 10.7f, 30.4f, 30.1f)}, {200, 40, 90, 160});
  Check("shared_twice");
  // Blended in turn, the two parts reach an alpha of about 0.55 instead of 160 / 255, about 0.63.
  EXPECT_NE(PixelAt(img, 75, 40), PixelAt(img, 60, 40));  // a seam where the two coverages meet
}

TEST_F(IsoReference, TranslucentStrokeDoesNotDarkenItsJoints) {
  canvas.Fill({{{5, 55}, {50, 2}, {95, 55}}}, {30, 30, 30, 255});
  canvas.Stroke({{{8, 50}, {30, 8}, {60, 45}, {92, 12}}, {{20, 30}}}, 3.3f, {255, 220, 0, 140});
  Check("stroke");
  // Joint (30, 8) at scale 1.5 and the middle of a segment get the same colour.
  EXPECT_EQ(PixelAt(img, 45, 12), PixelAt(img, int(1.5f * 19), int(1.5f * 29)));
}

}  // namespace
}  // namespace tovami::ui::iso
