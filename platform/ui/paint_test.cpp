#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "testsupport/temp_dir.h"

#include "platform/ui/node.h"

namespace tovami::platform::ui {
namespace {

TEST(Paint, CardShadowMatchesABoxBlurReference) {
  const Color shade = Color::Rgba(0x000000, 77);
  Offscreen ui(140, 120, [&](Frame& f) {
    f.Root().Background(Color::Rgb(0xFFFFFF));
    f.Box().Absolute(40, 24).Size(60, 40).Radius(8).Background(Color::Rgb(0xFFFFFF)).DropShadow(0, 6, 12, -2, shade);
  });
  const RgbaImage img = ui.Render();
  testsupport::TempDir temp("tovami-shadow");
  const std::filesystem::path dir = temp.Path();
  const auto raw = dir / "card.rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(img.pixels.data()),
                                             static_cast<std::streamsize>(img.pixels.size()));
  const std::string cmd = std::string(TOVAMI_PYTHON) + " " + TOVAMI_SOURCE_DIR +
                          "/platform/ui/testdata/shadow_reference.py " + raw.string() + " 140 120 40 24 60 40 8 0 6 12 -2 77";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << "largest difference " << std::string(buf, n);
  // The shadow is really there: darker below the card than above it.
  EXPECT_LT(img.At(70, 70).r, 230);
  EXPECT_EQ(img.At(70, 14).r, 255);
}

// The scroll bar shows only for content that scrolls more than a few points: a page 6 points
// too tall gets no bar filling its track, a long one does.
TEST(Paint, AScrollBarOnlyForContentThatReallyScrolls) {
  for (const auto& [overflow, bar] : {std::pair{0.f, false}, {6.f, false}, {200.f, true}}) {
    SCOPED_TRACE(overflow);
    Offscreen ui(100, 100, [&, overflow = overflow](Frame& f) {
      f.Root().Background(Color::Rgb(0xFFFFFF));
      f.Key("area").ScrollArea().Grow(1).Shrink(1).Basis(0).Children([&] { f.Box().Height(100 + overflow); });
    });
    Theme t = Theme::Default(false);
    t.background = Color::Rgb(0xFFFFFF);
    t.scrollbar = Color::Rgb(0x000000);
    ui.Surface().SetTheme(t);
    ui.Step();
    const RgbaImage img = ui.Render();
    const int x = static_cast<int>(100 - 2 - t.scrollbar_width / 2);
    EXPECT_EQ(img.At(x, 10) != Color::Rgb(0xFFFFFF), bar);
  }
}

TEST(Paint, PremultipliedBitmapsAtThePaintersScale) {
  // Two pixels in the painter's own layout (B, G, R, A premultiplied): half-covered red, opaque blue.
  const Bitmap bitmap = Bitmap::FromPremultiplied(2, 1, {0, 0, 128, 128, 255, 0, 0, 255});
  float scale = 0;
  Offscreen ui(20, 10, [&](Frame& f) {
    f.Root().Background(Color::Rgb(0xFFFFFF));
    f.Box().Absolute(0, 0).Size(20, 10).Paint([&, bitmap](Painter& p, Size size) {
      scale = p.Scale();
      p.DrawBitmap(bitmap, {0, 0, size.w, size.h});
    });
  });
  RgbaImage img = ui.Render();
  EXPECT_EQ(scale, 1);
  EXPECT_EQ(img.At(2, 5), Color::Rgb(0xFF7F7F));  // red at half over white
  EXPECT_EQ(img.At(17, 5), Color::Rgb(0x0000FF));
  img = ui.Render(2);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(img.width, 40);
  // A wrong size leaves an empty bitmap rather than reading past the pixels.
  Bitmap bad = Bitmap::FromPremultiplied(4, 4, {1, 2, 3, 4});
  EXPECT_EQ(bad.Width(), 0);
}

TEST(Paint, GradientBorderAndOpacity) {
  Offscreen ui(100, 100, [&](Frame& f) {
    f.Box().Absolute(0, 0).Size(100, 50).Gradient(180, {{0, Color::Rgb(0xFF0000)}, {1, Color::Rgb(0x0000FF)}});
    f.Box().Absolute(10, 60).Size(30, 30).Border(2, Color::Rgb(0x00FF00));
    f.Box().Absolute(60, 60).Size(30, 30).Background(Color::Rgb(0x000000)).Opacity(0.5f);
  });
  const RgbaImage img = ui.Render();
  EXPECT_GT(img.At(50, 1).r, 240);   // top of a top-to-bottom gradient
  EXPECT_GT(img.At(50, 48).b, 240);  // its bottom
  EXPECT_EQ(img.At(11, 75), Color::Rgb(0x00FF00));
  EXPECT_EQ(img.At(25, 75).a, 0);
  EXPECT_NEAR(img.At(75, 75).a, 128, 1);
}

TEST(Paint, TextUsesFeaturesAndNeverMarkup) {
  Frame::Span span{"<b>not bold</b>", std::nullopt};
  Offscreen ui(300, 60, [&](Frame& f) {
    f.Key("t").Text("<span foreground='red'>x</span>").SingleLine();
    f.Key("r").RichText({span});
  });
  EXPECT_EQ(ui.Get("t").text, "<span foreground='red'>x</span>");
  // Measured as the plain characters it holds: far wider than the one "x" markup would show.
  const Size one = MeasureTextRaw("x", TextStyle{"sans-serif", 13, 400, {}});
  EXPECT_GT(ui.Get("t").bounds.w, 10 * one.w);
  const Size tnum = MeasureTextRaw("1111", TextStyle{"sans-serif", 13, 400, {"tnum"}});
  const Size zero = MeasureTextRaw("0000", TextStyle{"sans-serif", 13, 400, {"tnum"}});
  EXPECT_NEAR(tnum.w, zero.w, 0.01);
}

// What a frame's damage covers when one thing changes between two frames: that thing where it
// was and where it is, with its shadow and what it moves with, and nothing the change does not
// reach.
TEST(Paint, DamageCoversWhatChangedAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(Frame&, bool)> view;
    Rect expected;  // in points; empty: no damage
  };
  const Color ink = Color::Rgb(0x2060C0), other = Color::Rgb(0xC02060);
  const Case cases[] = {
      {"a fill changes",
       [&](Frame& f, bool b) {
         f.Box().Absolute(10, 10).Size(30, 20).Background(Color::Rgb(0xEEEEEE));
         f.Box().Absolute(60, 40).Size(20, 20).Background(b ? other : ink);
       },
       {60, 40, 20, 20}},
      {"a box moves",
       [&](Frame& f, bool b) { f.Key("m").Box().Absolute(b ? 50 : 10, 10).Size(20, 20).Background(ink); },
       {10, 10, 60, 20}},
      {"a parent's opacity reaches its children",
       [&](Frame& f, bool b) {
         f.Box().Absolute(20, 20).Size(60, 40).Opacity(b ? 0.5f : 1).Children([&] {
           f.Box().Size(30, 30).Background(ink);
         });
       },
       {20, 20, 30, 30}},
      {"a change clipped out of sight",
       [&](Frame& f, bool b) {
         f.Box().Absolute(0, 0).Size(100, 20).Clip().Children([&] {
           f.Box().Size(100, 20).Background(Color::Rgb(0xEEEEEE));
           f.Box().Size(20, 20).Background(b ? other : ink);
         });
       },
       {}},
      {"a removed element",
       [&](Frame& f, bool b) {
         if (!b) f.Box().Absolute(30, 50).Size(10, 10).Background(ink);
       },
       {30, 50, 10, 10}},
      {"a blurred shadow moves with its box",
       [&](Frame& f, bool b) {
         f.Key("card").Box().Absolute(40, b ? 42 : 40).Size(20, 20).Background(ink).DropShadow(0, 4, 8, 0, Color::Rgba(0, 90));
       },
       {26, 30, 48, 50}},  // the blur reaches 14 points past the shadow, 4 below the box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool second = false;
    Offscreen ui(100, 100, [&](Frame& f) { c.view(f, second); });
    ui.Surface().Appearance(1);
    const std::vector<Rect> first = ui.Surface().TakeDamage();
    ASSERT_EQ(first.size(), 1u);  // all of it
    EXPECT_EQ(first[0], (Rect{0, 0, 100, 100}));
    second = true;
    ui.Step();
    ui.Surface().Appearance(1);
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    const std::vector<Rect> damage = ui.Surface().TakeDamage();
    for (const Rect& r : damage) {
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.w);
      y1 = std::max(y1, r.y + r.h);
    }
    const Rect& e = c.expected;
    if (e.w <= 0) {
      EXPECT_TRUE(damage.empty());
      continue;
    }
    ASSERT_FALSE(damage.empty());
    // Covered, with no more than the few pixels of antialiasing (and blur padding) around it.
    EXPECT_LE(x0, e.x);
    EXPECT_LE(y0, e.y);
    EXPECT_GE(x1, e.x + e.w);
    EXPECT_GE(y1, e.y + e.h);
    EXPECT_GE(x0, e.x - 4);
    EXPECT_GE(y0, e.y - 4);
    EXPECT_LE(x1, e.x + e.w + 4);
    EXPECT_LE(y1, e.y + e.h + 4);
  }
}

}  // namespace
}  // namespace tovami::platform::ui
