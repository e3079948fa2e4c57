/*
 * Turns Windows key events into key symbols and applies the typing rules to them. windowsKey reads
 * the modifiers, settles Shift and Caps Lock, then takes a symbol from the fixed table, the
 * command rules or the layout. The C functions work on plain numbers: some follow Shift in the
 * caller's record to spot a tap, others classify a key or replace its symbol.
 */
#include "textservice/input/input.h"

namespace {

constexpr std::uint32_t kAnyModifier = 0x400000D;
constexpr std::uint32_t kCommandModifier = 0x400000C;

}  // namespace

extern "C" {

// Gives 1 only on the release that completes a tap: pressed at 10.0 and released at 10.25 it does,
// at 10.35 it does not.
int tovami_shift_transition(TovamiShiftState* s, int isShift, int down, int side, int chorded, int repeat, double now) {
  if (!s) return 0;
  if (down) {
    if (!s->down) {
      if (isShift && !chorded) {
        s->armed = 1;
        s->side = side;
        s->time = now;
      } else {
        s->armed = 0;
      }
    } else if (repeat && !chorded && side == s->side) {
      return 0;  // autorepeat of the held Shift keeps everything as it was
    } else {
      // A further press while one is held, such as a letter or the other Shift, spoils the tap.
      s->armed = 0;
    }
    s->down = 1;
    return 0;
  }
  bool wasDown = s->down, wasArmed = s->armed;
  s->down = 0;
  s->armed = 0;
  if (!isShift || !wasDown || !wasArmed) return 0;
  // Side 0 is unknown and matches either.
  if (side && s->side && side != s->side) return 0;
  if (chorded || now < s->time) return 0;
  return now - s->time < 0.3 ? 1 : 0;
}

void tovami_shift_interrupt(TovamiShiftState* s) {
  if (s) s->armed = 0;
}

void tovami_shift_reset(TovamiShiftState* s) {
  if (s) *s = TovamiShiftState{};
}

int tovami_caps_lock_language(int toggled) { return toggled ? 1 : 0; }

int tovami_key_action(std::int32_t keysym, std::uint32_t modifiers, int englishMode) {
  bool command = modifiers & kCommandModifier;
  if (keysym == 0x20) {
    if ((modifiers & kAnyModifier) == 0x1) return 2;
    return command ? 0 : 1;
  }
  if (keysym == 0x2E && !englishMode) {
    // An exact match over the four modifiers, tested before the command rule: Ctrl+. would
    // otherwise give 0, as Ctrl+Shift+. still does.
    if ((modifiers & kAnyModifier) == 0x4) return 3;
    return command ? 0 : 1;
  }
  if (keysym == -1) return 0;
  return command ? 0 : 1;
}

std::int32_t tovami_key_normalize(std::int32_t keysym, std::uint32_t modifiers, int englishMode) {
  if ((modifiers & kCommandModifier) || englishMode) return keysym;
  if (keysym == 0xFC) return 0x76;
  if (keysym == 0xDC) return 0x56;
  return keysym;
}

}  // extern "C"

namespace tovami::textservice {

namespace {

std::int32_t tableSymbol(std::uint32_t vk) {
  switch (vk) {
    case 0x08: return 0xFF08;
    case 0x09: return 0xFF09;
    case 0x0D: return 0xFF0D;
    case 0x1B: return 0xFF1B;
    case 0x21: return 0xFF55;
    case 0x22: return 0xFF56;
    case 0x23: return 0xFF57;
    case 0x24: return 0xFF50;
    case 0x25: return 0xFF51;
    case 0x26: return 0xFF52;
    case 0x27: return 0xFF53;
    case 0x28: return 0xFF54;
    case 0x2D: return 0xFF63;
    case 0x2E: return 0xFFFF;
    default: return -1;
  }
}

}  // namespace

NativeKey windowsKey(std::uint32_t vk, std::intptr_t lParam, const unsigned char state[256], const KeyLayout& layout) {
  NativeKey k;
  auto down = [&](std::uint32_t v) { return (state[v] & 0x80) != 0; };
  if (down(0x10)) k.modifiers |= kShiftMask;
  if (down(0x11)) k.modifiers |= kControlMask;
  if (down(0x12)) k.modifiers |= kAltMask;
  if (down(0x5B) || down(0x5C)) k.modifiers |= kSuperMask;
  k.repeat = (lParam >> 30) & 1;
  auto scan = static_cast<std::uint32_t>((lParam >> 16) & 0xFF);
  if (vk == 0xA0 || vk == 0xA1 || vk == 0x10) {
    k.shiftKey = true;
    std::uint32_t sided = vk;
    // The plain Shift code names no side, so the scan code decides; without the callback the side
    // stays 0.
    if (vk == 0x10) sided = layout.shiftFromScan ? layout.shiftFromScan(scan, layout.layout) : 0;
    k.shiftSide = sided == 0xA0 ? 1 : sided == 0xA1 ? 2 : 0;
    return k;
  }
  k.capsLockKey = vk == 0x14;
  if (k.capsLockKey) return k;
  bool command = k.modifiers & (kControlMask | kAltMask | kSuperMask);
  if (vk >= 8 && vk <= 46) {
    k.keysym = tableSymbol(vk);
    // -1 means the table has no entry, as for space, which without a command modifier goes on to
    // the layout.
    if (k.keysym != -1) return k;
    if (command) {
      k.keysym = vk == 0x20 ? 0x20 : -1;
      return k;
    }
  } else if (command) {
    // Taken from the key code, not the layout: 'A' (0x41) gives 'a' (0x61) even with Shift held
    // too.
    if (vk >= 'A' && vk <= 'Z') k.keysym = static_cast<std::int32_t>(vk + 0x20);
    else if (vk == 0xBE) k.keysym = 0x2E;
    return k;
  }
  if (layout.toUnicode) {
    char16_t buffer[8] = {};
    int n = layout.toUnicode(vk, scan, state, buffer, 8, layout.layout);
    // Control characters below 0x20, halves of surrogate pairs and results of several units leave
    // the symbol at -1.
    if (n == 1 && buffer[0] >= 0x20 && (buffer[0] < 0xD800 || buffer[0] > 0xDFFF)) k.keysym = buffer[0];
  }
  return k;
}

}  // namespace tovami::textservice
