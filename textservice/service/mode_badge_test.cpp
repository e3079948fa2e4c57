/*
 * Checks where the badge lands for a caret in the open and one in the bottom right corner, and
 * that a call without an owner hides it.
 */
#include "textservice/service/mode_badge.h"

#include <gtest/gtest.h>

namespace tovami::textservice {
namespace {

TEST(ModeBadgeTest, PlacedUnderTheCaretOrAboveItAtTheBottom) {
  WNDCLASSEXW wc{&DefWindowProcW, nullptr, u"Tovami.Test.BadgeOwner"};
  RegisterClassExW(&wc);
  HWND owner = CreateWindowExW(0, u"Tovami.Test.BadgeOwner", u"", 0, nullptr, nullptr);
  ModeBadge badge;
  ASSERT_TRUE(badge.show(owner, {100, 200, 101, 220}, u"中", u"En", CandidatePalette{}));
  EXPECT_EQ(badge.placed.left, 100);
  // Caret bottom 220 plus the gap of 4; sizes are unscaled at 96 dpi.
  EXPECT_EQ(badge.placed.top, 224);
  EXPECT_EQ(badge.placed.right - badge.placed.left, 23);
  ASSERT_TRUE(badge.show(owner, {1910, 1020, 1911, 1038}, u"En", u"中", CandidatePalette{}));
  EXPECT_EQ(badge.placed.bottom, 1020 - 4) << "above the text, 4 pixels away";
  // The left edge moves from 1910 to 1920 - 23 = 1897.
  EXPECT_EQ(badge.placed.right, 1920) << "pushed inside the work area";
  EXPECT_TRUE(badge.visible());
  EXPECT_FALSE(badge.show(nullptr, {100, 200, 101, 220}, u"中", u"En", CandidatePalette{}));
  EXPECT_FALSE(badge.visible()) << "a badge that cannot be placed hides";
  DestroyWindow(owner);
}

}  // namespace
}  // namespace tovami::textservice
