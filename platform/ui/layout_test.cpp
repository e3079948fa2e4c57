#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

TEST(Layout, RowSharesFreeSpaceByGrowAndCentresCrossAxis) {
  Offscreen ui(300, 100, [](Frame& f) {
    f.Root().Padding(Edges(10, 20)).Children([&] {
      f.Key("row").Row().Gap(10).Height(60).AlignItems(Align::Center).Padding(5).Children([&] {
        f.Key("a").Box().Size(40, 20);
        f.Key("b").Box().Height(30).Grow(1);
        f.Key("c").Box().Height(10).Grow(3).Margin(Edges(0, 0, 0, 4));
      });
    });
  });
  EXPECT_EQ(ui.Get("row").bounds, (Rect{20, 10, 260, 60}));
  // 250 of content, 40 fixed, 2 gaps of 10, a margin of 4: 186 shared 1 : 3.
  EXPECT_EQ(ui.Get("a").bounds, (Rect{25, 30, 40, 20}));
  EXPECT_EQ(ui.Get("b").bounds, (Rect{75, 25, 46.5f, 30}));
  EXPECT_EQ(ui.Get("c").bounds, (Rect{135.5f, 35, 139.5f, 10}));
}

TEST(Layout, ColumnShrinkMinMaxAbsoluteGridAndWrap) {
  Offscreen ui(200, 200, [](Frame& f) {
    f.Key("col").Column().Height(100).Children([&] {
      f.Key("s1").Box().Height(80).Shrink(1);
      f.Key("s2").Box().Height(80).Shrink(1).MinHeight(60);
      f.Key("abs").Box().Size(10, 10).Absolute(5, 7);
    });
    f.Key("grid").Column().Width(200).Grid(2, 10, 4).Children([&] {
      for (int i = 0; i < 3; ++i) f.Key(std::string("g").append(std::to_string(i))).Box().Height(10 + 10 * i);
    });
    f.Key("wrap").Row().Width(100).Wrap().Gap(5).Children([&] {
      for (int i = 0; i < 3; ++i) f.Key(std::string("w").append(std::to_string(i))).Box().Size(40, 10);
    });
    f.Key("clamped").Box().Width(500).MaxWidth(50).MinHeight(3);
  });
  // 60 too much: shrunk by their heights, but s2 stops at its minimum.
  EXPECT_EQ(ui.Get("s2").bounds.h, 60);
  EXPECT_EQ(ui.Get("s1").bounds.h, 50);
  EXPECT_EQ(ui.Get("abs").bounds, (Rect{5, 7, 10, 10}));
  EXPECT_EQ(ui.Get("g1").bounds, (Rect{105, 100, 95, 20}));
  EXPECT_EQ(ui.Get("g2").bounds, (Rect{0, 124, 95, 30}));
  EXPECT_EQ(ui.Get("w2").bounds.y - ui.Get("w0").bounds.y, 15);
  EXPECT_EQ(ui.Get("w1").bounds.x, 45);
  EXPECT_EQ(ui.Get("clamped").bounds.h, 3);
}

TEST(Layout, OverlayAnchorsMeetAndPassThrough) {
  bool clicked = false;
  Offscreen ui(300, 300, [&](Frame& f) {
    f.Root().Padding(50);
    Element field = f.Key("field").Button().Size(100, 30);
    if (field.Clicked()) clicked = true;
    f.Overlay(field, 8, 2, [&](Element& e) {
      e.Size(60, 40).PassThrough();
      f.Key("bubble").Box().Size(60, 40);
    });
    f.Overlay(field, 6, 0, [&](Element& e) { f.Key("under").Box().Size(20, 20); e.Margin(Edges(6, 0, 0, 0)); });
  });
  ui.Step();
  EXPECT_EQ(ui.Get("bubble").bounds, (Rect{90, 80, 60, 40}));
  EXPECT_EQ(ui.Get("under").bounds, (Rect{50, 86, 20, 20}));
  // The bubble covers part of the field, but lets the press through.
  ui.Surface().PointerDown({140, 70});
  ui.Surface().PointerUp({140, 70});
  ui.Step();
  EXPECT_TRUE(clicked);
}

TEST(Layout, APopupWithoutRoomBelowGoesAbove) {
  Offscreen ui(200, 200, [&](Frame& f) {
    f.Root().Padding(Edges(150, 0, 0, 20));
    Element trigger = f.Key("trigger").Button().Size(80, 20);
    f.Overlay(trigger, 6, 0, [&](Element& e) { e.Margin(Edges(4, 0, 0, 0)); f.Key("menu").Box().Size(60, 100); });
  });
  ui.Step();
  EXPECT_EQ(ui.Get("menu").bounds, (Rect{20, 46, 60, 100}));
}

// Whatever left an offset behind (the wheel, then a resize, content that shrank, other content
// under the same area), the laid-out content never starts above what it can scroll.
TEST(Layout, AScrollOffsetIsClampedToItsContentAtLayout) {
  struct Case {
    const char* name;
    float rows_after, height_after;
    float top_after;  // the first row's top once laid out again
  };
  const Case cases[] = {
      {"unchanged", 20, 100, 100 - 20 * 30},  // scrolled to the end and kept there
      {"content shrank", 4, 100, -20},  // 120 of content in 100: at most 20 up
      {"content fits", 3, 100, 0},
      {"window grew", 20, 700, 0},
      {"window grew partly", 20, 400, 400 - 20 * 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rows = 20;
    Surface surface([&](Frame& f) {
      f.Key("area").ScrollArea().Grow(1).Shrink(1).Basis(0).Children([&] {
        for (int i = 0; i < rows; ++i) f.Key(std::string("r").append(std::to_string(i))).Box().Height(30);
      });
    });
    surface.Build(1, {200, 100});
    for (int i = 0; i < 40; ++i) surface.Scroll({100, 50}, 120);
    surface.Build(2, {200, 100});
    ASSERT_FLOAT_EQ(surface.FindKey("r0")->bounds.y, 100 - 20 * 30);  // the wheel stops at the end
    rows = static_cast<int>(c.rows_after);
    surface.Build(3, {200, c.height_after});
    surface.Build(4, {200, c.height_after});
    const float expected = c.top_after;
    EXPECT_FLOAT_EQ(surface.FindKey("r0")->bounds.y, expected);
    // The wheel back up moves at once, without first working off a stale offset.
    surface.Scroll({100, 50}, -1);
    surface.Build(5, {200, c.height_after});
    EXPECT_FLOAT_EQ(surface.FindKey("r0")->bounds.y, std::min(0.0f, expected + 1));
  }
}

// A row narrower than its content: a text that shrinks wraps, and the row (and what follows it)
// makes room for all its lines, as a notice beside its icon and button needs.
TEST(Layout, ARowTakesTheHeightOfTheTextItWraps) {
  std::string text;
  for (int i = 0; i < 24; ++i) text += "words ";
  Offscreen ui(200, 400, [&](Frame& f) {
    f.Key("col").Column().Width(200).Children([&] {
      f.Key("row").Row().Gap(6).Children([&] {
        f.Key("icon").Box().Size(13, 13);
        f.Key("text").Text(text).Shrink(1);
        f.Key("button").Box().Size(40, 20);
      });
      f.Key("next").Box().Height(10);
    });
  });
  ui.Step();
  const Rect t = ui.Get("text").bounds;
  ASSERT_LE(t.x + t.w, 200 - 46 + 0.5f) << "the text shrinks to leave room for the button";
  ASSERT_GE(ui.Surface().TextLines(ui.Get("text").id).size(), 3u);
  const Rect row = ui.Get("row").bounds;
  EXPECT_GE(row.h + 0.5f, t.h);
  EXPECT_GE(t.h, 3 * 12.f) << "all three lines are laid out";
  EXPECT_GE(ui.Get("next").bounds.y + 0.5f, t.y + t.h) << "what follows starts under the last line";
}

TEST(Layout, TextWrapsAtItsWidthAndSingleLineDoesNot) {
  const std::string words = "one two three four five six seven eight nine ten";
  Offscreen ui(400, 400, [&](Frame& f) {
    f.Key("wrapped").Column().Width(80).Children([&] { f.Key("t").Text(words).FontSize(13); });
    f.Key("single").Column().Width(80).AlignItems(Align::Start).Children([&] { f.Key("s").Text(words).SingleLine(); });
  });
  const Rect wrapped = ui.Get("t").bounds, single = ui.Get("s").bounds;
  EXPECT_LE(wrapped.w, 80);
  EXPECT_GT(wrapped.h, 3 * single.h);
  EXPECT_EQ(ui.Get("t").text, words);
}

}  // namespace
}  // namespace tovami::platform::ui
