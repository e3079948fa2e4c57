/*
 * Checks colour mixing and alpha scaling at normal and out-of-range weights, and the processor
 * count against the scheduler's affinity mask.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

TEST(Colour, MixAndAlphaScale) {
  // Red runs 4% of the way from 255 to 20, giving 245.6, which rounds to 246 or 0xF6.
  EXPECT_EQ(Mix(Color::Rgb(0xFFFFFF), Color::Rgb(0x14110F), 0.04f), Color::Rgb(0xF6F5F5));
  EXPECT_EQ(Mix(Color::Rgb(0x102030), Color::Rgb(0xFFFFFF), -3), Color::Rgb(0x102030));
  EXPECT_EQ(Mix(Color::Rgb(0x102030), Color::Rgb(0xFFFFFF), 7), Color::Rgb(0xFFFFFF));
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 0.14f).a, 36);
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 0).a, 0);
  EXPECT_EQ(AlphaScale(Color::Rgb(0xE03F1F), 2).a, 255);
}

TEST(Processors, TheAffinityMaskCounts) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));
  // Confined to one processor, the process may use one.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableProcessors(), 1);
  // Restores the first mask so that later tests run by this thread are not held to one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

}  // namespace
}  // namespace tovami::platform::ui
