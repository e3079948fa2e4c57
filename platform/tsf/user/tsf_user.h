// Windows, messages and timers for the text service and its host: the part of the window
// system they use, as one shared library so the host and every module it loads see the same
// windows and the same message queue. Timers run on a test clock the host advances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/tsf/tsf_api.h"

namespace tovami::platform::tsf {

struct WindowObject;
using HWND = WindowObject*;
using HINSTANCE = void*;
using ATOM = std::uint16_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT PM_NOREMOVE = 0x0;
inline constexpr UINT PM_REMOVE = 0x1;
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWL_STYLE = -16;
inline constexpr int SW_HIDE = 0, SW_SHOWNOACTIVATE = 4;
inline constexpr DWORD ES_PASSWORD = 0x0020;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// What the desktop says about its theme, as the system's personalization and high-contrast
// settings tell it; colours as red | green << 8 | blue << 16.
struct TOVAMI_SYSTEM_THEME {
  BOOL known;  // whether the light-theme value could be read
  BOOL light;
  BOOL highContrast;
  DWORD window, windowText, highlight, highlightText;
};

struct CREATESTRUCTW {
  void* lpCreateParams;
};

struct WNDCLASSEXW {
  WNDPROC lpfnWndProc;
  HINSTANCE hInstance;
  const WCHAR* lpszClassName;
};

extern "C" {
DWORD GetLastError();
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(const WCHAR* className, HINSTANCE instance);
HWND CreateWindowExW(DWORD exStyle, const WCHAR* className, const WCHAR* title, DWORD style, HWND parent,
                     void* createParam);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Any thread.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A window of null matches every window; min and max of 0 match every message.
BOOL PeekMessageW(MSG* msg, HWND window, UINT min, UINT max, UINT remove);
LRESULT DispatchMessageW(const MSG* msg);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void* timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);
HWND GetFocus();
HWND SetFocus(HWND window);
int GetClassNameW(HWND window, WCHAR* buffer, int units);
BOOL SetWindowTextW(HWND window, const WCHAR* text);
// Named properties of a window; a missing one reads as null.
BOOL SetPropW(HWND window, const WCHAR* name, void* value);
void* GetPropW(HWND window, const WCHAR* name);
int GetWindowTextW(HWND window, WCHAR* buffer, int units);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
HWND FindWindowW(const WCHAR* className, const WCHAR* title);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetWindowPos(HWND window, LONG x, LONG y, LONG width, LONG height);
BOOL GetWindowRect(HWND window, RECT* rect);
// The work area of the monitor nearest to a rectangle.
BOOL GetWorkAreaNear(const RECT* near, RECT* work);
// For the host: the work area of the screen its windows show on; null returns to the default.
void TovamiSetWorkArea(const RECT* work);
// For the host: the desktop's theme as it reads it; null forgets it (unknown: light, no high
// contrast).
void TovamiSetSystemTheme(const TOVAMI_SYSTEM_THEME* theme);
// The desktop's theme and a serial that grows with every change; false while its light-theme
// value is not known.
BOOL TovamiGetSystemTheme(TOVAMI_SYSTEM_THEME* theme, std::uint64_t* serial);
// A window's drawn content, as a layered window hands the system its bitmap: top-down rows of
// premultiplied 0xAARRGGBB, copied. Every new frame gets a higher serial.
BOOL TovamiSetWindowFrame(HWND window, const std::uint32_t* pixels, LONG width, LONG height);
// For the host that shows the windows: the windows that carry a frame, and a copy of one's frame
// (the pixels only when `pixels` holds width * height of them). False when it has none.
UINT TovamiFramedWindows(HWND* windows, UINT capacity);
BOOL TovamiGetWindowFrame(HWND window, std::uint32_t* pixels, std::size_t capacity, LONG* width, LONG* height,
                          std::uint64_t* serial);
// What a window tells an accessibility client: the client rectangles of its items.
void TovamiSetWindowCells(HWND window, const RECT* cells, UINT count);
BOOL TovamiGetWindowCell(HWND window, UINT index, RECT* cell);

// For the host: advance the test clock, queuing one WM_TIMER per due timer (as the system does,
// a timer that came due several times is reported once), and wait in real time for a posted
// message.
void TovamiAdvanceTimers(std::uint64_t ms);
BOOL TovamiWaitMessage(std::uint32_t timeoutMs);
// The test clock in milliseconds.
std::uint64_t TovamiClockNow();
}

}  // namespace tovami::platform::tsf
