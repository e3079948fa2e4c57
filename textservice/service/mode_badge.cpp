/*
 * Puts a small square with the mode symbol near the caret and takes it away by timer. show()
 * checks the caret's extent, makes the window on first use, places it, stores what paint() reads
 * (placed, newText, palette_) and starts timer 2, whose tick reaches hide() through dispatch().
 * The window is kept between shows and destroyed with the object.
 */
#include "textservice/service/mode_badge.h"

#include <algorithm>

#include "platform/tsf/user/tsf_keyboard_state.h"

namespace tovami::textservice {

namespace {
const char16_t* const kBadgeClass = u"Tovami.ModeBadge";
}

ModeBadge::ModeBadge() : painter(MakeCandidatePainter(SystemCandidateFonts())) {}

ModeBadge::~ModeBadge() {
  if (window) {
    DestroyWindow(window);
    window = nullptr;
    UnregisterClassW(kBadgeClass, nullptr);
  }
}

LRESULT ModeBadge::dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // The object pointer given to CreateWindowExW is kept with the window, as dispatch() is
    // static. Messages that come before this find null and get the default handling.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* self = reinterpret_cast<ModeBadge*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message == WM_TIMER) {
    if (wParam == 2) {
      self->hide();
    } else {
      if (GetTickCount64() - self->start_ >= 240) KillTimer(hwnd, 1);
      self->paint();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool ModeBadge::show(HWND owner, const RECT& extent, const std::u16string& old, const std::u16string& text,
                     const CandidatePalette& palette) {
  // A caret of zero width is accepted, one of zero height is not. A refusal also hides a badge
  // left from an earlier call.
  if (!owner || !IsWindow(owner) || extent.top >= extent.bottom || extent.right < extent.left) {
    hide();
    return false;
  }
  if (!window) {
    WNDCLASSEXW wc{&ModeBadge::dispatch, nullptr, kBadgeClass};
    // The class may still be registered from another badge, which is fine for creating this
    // window.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    window = CreateWindowExW(0, kBadgeClass, u"Tovami", 0, owner, this);
    if (!window) return false;
  }
  dpi_ = 96;
  LONG size = s(23);
  RECT work{};
  if (!GetWorkAreaNear(&extent, &work)) return false;
  // The left edge wins if the work area is narrower than the badge, because max is applied last.
  LONG x = std::max(work.left, std::min(extent.left, work.right - size));
  LONG y = extent.bottom + s(4);
  if (y + size > work.bottom) y = extent.top - size - s(4);
  y = std::max(y, work.top);
  oldText = old;
  newText = text;
  palette_ = palette;
  start_ = GetTickCount64();
  // The system's client-area animation setting has no counterpart here: no flip.
  animating_ = false;
  placed = RECT{x, y, x + size, y + size};
  SetWindowPos(window, x, y, size, size);
  SetWindowTextW(window, newText.c_str());
  ShowWindow(window, SW_SHOWNOACTIVATE);
  paint();
  KillTimer(window, 1);
  // Setting the same timer id again restarts the second, so quick switches keep the badge up.
  SetTimer(window, 2, 1000, nullptr);
  return true;
}

void ModeBadge::paint() {
  LONG size = placed.right - placed.left;
  if (size <= 0 || painter->begin(size, size) < 0) return;
  RECT all{0, 0, size, size};
  painter->roundRect(all, s(4), palette_.background, true, 0);
  painter->text(newText, s(13), all, palette_.text, 2, false);
  if (painter->finish() >= 0) TovamiSetWindowFrame(window, painter->pixels(), size, size);
}

void ModeBadge::hide() {
  if (!window) return;
  KillTimer(window, 1);
  KillTimer(window, 2);
  ShowWindow(window, SW_HIDE);
}

bool ModeBadge::visible() const { return window && IsWindowVisible(window); }

}  // namespace tovami::textservice
