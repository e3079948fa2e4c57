// The text service object: one per thread manager that activates the input method. It follows
// the application's focus, talks to the desktop program over the per-user pipe and shows the
// dictation draft as a composition it owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"
#include "platform/tsf/tsf_program.h"
#include "platform/tsf/user/tsf_user.h"
#include "textservice/input/input.h"
#include "textservice/service/candidate_ui.h"
#include "textservice/service/keyboard_client.h"
#include "textservice/service/keyboard_options.h"
#include "textservice/service/language_bar.h"
#include "textservice/service/mode_badge.h"
#include "textservice/service/keyboard_settings.h"
#include "textservice/service/pipe_transport.h"
#include "textservice/service/typing.h"
#include "textservice/service/wire.h"

namespace tovami::textservice {

using namespace platform::tsf;

extern const CLSID CLSID_TovamiTextService;
// Every live object of the module and every server lock.
extern std::atomic<std::int32_t> objects;

inline constexpr UINT kPipeLine = 0x8029;
inline constexpr UINT kPipeClosed = 0x802A;
inline constexpr UINT kLearn = 0x802B;
inline constexpr UINT kLayoutRefresh = 0x802C;
inline constexpr UINT_PTR kTimer = 1;
inline constexpr UINT kTimerMs = 250;
inline constexpr std::size_t kMaxReadUnits = 1048576;

class Factory final : public IClassFactory {
 public:
  Factory();
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ~Factory();
  std::atomic<ULONG> refs_{1};
};

class Service final : public ITfTextInputProcessorEx,
                      public ITfThreadMgrEventSink,
                      public ITfThreadFocusSink,
                      public ITfCompositionSink,
                      public ITfTextEditSink,
                      public ITfTextLayoutSink,
                      public ITfKeyEventSink {
 public:
  Service();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Activate(ITfThreadMgr* threadMgr, TfClientId clientId) override;
  HRESULT Deactivate() override;
  HRESULT ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) override;

  HRESULT OnInitDocumentMgr(ITfDocumentMgr* doc) override;
  HRESULT OnUninitDocumentMgr(ITfDocumentMgr* doc) override;
  HRESULT OnSetFocus(ITfDocumentMgr* focus, ITfDocumentMgr* previous) override;
  HRESULT OnPushContext(ITfContext* context) override;
  HRESULT OnPopContext(ITfContext* context) override;

  HRESULT OnSetThreadFocus() override;
  HRESULT OnKillThreadFocus() override;

  HRESULT OnSetFocus(BOOL foreground) override;
  HRESULT OnTestKeyDown(ITfContext* context, WPARAM wParam, LPARAM lParam, BOOL* eaten) override;
  HRESULT OnTestKeyUp(ITfContext* context, WPARAM wParam, LPARAM lParam, BOOL* eaten) override;
  HRESULT OnKeyDown(ITfContext* context, WPARAM wParam, LPARAM lParam, BOOL* eaten) override;
  HRESULT OnKeyUp(ITfContext* context, WPARAM wParam, LPARAM lParam, BOOL* eaten) override;
  HRESULT OnPreservedKey(ITfContext* context, REFGUID guid, BOOL* eaten) override;

  HRESULT OnCompositionTerminated(TfEditCookie ec, ITfComposition* composition) override;
  HRESULT OnEndEdit(ITfContext* context, TfEditCookie ec, ITfEditRecord* record) override;
  HRESULT OnLayoutChange(ITfContext* context, TfLayoutCode code, ITfContextView* view) override;

  // A read-write edit session of the service's own runs from its start until the session is
  // released, which is after the end-of-edit callbacks its changes cause: `editing` stays set
  // for all of it, so the service never takes its own edits for the application's.
  void ownEditBegan();
  void ownEditEnded();

  // Applies one message inside an edit session.
  HRESULT edit(ITfContext* context, TfEditCookie ec, const WireMessage& message);
  // The revoke steps of a session that holds a composition.
  HRESULT revoke(TfEditCookie ec, ITfComposition* composition, const std::u16string& expected,
                 const std::u16string& replacement);
  bool safe(TfEditCookie ec, ITfRange* range);
  bool text(TfEditCookie ec, ITfRange* range, std::u16string& out);
  bool sameOwned(TfEditCookie ec);
  void invalidate();
  void cancelVoice(TfEditCookie ec);

  // The ranking callbacks the typing session is given: a request (or a freeze for an empty
  // body) and a skipped ranking, written only while connected, with an activation and no
  // dictation open.
  void rankSend(const std::string& body, std::uint64_t revision);
  void rankSkipped(const std::string& reason, std::uint64_t eligible, std::uint64_t revision);

  static LRESULT dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // Runs one typing command in a synchronous read-write edit session; whether it ate the key.
  bool keyRequest(const TypingCommand& command);
  NativeKey nativeKey(WPARAM vk, LPARAM lParam);
  void alignCapsLock();
  HRESULT keyEdit(ITfContext* context, TfEditCookie ec, const std::u16string& activation,
                  const TypingCommand& command, bool& eaten);
  HRESULT layoutEdit(ITfContext* context, TfEditCookie ec, const std::u16string& activation,
                     std::uint64_t revision, std::uint64_t sequence);
  void showMode(TfEditCookie ec, int code);
  KeyboardMenuState menuState();
  void menuCommand(UINT action);

 private:
  ~Service();

  void gainFocus();
  void loseFocus();
  void setContext(ITfDocumentMgr* doc);
  void setContextToFocus();
  void renewActivation(bool withContext);
  void connect();
  void send(const char16_t* op);
  void receive(const WireMessage& message);
  void request(const WireMessage& message);
  void reply(const char* op, const WireMessage& message);
  void tick();
  void scheduleLayout();
  void layoutRefresh(WPARAM token);
  void refreshSettings(bool force);
  void removeLearnMessages();

  bool typingHasComposition() const { return typing_ && typing_->hasComposition(); }
  void typingInvalidate() {
    if (typing_) typing_->invalidate();
  }
  void typingFreezeRanking() {
    if (typing_) typing_->freezeRanking();
  }
  bool typingTerminated(TfEditCookie ec, ITfComposition* c) { return typing_ && typing_->terminated(ec, c) == 1; }
  void hideModeBadge();
  void shiftReset() { tovami_shift_reset(&shift_); }
  bool runtimeStarted() const { return keyboard_.started(); }
  bool capsLockMode() const { return settings_.languageSwitch == u"caps_lock"; }
  void applySettings(const KeyboardSettings& previous, bool first);

  std::atomic<ULONG> refs_{1};
  ITfThreadMgr* threadMgr_ = nullptr;
  ITfContext* context_ = nullptr;
  ITfComposition* composition_ = nullptr;
  ITfKeystrokeMgr* keystrokeMgr_ = nullptr;
  TfClientId clientId_ = 0;
  DWORD threadMgrEventCookie_ = TF_INVALID_COOKIE;
  DWORD threadFocusCookie_ = TF_INVALID_COOKIE;
  DWORD textEditCookie_ = TF_INVALID_COOKIE;
  DWORD textLayoutCookie_ = TF_INVALID_COOKIE;
  std::uint64_t layoutToken_ = 0;
  std::uint64_t layoutSequence_ = 0;
  std::uint64_t layoutInFlight_ = 0;
  bool layoutPosted_ = false;
  bool layoutDirty_ = false;
  HWND window_ = nullptr;
  bool hasFocus_ = false;
  bool editing_ = false;
  int ownEdits_ = 0;
  // Set while the object is being destroyed: nothing may take a new reference then.
  bool destroying_ = false;
  std::u16string activation_;
  std::u16string session_;
  std::u16string build_;
  std::u16string replacedText_;
  std::u16string compositionText_;
  std::uint64_t markRevision_ = 0;
  PipeTransport pipe_;
  KeyboardSettings settings_;
  std::string settingsPath_;
  std::uint64_t settingsTime_ = 0;
  std::uint64_t themeSerial_ = 0;  // the desktop theme the settings were read with
  std::string optionsPath_;
  // Full width and English punctuation as read at activation, for the typing session.
  KeyboardOptions options_;
  std::u16string statusMessage_;
  KeyboardClient keyboard_;
  CandidateWindow candidateWindow_;
  Typing* typing_ = nullptr;
  TovamiShiftState shift_{};
  LanguageBar* languageBar_ = nullptr;
  // The openers of the program's addresses; finished ones are dropped at the next open.
  std::vector<std::unique_ptr<platform::tsf::BackgroundProgram>> openers_;
  bool openAddress(const char* address);
  ModeBadge badge_;
};

}  // namespace tovami::textservice
