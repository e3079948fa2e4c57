/*
 * Presents candidates in two ways: CandidateWindow draws them in a popup and turns clicks into
 * actions, while CandidateUI offers a list of strings to the Text Services Framework as a UI
 * element. In the popup, show() computes the geometry and stores it, paint() draws from it and
 * click() tests against it, so the three must agree on cells, arrows and columns. For the element,
 * present() begins or updates it with the framework's manager and hide() ends it. The two meet in
 * the element's popup pointer, through which the manager's Show() call shows or hides the window.
 */
#include "textservice/service/candidate_ui.h"

#include <algorithm>

#include "textservice/service/service.h"

namespace tovami::textservice {

const GUID GUID_TovamiCandidateList = {0xB4919358, 0x96F2, 0x42C7, {0xB9, 0x6B, 0x68, 0xF6, 0x08, 0xC2, 0xC8, 0x14}};

// ---- the popup ----

namespace {
const char16_t* const kCandidateClass = u"Tovami.NativeCandidates";
}

CandidateWindow::CandidateWindow() : painter(MakeCandidatePainter(SystemCandidateFonts())) {}

CandidateWindow::~CandidateWindow() {
  if (window) {
    // The window goes first, since a class can't be unregistered while a window of it exists.
    DestroyWindow(window);
    window = nullptr;
    UnregisterClassW(kCandidateClass, nullptr);
  }
  onAction = nullptr;
}

LRESULT CandidateWindow::dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // CreateWindowExW passes the object as its creation parameter. It is stored with the window
    // here so that later messages find it; a message arriving earlier finds null and gets the
    // default handling.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* self = reinterpret_cast<CandidateWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && message == WM_LBUTTONUP) {
    // The coordinates are signed 16-bit halves of lParam, so 0xFFFF means -1. Without labels the
    // click is swallowed and no action follows.
    if (self->labels)
      self->click(static_cast<std::int16_t>(lParam & 0xFFFF), static_cast<std::int16_t>((lParam >> 16) & 0xFFFF));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Takes back the padding and label room that show() adds to a cell's width; change both together,
// or texts will be cut or misplaced.
RECT CandidateWindow::textBounds(const RECT& cell) const {
  RECT r = cell;
  r.left += s(6) + (labels ? labelWidth_ + s(3) : 0);
  r.right -= s(6);
  return r;
}

bool CandidateWindow::show(HWND owner, const CaretRect& caret, const std::vector<NativeCandidate>& shownItems,
                           std::uint64_t selectedItem, bool previous, bool next, std::uint64_t shownRevision,
                           const CandidatePalette& palette, std::uint64_t pageSize, bool expanded,
                           std::uint32_t fontSize, bool withLabels) {
  // With a page size of 9, the expanded grid holds up to 54 items and the single row up to 9.
  std::uint64_t rows = expanded ? 6 : 1;
  if (!owner || !IsWindow(owner) || shownItems.empty() || pageSize < 1 || pageSize > 9 ||
      shownItems.size() > rows * pageSize || caret.bottom <= caret.top || caret.right < caret.left) {
    hide();
    return false;
  }
  // The window is created on first use and kept when hidden. A class that is already registered is
  // no failure.
  if (!window) {
    WNDCLASSEXW wc{&CandidateWindow::dispatch, nullptr, kCandidateClass};
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    window = CreateWindowExW(0, kCandidateClass, u"Tovami", 0, owner, this);
    if (!window) return false;
  }
  dpi_ = 96;
  items = shownItems;
  fontSize_ = fontSize;
  labels = withLabels;
  hasPrevious = previous;
  hasNext = next;
  grid = expanded;
  revision = shownRevision;
  // An index past the end selects the last item. The subtraction can't wrap, as an empty list was
  // refused above.
  selected = std::min<std::uint64_t>(selectedItem, items.size() - 1);
  palette_ = palette;
  cells.clear();
  auto fail = [&](HRESULT hr) {
    lastResult = hr;
    hide();
    return false;
  };
  LONG size = s(static_cast<LONG>(fontSize_));
  // Emoji need their font; without it the page is not shown.
  for (const auto& item : items) {
    LONG w = 0;
    if (item.emoji) {
      HRESULT hr = painter->measure(item.text, size, true, w);
      if (hr < 0) return fail(hr);
    }
  }
  // Stores 1 with labels and 2 without. Neither is 0, which is what reading an absent property
  // gives.
  SetPropW(window, u"Tovami.CandidateSurface", reinterpret_cast<void*>(static_cast<std::intptr_t>(labels ? 1 : 2)));
  // The grid keeps pageSize columns even when it has fewer items; a single row has as many columns
  // as items.
  columns = expanded ? pageSize : items.size();
  RECT near{caret.left, caret.top, caret.right, caret.bottom}, work{};
  if (!GetWorkAreaNear(&near, &work)) return false;
  // Labels are 3 smaller than the text but at least 11: 20 gives 17, 12 gives 11. The comparison
  // keeps the unsigned subtraction from wrapping. paint() repeats this formula, and labelWidth_
  // fits only while the two match.
  LONG labelSize = s(static_cast<LONG>(std::max<std::uint32_t>(fontSize_ > 3 ? fontSize_ - 3 : 0, 11)));
  labelWidth_ = 0;
  // The widest digit sets the label width for the whole list, so texts start at the same distance
  // from their cell's edge.
  for (char16_t d = u'1'; d <= u'9'; ++d) {
    LONG w = 0;
    HRESULT hr = painter->measure(std::u16string(1, d), labelSize, false, w);
    if (hr < 0) return fail(hr);
    labelWidth_ = std::max(labelWidth_, w);
  }
  LONG rowHeight = s(static_cast<LONG>(fontSize_) + 16);
  int arrows = (hasPrevious ? 1 : 0) + (hasNext ? 1 : 0);
  LONG arrowSpace = s(20 * arrows);
  auto cols = static_cast<LONG>(columns);
  // Rounds up: 7 items in 5 columns make 2 rows.
  LONG rowCount = static_cast<LONG>((items.size() + columns - 1) / columns);
  LONG contentHeight = rowCount * rowHeight;
  // In the grid the arrows get a band of their own below the cells; in the single row they stand
  // at its right end and add width instead.
  LONG height = contentHeight + (expanded && arrowSpace ? s(24) : 0);
  // The largest column that still lets the row, its gaps and its arrows fit the work area. The
  // floor of 1 keeps the width positive when there is no room.
  LONG widest = std::max<LONG>(1, (work.right - work.left - s(8) - s(5) * cols - (expanded ? 0 : arrowSpace)) / cols);
  std::vector<LONG> widths(columns, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    LONG w = 0;
    HRESULT hr = painter->measure(items[i].text, size, items[i].emoji, w);
    if (hr < 0) return fail(hr);
    // A narrow text still gets a cell as wide as the font size, plus padding and label.
    w = std::max(w, size) + s(12) + (labels ? labelWidth_ + s(3) : 0);
    LONG& column = widths[i % columns];
    // A column is as wide as its widest item in any row, up to the limit.
    column = std::min(std::max(column, w), widest);
  }
  // The extra entry is the position after the last column, where the single row's arrows begin.
  std::vector<LONG> x(columns + 1);
  x[0] = s(4);
  for (std::size_t c = 0; c < columns; ++c) x[c + 1] = x[c] + widths[c] + s(5);
  LONG t = x[columns];
  for (std::size_t i = 0; i < items.size(); ++i) {
    LONG r = static_cast<LONG>(i / columns), c = static_cast<LONG>(i % columns);
    cells.push_back(RECT{x[c], r * rowHeight + s(4), x[c] + widths[c], r * rowHeight + rowHeight - s(4)});
  }
  // An arrow that isn't offered gets an empty rectangle and takes no room.
  if (!expanded) {
    previousArrow = hasPrevious ? RECT{t, 0, t + s(20), rowHeight} : RECT{t, 0, t, 0};
    if (hasPrevious) t += s(20);
    nextArrow = hasNext ? RECT{t, 0, t + s(20), rowHeight} : RECT{t, 0, t, 0};
    if (hasNext) t += s(20);
  } else {
    // Arrows align to the right end of the grid, but never start left of its margin.
    LONG ax = std::max(s(4), t - arrowSpace);
    previousArrow = hasPrevious ? RECT{ax, contentHeight, ax + s(20), height} : RECT{ax, contentHeight, ax, contentHeight};
    if (hasPrevious) ax += s(20);
    nextArrow = hasNext ? RECT{ax, contentHeight, ax + s(20), height} : RECT{ax, contentHeight, ax, contentHeight};
  }
  LONG width = t + s(4);
  // The left edge is applied last, so a popup wider than the work area starts at its left side and
  // overflows to the right.
  LONG px = std::max(std::min(caret.left, work.right - width), work.left);
  LONG py = caret.bottom + s(4);
  // The popup moves above the caret when it would pass the bottom. If there is too little room
  // above as well, the next line holds it at the top edge.
  if (py + height > work.bottom) py = caret.top - height - s(4);
  py = std::max(py, work.top);
  placed = RECT{px, py, px + width, py + height};
  SetWindowPos(window, px, py, width, height);
  TovamiSetWindowCells(window, cells.data(), static_cast<UINT>(cells.size()));
  // Shown without activation, so typing stays with the owner's window.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  visible = true;
  lastResult = paint();
  if (lastResult < 0) {
    hide();
    return false;
  }
  return true;
}

// Draws from what show() stored, so it needs placed, cells and labelWidth_ to be current. After a
// failure no further drawing step runs, and the window receives the new frame only if finish()
// succeeded.
HRESULT CandidateWindow::paint() {
  LONG width = placed.right - placed.left, height = placed.bottom - placed.top;
  HRESULT hr = painter->begin(width, height);
  if (hr < 0) return hr;
  double half = dpi_ / 96.0 / 2;
  RECT frame{0, 0, width, height};
  hr = painter->roundRect(frame, s(10), palette_.background, true, 0);
  if (hr >= 0) hr = painter->roundRect(frame, s(10), palette_.border, false, dpi_ / 96.0);
  (void)half;
  LONG size = s(static_cast<LONG>(fontSize_));
  LONG labelSize = s(static_cast<LONG>(std::max<std::uint32_t>(fontSize_ > 3 ? fontSize_ - 3 : 0, 11)));
  for (std::size_t i = 0; hr >= 0 && i < items.size(); ++i) {
    bool chosen = i == selected;
    if (chosen) hr = painter->roundRect(cells[i], s(6), palette_.highlight, true, 0);
    if (hr >= 0 && labels) {
      RECT label{cells[i].left + s(6), cells[i].top, cells[i].left + s(6) + labelWidth_, cells[i].bottom};
      // Digits restart in each row: with 5 columns the sixth item is labelled 1 again. Columns
      // never exceed 9, so one digit is enough.
      hr = painter->text(std::u16string(1, static_cast<char16_t>(u'1' + i % columns)), labelSize, label,
                         chosen ? palette_.highlightText : palette_.secondaryText, 1, false);
    }
    if (hr >= 0)
      hr = painter->text(items[i].text, size, textBounds(cells[i]), chosen ? palette_.highlightText : palette_.text, 0,
                         items[i].emoji);
  }
  if (hr >= 0 && hasPrevious) hr = painter->text(u"\u2039", size, previousArrow, palette_.secondaryText, 2, false);
  if (hr >= 0 && hasNext) hr = painter->text(u"\u203A", size, nextArrow, palette_.secondaryText, 2, false);
  if (hr >= 0) hr = painter->finish();
  // The window shows the finished frame, as a layered window takes its bitmap.
  if (hr >= 0) TovamiSetWindowFrame(window, painter->pixels(), width, height);
  return hr;
}

// Keeps the window for the next show() but drops its items and cells, so no old content can be
// clicked.
void CandidateWindow::hide() {
  if (window) ShowWindow(window, SW_HIDE);
  visible = false;
  items.clear();
  cells.clear();
  if (window) TovamiSetWindowCells(window, nullptr, 0);
  revision = 0;
}

void CandidateWindow::click(long x, long y) {
  if (!visible) return;
  // Right and bottom edges are outside, so a point on the border between the two arrows belongs to
  // one of them only.
  auto inside = [&](const RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; };
  CandidateAction action;
  // Carries the revision given to show(), so the receiver can tell which list the click was made
  // on.
  action.revision = revision;
  bool hit = false;
  for (std::size_t i = 0; i < cells.size() && !hit; ++i)
    if (inside(cells[i])) {
      // Kind 0 is a candidate, 1 the previous page and 2 the next. The item's own candidate value
      // is sent, not its position in the popup.
      action.kind = 0;
      action.candidate = items[i].candidate;
      hit = true;
    }
  if (!hit && hasPrevious && inside(previousArrow)) {
    action.kind = 1;
    hit = true;
  }
  if (!hit && hasNext && inside(nextArrow)) {
    action.kind = 2;
    hit = true;
  }
  // Called last and with a local action, so the handler may hide or refill the popup without
  // disturbing this function.
  if (hit && onAction) onAction(action);
}

// ---- the UI element ----

CandidateUI::CandidateUI(ITfUIElementMgr* manager) : manager_(manager) {
  ++objects;
  if (manager_) manager_->AddRef();
}

CandidateUI::~CandidateUI() {
  if (doc_) doc_->Release();
  if (manager_) manager_->Release();
  --objects;
}

HRESULT CandidateUI::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // One pointer answers for the three interfaces, as the candidate list interface derives from the
  // other two.
  if (riid == IID_IUnknown || riid == IID_ITfUIElement || riid == IID_ITfCandidateListUIElement) {
    *ppv = static_cast<ITfCandidateListUIElement*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CandidateUI::AddRef() { return ++refs_; }

ULONG CandidateUI::Release() {
  // While an element is begun the manager holds a reference, so the last release finds none.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT CandidateUI::GetDescription(WCHAR** description) {
  if (!description) return E_POINTER;
  *description = SysAllocStringLen(u"Tovami", 6);
  return *description ? S_OK : E_OUTOFMEMORY;
}

HRESULT CandidateUI::GetGUID(GUID* guid) {
  if (!guid) return E_POINTER;
  *guid = GUID_TovamiCandidateList;
  return S_OK;
}

// The request is remembered even without a popup. A popup with no items stays hidden when asked to
// show.
HRESULT CandidateUI::Show(BOOL show) {
  shown_ = show != FALSE;
  if (popup && popup->window && IsWindow(popup->window)) {
    bool on = shown_ && !popup->items.empty();
    ShowWindow(popup->window, on ? SW_SHOWNOACTIVATE : SW_HIDE);
    popup->visible = on;
  }
  return S_OK;
}

HRESULT CandidateUI::IsShown(BOOL* shown) {
  if (!shown) return E_POINTER;
  *shown = shown_ ? TRUE : FALSE;
  return S_OK;
}

// No record is kept of what changed, so the same flags are reported on each call.
HRESULT CandidateUI::GetUpdatedFlags(DWORD* flags) {
  if (!flags) return E_POINTER;
  *flags = 0x3F;
  return S_OK;
}

HRESULT CandidateUI::GetDocumentMgr(ITfDocumentMgr** doc) {
  if (!doc) return E_POINTER;
  *doc = doc_;
  if (!doc_) return E_FAIL;
  // The caller receives a reference of its own and has to release it.
  doc_->AddRef();
  return S_OK;
}

HRESULT CandidateUI::GetCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = static_cast<UINT>(strings_.size());
  return S_OK;
}

HRESULT CandidateUI::GetSelection(UINT* index) {
  if (!index) return E_POINTER;
  *index = selection_;
  return S_OK;
}

// The caller owns the returned string and frees it with SysFreeString.
HRESULT CandidateUI::GetString(UINT index, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (index >= strings_.size()) return E_INVALIDARG;
  *text = SysAllocStringLen(strings_[index].data(), static_cast<UINT>(strings_[index].size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Gives the index of the first string on each page: 7 strings at page size 3 make 3 pages starting
// at 0, 3 and 6.
HRESULT CandidateUI::GetPageIndex(UINT* indices, UINT size, UINT* pages) {
  if (!pages) return E_POINTER;
  if (pageSize_ == 0) {
    *pages = 0;
    return S_OK;
  }
  UINT count = static_cast<UINT>((strings_.size() + pageSize_ - 1) / pageSize_);
  *pages = count;
  // The page count is already written, so a caller whose array is too small learns the size it
  // needs.
  if (size < count) return static_cast<HRESULT>(0x8007007Au);
  if (count && !indices) return E_POINTER;
  for (UINT i = 0; i < count; ++i) indices[i] = i * pageSize_;
  return S_OK;
}

// Accepts only the paging already in use and changes nothing: at page size 3 with 7 strings, 0 and
// 3 pass while 0 and 4 are refused.
HRESULT CandidateUI::SetPageIndex(UINT* indices, UINT count) {
  if (count == 0 || !indices) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i)
    if (indices[i] != i * pageSize_ || indices[i] >= strings_.size()) return E_INVALIDARG;
  return S_OK;
}

HRESULT CandidateUI::GetCurrentPage(UINT* page) {
  if (!page) return E_POINTER;
  *page = page_;
  return S_OK;
}

// The new content is stored before the manager is called, so that a manager reading the list
// during that call sees the new one.
void CandidateUI::present(std::vector<std::u16string> strings, UINT selection, UINT pageSize, UINT page,
                          ITfDocumentMgr* doc) {
  strings_ = std::move(strings);
  selection_ = selection;
  pageSize_ = pageSize;
  page_ = page;
  // The new document is referenced before the old one is released; with the same document in both
  // places, the count can't reach zero in between.
  if (doc) doc->AddRef();
  if (doc_) doc_->Release();
  doc_ = doc;
  if (!manager_) return;
  if (!begun()) {
    BOOL show = TRUE;
    DWORD id = TF_INVALID_UIELEMENTID;
    if (SUCCEEDED(manager_->BeginUIElement(this, &show, &id))) {
      id_ = id;
      // The manager's answer decides whether the text service may draw its own popup.
      shown_ = show != FALSE;
    }
  } else {
    manager_->UpdateUIElement(id_);
  }
}

void CandidateUI::hide() {
  if (begun() && manager_) {
    DWORD id = id_;
    // The id is cleared before the manager is called, so a call back into hide() doesn't end the
    // element twice.
    id_ = TF_INVALID_UIELEMENTID;
    manager_->EndUIElement(id);
  }
  if (doc_) doc_->Release();
  doc_ = nullptr;
  strings_.clear();
  // The popup is let go without being hidden or destroyed; that stays with whoever set the
  // pointer.
  popup = nullptr;
  // A refusal to show applies to one begun element and doesn't carry over to the next.
  shown_ = true;
}

}  // namespace tovami::textservice
