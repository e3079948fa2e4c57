/*
 * Keeps one process-wide table of 256 key states and one clipboard string, both behind the same
 * mutex. The host feeds it through TovamiSetKey, and the query functions read the table back or
 * hand out a copy. ToUnicodeEx works from the state array its caller passes, normally filled by
 * GetKeyboardState, and never looks at the shared table. Time comes from the separate test clock,
 * so it moves only when that clock is advanced.
 */
#include "platform/tsf/user/tsf_keyboard_state.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace tovami::platform::tsf {

extern "C" std::uint64_t TovamiClockNow();

namespace {

struct Keys {
  std::mutex mutex;
  // Indexed by virtual key: bit 0x80 means down, bit 1 means toggled on.
  unsigned char state[256] = {};
  std::u16string clipboard;
};

Keys& keys() {
  // Never deleted, so calls made while static objects are being destroyed still find a live mutex.
  static Keys* k = new Keys;
  return *k;
}

struct Punct {
  UINT vk;
  char16_t plain, shifted;
};
constexpr Punct kPunct[] = {{0xBA, u';', u':'}, {0xBB, u'=', u'+'}, {0xBC, u',', u'<'}, {0xBD, u'-', u'_'},
                            {0xBE, u'.', u'>'}, {0xBF, u'/', u'?'}, {0xC0, u'`', u'~'}, {0xDB, u'[', u'{'},
                            {0xDC, u'\\', u'|'}, {0xDD, u']', u'}'}, {0xDE, u'\'', u'"'}};
// Indexed by the digit itself: '2' picks the character at 2, '@'.
constexpr char16_t kDigitShifted[] = u")!@#$%^&*(";

}  // namespace

extern "C" {

BOOL GetKeyboardState(unsigned char* state) {
  if (!state) return FALSE;
  std::lock_guard lock(keys().mutex);
  std::memcpy(state, keys().state, 256);
  return TRUE;
}

short GetKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  std::lock_guard lock(keys().mutex);
  unsigned char v = keys().state[vk];
  // Bit 0x8000 makes the short negative while the key is down; a held, toggled key reads as
  // 0x8001.
  return static_cast<short>(((v & 0x80) ? 0x8000 : 0) | (v & 1));
}

HKL GetKeyboardLayout(DWORD) { return reinterpret_cast<HKL>(static_cast<std::uintptr_t>(0x04090409)); }

UINT MapVirtualKeyExW(UINT code, UINT type, HKL) {
  if (type != MAPVK_VSC_TO_VK_EX) return 0;
  if (code == 0x2A) return VK_LSHIFT;
  if (code == 0x36) return VK_RSHIFT;
  return 0;
}

int ToUnicodeEx(UINT vk, UINT, const unsigned char* state, WCHAR* buffer, int units, UINT, HKL) {
  if (!state || !buffer || units < 1) return 0;
  bool shift = state[VK_SHIFT] & 0x80;
  bool caps = state[VK_CAPITAL] & 1;
  char16_t c = 0;
  // Shift and Caps Lock cancel each other out. With neither, 'A' (0x41) + 0x20 gives 'a' (0x61).
  if (vk >= 'A' && vk <= 'Z') c = static_cast<char16_t>((shift != caps) ? vk : vk + 0x20);
  else if (vk >= '0' && vk <= '9') c = shift ? kDigitShifted[vk - '0'] : static_cast<char16_t>(vk);
  else if (vk == VK_SPACE) c = u' ';
  else
    for (const Punct& p : kPunct)
      if (p.vk == vk) c = shift ? p.shifted : p.plain;
  if (!c) return 0;
  buffer[0] = c;
  return 1;
}

std::uint64_t GetTickCount64() { return TovamiClockNow(); }

void TovamiSetKey(UINT vk, BOOL down) {
  if (vk > 255) return;
  std::lock_guard lock(keys().mutex);
  auto set = [&](UINT k) {
    unsigned char& v = keys().state[k];
    // Toggles only on the change from up to down, so a repeated down has no effect. Two presses
    // run 0x81, 0x01, 0x80, 0x00.
    if (down && k == VK_CAPITAL && !(v & 0x80)) v ^= 1;
    v = static_cast<unsigned char>(down ? (v | 0x80) : (v & ~0x80));
  };
  set(vk);
  UINT general = (vk == VK_LSHIFT || vk == VK_RSHIFT) ? VK_SHIFT
                 : (vk == VK_LCONTROL || vk == VK_RCONTROL) ? VK_CONTROL
                 : (vk == VK_LMENU || vk == VK_RMENU) ? VK_MENU
                                                       : 0;
  if (general) {
    bool any = down;
    if (!down) {
      UINT a = general == VK_SHIFT ? VK_LSHIFT : general == VK_CONTROL ? VK_LCONTROL : VK_LMENU;
      // The right-hand code follows the left-hand one (0xA0, 0xA1), hence a + 1. Releasing left
      // Shift while right Shift is held leaves VK_SHIFT down.
      any = (keys().state[a] & 0x80) || (keys().state[a + 1] & 0x80);
    }
    keys().state[general] = static_cast<unsigned char>(any ? 0x80 : 0);
  }
}

BOOL TovamiSetClipboardText(const WCHAR* text, UINT units) {
  if (!text) return FALSE;
  std::lock_guard lock(keys().mutex);
  keys().clipboard.assign(text, units);
  return TRUE;
}

// Returns the full length, even when less was copied. For "abcde" and 3 units the buffer gets "ab"
// and a terminator, and the result is 5; a null buffer just asks for the length.
UINT TovamiGetClipboardText(WCHAR* buffer, UINT units) {
  std::lock_guard lock(keys().mutex);
  const std::u16string& c = keys().clipboard;
  if (buffer && units > 0) {
    UINT n = std::min<UINT>(units - 1, static_cast<UINT>(c.size()));
    std::copy_n(c.data(), n, buffer);
    buffer[n] = 0;
  }
  return static_cast<UINT>(c.size());
}

UINT TovamiScanCode(UINT vk) {
  switch (vk) {
    case VK_LSHIFT: return 0x2A;
    case VK_RSHIFT: return 0x36;
    case VK_CAPITAL: return 0x3A;
    default: return 0;
  }
}

}  // extern "C"

}  // namespace tovami::platform::tsf
