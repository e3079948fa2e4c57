/*
 * Binds a text service to the host's thread manager, key events and documents, and keeps two kinds
 * of composition in the focused context: typed text and dictated text driven by pipe messages.
 * Text is read and changed inside edit sessions, reference-counted objects that call back into the
 * service with an edit cookie. Pipe lines, learning records, layout refreshes and timer ticks
 * reach it as messages to one window. Work that runs later is compared with the current context,
 * activation string, session string or layout counters, so leftovers from an earlier focus are
 * dropped.
 */
#include "textservice/service/service.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/tsf/tsf_class_id.h"
#include "platform/tsf/tsf_system.h"
#include "platform/tsf/user/tsf_keyboard_state.h"
#include "textservice/service/edit_safety.h"
#include "textservice/service/keyboard_options.h"

namespace tovami::textservice {

// A real object in the module: its address finds the module's own path.
const CLSID CLSID_TovamiTextService = platform::tsf::kTovamiTextService;
// Counts live factories, services and edit sessions, plus the locks taken through LockServer.
std::atomic<std::int32_t> objects{0};

namespace {

// Takes the pointer by reference so that it ends up null; a second call on the same variable does
// nothing.
template <typename T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

const char16_t* const kDispatchClass = u"Tovami.Voice.TSF.Dispatch";

// The desktop's address opener, found on PATH like a shell would.
std::string AddressOpener() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry, as in "/a::/b", is skipped, whereas a shell would read it as the current
    // directory.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/xdg-open";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Reached when PATH is unset, empty or has no executable match. This path is returned without an
  // access check.
  return "/usr/bin/xdg-open";
}

// What the service's edit sessions share: the reference count and interface look-up, the
// service and the context held while the session lives, and the service told when an edit of
// its own begins and ends.
class EditSession : public ITfEditSession {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfEditSession) {
      *ppv = static_cast<ITfEditSession*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Both pointers must be non-null. The references taken here keep the service and the context
  // alive until an asynchronous session has run and been released.
  EditSession(Service* service, ITfContext* context) : service_(service), context_(context) {
    ++objects;
    service_->AddRef();
    context_->AddRef();
  }
  // The own edit is closed first because it calls into service_, and the release below may drop
  // the last reference to the service.
  virtual ~EditSession() {
    endOwnEdit();
    context_->Release();
    service_->Release();
    --objects;
  }
  // Repeated calls count once. The own edit lasts until the session object is destroyed, not just
  // until DoEditSession returns, so change notices that arrive in between still find editing_ set.
  void beginOwnEdit() {
    if (own_) return;
    own_ = true;
    service_->ownEditBegan();
  }
  void endOwnEdit() {
    if (!own_) return;
    own_ = false;
    service_->ownEditEnded();
  }

  Service* service_;
  ITfContext* context_;

 private:
  // Starts at 1 for the creator, who releases after RequestEditSession. A session that is still
  // queued then lives on the manager's reference.
  std::atomic<ULONG> refs_{1};
  bool own_ = false;
};

// One edit session of the service: it applies a message, or with a composition it revokes.
class Edit final : public EditSession {
 public:
  Edit(Service* service, ITfContext* context, const WireMessage& message, ITfComposition* composition,
       std::u16string expected, std::u16string replacement)
      : EditSession(service, context),
        message_(message),
        composition_(composition),
        expected_(std::move(expected)),
        replacement_(std::move(replacement)) {
    // The session takes its own reference, so the caller may let go of the composition before this
    // session runs.
    if (composition_) composition_->AddRef();
  }
  HRESULT DoEditSession(TfEditCookie ec) override {
    // An inspect asks for read access and writes no text, so it is not announced as an own edit.
    if (composition_ || message_.op != u"inspect") beginOwnEdit();
    // This path makes no check of activation or focus, unlike Service::edit, so old text can still
    // be withdrawn after the focus has moved on.
    if (composition_) return service_->revoke(ec, composition_, expected_, replacement_);
    return service_->edit(context_, ec, message_);
  }

 private:
  ~Edit() override {
    // Calling this here ends the own edit before the composition is released; the base destructor
    // calls it again and finds nothing to do.
    endOwnEdit();
    SafeRelease(composition_);
  }
  WireMessage message_;
  ITfComposition* composition_;
  std::u16string expected_, replacement_;
};

// The typing session's edit sessions: a key command (synchronous, read-write) and a layout
// refresh (asynchronous, read-only). Each holds the service and the context and re-checks both
// with the activation when it runs.
class TypingEdit final : public EditSession {
 public:
  // A null command selects the layout refresh, which uses revision and sequence. A key command is
  // copied, as the caller's is a local variable, and passes 0 for both numbers.
  TypingEdit(Service* service, ITfContext* context, std::u16string activation, const TypingCommand* command,
             std::uint64_t revision, std::uint64_t sequence)
      : EditSession(service, context), activation_(std::move(activation)), revision_(revision), sequence_(sequence) {
    if (command) {
      command_ = *command;
      key_ = true;
    }
  }
  HRESULT DoEditSession(TfEditCookie ec) override {
    if (!key_) return service_->layoutEdit(context_, ec, activation_, revision_, sequence_);
    beginOwnEdit();
    return service_->keyEdit(context_, ec, activation_, command_, eaten);
  }
  // Written by keyEdit and read by keyRequest, which still holds its reference when the
  // synchronous request returns.
  bool eaten = false;

 private:
  std::u16string activation_;
  TypingCommand command_;
  bool key_ = false;
  std::uint64_t revision_, sequence_;
};

// A commit to learn from, posted to the service window.
struct LearnRecord {
  std::string committed, context;
  std::uint64_t generation;
};

}  // namespace

// ---- module objects ----

Factory::Factory() { ++objects; }
Factory::~Factory() { --objects; }

HRESULT Factory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG Factory::AddRef() { return ++refs_; }
ULONG Factory::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT Factory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  // Aggregation is refused, so a service is its own outer object.
  if (outer) return CLASS_E_NOAGGREGATION;
  Service* service = new (std::nothrow) Service();
  if (!service) return E_OUTOFMEMORY;
  HRESULT hr = service->QueryInterface(riid, ppv);
  // Gives up the creation reference. After a successful query the caller's reference remains;
  // after a failed one this call deletes the service.
  service->Release();
  return hr;
}

// Locks share the counter with live objects, so each lock must be matched by one unlock.
HRESULT Factory::LockServer(BOOL lock) {
  if (lock) ++objects;
  else --objects;
  return S_OK;
}

// ---- construction and reference counting ----

Service::Service() {
  ++objects;
  settings_.palette = KeyboardSettings{}.palette;
  // typing_ shares the keyboard and candidate window with the service and reports back through the
  // callbacks below. They capture this, so the destructor deletes typing_ while the service's
  // members still exist.
  typing_ = new Typing(keyboard_, static_cast<ITfCompositionSink*>(this), candidateWindow_);
  typing_->safeCheck = [this](TfEditCookie ec, ITfRange* range) { return safe(ec, range); };
  typing_->readText = [this](TfEditCookie ec, ITfRange* range, std::u16string& out) {
    out.clear();
    return text(ec, range, out);
  };
  typing_->revokeComposition = [this](ITfComposition* composition, const std::u16string& expected,
                                      const std::u16string& replacement) {
    // During destruction the reference count has already reached zero, so a session that adds a
    // reference must not be created.
    if (!context_ || destroying_) return;
    WireMessage revoke;
    revoke.op = u"revoke";
    revoke.activation = activation_;
    // The callback receives no edit cookie, so the text is withdrawn in an asynchronous session of
    // its own.
    auto* edit = new Edit(this, context_, revoke, composition, expected, replacement);
    HRESULT session = S_OK;
    context_->RequestEditSession(clientId_, edit, TF_ES_ASYNC | TF_ES_READWRITE, &session);
    edit->Release();
  };
  typing_->postLearn = [this](const std::string& committed, const std::string& context, std::uint64_t generation) {
    if (!window_) return;
    auto* record = new LearnRecord{committed, context, generation};
    // The record belongs to the message once posted. If posting fails nobody will receive it, so
    // it is deleted here.
    if (!PostMessageW(window_, kLearn, 0, reinterpret_cast<LPARAM>(record))) delete record;
  };
  typing_->modeChanged = [this](TfEditCookie ec, int code) { showMode(ec, code); };
  typing_->rankSend = [this](const std::string& body, std::uint64_t revision) { rankSend(body, revision); };
  typing_->rankSkipped = [this](const std::string& reason, std::uint64_t eligible, std::uint64_t revision) {
    rankSkipped(reason, eligible, revision);
  };
  candidateWindow_.onAction = [this](const CandidateAction& action) {
    TypingCommand command;
    // Action kinds 0 and 1 become command kinds 1 and 2, and any other becomes 3. The command
    // comes from the candidate window, not from a key, hence the keysym of -1.
    command.kind = action.kind == 0 ? 1 : action.kind == 1 ? 2 : 3;
    command.key.keysym = -1;
    command.candidate = action.candidate;
    command.revision = action.revision;
    keyRequest(command);
  };
}

Service::~Service() {
  // Set before Deactivate, because that reaches invalidate, which must then drop a composition
  // instead of queuing a session that refers to this object.
  destroying_ = true;
  Deactivate();
  // Deactivate returns at once if the service is not active, so the pipe and the keyboard are
  // closed here as well.
  pipe_.disconnect();
  delete typing_;
  typing_ = nullptr;
  keyboard_.close();
  --objects;
}

HRESULT Service::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Several bases carry IUnknown. COM identity needs one fixed pointer for it, so IUnknown is
  // answered through the same base each time.
  if (riid == IID_IUnknown || riid == IID_ITfTextInputProcessor || riid == IID_ITfTextInputProcessorEx)
    *ppv = static_cast<ITfTextInputProcessorEx*>(this);
  else if (riid == IID_ITfThreadMgrEventSink) *ppv = static_cast<ITfThreadMgrEventSink*>(this);
  else if (riid == IID_ITfThreadFocusSink) *ppv = static_cast<ITfThreadFocusSink*>(this);
  else if (riid == IID_ITfCompositionSink) *ppv = static_cast<ITfCompositionSink*>(this);
  else if (riid == IID_ITfTextEditSink) *ppv = static_cast<ITfTextEditSink*>(this);
  else if (riid == IID_ITfTextLayoutSink) *ppv = static_cast<ITfTextLayoutSink*>(this);
  else if (riid == IID_ITfKeyEventSink) *ppv = static_cast<ITfKeyEventSink*>(this);
  else return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG Service::AddRef() { return ++refs_; }

ULONG Service::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// ---- activation ----

HRESULT Service::Activate(ITfThreadMgr* threadMgr, TfClientId clientId) { return ActivateEx(threadMgr, clientId, 0); }

// Sets up the sinks, window, settings and language bar. The window, the thread sinks and the key
// sink are required; the candidate UI, settings folder, language bar and initial context are
// optional, and activation succeeds without them.
HRESULT Service::ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) {
  // A set threadMgr_ means the service is already active, so a second activation is refused until
  // Deactivate has run.
  if (threadMgr_ || !threadMgr || (flags & TF_TMAE_SECUREMODE)) return E_ACCESSDENIED;
  auto token = CurrentProcessToken();
  // Both ends of the integrity range are accepted: 0x2000 and 0x3FFF pass, 0x1FFF and 0x4000 do
  // not. Nothing has been acquired yet, so there is nothing to undo.
  if (!token || token->appContainer || token->integrity < 0x2000 || token->integrity > 0x3FFF) return E_ACCESSDENIED;

  // From here on threadMgr_ is set, which is what Deactivate tests, so each failure below can call
  // it to undo a partly finished activation.
  threadMgr_ = threadMgr;
  threadMgr_->AddRef();
  clientId_ = clientId;
  build_ = buildIdentity();
  BOOL focus = FALSE;
  // A failed query counts as having no focus.
  hasFocus_ = SUCCEEDED(threadMgr_->IsThreadFocus(&focus)) && focus;
  ITfUIElementMgr* elements = nullptr;
  if (SUCCEEDED(threadMgr_->QueryInterface(IID_ITfUIElementMgr, reinterpret_cast<void**>(&elements))) && elements) {
    if (!typing_->candidateUI) typing_->candidateUI = new CandidateUI(elements);
    elements->Release();
  }
  if (build_.empty()) {
    Deactivate();
    return E_FAIL;
  }

  WNDCLASSEXW wc{&Service::dispatch, nullptr, kDispatchClass};
  // Another service in the same process may have registered the class already, so that one error
  // is accepted.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    Deactivate();
    return E_FAIL;
  }
  // A message-only window. Passing this as the creation parameter lets dispatch store it during
  // WM_NCCREATE, before later messages need it.
  window_ = CreateWindowExW(0, kDispatchClass, u"", 0, HWND_MESSAGE, this);
  if (!window_) {
    Deactivate();
    return E_FAIL;
  }

  ITfSource* source = nullptr;
  HRESULT hr = threadMgr_->QueryInterface(IID_ITfSource, reinterpret_cast<void**>(&source));
  if (SUCCEEDED(hr)) {
    // The cookies are kept because Deactivate needs them; one that was never obtained stays
    // invalid and is skipped there.
    hr = source->AdviseSink(IID_ITfThreadMgrEventSink, static_cast<ITfThreadMgrEventSink*>(this), &threadMgrEventCookie_);
    if (SUCCEEDED(hr))
      hr = source->AdviseSink(IID_ITfThreadFocusSink, static_cast<ITfThreadFocusSink*>(this), &threadFocusCookie_);
    source->Release();
  }
  if (FAILED(hr)) {
    Deactivate();
    return hr;
  }
  hr = threadMgr_->QueryInterface(IID_ITfKeystrokeMgr, reinterpret_cast<void**>(&keystrokeMgr_));
  if (SUCCEEDED(hr)) hr = keystrokeMgr_->AdviseKeyEventSink(clientId_, static_cast<ITfKeyEventSink*>(this), TRUE);
  if (FAILED(hr)) {
    Deactivate();
    return hr;
  }

  std::string roaming = RoamingFolder();
  // With no roaming folder, settingsPath_ stays empty, refreshSettings returns early and the
  // keyboard is not opened here, yet activation goes on.
  if (!roaming.empty()) {
    std::string profile = roaming + "/Tovami/keyboard";
    // The settings file lies beside the profile folder and the options inside it. For a roaming
    // folder "/r" the paths are "/r/Tovami/keyboard.json" and "/r/Tovami/keyboard/options.json".
    settingsPath_ = ParentFolder(profile) + "/keyboard.json";
    keyboard_.open(ModulePathOf(reinterpret_cast<const void*>(&CLSID_TovamiTextService)), profile);
    optionsPath_ = profile + "/options.json";
    typing_->optionsPath = optionsPath_;
    File folder = keyboard_options_detail::parent(optionsPath_);
    // Failure here is not fatal: a status message is kept for the menu, and the values in options_
    // are applied as they stand.
    if (!folder.valid() || !keyboard_options_detail::read(optionsPath_, options_))
      statusMessage_ = UserLanguageIsChinese() ? u"无法保存键盘模式" : u"Could not save keyboard mode";
    typing_->fullWidth = options_.fullWidth;
    typing_->asciiPunct = options_.englishPunctuation;
    typing_->statusMessage = statusMessage_;
    // Forced, so the settings are read even if the stored times happen to match.
    refreshSettings(true);
  }

  ITfLangBarItemMgr* items = nullptr;
  if (SUCCEEDED(threadMgr_->QueryInterface(IID_ITfLangBarItemMgr, reinterpret_cast<void**>(&items))) && items) {
    languageBar_ = new LanguageBar(items, [this] { return menuState(); }, [this](UINT id) { menuCommand(id); });
    // If the host refuses the item the pointer goes back to null, which is what later code tests
    // before notifying or detaching it.
    if (FAILED(items->AddItem(static_cast<ITfLangBarItemButton*>(languageBar_)))) {
      languageBar_->Release();
      languageBar_ = nullptr;
    }
    items->Release();
  }

  ITfDocumentMgr* doc = nullptr;
  // The call can succeed with a null document; setContext then finds neither an old nor a new
  // context and returns.
  if (SUCCEEDED(threadMgr_->GetFocus(&doc))) {
    setContext(doc);
    SafeRelease(doc);
  }
  SetTimer(window_, kTimer, kTimerMs, nullptr);
  return S_OK;
}

// Undoes a full or a partial activation, so each resource is tested before it is released. A
// second call finds threadMgr_ null and returns.
HRESULT Service::Deactivate() {
  if (!threadMgr_) return S_OK;
  hasFocus_ = false;
  // Must come while clientId_, window_ and the old context are still there: it queues the revoke
  // of an open composition and removes the context's sinks.
  setContext(nullptr);
  typingFreezeRanking();
  // setContext ends by calling connect, so the pipe is closed after it.
  pipe_.disconnect();
  hideModeBadge();
  if (languageBar_) {
    languageBar_->detach();
    languageBar_->Release();
    languageBar_ = nullptr;
  }
  ITfSource* source = nullptr;
  if (SUCCEEDED(threadMgr_->QueryInterface(IID_ITfSource, reinterpret_cast<void**>(&source)))) {
    if (threadMgrEventCookie_ != TF_INVALID_COOKIE) source->UnadviseSink(threadMgrEventCookie_);
    if (threadFocusCookie_ != TF_INVALID_COOKIE) source->UnadviseSink(threadFocusCookie_);
    source->Release();
  }
  threadMgrEventCookie_ = threadFocusCookie_ = TF_INVALID_COOKIE;
  if (keystrokeMgr_) {
    keystrokeMgr_->UnadviseKeyEventSink(clientId_);
    SafeRelease(keystrokeMgr_);
  }
  if (window_) {
    KillTimer(window_, kTimer);
    // The records must be taken out before the window is destroyed; messages discarded along with
    // the window would leak the memory they point to.
    removeLearnMessages();
    DestroyWindow(window_);
    window_ = nullptr;
    // The result is ignored, since another service's window may still be using the class.
    UnregisterClassW(kDispatchClass, nullptr);
  }
  typing_->invalidate();
  if (typing_->candidateUI) {
    typing_->candidateUI->hide();
    typing_->candidateUI->Release();
    typing_->candidateUI = nullptr;
  }
  keyboard_.close();
  shiftReset();
  // Released near the end, because the sinks above are removed through it and its null value marks
  // the service as inactive.
  SafeRelease(threadMgr_);
  clientId_ = 0;
  return S_OK;
}

// Needs window_ to be valid, as only this window's learning messages are taken and the others are
// left in the queue.
void Service::removeLearnMessages() {
  MSG msg;
  while (PeekMessageW(&msg, window_, kLearn, kLearn, PM_REMOVE)) delete reinterpret_cast<LearnRecord*>(msg.lParam);
}

// ---- focus and contexts ----

HRESULT Service::OnInitDocumentMgr(ITfDocumentMgr*) { return S_OK; }

HRESULT Service::OnUninitDocumentMgr(ITfDocumentMgr* doc) {
  if (!doc) return S_OK;
  ITfContext* top = nullptr;
  // Only the document whose top context is the current one matters; the closing of other documents
  // leaves the service as it is.
  if (SUCCEEDED(doc->GetTop(&top)) && top && top == context_) setContext(nullptr);
  SafeRelease(top);
  return S_OK;
}

HRESULT Service::OnSetFocus(ITfDocumentMgr* focus, ITfDocumentMgr*) {
  setContext(focus);
  return S_OK;
}

HRESULT Service::OnPushContext(ITfContext* context) {
  if (!context || context == context_) return S_OK;
  ITfDocumentMgr* doc = nullptr;
  // setContext asks the document for its top context again, so what becomes current is that top,
  // not simply the argument.
  if (SUCCEEDED(context->GetDocumentMgr(&doc)) && doc) setContext(doc);
  SafeRelease(doc);
  return S_OK;
}

HRESULT Service::OnPopContext(ITfContext* context) {
  // When the current context is popped, the focused document decides what comes next. Pops of
  // other contexts are ignored.
  if (context && context == context_) setContextToFocus();
  return S_OK;
}

// If the focus cannot be read the current context is kept, whereas a focus on no document clears
// it.
void Service::setContextToFocus() {
  if (!threadMgr_) return;
  ITfDocumentMgr* doc = nullptr;
  if (FAILED(threadMgr_->GetFocus(&doc))) return;
  setContext(doc);
  SafeRelease(doc);
}

HRESULT Service::OnSetThreadFocus() {
  gainFocus();
  return S_OK;
}
HRESULT Service::OnKillThreadFocus() {
  loseFocus();
  return S_OK;
}
// The key event sink reports focus as well as the thread focus sink, so gainFocus and loseFocus
// must both bear being called twice for one change.
HRESULT Service::OnSetFocus(BOOL foreground) {
  if (foreground) gainFocus();
  else loseFocus();
  return S_OK;
}

void Service::gainFocus() {
  // The flag and then the context come first, because alignCapsLock sends its command through
  // keyRequest, which refuses to run without both.
  hasFocus_ = true;
  setContextToFocus();
  refreshSettings(true);
  alignCapsLock();
  connect();
}

void Service::loseFocus() {
  // A repeated loss of focus has nothing left to tear down and only resets the Shift tracking.
  if (!hasFocus_) {
    shiftReset();
    return;
  }
  // A refresh message may still be in the queue. Moving the token on makes layoutRefresh ignore
  // it, so the flags below can be cleared now.
  ++layoutToken_;
  hasFocus_ = false;
  layoutInFlight_ = 0;
  layoutPosted_ = false;
  layoutDirty_ = false;
  hideModeBadge();
  typingInvalidate();
  shiftReset();
  invalidate();
  // Sent before the pipe is disconnected and before the activation string is replaced.
  send(u"deactivate");
  typingFreezeRanking();
  pipe_.disconnect();
  // A new activation string makes queued layout sessions and late dictation messages fail their
  // comparison, even if focus returns to the same context.
  renewActivation(context_ != nullptr);
}

void Service::renewActivation(bool withContext) {
  activation_.clear();
  if (!withContext) return;
  GUID g;
  WCHAR buffer[39];
  // A GUID in braces has 38 characters, and StringFromGUID2 counts the terminator too, so success
  // returns 39 and 38 are copied. On failure activation_ stays empty.
  if (SUCCEEDED(CoCreateGuid(&g)) && StringFromGUID2(g, buffer, 39) == 39) activation_.assign(buffer, 38);
}

// Switches to the document's top context, or to none when doc is null. If the top cannot be read,
// or is already current, nothing changes.
void Service::setContext(ITfDocumentMgr* doc) {
  ITfContext* next = nullptr;
  if (doc) {
    if (FAILED(doc->GetTop(&next))) return;
    if (next == context_) {
      SafeRelease(next);
      return;
    }
  } else if (!context_) {
    return;
  }
  // Everything from here to the pipe's disconnect concerns the old context and must run before
  // context_ is replaced, since invalidate queues its revoke on context_ with the old activation.
  layoutInFlight_ = 0;
  ++layoutToken_;
  layoutPosted_ = false;
  layoutDirty_ = false;
  hideModeBadge();
  shiftReset();
  invalidate();
  send(u"deactivate");
  typingFreezeRanking();
  pipe_.disconnect();
  if (context_) {
    ITfSource* source = nullptr;
    if (SUCCEEDED(context_->QueryInterface(IID_ITfSource, reinterpret_cast<void**>(&source)))) {
      if (textEditCookie_ != TF_INVALID_COOKIE) source->UnadviseSink(textEditCookie_);
      if (textLayoutCookie_ != TF_INVALID_COOKIE) source->UnadviseSink(textLayoutCookie_);
      source->Release();
    }
    textEditCookie_ = textLayoutCookie_ = TF_INVALID_COOKIE;
  }
  SafeRelease(composition_);
  SafeRelease(context_);
  // Takes over the reference that GetTop returned, so there is no AddRef here.
  context_ = next;
  typing_->setContext(context_);
  refreshSettings(true);
  renewActivation(context_ != nullptr);
  if (context_) {
    ITfSource* source = nullptr;
    // A context without ITfSource is still used, but brings no notices of edits or layout changes.
    if (SUCCEEDED(context_->QueryInterface(IID_ITfSource, reinterpret_cast<void**>(&source)))) {
      source->AdviseSink(IID_ITfTextEditSink, static_cast<ITfTextEditSink*>(this), &textEditCookie_);
      source->AdviseSink(IID_ITfTextLayoutSink, static_cast<ITfTextLayoutSink*>(this), &textLayoutCookie_);
      source->Release();
    }
  }
  connect();
}

// ---- keys ----

NativeKey Service::nativeKey(WPARAM vk, LPARAM lParam) {
  unsigned char state[256] = {};
  GetKeyboardState(state);
  KeyLayout layout;
  layout.layout = GetKeyboardLayout(0);
  layout.shiftFromScan = [](std::uint32_t scan, void* l) { return MapVirtualKeyExW(scan, MAPVK_VSC_TO_VK_EX, l); };
  // The flag 0x4 asks ToUnicodeEx to leave the keyboard state unchanged, so looking a key up does
  // not use up a dead key the user has just typed.
  layout.toUnicode = [](std::uint32_t v, std::uint32_t scan, const unsigned char* st, char16_t* buffer, int units,
                        void* l) { return ToUnicodeEx(v, scan, st, buffer, units, 0x4, l); };
  NativeKey key = windowsKey(static_cast<std::uint32_t>(vk), lParam, state, layout);
  bool shiftDown = state[VK_SHIFT] & 0x80;
  // A key code of 0 or 0xFF does not name the key. If the keyboard state and the tracker disagree
  // about Shift, the event is taken as Shift with side 0, meaning the side is not known.
  if (!capsLockMode() && (vk == 0 || vk == 0xFF) && shiftDown != (shift_.down != 0)) {
    key.shiftKey = true;
    key.shiftSide = 0;
  }
  return key;
}

bool Service::keyRequest(const TypingCommand& command) {
  if (!context_ || !hasFocus_) return false;
  auto* edit = new TypingEdit(this, context_, activation_, &command, 0, 0);
  HRESULT session = E_FAIL;
  // Synchronous, so keyEdit has finished by the time this returns. hr tells whether the request
  // was accepted and session how the edit itself ended; both must succeed before eaten counts.
  HRESULT hr = context_->RequestEditSession(clientId_, edit, TF_ES_SYNC | TF_ES_READWRITE, &session);
  bool eaten = SUCCEEDED(hr) && SUCCEEDED(session) && edit->eaten;
  edit->Release();
  return eaten;
}

void Service::alignCapsLock() {
  if (!capsLockMode() || !hasFocus_ || !typing_->available()) return;
  // The low bit of GetKeyState is the lock's on or off state, not whether the key is held down.
  bool english = tovami_caps_lock_language(GetKeyState(static_cast<int>(VK_CAPITAL)) & 1) != 0;
  // The command carries no target language, so it is sent only when the lock and the current mode
  // disagree.
  if (english != typing_->asciiMode) {
    TypingCommand command;
    command.kind = 6;
    keyRequest(command);
  }
}

HRESULT Service::keyEdit(ITfContext* context, TfEditCookie ec, const std::u16string& activation,
                         const TypingCommand& command, bool& eaten) {
  // The session compares its context and activation again when it runs, so a command made for an
  // earlier context or focus has no effect.
  if (context != context_ || activation != activation_ || !hasFocus_) return S_FALSE;
  // Saved and put back rather than cleared, because TypingEdit has already set editing_ through
  // beginOwnEdit and needs it to stay set.
  bool wasEditing = editing_;
  editing_ = true;
  if (command.kind == 0) hideModeBadge();
  // Kind 4 is the periodic refresh from tick and must leave dictation alone. Any other command
  // first withdraws dictated text, so the two compositions do not overlap.
  if (command.kind != 4) cancelVoice(ec);
  std::uint64_t before = typing_->revision;
  HRESULT hr = typing_->process(ec, command, eaten);
  if (languageBar_) languageBar_->notify(0x10007);
  editing_ = wasEditing;
  // The revision shows whether the command changed anything that needs a new layout.
  if (typing_->revision != before) scheduleLayout();
  return hr;
}

HRESULT Service::layoutEdit(ITfContext* context, TfEditCookie ec, const std::u16string& activation,
                            std::uint64_t revision, std::uint64_t sequence) {
  // loseFocus and setContext reset layoutInFlight_ to 0 while sequences start above 0, so an
  // outdated session stops here without disturbing the state of a newer one.
  if (sequence != layoutInFlight_) return S_FALSE;
  HRESULT hr = S_FALSE;
  if (context == context_ && activation == activation_ && hasFocus_) {
    hr = typing_->refreshLayout(ec, revision);
    // Compared again, since the in-flight number may have been reset during the refresh and would
    // then no longer belong to this session.
    if (layoutInFlight_ != sequence) return hr;
  }
  layoutInFlight_ = 0;
  // scheduleLayout posts nothing while a session is in flight and only marks the layout dirty, so
  // a change that came in meanwhile is posted here.
  if (layoutDirty_ && window_ && hasFocus_ && context_ && typingHasComposition() && !layoutPosted_)
    layoutPosted_ = PostMessageW(window_, kLayoutRefresh, static_cast<WPARAM>(layoutToken_), 0) != FALSE;
  return hr;
}

void Service::hideModeBadge() { badge_.hide(); }

KeyboardMenuState Service::menuState() {
  KeyboardMenuState s;
  Typing& t = *typing_;
  s.available = candidateWindow_.lastResult >= 0 && t.enabled && keyboard_.ready();
  s.asciiMode = t.asciiMode;
  s.fullWidth = t.fullWidth;
  s.asciiPunct = t.asciiPunct;
  s.voice = hasFocus_ && pipe_.connected();
  s.dictationKey = settings_.dictationKey;
  s.switchKey = settings_.languageSwitch;
  s.pending = !t.pendingText.empty();
  // One message is shown, in order of weight: a stored status, then an unavailable keyboard, then
  // a ranking error.
  if (!t.statusMessage.empty()) s.message = t.statusMessage;
  else if (!s.available) s.message = nativeCopy(NativeCopy::Unavailable);
  else if (!t.rankingError.empty()) s.message = nativeCopy(NativeCopy::RankingUnavailable);
  return s;
}

void Service::menuCommand(UINT action) {
  shiftReset();
  TypingCommand command;
  command.key.keysym = -1;
  switch (action) {
    case Dictate:
      // Makes one attempt to connect and sends the request only if the pipe is then open;
      // otherwise the menu choice has no effect.
      if (!pipe_.connected()) connect();
      if (hasFocus_ && pipe_.connected()) send(u"dictate");
      break;
    case ToggleLanguage:
    case ToggleWidth:
    case TogglePunctuation:
      command.kind = action == ToggleLanguage ? 5 : action == ToggleWidth ? 8 : 7;
      keyRequest(command);
      break;
    case CopyPending:
      // The pending text is copied but not cleared, so it can be copied again.
      if (!typing_->pendingText.empty())
        TovamiSetClipboardText(typing_->pendingText.data(), static_cast<UINT>(typing_->pendingText.size()));
      break;
    case ResetLearning:
      typing_->resetLearning(UserLanguageIsChinese());
      break;
    case OpenApp:
    case ReportProblem:
      // The program handles its own addresses: tovami://open reveals it, tovami://feedback
      // opens its feedback window.
      if (!openAddress(action == OpenApp ? "tovami://open" : "tovami://feedback"))
        typing_->statusMessage = nativeCopy(NativeCopy::OpenFailed);
      break;
    default:
      break;
  }
  if (languageBar_) languageBar_->notify(0x10007);
}

bool Service::openAddress(const char* address) {
  // Finished openers are removed before the count below, so only those still running use up the
  // limit of four.
  std::erase_if(openers_, [](const auto& p) { return !p->running() || p->poll().has_value(); });
  if (openers_.size() >= 4) return false;  // earlier openers have not finished yet
  auto opener = std::make_unique<platform::tsf::BackgroundProgram>();
  if (!opener->start({AddressOpener(), address})) return false;
  openers_.push_back(std::move(opener));
  return true;
}

void Service::showMode(TfEditCookie ec, int code) {
  if (!context_) return;
  // Indexed by code - 14 and holds the label being left, while the code itself is the new label.
  // For code 14 the old label is English and the new one is NativeCopy value 14.
  static const NativeCopy opposite[] = {NativeCopy::English, NativeCopy::Chinese, NativeCopy::HalfA,
                                        NativeCopy::FullA,   NativeCopy::HalfComma, NativeCopy::FullComma};
  ITfRange* range = nullptr;
  TF_SELECTION selection{};
  ULONG fetched = 0;
  if (FAILED(context_->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched)) || fetched != 1 ||
      !selection.range) {
    // A selection that is not usable may still carry a range, whose reference belongs to the
    // caller.
    if (selection.range) selection.range->Release();
    hideModeBadge();
    return;
  }
  range = selection.range;
  ITfContextView* view = nullptr;
  RECT extent{};
  BOOL clipped = FALSE;
  void* owner = nullptr;
  // The steps stop at the first failure. The range is collapsed to its end before being measured,
  // so the extent is that of the caret and not of the whole selection.
  bool ok = safe(ec, range) && SUCCEEDED(range->Collapse(ec, TF_ANCHOR_END)) &&
            SUCCEEDED(context_->GetActiveView(&view)) && SUCCEEDED(view->GetTextExt(ec, range, &extent, &clipped)) &&
            SUCCEEDED(view->GetWnd(&owner)) && !clipped;
  if (view) view->Release();
  range->Release();
  if (!ok) {
    hideModeBadge();
    return;
  }
  // Codes outside 14 to 19 would index past the table, so both labels fall back to FullComma.
  NativeCopy value = code >= 14 && code <= 19 ? static_cast<NativeCopy>(code) : NativeCopy::FullComma;
  NativeCopy old = code >= 14 && code <= 19 ? opposite[code - 14] : NativeCopy::FullComma;
  badge_.show(static_cast<HWND>(owner), extent, nativeCopy(old), nativeCopy(value), settings_.palette);
}

// Predicts whether OnKeyDown wants the key. The host passes on the real key press only when it is
// claimed here, so keys that merely need to be seen are claimed too.
HRESULT Service::OnTestKeyDown(ITfContext* context, WPARAM vk, LPARAM lParam, BOOL* eaten) {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  if (!context || context != context_ || !hasFocus_) return S_OK;
  // While text is being dictated or composed each key is claimed, and OnKeyDown then settles
  // whether it is really used.
  if (!session_.empty() || typingHasComposition()) {
    *eaten = TRUE;
    return S_OK;
  }
  NativeKey key = nativeKey(vk, lParam);
  bool switchKey = capsLockMode() ? key.capsLockKey : key.shiftKey;
  // While Shift is tracked as down the next key must reach OnKeyDown, which marks the press as
  // interrupted.
  if (shift_.down || switchKey) {
    *eaten = TRUE;
    return S_OK;
  }
  if (typing_->available()) *eaten = tovami_key_action(key.keysym, key.modifiers, typing_->asciiMode) != 0;
  return S_OK;
}

HRESULT Service::OnKeyDown(ITfContext* context, WPARAM vk, LPARAM lParam, BOOL* eaten) {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  if (!context || context != context_ || !hasFocus_) return S_OK;
  hideModeBadge();
  NativeKey key = nativeKey(vk, lParam);
  // The press is only swallowed; the language is compared with the lock on release, in OnKeyUp.
  if (capsLockMode() && key.capsLockKey) {
    *eaten = TRUE;
    return S_OK;
  }
  if (!capsLockMode() && key.shiftKey) {
    if (!typing_->available()) return S_OK;
    // A second press with no release between counts as a repeat when it is the same side or the
    // side is not known.
    bool repeat = shift_.down && (key.shiftSide == 0 || static_cast<std::int32_t>(key.shiftSide) == shift_.side);
    // The Shift bits are masked out so that only other held modifiers are reported, and the tick
    // count is turned from milliseconds into seconds. The key is not eaten, so Shift keeps working
    // for the host.
    tovami_shift_transition(&shift_, 1, 1, static_cast<int>(key.shiftSide), (key.modifiers & ~kShiftMask) != 0, repeat,
                            static_cast<double>(GetTickCount64()) / 1000.0);
    return S_OK;
  }
  // Any other key breaks a lone Shift press, so Shift held for a capital letter is told apart from
  // Shift tapped by itself.
  tovami_shift_interrupt(&shift_);
  TypingCommand command;
  command.kind = 0;
  command.key = key;
  *eaten = keyRequest(command) ? TRUE : FALSE;
  return S_OK;
}

HRESULT Service::OnTestKeyUp(ITfContext* context, WPARAM vk, LPARAM lParam, BOOL* eaten) {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  if (!context || context != context_ || !hasFocus_ || !typing_->available()) return S_OK;
  NativeKey key = nativeKey(vk, lParam);
  // Only the release of the language switch key is of interest, and Shift's only if its press was
  // tracked.
  if (capsLockMode()) *eaten = key.capsLockKey ? TRUE : FALSE;
  else *eaten = key.shiftKey && shift_.down ? TRUE : FALSE;
  return S_OK;
}

HRESULT Service::OnKeyUp(ITfContext* context, WPARAM vk, LPARAM lParam, BOOL* eaten) {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  if (!context || context != context_ || !hasFocus_) return S_OK;
  NativeKey key = nativeKey(vk, lParam);
  if (capsLockMode() && key.capsLockKey) {
    if (typing_->available()) {
      // The lock's state is read on release, after the press has changed it, and the mode is made
      // to follow it rather than being flipped blindly.
      bool english = tovami_caps_lock_language(GetKeyState(static_cast<int>(VK_CAPITAL)) & 1) != 0;
      if (english != typing_->asciiMode) {
        TypingCommand command;
        command.kind = 6;
        keyRequest(command);
      }
    }
    *eaten = TRUE;
    return S_OK;
  }
  if (!capsLockMode() && key.shiftKey) {
    // A non-zero result means the release completes a switch. Only then is a command sent, and the
    // release is eaten only if that command was.
    if (tovami_shift_transition(&shift_, 1, 0, static_cast<int>(key.shiftSide), (key.modifiers & ~kShiftMask) != 0, 0,
                                static_cast<double>(GetTickCount64()) / 1000.0)) {
      TypingCommand command;
      command.kind = 6;
      *eaten = keyRequest(command) ? TRUE : FALSE;
    }
  }
  return S_OK;
}

HRESULT Service::OnPreservedKey(ITfContext*, REFGUID, BOOL* eaten) {
  if (!eaten) return E_POINTER;
  *eaten = FALSE;
  return S_OK;
}

// ---- edits and layout ----

HRESULT Service::OnEndEdit(ITfContext*, TfEditCookie ec, ITfEditRecord* record) {
  // The service's own edits also end here; treating them as changes from outside would cancel the
  // composition just written.
  if (editing_) return S_OK;
  if (typingHasComposition()) {
    // An edit that leaves the typed composition intact is harmless. Otherwise typing is given up
    // and the checks below go on.
    if (typing_->same(ec)) return S_OK;
    typingInvalidate();
  }
  if (composition_ && !session_.empty() && sameOwned(ec)) return S_OK;
  if (editing_ || !record) return S_OK;
  BOOL selectionChanged = FALSE;
  record->GetSelectionStatus(&selectionChanged);
  IEnumTfRanges* ranges = nullptr;
  // Without a list of changes it cannot be known what was touched, so dictation is ended to be on
  // the cautious side.
  if (FAILED(record->GetTextAndPropertyUpdates(TF_GTP_INCL_TEXT, nullptr, 0, &ranges)) || !ranges) {
    invalidate();
    return S_OK;
  }
  ITfRange* first = nullptr;
  ULONG fetched = 0;
  // One range is enough to show that something changed, so the rest are not fetched.
  bool updated = ranges->Next(1, &first, &fetched) == S_OK && fetched == 1;
  SafeRelease(first);
  ranges->Release();
  if (updated || selectionChanged) {
    // The order matters: the old session is escaped and deactivated under the old activation
    // string, which is then replaced before the new one is announced.
    invalidate();
    send(u"deactivate");
    renewActivation(true);
    send(u"activate");
  }
  return S_OK;
}

HRESULT Service::OnLayoutChange(ITfContext* context, TfLayoutCode code, ITfContextView*) {
  if (context && context == context_ && code == TF_LC_CHANGE) scheduleLayout();
  return S_OK;
}

// Folds many changes into little work, with at most one message posted and one session in flight.
// Three changes before the window handles its message give one message and one refresh.
void Service::scheduleLayout() {
  if (!window_ || !hasFocus_ || !context_ || !typingHasComposition()) return;
  layoutDirty_ = true;
  if (!layoutPosted_ && layoutInFlight_ == 0)
    layoutPosted_ = PostMessageW(window_, kLayoutRefresh, static_cast<WPARAM>(layoutToken_), 0) != FALSE;
}

void Service::layoutRefresh(WPARAM token) {
  // A message from before the last change of focus or context. It leaves layoutPosted_ alone,
  // since that flag may now stand for a newer message.
  if (token != static_cast<WPARAM>(layoutToken_)) return;
  layoutPosted_ = false;
  if (!layoutDirty_ || layoutInFlight_ != 0 || !hasFocus_ || !context_ || !typingHasComposition()) return;
  // Cleared before the request, so that a change arriving while the session waits or runs sets it
  // again and is picked up by layoutEdit.
  layoutDirty_ = false;
  layoutInFlight_ = ++layoutSequence_;
  auto* edit = new TypingEdit(this, context_, activation_, nullptr, typing_->revision, layoutInFlight_);
  HRESULT session = S_OK;
  HRESULT hr = context_->RequestEditSession(clientId_, edit, TF_ES_ASYNC | TF_ES_READ, &session);
  edit->Release();
  // No session will run after a failed request, so the number is cleared here; otherwise later
  // refreshes would stay blocked.
  if (FAILED(hr)) layoutInFlight_ = 0;
}

// ---- the service window ----

LRESULT Service::dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* self = reinterpret_cast<Service*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) {
    // A pipe line owns its heap message even when there is no service to handle it, so it is freed
    // here.
    if (message == kPipeLine) delete reinterpret_cast<WireMessage*>(lParam);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_TIMER:
      if (wParam == kTimer) {
        self->tick();
        return 0;
      }
      break;
    case kPipeLine: {
      // Ownership is taken before the generation is compared, so a line from an earlier connection
      // is freed as well as ignored.
      std::unique_ptr<WireMessage> line(reinterpret_cast<WireMessage*>(lParam));
      if (wParam == static_cast<WPARAM>(self->pipe_.generation()) && line) {
        // Keeps the service alive while the line is handled, in case that drops its last other
        // reference. self must not be used after the matching Release.
        self->AddRef();
        self->receive(*line);
        self->Release();
      }
      return 0;
    }
    case kPipeClosed:
      // A late notice from an earlier connection must not close the current one.
      if (wParam == static_cast<WPARAM>(self->pipe_.generation())) {
        self->typingFreezeRanking();
        self->pipe_.disconnect();
        self->invalidate();
      }
      return 0;
    case kLearn: {
      std::unique_ptr<LearnRecord> record(reinterpret_cast<LearnRecord*>(lParam));
      if (record) self->typing_->learn(record->committed, record->context, record->generation);
      return 0;
    }
    case kLayoutRefresh:
      self->layoutRefresh(wParam);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void Service::tick() {
  refreshSettings(false);
  connect();
  // Checks regularly that the dictated composition still holds its expected text; edit ends the
  // session if it does not.
  if (!session_.empty()) {
    WireMessage inspect;
    inspect.op = u"inspect";
    inspect.activation = activation_;
    inspect.session = session_;
    request(inspect);
  }
  if (typingHasComposition()) {
    TypingCommand refresh;
    refresh.kind = 4;
    keyRequest(refresh);
  }
}

void Service::refreshSettings(bool force) {
  if (settingsPath_.empty()) return;
  std::uint64_t time = ModificationTime(settingsPath_);
  // The desktop's theme picks the palette too: a change of it counts as a changed file.
  TOVAMI_SYSTEM_THEME system{};
  std::uint64_t themeSerial = 0;
  TovamiGetSystemTheme(&system, &themeSerial);
  // Without force, nothing is read again unless the file's time or the theme's serial has changed.
  if (!force && time == settingsTime_ && themeSerial == themeSerial_) return;
  SystemTheme theme;
  theme.known = system.known != 0;
  // An unknown theme counts as light.
  theme.light = !theme.known || system.light != 0;
  if (system.highContrast) {
    theme.highContrast = true;
    theme.window = system.window;
    theme.windowText = system.windowText;
    theme.highlight = system.highlight;
    theme.highlightText = system.highlightText;
  }
  KeyboardSettings previous = settings_;
  // No file time yet and settings still at their defaults mark the first load, when no earlier
  // language switch exists to compare with.
  bool first = settingsTime_ == 0 && previous == KeyboardSettings{};
  settings_ = readKeyboardSettings(settingsPath_, theme);
  settingsTime_ = time;
  themeSerial_ = themeSerial;
  applySettings(previous, first);
}

void Service::applySettings(const KeyboardSettings& previous, bool first) {
  Typing& t = *typing_;
  // Ranking under way is frozen before the flag changes, so it does not carry on under the new
  // setting.
  if (t.neuralRanking != settings_.neuralRanking) t.freezeRanking();
  t.neuralRanking = settings_.neuralRanking;
  // Page sizes from 1 to 9 are accepted; 0 or 12, for example, becomes 6.
  std::uint64_t page = settings_.pageSize >= 1 && settings_.pageSize <= 9 ? settings_.pageSize : 6;
  // The comparisons must come before the assignments, or the old and new values would always
  // match. The flags are only raised here, never cleared.
  if (t.pageSize != page || t.candidateSize != static_cast<std::uint32_t>(settings_.candidateSize) ||
      !(t.palette == settings_.palette))
    t.preferencesChanged = true;
  t.pageSize = page;
  t.candidateSize = static_cast<std::uint32_t>(settings_.candidateSize);
  t.palette = settings_.palette;
  if (t.emoji != settings_.emojiSuggestions || t.typo != settings_.typoCorrection || t.fuzzy != settings_.fuzzyPinyin)
    t.engineOptionsChanged = true;
  t.emoji = settings_.emojiSuggestions;
  t.typo = settings_.typoCorrection;
  t.fuzzy = settings_.fuzzyPinyin;
  // After a change to Caps Lock switching, the language is brought into line with the lock's
  // present state at once.
  if (!first && previous.languageSwitch != settings_.languageSwitch && capsLockMode()) alignCapsLock();
}

// ---- dictation ----

void Service::request(const WireMessage& message) {
  if (!context_) return;
  auto* edit = new Edit(this, context_, message, nullptr, {}, {});
  HRESULT session = S_OK;
  // Neither synchronous nor asynchronous is asked for, so the manager may defer the session. Its
  // result is then a success code and does not trigger the invalidation below.
  DWORD flags = message.op == u"inspect" ? TF_ES_READ : TF_ES_READWRITE;
  HRESULT hr = context_->RequestEditSession(clientId_, edit, flags, &session);
  edit->Release();
  if (FAILED(hr) || FAILED(session)) invalidate();
}

HRESULT Service::edit(ITfContext* context, TfEditCookie ec, const WireMessage& m) {
  // Ranking results belong to typing, so they are handled ahead of the dictation checks and are
  // refused while a dictation session is open.
  if (m.op == u"keyboard_ranked") {
    if (context != context_ || !hasFocus_ || m.activation != activation_ || !session_.empty()) return S_FALSE;
    bool wasEditing = editing_;
    editing_ = true;
    int refused = typing_->applyRanking(ec, m);
    editing_ = wasEditing;
    if (!refused) scheduleLayout();
    return refused ? S_FALSE : S_OK;
  }
  if (context != context_ || !hasFocus_) return S_FALSE;
  if (m.activation != activation_) return S_FALSE;
  if (session_.empty() || m.session != session_) return S_FALSE;
  // A mark that does not carry the current revision is out of date and must not overwrite the
  // text.
  if (m.op == u"mark" && m.revision != markRevision_) return S_FALSE;
  if (m.op == u"inspect") {
    if (composition_ && !sameOwned(ec)) invalidate();
    return S_OK;
  }
  // If the composition no longer matches what the service wrote, someone else changed it, so
  // dictation ends rather than overwriting that change.
  if (m.op != u"begin" && composition_ && !sameOwned(ec)) {
    invalidate();
    return S_FALSE;
  }
  bool isBegin = m.op == u"begin", isMark = m.op == u"mark", isCommit = m.op == u"commit";
  if (!isBegin && !isMark && !isCommit) return S_FALSE;

  bool wasEditing = editing_;
  editing_ = true;
  ITfRange* range = nullptr;
  HRESULT hr = S_OK;
  // Once editing_ is set, failures must leave through here: the range is released, the flag
  // restored and the dictation withdrawn.
  auto fail = [&](HRESULT code) {
    SafeRelease(range);
    editing_ = wasEditing;
    invalidate();
    return code;
  };
  if (isBegin) {
    hideModeBadge();
    // Typed text is cancelled first, since dictation is about to start its own composition at the
    // selection.
    typing_->cancel(ec);
  }
  // Usually done by begin, but a mark or commit that finds no composition starts one too.
  if (!composition_) {
    TF_SELECTION selection{};
    ULONG fetched = 0;
    if (FAILED(context->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched)) || fetched != 1 ||
        !selection.range) {
      if (selection.range) selection.range->Release();
      return fail(E_FAIL);
    }
    ITfRange* selected = selection.range;
    // The range is checked before its text is read, and the stored texts are cleared so that
    // nothing from an earlier range remains.
    if (!safe(ec, selected)) {
      selected->Release();
      replacedText_.clear();
      compositionText_.clear();
      return fail(E_ACCESSDENIED);
    }
    replacedText_.clear();
    bool read = text(ec, selected, replacedText_);
    // At the start the composition covers the selection, so both texts are equal. With "abc"
    // selected and then a mark of "hi", the composition text is "hi" and the replaced text "abc",
    // ready to be handed to a revoke.
    compositionText_ = replacedText_;
    if (!read) {
      selected->Release();
      return fail(E_FAIL);
    }
    ITfContextComposition* compositions = nullptr;
    hr = context->QueryInterface(IID_ITfContextComposition, reinterpret_cast<void**>(&compositions));
    if (SUCCEEDED(hr)) {
      hr = compositions->StartComposition(ec, selected, static_cast<ITfCompositionSink*>(this), &composition_);
      compositions->Release();
    }
    selected->Release();
    if (FAILED(hr)) return fail(hr);
    // StartComposition can succeed and still return no composition when the application declines
    // it.
    if (!composition_) return fail(E_ACCESSDENIED);
  }
  hr = composition_->GetRange(&range);
  if (FAILED(hr) || !range) return fail(FAILED(hr) ? hr : E_FAIL);
  // A begin leaves the selected text as it is; only a mark or commit replaces it.
  if (isMark || isCommit) {
    hr = range->SetText(ec, 0, m.text.data(), static_cast<LONG>(m.text.size()));
    if (FAILED(hr)) return fail(hr);
    compositionText_ = m.text;
  }
  ITfRange* caret = nullptr;
  hr = range->Clone(&caret);
  if (FAILED(hr) || !caret) return fail(FAILED(hr) ? hr : E_FAIL);
  // The caret goes to the end of the text by way of a clone, so the composition's own range is not
  // collapsed.
  caret->Collapse(ec, TF_ANCHOR_END);
  TF_SELECTION selection{caret, {TF_AE_NONE, FALSE}};
  hr = context->SetSelection(ec, 1, &selection);
  caret->Release();
  if (FAILED(hr)) return fail(hr);
  SafeRelease(range);
  if (isBegin) send(u"begun");
  if (isCommit) {
    // "committed" is reported only if ending the composition succeeds, but the session is closed
    // either way.
    hr = composition_->EndComposition(ec);
    SafeRelease(composition_);
    if (SUCCEEDED(hr)) send(u"committed");
    session_.clear();
    markRevision_ = 0;
  }
  editing_ = wasEditing;
  return hr;
}

void Service::ownEditBegan() {
  // Several sessions can be alive at once. With two the count is 2, and when one goes it drops to
  // 1 and editing_ stays set until the last has ended.
  ++ownEdits_;
  editing_ = true;
}

void Service::ownEditEnded() {
  if (--ownEdits_ == 0) editing_ = false;
}

HRESULT Service::revoke(TfEditCookie ec, ITfComposition* composition, const std::u16string& expected,
                        const std::u16string& replacement) {
  bool wasEditing = editing_;
  editing_ = true;
  // Works on the composition it was given, because invalidate has already cleared composition_ by
  // the time this runs.
  setRangeText(ec, composition, expected, replacement);
  HRESULT hr = composition->EndComposition(ec);
  editing_ = wasEditing;
  return hr;
}

void Service::invalidate() {
  // With nothing open this returns at once, so callers may invalidate freely and "escape" is sent
  // only for real work.
  if (session_.empty() && !composition_) return;
  send(u"escape");
  session_.clear();
  markRevision_ = 0;
  if (composition_ && context_ && destroying_) {
    // A revoke session would hold the object past its end; the composition is only let go.
    SafeRelease(composition_);
  } else if (composition_ && context_) {
    WireMessage revoke;
    revoke.op = u"revoke";
    revoke.activation = activation_;
    // The Edit takes its own reference and copies of both texts. composition_ is then cleared
    // before the request, so a nested call cannot revoke the same composition twice.
    auto* edit = new Edit(this, context_, revoke, composition_, compositionText_, replacedText_);
    SafeRelease(composition_);
    HRESULT session = S_OK;
    context_->RequestEditSession(clientId_, edit, TF_ES_ASYNC | TF_ES_READWRITE, &session);
    edit->Release();
  }
}

// Does the work of invalidate for a caller that already holds a read-write cookie, so the dictated
// text is gone before the key command goes on in the same session.
void Service::cancelVoice(TfEditCookie ec) {
  if (session_.empty() && !composition_) return;
  send(u"escape");
  session_.clear();
  markRevision_ = 0;
  if (composition_) {
    bool wasEditing = editing_;
    editing_ = true;
    setRangeText(ec, composition_, compositionText_, replacedText_);
    composition_->EndComposition(ec);
    SafeRelease(composition_);
    editing_ = wasEditing;
  }
}

HRESULT Service::OnCompositionTerminated(TfEditCookie ec, ITfComposition* composition) {
  // The service's own EndComposition calls can lead back here, and those paths do their own
  // cleaning up.
  if (editing_) return S_OK;
  editing_ = true;
  // Typing is asked first; only if it does not take the composition is it compared with the
  // dictated one.
  bool taken = typingTerminated(ec, composition);
  editing_ = false;
  if (taken || !composition || composition != composition_) return S_OK;
  editing_ = true;
  std::u16string now;
  // The original text is put back only if the composition still holds exactly what the service
  // wrote, so changes made by others are kept.
  if (compositionText(ec, composition, now) && now == compositionText_) setRangeText(ec, composition, compositionText_, replacedText_);
  // Cleared before invalidate, which then sends "escape" and ends the session but queues no revoke
  // for a composition that is already over.
  SafeRelease(composition_);
  editing_ = false;
  invalidate();
  return S_OK;
}

}  // namespace tovami::textservice
