#include "textservice/service/candidate_ui.h"

#include "textservice/service/service.h"

namespace tovami::textservice {

const GUID GUID_TovamiCandidateList = {0xB4919358, 0x96F2, 0x42C7, {0xB9, 0x6B, 0x68, 0xF6, 0x08, 0xC2, 0xC8, 0x14}};

// ---- the popup ----

bool CandidateWindow::show(HWND owner, const CaretRect& caret, const std::vector<NativeCandidate>& shownItems,
                           std::uint64_t selectedItem, bool previous, bool next, std::uint64_t shownRevision,
                           const CandidatePalette&, std::uint64_t pageSize, bool expanded, std::uint32_t,
                           bool) {
  std::uint64_t rows = expanded ? 6 : 1;
  if (!owner || !IsWindow(owner) || shownItems.empty() || pageSize < 1 || pageSize > 9 ||
      shownItems.size() > rows * pageSize || caret.bottom <= caret.top || caret.right < caret.left) {
    hide();
    return false;
  }
  items = shownItems;
  selected = std::min<std::uint64_t>(selectedItem, items.size() - 1);
  hasPrevious = previous;
  hasNext = next;
  grid = expanded;
  revision = shownRevision;
  columns = expanded ? pageSize : items.size();
  visible = true;
  return lastResult >= 0;
}

void CandidateWindow::hide() {
  visible = false;
  items.clear();
  revision = 0;
}

void CandidateWindow::click(long, long) {}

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

HRESULT CandidateUI::Show(BOOL show) {
  shown_ = show != FALSE;
  if (popup) popup->visible = shown_ && !popup->items.empty();
  return S_OK;
}

HRESULT CandidateUI::IsShown(BOOL* shown) {
  if (!shown) return E_POINTER;
  *shown = shown_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT CandidateUI::GetUpdatedFlags(DWORD* flags) {
  if (!flags) return E_POINTER;
  *flags = 0x3F;
  return S_OK;
}

HRESULT CandidateUI::GetDocumentMgr(ITfDocumentMgr** doc) {
  if (!doc) return E_POINTER;
  *doc = doc_;
  if (!doc_) return E_FAIL;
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

HRESULT CandidateUI::GetString(UINT index, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  if (index >= strings_.size()) return E_INVALIDARG;
  *text = SysAllocStringLen(strings_[index].data(), static_cast<UINT>(strings_[index].size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT CandidateUI::GetPageIndex(UINT* indices, UINT size, UINT* pages) {
  if (!pages) return E_POINTER;
  if (pageSize_ == 0) {
    *pages = 0;
    return S_OK;
  }
  UINT count = static_cast<UINT>((strings_.size() + pageSize_ - 1) / pageSize_);
  *pages = count;
  if (size < count) return static_cast<HRESULT>(0x8007007Au);
  if (count && !indices) return E_POINTER;
  for (UINT i = 0; i < count; ++i) indices[i] = i * pageSize_;
  return S_OK;
}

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

void CandidateUI::present(std::vector<std::u16string> strings, UINT selection, UINT pageSize, UINT page,
                          ITfDocumentMgr* doc) {
  strings_ = std::move(strings);
  selection_ = selection;
  pageSize_ = pageSize;
  page_ = page;
  if (doc) doc->AddRef();
  if (doc_) doc_->Release();
  doc_ = doc;
  if (!manager_) return;
  if (!begun()) {
    BOOL show = TRUE;
    DWORD id = TF_INVALID_UIELEMENTID;
    if (SUCCEEDED(manager_->BeginUIElement(this, &show, &id))) {
      id_ = id;
      shown_ = show != FALSE;
    }
  } else {
    manager_->UpdateUIElement(id_);
  }
}

void CandidateUI::hide() {
  if (begun() && manager_) {
    DWORD id = id_;
    id_ = TF_INVALID_UIELEMENTID;
    manager_->EndUIElement(id);
  }
  if (doc_) doc_->Release();
  doc_ = nullptr;
  strings_.clear();
  popup = nullptr;
  shown_ = true;
}

}  // namespace tovami::textservice
