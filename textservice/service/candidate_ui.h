// The candidate list as the framework sees it (a candidate-list UI element an application may
// draw itself) and the text service's own candidate window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"
#include "platform/tsf/tsf_painter.h"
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

// The popup: one row or a grid of up to six rows of numbered cells, the selected one
// highlighted, page arrows, placed under the composition and drawn offscreen by the painter.
class CandidateWindow {
 public:
  CandidateWindow();
  ~CandidateWindow();
  CandidateWindow(const CandidateWindow&) = delete;
  CandidateWindow& operator=(const CandidateWindow&) = delete;

  bool show(HWND owner, const CaretRect& caret, const std::vector<NativeCandidate>& items, std::uint64_t selected,
            bool hasPrevious, bool hasNext, std::uint64_t revision, const CandidatePalette& palette,
            std::uint64_t pageSize, bool grid, std::uint32_t fontSize, bool labels);
  void hide();
  // A left-button release at a client point: the first cell or arrow hit becomes an action.
  void click(long x, long y);
  RECT textBounds(const RECT& cell) const;
  static LRESULT dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::function<void(const CandidateAction&)> onAction;
  // The last drawing result; a failure keeps typing off until a later draw succeeds.
  HRESULT lastResult = S_OK;
  bool visible = false;
  std::vector<NativeCandidate> items;
  std::vector<RECT> cells;
  RECT previousArrow{}, nextArrow{}, placed{};
  std::uint64_t selected = 0;
  std::uint64_t revision = 0;
  bool hasPrevious = false, hasNext = false, grid = false, labels = true;
  std::uint64_t columns = 0;
  HWND window = nullptr;
  std::unique_ptr<platform::tsf::CandidatePainter> painter;

 private:
  HRESULT paint();
  LONG s(LONG x) const { return static_cast<LONG>((static_cast<long long>(x) * dpi_ + 48) / 96); }
  int dpi_ = 96;
  LONG labelWidth_ = 0;
  std::uint32_t fontSize_ = 16;
  CandidatePalette palette_{};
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
