#include <gtest/gtest.h>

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
  ui.surface().PointerDown({140, 70});
  ui.surface().PointerUp({140, 70});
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
