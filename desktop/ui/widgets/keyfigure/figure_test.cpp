/*
 * Checks the figure from its camera to the finished bitmap. The camera tests compare scale, angles
 * and projected corners with hand-computed values, and the draw tests read the queue of coloured
 * operations a canvas holds to learn what is painted and in which order. One parameterised test
 * compares the rasterised pixels with a second rasteriser, and the last test drives Picture
 * through a sink that counts calls. The cases share one set of light colours and start from a pose
 * aimed at one key.
 */
#include "desktop/ui/widgets/keyfigure/figure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "desktop/ui/shared/iso/testing/reference.h"
#include "desktop/ui/widgets/keyfigure/picture.h"

namespace tovami::ui::keyfigure {
namespace {

// Dark is left at its default here; the Picture test sets it to true to get a second set of
// colours from otherwise equal tokens.
iso::Tokens LightTokens() {
  iso::Tokens t;
  t.Card = {255, 255, 255, 255};
  t.CardBorder = {232, 230, 226, 255};
  t.Text = {28, 27, 25, 255};
  t.Faint = {196, 192, 186, 255};
  t.Accent = {227, 182, 2, 255};
  t.AccentInk = {122, 92, 0, 255};
  t.Shade = {20, 18, 10, 255};
  t.PillSurface = {24, 24, 27, 235};
  return t;
}

// The id must exist in that platform's layout, because the result of KeyOf is dereferenced
// unchecked. The height 11.9 is the top of an undipped cap: base 10.3 plus 1.6. Everything else
// keeps the Pose defaults: turned away, closed, not zoomed, not pressed.
Pose Focused(std::string_view platform, std::string_view id) {
  Pose p;
  const iso::Pt c = KeyOf(platform, id)->Center();
  p.focus = {c.x, c.y, 11.9f};
  return p;
}

TEST(KeyFigureCamera, ZoomAndTurn) {
  EXPECT_FLOAT_EQ(kDeckD, 213.16f);
  EXPECT_EQ(kDeckCenter, (iso::Vec{135, 92.58f, 10}));
  const iso::Rect view{0, 0, 400, 250};
  Pose p = Focused("darwin", "fn");
  iso::Camera cam = CameraOf(view, p);
  // The diagonal rule, unless the short view asks for less so that the deck is not cut.
  EXPECT_LE(cam.Scale, (400 - 32) / (std::hypot(298.0f, 213.16f) * 1.2649111f));
  EXPECT_EQ(cam.Focus, kDeckCenter);
  // Only the angles of this camera are compared, so its scale of 1 and empty focus don't matter.
  // Turn 0 means azimuth 212 and turn 1 means 32, half a circle apart, both at elevation 40.
  const iso::Camera behind = iso::NewCamera(212, 40, 1, view, {});
  EXPECT_FLOAT_EQ(cam.sinA, behind.sinA);
  EXPECT_FLOAT_EQ(cam.cosA, behind.cosA);
  p.zoom = 1;
  p.turn = 1;
  cam = CameraOf(view, p);
  // 18 is the key pitch, so this is about 2.02; the dip below multiplies it, and 0.78 gives about
  // 1.58.
  EXPECT_FLOAT_EQ(cam.Scale, 46 / (18 * 1.2649111f));
  // At zoom 1 the focus has moved from the deck's centre to the key, so the key must project to
  // the middle of the 400 by 250 view.
  const iso::Pt c = cam.Project(p.focus);
  EXPECT_NEAR(c.x, 200, 1e-3);
  EXPECT_NEAR(c.y, 125, 1e-3);
  EXPECT_FLOAT_EQ(cam.sinA, iso::NewCamera(32, 40, 1, view, {}).sinA);
  p.dip = 0.78f;
  EXPECT_FLOAT_EQ(CameraOf(view, p).Scale, 46 / (18 * 1.2649111f) * 0.78f);
}

// Before the zoom the whole laptop, lid included at every angle it passes through, lies 16 inside
// the view, in the onboarding column's tall view as in a short one.
TEST(KeyFigureCamera, TheUnzoomedLaptopFitsTheViewWithItsLidOpen) {
  for (const iso::Rect view : {iso::Rect{0, 0, 320, 560}, iso::Rect{0, 0, 320, 200}, iso::Rect{0, 0, 400, 250}}) {
    for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
      SCOPED_TRACE(::testing::Message() << view.W << "x" << view.H << " at " << t);
      Pose p = Focused("darwin", "fn");
      p.turn = p.open = t;
      const iso::Camera cam = CameraOf(view, p);
      // Turn and lid angle advance together, up to 112 degrees, so the steps between catch a lid
      // that sticks out of the view only halfway through.
      const auto lid = LidAt(112 * t);
      float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
      auto take = [&](iso::Vec v) {
        const iso::Pt q = cam.Project(v);
        x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
      };
      // The extremes of a projected box lie at its corners, so eight points of the deck and eight
      // of the lid are enough. The lid takes its distance from the hinge, hence y - kDeckY, and
      // its two faces are at 0 and 4.
      for (float x : {kDeckX, kDeckX + kDeckW})
        for (float y : {kDeckY, kDeckY + kDeckD}) {
          take({x, y, 0});
          take({x, y, 10});
          take(lid(x, y - kDeckY, 0));
          take(lid(x, y - kDeckY, 4));
        }
      // Half a pixel of tolerance absorbs rounding at the 16 pixel margin.
      EXPECT_GE(x0, 16 - 0.5f);
      EXPECT_GE(y0, 16 - 0.5f);
      EXPECT_LE(x1, view.W - 16 + 0.5f);
      EXPECT_LE(y1, view.H - 16 + 0.5f);
    }
  }
}

// The open lid's screen in the light theme is a pale glass close to the card, not a dark patch.
TEST(KeyFigureDraw, TheLightScreenIsPale) {
  const iso::Tokens light = LightTokens();
  const iso::Color screen = ColorsOf(light).screen;
  EXPECT_EQ(screen.a, 255);
  // The card is 255 in each channel, so the screen may not fall below 231 in any of them.
  for (auto [c, card] : {std::pair{screen.r, light.Card.r}, std::pair{screen.g, light.Card.g}, std::pair{screen.b, light.Card.b}})
    EXPECT_NEAR(int(c), int(card), 24);
}

TEST(KeyFigureCamera, LidHingesAtTheBack) {
  const auto closed = LidAt(0), open = LidAt(112);
  // The hinge line is at height 12.1, just above the cap tops at 11.9, so the closed lid clears
  // the keys.
  EXPECT_EQ(closed(5, 0, 0), (iso::Vec{5, kDeckY, 12.1f}));
  EXPECT_NEAR(closed(5, 10, 0).y, kDeckY + 10, 1e-5);
  // At 112 degrees a point 10 from the hinge rises by 10 · sin 112°, about 9.27, to a height of
  // about 21.37.
  EXPECT_NEAR(open(0, 10, 0).z, 12.1f + 10 * std::sin(112 * 3.14159265 / 180), 1e-4);
  EXPECT_LT(open(0, 10, 0).y, kDeckY);  // past upright, leaning back
}

TEST(KeyFigureDraw, PressedKeyIsLitAndDown) {
  iso::Image img;
  img.Resize(320, 200);
  iso::Canvas canvas;
  const Colors ink = ColorsOf(LightTokens());
  Pose p = Focused("windows", "right_alt");
  p.turn = p.open = p.zoom = 1;
  p.press = 1;
  canvas.Begin(img, {0, 0, 320, 200}, 1);
  Draw(canvas, KeysOf("windows"), "right_alt", {0, 0, 320, 200}, ink, p);
  // A fully pressed key's top is the lit top colour moved a quarter of the way to the edge colour,
  // so searching for plain lit.Top would not find it.
  const iso::Color top = iso::Mix(ink.lit.Top, ink.lit.Edge, 0.25f);
  int litTops = 0, legends = 0;
  // The operations are compared by exact colour while they are still queued; no pixels are needed
  // for this part.
  for (const iso::Op& o : canvas.Ops()) {
    litTops += o.color == top;
    legends += o.color == ink.litInk;
  }
  EXPECT_EQ(litTops, 1);
  EXPECT_GE(legends, 1);  // the "Alt" word, and the silhouette shares the accent ink
  canvas.End();
  // The chosen key sits at the view's centre once zoomed in.
  const std::uint8_t* centre = img.Bytes() + 100 * img.Stride() + 160 * 4;
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(ColorsOf(LightTokens()).screen.a, 255);
}

TEST(KeyFigureDraw, LidBeforeOrAfterTheKeys) {
  const Colors ink = ColorsOf(LightTokens());
  // Draws one pose and returns positions in the queue. Later operations paint over earlier ones,
  // so comparing indices shows what covers what. Zoom stays 0 to keep the whole deck in view, and
  // press stays 0 so that the chosen key's top has the plain lit colour.
  auto order = [&](float turn) {
    iso::Image img;
    img.Resize(320, 200);
    iso::Canvas canvas;
    Pose p = Focused("darwin", "fn");
    p.turn = p.open = turn;
    canvas.Begin(img, {0, 0, 320, 200}, 1);
    Draw(canvas, KeysOf("darwin"), "fn", {0, 0, 320, 200}, ink, p);
    // Index 0 also stands for "not found". That is unambiguous because the first operation is the
    // halo, which is checked below.
    std::size_t lit = 0, screen = 0, wide = 0;  // wide: the last operation spanning most of the deck
    for (std::size_t i = 0; i < canvas.Ops().size(); ++i) {
      const iso::Op& o = canvas.Ops()[i];
      // The first lit top is kept but the last screen and the last wide operation, so "wide before
      // lit" means that nothing deck-wide is painted once the chosen key's top is down.
      if (o.color == ink.lit.Top && lit == 0) lit = i;
      if (o.color == ink.screen) screen = i;
      for (const auto& b : o.bounds)
        if (b[2] - b[0] > 100) wide = i;
    }
    EXPECT_EQ(canvas.Ops().front().color, ink.halo);
    return std::tuple{lit, screen, wide};
  };
  const auto [litBehind, screenBehind, wideBehind] = order(0);  // closed, from behind: keys, hinge, lid
  EXPECT_GT(litBehind, 0u);
  EXPECT_EQ(screenBehind, 0u);  // the screen faces away and is not drawn
  EXPECT_GT(wideBehind, litBehind);
  const auto [litFront, screenFront, wideFront] = order(1);  // open toward the viewer: lid, hinge, keys
  EXPECT_GT(screenFront, 0u);
  EXPECT_GT(litFront, screenFront);
  EXPECT_LT(wideFront, litFront);
}

// The parameter is used for both turn and open: 0 is the closed laptop from behind, 1 the open one
// from the front.
class KeyFigureReference : public ::testing::TestWithParam<int> {};

TEST_P(KeyFigureReference, MatchesTheIndependentRasteriser) {
  iso::Image img;
  img.Resize(160, 100);
  iso::Canvas canvas;
  // Several processors are allowed so that the comparison also covers an image rasterised in
  // bands.
  canvas.SetProcessors(8);
  Pose p = Focused("darwin", "fn");
  p.turn = float(GetParam());
  p.open = p.turn;
  canvas.Begin(img, {0, 0, 160, 100}, 1);
  Draw(canvas, KeysOf("darwin"), "fn", {0, 0, 160, 100}, ColorsOf(LightTokens()), p);
  canvas.End();
  // The check takes the canvas as well as the image, so the canvas must still be alive after End.
  const auto r = iso::testing::CheckAgainstReference(canvas, img, "figure_turn" + std::to_string(GetParam()));
  EXPECT_TRUE(r.ok) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Turns, KeyFigureReference, ::testing::Values(0, 1));

// Keeps the addresses of the images it is handed, not copies, so the tests can tell which image
// was shown. The pointers are good only as long as the Picture that supplied them.
class CountingSink : public iso::BitmapSink {
 public:
  void Create(const iso::Image& img) override {
    ++created;
    shown = &img;
  }
  void Update(const iso::Image& img) override {
    ++updated;
    // The old pointer has to be saved before it is overwritten, or the two would always be equal.
    previous = shown;
    shown = &img;
  }
  int created = 0, updated = 0;
  const iso::Image *shown = nullptr, *previous = nullptr;
};

TEST(KeyFigurePicture, EqualFramesDrawNothing) {
  // Declared before the Picture that reports to it, so it is destroyed after it.
  CountingSink sink;
  Picture pic(sink);
  Frame f{ColorsOf(LightTokens()), "darwin", "fn", Focused("darwin", "fn")};
  EXPECT_TRUE(pic.Show(200, 120, 1.5f, f));
  // Sizes are in device pixels: 200 · 1.5 = 300 and 120 · 1.5 = 180.
  EXPECT_EQ(pic.Last().width, 300);
  EXPECT_EQ(pic.Last().height, 180);
  EXPECT_FALSE(pic.Canvas().Ops().empty());
  const std::size_t queued = pic.Canvas().Ops().size();
  EXPECT_FALSE(pic.Show(200, 120, 1.5f, f));
  EXPECT_EQ(pic.Canvas().Ops().size(), queued);  // nothing was queued again
  EXPECT_EQ(sink.created, 1);
  EXPECT_EQ(sink.updated, 0);

  iso::Tokens dark = LightTokens();
  dark.Dark = true;
  // The colours are part of the Frame and of its equality, so changing them alone is enough to
  // make the next Show draw.
  f.ink = ColorsOf(dark);
  EXPECT_TRUE(pic.Show(200, 120, 1.5f, f));  // a theme change redraws
  EXPECT_EQ(sink.updated, 1);
  EXPECT_NE(sink.shown, sink.previous);  // into the other image
  f.at.press = 0.5f;
  EXPECT_TRUE(pic.Show(200, 120, 1.5f, f));
  EXPECT_NE(sink.shown, sink.previous);
  EXPECT_TRUE(pic.Show(201, 120, 1.5f, f));  // same frame, new size
  // 201 · 1.5 = 301.5 becomes 302; the partial pixel is not cut off.
  EXPECT_EQ(pic.Last().width, 302);
}

}  // namespace
}  // namespace tovami::ui::keyfigure
