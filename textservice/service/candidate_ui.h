// The candidate list as the framework sees it (a candidate-list UI element an application may
// draw itself) and the text service's own candidate window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"
#include "platform/tsf/user/tsf_user.h"
#include "textservice/service/keyboard_settings.h"

namespace tovami::textservice {

using namespace platform::tsf;

inline constexpr DWORD TF_INVALID_UIELEMENTID = 0xFFFFFFFF;
extern const GUID GUID_TovamiCandidateList;


struct NativeCandidate {
  std::u16string text;
  std::u16string comment;
  std::uint64_t candidate = 0;
  bool emoji = false;
};

struct CandidateAction {
  std::uint32_t kind = 0;
  std::uint64_t candidate = 0;
  std::uint64_t revision = 0;
};

struct CaretRect {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};

// The popup: what it was last asked to show, and whether drawing it failed.
class CandidateWindow {
 public:
  bool show(HWND owner, const CaretRect& caret, const std::vector<NativeCandidate>& items, std::uint64_t selected,
            bool hasPrevious, bool hasNext, std::uint64_t revision, const CandidatePalette& palette,
            std::uint64_t pageSize, bool grid, std::uint32_t fontSize, bool labels);
  void hide();
  // A click at a client point; nothing for a miss or a window not shown.
  void click(long x, long y);

  std::function<void(const CandidateAction&)> onAction;
  // The last drawing result; a failure keeps typing off until a later draw succeeds.
  HRESULT lastResult = S_OK;
  bool visible = false;
  std::vector<NativeCandidate> items;
  std::uint64_t selected = 0;
  std::uint64_t revision = 0;
  bool hasPrevious = false, hasNext = false, grid = false;
  std::uint64_t columns = 0;
};

class CandidateUI final : public ITfCandidateListUIElement {
 public:
  explicit CandidateUI(ITfUIElementMgr* manager);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetDescription(WCHAR** description) override;
  HRESULT GetGUID(GUID* guid) override;
  HRESULT Show(BOOL show) override;
  HRESULT IsShown(BOOL* shown) override;
  HRESULT GetUpdatedFlags(DWORD* flags) override;
  HRESULT GetDocumentMgr(ITfDocumentMgr** doc) override;
  HRESULT GetCount(UINT* count) override;
  HRESULT GetSelection(UINT* index) override;
  HRESULT GetString(UINT index, BSTR* text) override;
  HRESULT GetPageIndex(UINT* indices, UINT size, UINT* pages) override;
  HRESULT SetPageIndex(UINT* indices, UINT count) override;
  HRESULT GetCurrentPage(UINT* page) override;

  // Fills the element and begins or updates it with the manager.
  void present(std::vector<std::u16string> strings, UINT selection, UINT pageSize, UINT page, ITfDocumentMgr* doc);
  void hide();
  bool shown() const { return shown_; }
  bool begun() const { return id_ != TF_INVALID_UIELEMENTID; }
  CandidateWindow* popup = nullptr;

 private:
  ~CandidateUI();
  std::atomic<ULONG> refs_{1};
  ITfUIElementMgr* manager_ = nullptr;
  ITfDocumentMgr* doc_ = nullptr;
  DWORD id_ = TF_INVALID_UIELEMENTID;
  bool shown_ = true;
  std::vector<std::u16string> strings_;
  UINT selection_ = 0, pageSize_ = 0, page_ = 0;
};

}  // namespace tovami::textservice
