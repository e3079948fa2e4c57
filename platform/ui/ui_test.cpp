#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

TEST(Colour, MixAndAlphaScale) {
  EXPECT_EQ(Mix(Color::Rgb(0xFFFFFF), Color::Rgb(0x14110F), 0.04f), Color::Rgb(0xF6F5F5));
  EXPECT_EQ(Mix(Color::Rgb(0x102030), Color::Rgb(0xFFFFFF), -3), Color::Rgb(0x102030));
  EXPECT_EQ(Mix(Color::Rgb(0x102030), Color::Rgb(0xFFFFFF), 7), Color::Rgb(0xFFFFFF));
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 0.14f).a, 36);
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 0).a, 0);
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 2).a, 255);
}

}  // namespace
}  // namespace tovami::platform::ui
