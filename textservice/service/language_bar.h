// The input-mode button of the language bar: "中", "En" or "!", a tooltip saying what a click
// does, and the keyboard's menu. It knows nothing of the service beyond the two functions it
// is given: one describes the state, the other performs a command.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"

namespace tovami::textservice {

using namespace platform::tsf;

enum class NativeCopy : int {
  Voice = 0, SwitchToChinese, SwitchToEnglish, FullWidth, HalfWidth, ChinesePunct, EnglishPunct, ResetLearned,
  OpenApp, CopyPending, Unavailable, RankingUnavailable, SaveFailed, ResetFailed, Chinese, English, FullA, HalfA,
  FullComma, HalfComma, RightAlt, RightCtrl, OpenFailed, Report
};

// The text in the user's interface language; `chinese` picks the table.
std::u16string nativeCopy(NativeCopy value, bool chinese);
std::u16string nativeCopy(NativeCopy value);

struct KeyboardMenuState {
  bool available = false;
  bool asciiMode = false;
  bool fullWidth = false;
  bool asciiPunct = false;
  bool voice = false;
  std::u16string message;
  std::u16string dictationKey;
  std::u16string switchKey;
  bool pending = false;
};

enum KeyboardMenuAction : UINT {
  Dictate = 1, ToggleLanguage, ToggleWidth, TogglePunctuation, CopyPending, ResetLearning, OpenApp, ReportProblem
};

class LanguageBar final : public ITfLangBarItemButton, public ITfSource {
 public:
  struct MenuItem {
    UINT id;
    DWORD flags;
    std::u16string text;
  };

  LanguageBar(ITfLangBarItemMgr* manager, std::function<KeyboardMenuState()> state,
              std::function<void(UINT)> action);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetInfo(TF_LANGBARITEMINFO* info) override;
  HRESULT GetStatus(DWORD* status) override;
  HRESULT Show(BOOL show) override;
  HRESULT GetTooltipString(WCHAR** tooltip) override;
  HRESULT OnClick(TfLBIClick click, POINT point, const RECT* area) override;
  HRESULT InitMenu(ITfMenu* menu) override;
  HRESULT OnMenuSelect(UINT id) override;
  HRESULT GetIcon(HICON* icon) override;
  HRESULT GetText(BSTR* text) override;
  HRESULT AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) override;
  HRESULT UnadviseSink(DWORD cookie) override;

  void notify(DWORD flags);
  // The service drops the functions on deactivation; late calls then find none.
  void detach();
  static std::vector<MenuItem> menuItems(const KeyboardMenuState& state);
  std::u16string text();
  std::u16string tooltip();

 private:
  ~LanguageBar();
  std::atomic<ULONG> refs_{1};
  ITfLangBarItemMgr* manager_;
  ITfLangBarItemSink* sink_ = nullptr;
  bool hidden_ = false;
  std::function<KeyboardMenuState()> state_;
  std::function<void(UINT)> action_;
};

}  // namespace tovami::textservice
