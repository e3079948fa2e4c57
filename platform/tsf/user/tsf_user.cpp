/*
 * Implements windows, a message queue and timers in one process-wide System guarded by a single
 * mutex. A message either waits in the queue from PostMessageW or a due timer until PeekMessageW
 * takes it and DispatchMessageW runs the window's procedure, or goes straight to the procedure
 * through SendMessageW. Procedures run with the mutex released, because they may call back into
 * these functions. A window must be created from a registered class, and destroying it also
 * removes its queued messages, timers and focus. Timers follow a counter that moves only in
 * TovamiAdvanceTimers, while TovamiWaitMessage waits in real time.
 */
#include "platform/tsf/user/tsf_user.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovami::platform::tsf {

// The address of this object is the window handle. System::windows owns it, so a handle dangles
// after DestroyWindow and has to pass live() before it is dereferenced.
struct WindowObject {
  std::u16string className;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  LONG_PTR userData = 0;
  bool alive = true;
  std::u16string text;
  bool visible = false;
  RECT rect{};
  std::vector<RECT> cells;
  // Holds frameWidth * frameHeight pixels, row by row. A frameSerial of 0 means that no frame was
  // ever set.
  std::vector<std::uint32_t> frame;
  LONG frameWidth = 0, frameHeight = 0;
  std::uint64_t frameSerial = 0;
  std::map<std::u16string, void*> props;
};

namespace {

struct Timer {
  // The period is never 0, as SetTimer refuses that; the catch-up loop in TovamiAdvanceTimers
  // would not end otherwise. The due time is an absolute value of System::now.
  UINT elapse = 0;
  std::uint64_t due = 0;
};

struct System {
  // Not recursive: a function that holds it must not call another one that locks it, nor a window
  // procedure.
  std::mutex mutex;
  std::condition_variable posted;
  std::map<std::u16string, WNDPROC> classes;
  std::map<HWND, std::unique_ptr<WindowObject>> windows;
  std::deque<MSG> queue;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  std::uint64_t now = 0;
  HWND focus = nullptr;
  RECT work{0, 0, 1920, 1040};
  std::uint64_t frames = 0;
  TOVAMI_SYSTEM_THEME theme{};
  std::uint64_t themeSerial = 0;
};

System& sys() {
  static System* s = new System;  // lives until exit; pipe threads may post late
  return *s;
}

// Set on some failures and not cleared on success, so it means something only right after a call
// that failed.
thread_local DWORD lastError = 0;

// The caller must hold the mutex. The handle is looked up by its address and not dereferenced, so
// a stale or null one simply yields false.
bool live(System& s, HWND w) {
  auto it = s.windows.find(w);
  return it != s.windows.end() && it->second->alive;
}

bool matches(const MSG& m, HWND window, UINT min, UINT max) {
  if (window && m.hwnd != window) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

}  // namespace

extern "C" {

DWORD GetLastError() { return lastError; }

// A name that is already registered keeps its first procedure. Missing arguments return 0 without
// touching lastError.
ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) return 0;
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  auto [it, added] = s.classes.emplace(wc->lpszClassName, wc->lpfnWndProc);
  if (!added) {
    lastError = ERROR_CLASS_ALREADY_EXISTS;
    return 0;
  }
  return static_cast<ATOM>(s.classes.size());
}

// Windows of the class live on, since each took its own copy of the procedure when it was created.
BOOL UnregisterClassW(const WCHAR* className, HINSTANCE) {
  if (!className) return FALSE;
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  return s.classes.erase(className) ? TRUE : FALSE;
}

HWND CreateWindowExW(DWORD, const WCHAR* className, const WCHAR*, DWORD style, HWND, void* createParam) {
  auto& s = sys();
  HWND w = nullptr;
  {
    std::lock_guard lock(s.mutex);
    auto cls = className ? s.classes.find(className) : s.classes.end();
    if (cls == s.classes.end()) return nullptr;
    auto object = std::make_unique<WindowObject>();
    object->className = className;
    object->proc = cls->second;
    object->style = style;
    w = object.get();
    s.windows.emplace(w, std::move(object));
  }
  // The lock has ended here because the procedure may call SetWindowLongPtrW or others that take
  // the same mutex.
  CREATESTRUCTW cs{createParam};
  // A result of 0 for WM_NCCREATE refuses the creation: the window is removed again and the caller
  // gets null.
  if (!w->proc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyWindow(w);
    return nullptr;
  }
  return w;
}

// Sends no message to the procedure. Queue, timers and focus are purged under the same lock as the
// window, so none of them is left holding a dangling handle.
BOOL DestroyWindow(HWND window) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return FALSE;
  s.windows.erase(window);
  std::erase_if(s.queue, [&](const MSG& m) { return m.hwnd == window; });
  std::erase_if(s.timers, [&](const auto& t) { return t.first.first == window; });
  if (s.focus == window) s.focus = nullptr;
  return TRUE;
}

BOOL IsWindow(HWND window) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  return live(s, window) ? TRUE : FALSE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return 0;
  LONG_PTR* slot = index == GWLP_USERDATA ? &window->userData : nullptr;
  // The style is a DWORD and not a LONG_PTR, so it cannot go through the slot pointer and is
  // converted on both ways.
  if (index == GWL_STYLE) {
    LONG_PTR old = window->style;
    window->style = static_cast<DWORD>(value);
    return old;
  }
  if (!slot) return 0;
  LONG_PTR old = *slot;
  *slot = value;
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return 0;
  if (index == GWLP_USERDATA) return window->userData;
  if (index == GWL_STYLE) return window->style;
  return 0;
}

// The 1 for WM_NCCREATE lets a procedure that forwards everything here be created at all.
LRESULT DefWindowProcW(HWND, UINT message, WPARAM, LPARAM) { return message == WM_NCCREATE ? 1 : 0; }

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& s = sys();
  {
    std::lock_guard lock(s.mutex);
    if (!live(s, window)) {
      lastError = ERROR_INVALID_WINDOW_HANDLE;
      return FALSE;
    }
    s.queue.push_back(MSG{window, message, wParam, lParam});
  }
  // Notified after the lock is released, so that a woken waiter can take the mutex at once.
  s.posted.notify_all();
  return TRUE;
}

// Searches from the oldest message, so order is kept among those that match. Without PM_REMOVE the
// message stays and the next call finds it again.
BOOL PeekMessageW(MSG* msg, HWND window, UINT min, UINT max, UINT remove) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (!matches(*it, window, min, max)) continue;
    if (msg) *msg = *it;
    // The erase invalidates the iterator, which is harmless only because the function returns
    // right after it.
    if (remove & PM_REMOVE) s.queue.erase(it);
    return TRUE;
  }
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  WNDPROC proc = nullptr;
  {
    auto& s = sys();
    std::lock_guard lock(s.mutex);
    if (!live(s, msg->hwnd)) return 0;
    // The procedure is copied under the lock and called after it. A message to a window destroyed
    // in the meantime returns 0 here.
    proc = msg->hwnd->proc;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void*) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || elapseMs == 0) return 0;
  // The same window and id overwrite the old entry, which restarts the period: at now = 100 an
  // elapse of 50 is due at 150.
  s.timers[{window, id}] = Timer{elapseMs, s.now + elapseMs};
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  // Also drops a WM_TIMER that is already queued, so that a killed timer does not fire once more.
  std::erase_if(s.queue, [&](const MSG& m) { return m.hwnd == window && m.message == WM_TIMER && m.wParam == id; });
  return s.timers.erase({window, id}) ? TRUE : FALSE;
}

HWND GetFocus() {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  return s.focus;
}

HWND SetFocus(HWND window) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  HWND old = s.focus;
  // Null or a dead window clears the focus; the previous holder is returned either way.
  s.focus = window && live(s, window) ? window : nullptr;
  return old;
}

int GetClassNameW(HWND window, WCHAR* buffer, int units) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !buffer || units <= 0) return 0;
  // One unit is kept for the terminator: "Button" into 4 units gives "But" and returns 3.
  int n = static_cast<int>(std::min<std::size_t>(window->className.size(), static_cast<std::size_t>(units - 1)));
  std::copy_n(window->className.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL SetWindowTextW(HWND window, const WCHAR* text) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return FALSE;
  window->text = text ? text : u"";
  return TRUE;
}

BOOL SetPropW(HWND window, const WCHAR* name, void* value) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !name) return FALSE;
  window->props[name] = value;
  return TRUE;
}

void* GetPropW(HWND window, const WCHAR* name) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !name) return nullptr;
  auto it = window->props.find(name);
  return it == window->props.end() ? nullptr : it->second;
}

int GetWindowTextW(HWND window, WCHAR* buffer, int units) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !buffer || units <= 0) return 0;
  int n = static_cast<int>(std::min<std::size_t>(window->text.size(), static_cast<std::size_t>(units - 1)));
  std::copy_n(window->text.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL ShowWindow(HWND window, int command) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return FALSE;
  BOOL was = window->visible ? TRUE : FALSE;
  window->visible = command != SW_HIDE;
  return was;
}

BOOL IsWindowVisible(HWND window) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  return live(s, window) && window->visible ? TRUE : FALSE;
}

HWND FindWindowW(const WCHAR* className, const WCHAR*) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!className) return nullptr;
  // The map is ordered by address, so among several windows of a class the match is not
  // necessarily the oldest. The title is ignored.
  for (auto& [handle, object] : s.windows)
    if (object->alive && object->className == className) return handle;
  return nullptr;
}

// Runs the procedure at once on the calling thread, ahead of anything in the queue.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    auto& s = sys();
    std::lock_guard lock(s.mutex);
    if (!live(s, window)) return 0;
    proc = window->proc;
  }
  return proc ? proc(window, message, wParam, lParam) : 0;
}

BOOL SetWindowPos(HWND window, LONG x, LONG y, LONG width, LONG height) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return FALSE;
  // Stored as edges, not as a size: x 10 and width 30 give right = 40.
  window->rect = RECT{x, y, x + width, y + height};
  return TRUE;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !rect) return FALSE;
  *rect = window->rect;
  return TRUE;
}

BOOL GetWorkAreaNear(const RECT*, RECT* work) {
  if (!work) return FALSE;
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  *work = s.work;
  return TRUE;
}

void TovamiSetWorkArea(const RECT* work) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  // An empty or inverted rectangle falls back to the default just as null does, so GetWorkAreaNear
  // always reports a positive area.
  s.work = work && work->right > work->left && work->bottom > work->top ? *work : RECT{0, 0, 1920, 1040};
}

void TovamiSetSystemTheme(const TOVAMI_SYSTEM_THEME* theme) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  TOVAMI_SYSTEM_THEME next = theme ? *theme : TOVAMI_SYSTEM_THEME{};
  // Reporting the same theme again leaves the serial alone, so readers can compare serials to
  // detect a change.
  if (std::memcmp(&next, &s.theme, sizeof next) == 0) return;
  s.theme = next;
  ++s.themeSerial;
}

BOOL TovamiGetSystemTheme(TOVAMI_SYSTEM_THEME* theme, std::uint64_t* serial) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  // Both outputs are filled even when the result is FALSE for an unknown theme.
  if (theme) *theme = s.theme;
  if (serial) *serial = s.themeSerial;
  return s.theme.known ? TRUE : FALSE;
}

BOOL TovamiSetWindowFrame(HWND window, const std::uint32_t* pixels, LONG width, LONG height) {
  // The limit also bounds the copy below to 16384 * 16384 pixels. The caller must supply width *
  // height of them.
  if (!pixels || width <= 0 || height <= 0 || width > 16384 || height > 16384) return FALSE;
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return FALSE;
  window->frame.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  window->frameWidth = width;
  window->frameHeight = height;
  // The counter is shared by all windows and is raised first, so the first frame gets 1 and 0
  // stays free to mean none.
  window->frameSerial = ++s.frames;
  return TRUE;
}

UINT TovamiFramedWindows(HWND* windows, UINT capacity) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  UINT n = 0;
  for (auto& [handle, object] : s.windows)
    if (object->alive && object->frameSerial) {
      // Counting goes on past the capacity, so the result can exceed what was written; a null
      // array asks for the count alone.
      if (windows && n < capacity) windows[n] = handle;
      ++n;
    }
  return n;
}

BOOL TovamiGetWindowFrame(HWND window, std::uint32_t* pixels, std::size_t capacity, LONG* width, LONG* height,
                          std::uint64_t* serial) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !window->frameSerial) return FALSE;
  if (width) *width = window->frameWidth;
  if (height) *height = window->frameHeight;
  if (serial) *serial = window->frameSerial;
  // A buffer that is too small is left untouched while the call still returns TRUE. The caller
  // must compare its capacity with width * height.
  if (pixels && capacity >= window->frame.size()) std::copy(window->frame.begin(), window->frame.end(), pixels);
  return TRUE;
}

void TovamiSetWindowCells(HWND window, const RECT* cells, UINT count) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window)) return;
  // Replaces the earlier cells as a whole; a count of 0 clears them.
  window->cells.assign(cells, cells + count);
}

BOOL TovamiGetWindowCell(HWND window, UINT index, RECT* cell) {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  if (!live(s, window) || !cell || index >= window->cells.size()) return FALSE;
  *cell = window->cells[index];
  return TRUE;
}

void TovamiAdvanceTimers(std::uint64_t ms) {
  auto& s = sys();
  {
    std::lock_guard lock(s.mutex);
    s.now += ms;
    for (auto& [key, timer] : s.timers) {
      // For a timer due at 100 with elapse 100 and now = 350, the loop below moves the due time to
      // 400 and one message stands for the three periods.
      if (timer.due > s.now) continue;
      while (timer.due <= s.now) timer.due += timer.elapse;
      bool queued = false;
      // A tick still unread from an earlier advance is not doubled either, so a slow reader finds
      // at most one per timer.
      for (const MSG& m : s.queue) queued |= m.hwnd == key.first && m.message == WM_TIMER && m.wParam == key.second;
      if (!queued) s.queue.push_back(MSG{key.first, WM_TIMER, key.second, 0});
    }
  }
  s.posted.notify_all();
}

std::uint64_t TovamiClockNow() {
  auto& s = sys();
  std::lock_guard lock(s.mutex);
  return s.now;
}

BOOL TovamiWaitMessage(std::uint32_t timeoutMs) {
  auto& s = sys();
  std::unique_lock lock(s.mutex);
  // The predicate is tested before sleeping, so a message posted earlier returns at once. It stays
  // in the queue for PeekMessageW, and any window's message counts.
  bool any = s.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !s.queue.empty(); });
  return any ? TRUE : FALSE;
}

}  // extern "C"

}  // namespace tovami::platform::tsf
