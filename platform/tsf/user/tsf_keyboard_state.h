// The keyboard state of the window system stand-in: which keys are down and toggled, a US
// layout's characters, and the tick count of the test clock.
#pragma once

#include <cstdint>

#include "platform/tsf/tsf_api.h"

namespace tovami::platform::tsf {

using HKL = void*;

inline constexpr std::uint32_t VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_CAPITAL = 0x14,
                               VK_LWIN = 0x5B, VK_RWIN = 0x5C, VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1,
                               VK_LCONTROL = 0xA2, VK_RCONTROL = 0xA3, VK_LMENU = 0xA4, VK_RMENU = 0xA5,
                               VK_SPACE = 0x20, VK_OEM_PERIOD = 0xBE;
inline constexpr UINT MAPVK_VSC_TO_VK_EX = 3;

extern "C" {
BOOL GetKeyboardState(unsigned char* state);
short GetKeyState(int vk);
HKL GetKeyboardLayout(DWORD thread);
UINT MapVirtualKeyExW(UINT code, UINT type, HKL layout);
int ToUnicodeEx(UINT vk, UINT scan, const unsigned char* state, WCHAR* buffer, int units, UINT flags, HKL layout);
std::uint64_t GetTickCount64();

// For the host: a key goes down or up (Caps Lock toggles on going down); the scan code a
// side-specific key reports.
void TovamiSetKey(UINT vk, BOOL down);
// The clipboard's Unicode text: set replaces it; get copies it out and returns its length.
BOOL TovamiSetClipboardText(const WCHAR* text, UINT units);
UINT TovamiGetClipboardText(WCHAR* buffer, UINT units);
UINT TovamiScanCode(UINT vk);
}

}  // namespace tovami::platform::tsf
