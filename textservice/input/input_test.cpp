/*
 * Checks the Shift tap detector, the key rules and the reading of Windows keys. The tap cases run
 * from a table, each on a fresh record, and a few more follow on one shared record. The Windows
 * key test replaces the layout by two small functions and holds modifiers down by setting bytes in
 * one key state array, so the order of its checks matters.
 */
#include "textservice/input/input.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovami::textservice {
namespace {

// One press and release of Shift with what happens between; sides are 1 and 2, or 0 for unknown,
// and `tap` is the expected result of the release.
struct ShiftCase {
  const char* name;
  // press side, chorded press, other key between, release side, chorded release, seconds held, repeat
  int pressSide, pressChord, interrupt, releaseSide, releaseChord;
  double held;
  bool autorepeat;
  int tap;
};

TEST(ShiftTap, EveryRowOfTheDetector) {
  const ShiftCase cases[] = {
      {"quick tap", 1, 0, 0, 1, 0, 0.25, false, 1},
      {"too slow", 1, 0, 0, 1, 0, 0.35, false, 0},
      {"exactly 0.3 s is not a tap", 1, 0, 0, 1, 0, 0.3, false, 0},
      {"a key while held", 1, 0, 1, 1, 0, 0.1, false, 0},
      {"Ctrl+Shift", 1, 1, 0, 1, 0, 0.1, false, 0},
      {"chorded release", 1, 0, 0, 1, 1, 0.1, false, 0},
      {"left press, right release", 1, 0, 0, 2, 0, 0.1, false, 0},
      {"untagged release", 1, 0, 0, 0, 0, 0.1, false, 1},
      {"autorepeat keeps it armed", 2, 0, 0, 2, 0, 0.2, true, 1},
  };
  for (const auto& c : cases) {
    TovamiShiftState s{};
    EXPECT_EQ(tovami_shift_transition(&s, 1, 1, c.pressSide, c.pressChord, 0, 10.0), 0) << c.name;
    // A repeat must leave the press time at 10.0, so that a release at 10.2 is measured from the
    // first press.
    if (c.autorepeat) tovami_shift_transition(&s, 1, 1, c.pressSide, 0, 1, 10.1);
    if (c.interrupt) tovami_shift_interrupt(&s);
    // For the 0.3 row, 10.0 + 0.3 less 10.0 comes out just above 0.3 in a double, and the
    // detector's comparison is strict.
    EXPECT_EQ(tovami_shift_transition(&s, 1, 0, c.releaseSide, c.releaseChord, 0, 10.0 + c.held), c.tap) << c.name;
    EXPECT_EQ(s.down, 0) << c.name;
    EXPECT_EQ(s.armed, 0) << c.name;
  }
  TovamiShiftState s{};
  tovami_shift_transition(&s, 1, 1, 1, 0, 0, 5.0);
  EXPECT_EQ(tovami_shift_transition(&s, 1, 0, 1, 0, 0, 4.0), 0) << "a release before the press";
  tovami_shift_transition(&s, 1, 1, 1, 0, 0, 5.0);
  // This release also clears `down` and `armed` but leaves `side` at 1, which the reset then has
  // to clear.
  EXPECT_EQ(tovami_shift_transition(&s, 0, 0, 0, 0, 0, 5.1), 0) << "a release of another key";
  tovami_shift_reset(&s);
  EXPECT_EQ(s.down + s.armed + s.side, 0);
}

TEST(KeyRules, ActionsNormalizationAndCapsLock) {
  EXPECT_EQ(tovami_key_action(0x20, 0x1, 0), 2);
  EXPECT_EQ(tovami_key_action(0x20, 0x0, 0), 1);
  EXPECT_EQ(tovami_key_action(0x20, 0x4, 0), 0);
  EXPECT_EQ(tovami_key_action(0x2E, 0x4, 0), 3);
  EXPECT_EQ(tovami_key_action(0x2E, 0x4, 1), 0) << "Ctrl+. in English mode is typed normally";
  // 0x5 is Ctrl+Shift, and the rule for the full stop wants Ctrl alone.
  EXPECT_EQ(tovami_key_action(0x2E, 0x5, 0), 0);
  EXPECT_EQ(tovami_key_action('c', 0x4, 0), 0) << "Ctrl+C is the host's";
  EXPECT_EQ(tovami_key_action('a', 0x1, 0), 1);
  EXPECT_EQ(tovami_key_action(-1, 0, 0), 0);
  EXPECT_EQ(tovami_key_action('a', 0x4000000, 0), 0);
  EXPECT_EQ(tovami_key_normalize(0xFC, 0, 0), 0x76);
  EXPECT_EQ(tovami_key_normalize(0xDC, 0x1, 0), 0x56);
  EXPECT_EQ(tovami_key_normalize(0xFC, 0, 1), 0xFC);
  EXPECT_EQ(tovami_key_normalize(0xFC, 0x8, 0), 0xFC);
  EXPECT_EQ(tovami_caps_lock_language(1), 1);
  EXPECT_EQ(tovami_caps_lock_language(0), 0);
}

std::uint32_t sideOf(std::uint32_t scan, void*) { return scan == 0x2A ? 0xA0 : scan == 0x36 ? 0xA1 : 0; }
// Plays the layout: it writes one unit for three keys and gives 0 for others, whatever modifiers
// are held.
int germanU(std::uint32_t vk, std::uint32_t, const unsigned char*, char16_t* out, int, void*) {
  if (vk == 0xBA) {
    out[0] = 0xFC;  // ü
    return 1;
  }
  if (vk == 'A') {
    out[0] = u'a';
    return 1;
  }
  if (vk == 0xDE) {
    out[0] = 0xD800;  // half a surrogate pair is never a key symbol
    return 1;
  }
  return 0;
}

TEST(WindowsKey, TableModifiersShiftSidesAndCharacters) {
  unsigned char state[256] = {};
  KeyLayout layout{&sideOf, &germanU, nullptr};
  EXPECT_EQ(windowsKey(0x0D, 0, state, layout).keysym, 0xFF0D);
  EXPECT_EQ(windowsKey(0x2E, 0, state, layout).keysym, 0xFFFF);
  EXPECT_EQ(windowsKey(0x21, 0, state, layout).keysym, 0xFF55);
  // The scan code sits in bits 16 to 23 of lParam; 0x2A there makes sideOf answer 0xA0, which is
  // side 1.
  NativeKey shift = windowsKey(0x10, 0x2A << 16, state, layout);
  EXPECT_TRUE(shift.shiftKey);
  EXPECT_EQ(shift.shiftSide, 1u);
  EXPECT_EQ(windowsKey(0x10, 0x36 << 16, state, layout).shiftSide, 2u);
  EXPECT_EQ(windowsKey(0xA1, 0, state, layout).shiftSide, 2u);
  NativeKey caps = windowsKey(0x14, 0, state, layout);
  EXPECT_TRUE(caps.capsLockKey);
  EXPECT_EQ(caps.keysym, -1);
  EXPECT_EQ(windowsKey(0xBA, 0, state, layout).keysym, 0xFC);
  EXPECT_EQ(windowsKey(0xDE, 0, state, layout).keysym, -1);
  EXPECT_TRUE(windowsKey('A', 1 << 30, state, layout).repeat);
  state[0x11] = 0x80;
  NativeKey ctrlA = windowsKey('A', 0, state, layout);
  EXPECT_EQ(ctrlA.keysym, 'a');
  EXPECT_EQ(ctrlA.modifiers, kControlMask);
  EXPECT_EQ(windowsKey(0x20, 0, state, layout).keysym, 0x20);
  EXPECT_EQ(windowsKey(0xBE, 0, state, layout).keysym, 0x2E);
  // No command rule covers digits, and the layout is not asked while Control is held.
  EXPECT_EQ(windowsKey('1', 0, state, layout).keysym, -1);
  state[0x11] = 0;
  state[0x5C] = 0x80;
  state[0x10] = 0x80;
  EXPECT_EQ(windowsKey('A', 0, state, layout).modifiers, kShiftMask | kSuperMask);
}

}  // namespace
}  // namespace tovami::textservice
