/*
 * Implements the language bar button of the Text Services Framework as a reference-counted COM
 * object. It keeps no copy of the keyboard's state: label, tooltip, menu and clicks each ask the
 * state callback afresh, and accepted choices go out through the action callback. When something
 * visible changes, notify tells the one registered sink, after which the bar can ask again. After
 * detach both callbacks are gone, so the label turns to "!" and menu calls fail, while the object
 * itself lives until its last reference is released.
 */
#include "textservice/service/language_bar.h"

#include "platform/tsf/tsf_system.h"
#include "textservice/service/service.h"

namespace tovami::textservice {

namespace {

// Indexed by the numeric value of NativeCopy, so a new text needs the same position in the enum
// and in both tables, and the size 24 has to change here and in nativeCopy. {key} is filled in by
// withKey.
const char16_t* const kEnglish[24] = {u"Voice input", u"Switch to Chinese ({key})", u"Switch to English ({key})",
                                      u"Use full-width characters", u"Use half-width characters",
                                      u"Use Chinese punctuation (Ctrl+.)", u"Use English punctuation (Ctrl+.)",
                                      u"Reset learned words", u"Open Tovami", u"Copy pending text",
                                      u"Keyboard unavailable", u"Context ranking unavailable",
                                      u"Could not save keyboard mode", u"Could not reset learned words", u"中", u"En",
                                      u"Ａ", u"A", u"，", u",", u"Right Alt", u"Right Ctrl", u"Could not open Tovami",
                                      u"Report a problem…"};
const char16_t* const kChinese[24] = {u"语音输入", u"切换至中文输入 ({key})", u"切换至英文输入 ({key})",
                                      u"切换至全角输入", u"切换至半角输入", u"中文下使用中文标点 (Ctrl+.)",
                                      u"中文下使用英文标点 (Ctrl+.)", u"重置已学词语", u"打开 Tovami",
                                      u"复制待输入文本", u"键盘不可用", u"上下文调频不可用", u"无法保存键盘模式",
                                      u"无法重置已学词语", u"中", u"En", u"Ａ", u"A", u"，", u",", u"右 Alt",
                                      u"右 Ctrl", u"无法打开 Tovami", u"问题反馈…"};

// The caller owns the string and frees it with SysFreeString. On a failed allocation *out is null.
HRESULT bstr(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Replaces the first {key}, whose length is 5. Any switchKey other than caps_lock reads as Shift,
// giving "Switch to English (Shift)"; a text without the mark comes back unchanged.
std::u16string withKey(std::u16string text, const KeyboardMenuState& s) {
  auto at = text.find(u"{key}");
  if (at != std::u16string::npos) text.replace(at, 5, s.switchKey == u"caps_lock" ? u"Caps Lock" : u"Shift");
  return text;
}

}  // namespace

std::u16string nativeCopy(NativeCopy value, bool chinese) {
  int i = static_cast<int>(value);
  // A value outside the tables gives an empty text instead of reading past the array.
  if (i < 0 || i >= 24) return {};
  return chinese ? kChinese[i] : kEnglish[i];
}

std::u16string nativeCopy(NativeCopy value) { return nativeCopy(value, UserLanguageIsChinese()); }

LanguageBar::LanguageBar(ITfLangBarItemMgr* manager, std::function<KeyboardMenuState()> state,
                         std::function<void(UINT)> action)
    : manager_(manager), state_(std::move(state)), action_(std::move(action)) {
  ++objects;
  // Holds its own reference on the manager, given back by detach or, failing that, by the
  // destructor.
  if (manager_) manager_->AddRef();
}

LanguageBar::~LanguageBar() {
  if (sink_) sink_->Release();
  if (manager_) manager_->Release();
  --objects;
}

HRESULT LanguageBar::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown must yield the same pointer on each request, by COM's identity rule, so it goes
  // through the button interface. ITfSource is a separate base and needs its own cast.
  if (riid == IID_IUnknown || riid == IID_ITfLangBarItem || riid == IID_ITfLangBarItemButton)
    *ppv = static_cast<ITfLangBarItemButton*>(this);
  else if (riid == IID_ITfSource)
    *ppv = static_cast<ITfSource*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG LanguageBar::AddRef() { return ++refs_; }

ULONG LanguageBar::Release() {
  // Kept in a local, because refs_ no longer exists after the delete.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Cuts the object off from its owner; a second call does nothing. The callbacks go first, so a
// call arriving during RemoveItem already finds no state to ask for.
void LanguageBar::detach() {
  state_ = nullptr;
  action_ = nullptr;
  if (manager_) {
    ITfLangBarItemMgr* m = manager_;
    // Cleared before the calls out, so neither a nested detach nor the destructor can release the
    // manager twice.
    manager_ = nullptr;
    m->RemoveItem(static_cast<ITfLangBarItemButton*>(this));
    // Uses only the local, as removing the item may have dropped the last reference to this
    // object.
    m->Release();
  }
}

HRESULT LanguageBar::GetInfo(TF_LANGBARITEMINFO* info) {
  if (!info) return E_POINTER;
  *info = TF_LANGBARITEMINFO{};
  info->clsidService = CLSID_TovamiTextService;
  info->guidItem = GUID_LBI_INPUTMODE;
  info->dwStyle = 0x30001;
  info->ulSort = 0;
  const char16_t* d = u"Tovami";
  // Leaves out the terminating zero, which the value-initialised struct already holds.
  for (int i = 0; d[i]; ++i) info->szDescription[i] = d[i];
  return S_OK;
}

HRESULT LanguageBar::GetStatus(DWORD* status) {
  if (!status) return E_POINTER;
  *status = hidden_ ? TF_LBI_STATUS_HIDDEN : 0;
  return S_OK;
}

HRESULT LanguageBar::Show(BOOL show) {
  bool hidden = !show;
  // A repeated request with the same value sends no update.
  if (hidden != hidden_) {
    hidden_ = hidden;
    notify(0x10000);
  }
  return S_OK;
}

// Shows the current mode, or "!" when detached, unavailable or holding a message.
std::u16string LanguageBar::text() {
  if (!state_) return u"!";
  KeyboardMenuState s = state_();
  if (!s.available || !s.message.empty()) return u"!";
  return nativeCopy(s.asciiMode ? NativeCopy::English : NativeCopy::Chinese);
}

std::u16string LanguageBar::tooltip() {
  if (!state_) return nativeCopy(NativeCopy::Unavailable);
  KeyboardMenuState s = state_();
  // Tested before availability, so a specific message wins over the general "unavailable" text.
  if (!s.message.empty()) return s.message;
  if (!s.available) return nativeCopy(NativeCopy::Unavailable);
  // Names what a click will do, not the current mode: in ASCII mode the label is "En" and the
  // tooltip offers Chinese.
  return withKey(nativeCopy(s.asciiMode ? NativeCopy::SwitchToChinese : NativeCopy::SwitchToEnglish), s);
}

HRESULT LanguageBar::GetTooltipString(WCHAR** out) { return bstr(tooltip(), out); }
HRESULT LanguageBar::GetText(BSTR* out) { return bstr(text(), out); }

// Builds the rows from one snapshot of the state. Separators and the message row have id 0, which
// OnMenuSelect rejects, so they can never trigger an action.
std::vector<LanguageBar::MenuItem> LanguageBar::menuItems(const KeyboardMenuState& s) {
  std::vector<MenuItem> items;
  std::u16string voice = nativeCopy(NativeCopy::Voice);
  // Adds the key to the label, as in "Voice input (Right Alt)"; for any other key the label stands
  // alone.
  if (s.dictationKey == u"right_alt" || s.dictationKey == u"right_ctrl")
    voice += u" (" + nativeCopy(s.dictationKey == u"right_alt" ? NativeCopy::RightAlt : NativeCopy::RightCtrl) + u")";
  DWORD grey = TF_LBMENUF_GRAYED;
  items.push_back({Dictate, s.voice ? 0u : grey, voice});
  items.push_back({0, TF_LBMENUF_SEPARATOR, u""});
  if (!s.message.empty()) {
    items.push_back({0, grey, s.message});
    items.push_back({0, TF_LBMENUF_SEPARATOR, u""});
  }
  if (s.available)
    items.push_back(
        {ToggleLanguage, 0, withKey(nativeCopy(s.asciiMode ? NativeCopy::SwitchToChinese : NativeCopy::SwitchToEnglish), s)});
  else
    items.push_back({ToggleLanguage, grey, nativeCopy(NativeCopy::Unavailable)});
  // The label names the state the toggle leads to, so it offers half width while full width is on.
  items.push_back({ToggleWidth, s.available ? 0u : grey, nativeCopy(s.fullWidth ? NativeCopy::HalfWidth : NativeCopy::FullWidth)});
  items.push_back({TogglePunctuation, s.available ? 0u : grey,
                   nativeCopy(s.asciiPunct ? NativeCopy::ChinesePunct : NativeCopy::EnglishPunct)});
  items.push_back({0, TF_LBMENUF_SEPARATOR, u""});
  // Left out entirely when nothing is pending, where the rows above are greyed instead.
  if (s.pending) items.push_back({CopyPending, 0, nativeCopy(NativeCopy::CopyPending)});
  items.push_back({ResetLearning, 0, nativeCopy(NativeCopy::ResetLearned)});
  items.push_back({OpenApp, 0, nativeCopy(NativeCopy::OpenApp)});
  items.push_back({ReportProblem, 0, nativeCopy(NativeCopy::Report)});
  return items;
}

HRESULT LanguageBar::InitMenu(ITfMenu* menu) {
  if (!menu) return E_POINTER;
  if (!state_) return E_FAIL;
  for (const MenuItem& item : menuItems(state_())) {
    HRESULT hr = menu->AddMenuItem(item.id, item.flags, nullptr, nullptr, item.text.empty() ? nullptr : item.text.data(),
                                   static_cast<ULONG>(item.text.size()), nullptr);
    // Stops at the first failure; rows already added stay in the menu.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT LanguageBar::OnMenuSelect(UINT id) {
  if (id < 1 || id > 8) return E_INVALIDARG;
  if (!state_ || !action_) return E_FAIL;
  // Asks again, since the state may have changed while the menu was open; a choice no longer
  // possible returns S_FALSE.
  KeyboardMenuState s = state_();
  // Depends on the order of the ids: apart from Dictate, all up to TogglePunctuation need an
  // available keyboard. CopyPending needs pending text, and the rest are allowed at any time.
  bool allowed = id == Dictate ? s.voice : id <= TogglePunctuation ? s.available : id == CopyPending ? s.pending : true;
  if (!allowed) return S_FALSE;
  // The action may call detach or drop the last outside reference. The extra reference keeps this
  // object alive, and the copy keeps the function alive while action_ is cleared.
  AddRef();
  auto action = action_;
  action(id);
  Release();
  return S_OK;
}

HRESULT LanguageBar::OnClick(TfLBIClick click, POINT, const RECT*) {
  if (!state_ || !action_) return E_FAIL;
  // Takes the same path as the menu row, so a click on an unavailable keyboard returns S_FALSE.
  if (click == TF_LBI_CLK_LEFT) return OnMenuSelect(ToggleLanguage);
  // A popup menu needs the system's menus; the taskbar's own menu comes through InitMenu.
  if (click == TF_LBI_CLK_RIGHT) return E_FAIL;
  return E_INVALIDARG;
}

HRESULT LanguageBar::GetIcon(HICON* icon) {
  if (!icon) return E_POINTER;
  *icon = nullptr;
  return E_NOTIMPL;
}

// Accepts one sink at a time, so the cookie is simply 1. The reference gained through
// QueryInterface belongs to sink_ until UnadviseSink or the destructor releases it.
HRESULT LanguageBar::AdviseSink(REFIID riid, IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0xFFFFFFFF;
  if (riid != IID_ITfLangBarItemSink || !sink) return CONNECT_E_CANNOTCONNECT;
  if (sink_) return CONNECT_E_ADVISELIMIT;
  HRESULT hr = sink->QueryInterface(IID_ITfLangBarItemSink, reinterpret_cast<void**>(&sink_));
  if (SUCCEEDED(hr)) *cookie = 1;
  return hr;
}

HRESULT LanguageBar::UnadviseSink(DWORD cookie) {
  if (cookie != 1 || !sink_) return CONNECT_E_NOCONNECTION;
  sink_->Release();
  sink_ = nullptr;
  return S_OK;
}

// The sink may call back into this object during OnUpdate, even to unadvise itself. References on
// both objects keep them alive until the call returns; without a sink nothing is sent.
void LanguageBar::notify(DWORD flags) {
  AddRef();
  if (ITfLangBarItemSink* sink = sink_) {
    sink->AddRef();
    sink->OnUpdate(flags);
    sink->Release();
  }
  Release();
}

}  // namespace tovami::textservice
