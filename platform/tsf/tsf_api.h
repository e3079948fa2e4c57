// The COM and Text Services Framework subset the text service is written against: the same
// names, signatures, result codes and method orders the framework uses, declared here so the
// service compiles and runs on this system against the host harness.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovami::platform::tsf {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using VARTYPE = std::uint16_t;
using TfClientId = DWORD;
using TfEditCookie = DWORD;
using TfGuidAtom = DWORD;

// BOOL is a 32-bit integer, so a BOOL* result cannot be given the address of a bool.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr HRESULT S_OK = 0;
// A success code that carries a "no" or "nothing"; where that matters, compare with S_OK instead
// of using SUCCEEDED.
inline constexpr HRESULT S_FALSE = 1;
// Failure codes have the top bit set, and the cast makes them negative: 0x80004001 becomes
// -2147467263. FAILED rests on that sign.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT TF_E_LOCKED = static_cast<HRESULT>(0x80040500u);
// Same value as CONNECT_E_ADVISELIMIT, so the code alone cannot tell the two apart, and a switch
// cannot have a case for both.
inline constexpr HRESULT TF_E_NOLOCK = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT TF_E_STACKFULL = static_cast<HRESULT>(0x80040502u);
// Positive, so SUCCEEDED accepts it although the edit session has not run yet; a caller that needs
// the edit done must compare for it.
inline constexpr HRESULT TF_S_ASYNC = static_cast<HRESULT>(0x00040300u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The fields fill 16 bytes (4 + 2 + 2 + 8) with no padding, which is what lets IsEqualGUID compare
// raw memory.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using REFGUID = const GUID&;

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// Interface identifiers, with the framework's values.
extern const IID IID_IUnknown;
// Identifiers are compared by value and not by address, so a host and a loaded module may each
// have their own copy.
extern const IID IID_ITfCandidateListUIElement;
extern const IID IID_IClassFactory;
extern const IID IID_ITfTextInputProcessor;
extern const IID IID_ITfTextInputProcessorEx;
extern const IID IID_ITfThreadMgr;
extern const IID IID_ITfThreadMgrEventSink;
extern const IID IID_ITfThreadFocusSink;
extern const IID IID_ITfCompositionSink;
extern const IID IID_ITfTextEditSink;
extern const IID IID_ITfTextLayoutSink;
extern const IID IID_ITfKeyEventSink;
extern const IID IID_ITfSource;
extern const IID IID_ITfKeystrokeMgr;
extern const IID IID_ITfDocumentMgr;
extern const IID IID_ITfContext;
extern const IID IID_ITfContextComposition;
extern const IID IID_ITfComposition;
extern const IID IID_ITfRange;
extern const IID IID_ITfEditSession;
extern const IID IID_ITfEditRecord;
extern const IID IID_IEnumTfRanges;
extern const IID IID_ITfReadOnlyProperty;
extern const IID IID_ITfProperty;
extern const IID IID_ITfInputScope;
extern const IID IID_ITfContextView;
extern const IID IID_ITfUIElementMgr;
extern const IID IID_ITfUIElement;
extern const IID IID_ITfLangBarItemMgr;
extern const IID IID_ITfLangBarItem;
extern const IID IID_ITfLangBarItemButton;
extern const IID IID_ITfLangBarItemSink;
extern const IID IID_ITfMenu;
extern const GUID GUID_LBI_INPUTMODE;
// Passed to ITfContext::GetAppProperty to reach the input scopes of a field.
extern const GUID GUID_PROP_INPUTSCOPE;

// Edit session flags.
inline constexpr DWORD TF_ES_ASYNCDONTCARE = 0x0;
inline constexpr DWORD TF_ES_SYNC = 0x1;
// Read access is bit 0x2, and TF_ES_READWRITE contains it: testing this bit accepts both kinds, so
// a test for writing must look at 0x4.
inline constexpr DWORD TF_ES_READ = 0x2;
inline constexpr DWORD TF_ES_READWRITE = 0x6;
inline constexpr DWORD TF_ES_ASYNC = 0x8;

// Marks "not advised" for sink cookies. Edit cookies use 0 for the same purpose, so the two
// constants must not be swapped.
inline constexpr DWORD TF_INVALID_COOKIE = 0xFFFFFFFFu;
inline constexpr TfEditCookie TF_INVALID_EDIT_COOKIE = 0;
// Arrives in the flags of ActivateEx; plain Activate has no parameter that could carry it.
inline constexpr DWORD TF_TMAE_SECUREMODE = 0x2;
// Given as the index to GetSelection to ask for the default selection instead of a numbered one.
inline constexpr ULONG TF_DEFAULT_SELECTION = 0xFFFFFFFFu;
// Makes GetText move the range's start past what it read, so a loop with a small buffer can walk
// through long text.
inline constexpr DWORD TF_TF_MOVESTART = 0x1;
inline constexpr DWORD TF_GTP_INCL_TEXT = 0x1;
// A bit of TS_STATUS::dwDynamicFlags, whereas TF_TS-style static bits such as TS_SS_TRANSITORY
// belong in dwStaticFlags.
inline constexpr DWORD TS_SD_READONLY = 0x1;
inline constexpr DWORD TS_SS_TRANSITORY = 0x4;

// These enums are unscoped, so their enumerators share the namespace and convert silently to
// integers; the prefixes keep them apart.
enum TfAnchor { TF_ANCHOR_START = 0, TF_ANCHOR_END = 1 };
enum TfActiveSelEnd { TF_AE_NONE = 0, TF_AE_START = 1, TF_AE_END = 2 };
enum TfGravity { TF_GRAVITY_BACKWARD = 0, TF_GRAVITY_FORWARD = 1 };
enum TfLayoutCode { TF_LC_CREATE = 0, TF_LC_CHANGE = 1, TF_LC_DESTROY = 2 };
enum TfShiftDir { TF_SD_BACKWARD = 0, TF_SD_FORWARD = 1 };
// The numbers are the framework's and have gaps, so scopes must be compared by name and not
// treated as a dense range.
enum InputScope {
  IS_DEFAULT = 0,
  IS_PASSWORD = 31,
  IS_PRIVATE = 61,
  IS_NUMERIC_PASSWORD = 63,
  IS_NUMERIC_PIN = 64,
  IS_ALPHANUMERIC_PIN = 65,
  IS_ALPHANUMERIC_PIN_SET = 66,
};

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_UNKNOWN = 13;

struct IUnknown;
// `vt` says which union member is live: lVal for VT_I4, punkVal for VT_UNKNOWN. Reading another
// member gives meaningless data.
struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    IUnknown* punkVal;
    std::uint64_t padding[2];
  };
};
// Has to come before the first use of a local VARIANT, because VariantClear acts on `vt`, which
// would otherwise be indeterminate.
void VariantInit(VARIANT* v);
// Releases the interface held by a VT_UNKNOWN value, so punkVal must not be used afterwards
// without a reference of its own.
HRESULT VariantClear(VARIANT* v);

// Incomplete here; callers can pass a null pointer for "no halt condition" but cannot build one
// from this header.
struct TF_HALTCOND;
struct TF_SELECTIONSTYLE {
  TfActiveSelEnd ase;
  BOOL fInterimChar;
};
struct ITfRange;
// A selection returned by GetSelection carries a reference on `range`, which the receiver must
// release.
struct TF_SELECTION {
  ITfRange* range;
  TF_SELECTIONSTYLE style;
};
struct TS_STATUS {
  DWORD dwDynamicFlags;
  DWORD dwStaticFlags;
};
struct TF_PRESERVEDKEY {
  UINT uVKey;
  UINT uModifiers;
};
// Right and bottom lie just outside the area, so the width is right - left: 10 to 30 is 20 wide.
struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct TF_LANGBARITEMINFO {
  CLSID clsidService;
  GUID guidItem;
  DWORD dwStyle;
  ULONG ulSort;
  // Room for 31 units and a terminator; longer descriptions must be cut.
  WCHAR szDescription[32];
};

// Memory handed between components, as the COM task allocator does.
void* CoTaskMemAlloc(std::size_t bytes);
// Frees blocks from CoTaskMemAlloc only. Memory crossing between host and module goes through this
// pair so that both sides agree on the allocator.
void CoTaskMemFree(void* block);
HRESULT CoCreateGuid(GUID* out);
// Braced upper-case registry form, 38 units plus the terminator; returns the units written
// including the terminator, 0 when the buffer is too small.
int StringFromGUID2(const GUID& guid, WCHAR* buffer, int units);

// The destructor is protected and not virtual: deleting through an interface pointer does not
// compile, so Release is the way to end an object's life, and no destructor entry disturbs the
// method table.
struct IUnknown {
  // A successful query hands out a new reference that the caller releases. A class with several
  // interfaces has several IUnknown bases, and must return the same one for every IID_IUnknown
  // query, because callers compare that pointer for identity.
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Methods here and below are reached by their position in the method table, so adding, removing or
// reordering one breaks any module built against the earlier order.
struct IClassFactory : IUnknown {
  // `outer` asks for aggregation; a factory without support for it answers CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct ITfThreadMgr;
struct ITfDocumentMgr;
struct ITfContext;
struct ITfComposition;
struct ITfCompositionSink;
struct ITfEditRecord;
struct ITfContextView;
struct ITfProperty;
struct ITfReadOnlyProperty;
// Forward declarations let the interfaces name each other in any order. Types that stay
// incomplete, such as IEnumTfContexts, can be passed as pointers but not called.
struct IEnumTfRanges;
struct IEnumTfContexts;
struct IEnumTfDocumentMgrs;
struct IEnumTfCompositionView;
struct ITfCompositionView;
struct IEnumGUID;
struct IEnumTfProperties;
struct ITfRangeBackup;
struct ITfFunctionProvider;
struct IEnumTfFunctionProviders;
struct ITfCompartmentMgr;
struct ITfPropertyStore;
struct ITfEditSession;
struct IDataObject;

struct ITfTextInputProcessor : IUnknown {
  virtual HRESULT Activate(ITfThreadMgr* ptim, TfClientId tid) = 0;
  virtual HRESULT Deactivate() = 0;
};
// Derives from the plain interface, so an implementation has to supply both Activate and
// ActivateEx; a host calls one of them for an activation, not both.
struct ITfTextInputProcessorEx : ITfTextInputProcessor {
  virtual HRESULT ActivateEx(ITfThreadMgr* ptim, TfClientId tid, DWORD flags) = 0;
};

struct ITfThreadMgrEventSink : IUnknown {
  virtual HRESULT OnInitDocumentMgr(ITfDocumentMgr* pdim) = 0;
  virtual HRESULT OnUninitDocumentMgr(ITfDocumentMgr* pdim) = 0;
  // Either pointer may be null, when focus comes from or goes to no document.
  virtual HRESULT OnSetFocus(ITfDocumentMgr* focus, ITfDocumentMgr* previous) = 0;
  virtual HRESULT OnPushContext(ITfContext* pic) = 0;
  virtual HRESULT OnPopContext(ITfContext* pic) = 0;
};
struct ITfThreadFocusSink : IUnknown {
  virtual HRESULT OnSetThreadFocus() = 0;
  virtual HRESULT OnKillThreadFocus() = 0;
};
struct ITfKeyEventSink : IUnknown {
  // Differs from ITfThreadMgrEventSink::OnSetFocus only in its parameters, so a class that
  // implements both sinks has two overloads of one name.
  virtual HRESULT OnSetFocus(BOOL foreground) = 0;
  // A test asks whether the key would be taken. It must not change the text, since the matching
  // OnKeyDown may still follow with the same key.
  virtual HRESULT OnTestKeyDown(ITfContext* pic, WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT OnTestKeyUp(ITfContext* pic, WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT OnKeyDown(ITfContext* pic, WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT OnKeyUp(ITfContext* pic, WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT OnPreservedKey(ITfContext* pic, REFGUID rguid, BOOL* eaten) = 0;
};
struct ITfCompositionSink : IUnknown {
  // The cookie allows edits during this call only. The composition has ended by someone else's
  // act, so the service should drop its pointer and not end it again.
  virtual HRESULT OnCompositionTerminated(TfEditCookie ecWrite, ITfComposition* composition) = 0;
};
struct ITfTextEditSink : IUnknown {
  // Called with a read-only cookie after an edit, including the service's own edits, so a handler
  // has to recognise those to avoid reacting to itself.
  virtual HRESULT OnEndEdit(ITfContext* pic, TfEditCookie ecReadOnly, ITfEditRecord* record) = 0;
};
struct ITfTextLayoutSink : IUnknown {
  virtual HRESULT OnLayoutChange(ITfContext* pic, TfLayoutCode lcode, ITfContextView* view) = 0;
};

struct ITfSource : IUnknown {
  // The returned cookie is the only handle for UnadviseSink. The source keeps a reference to the
  // sink, so an object that stays advised is kept alive.
  virtual HRESULT AdviseSink(REFIID riid, IUnknown* punk, DWORD* cookie) = 0;
  virtual HRESULT UnadviseSink(DWORD cookie) = 0;
};

struct ITfThreadMgr : IUnknown {
  virtual HRESULT Activate(TfClientId* ptid) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT CreateDocumentMgr(ITfDocumentMgr** ppdim) = 0;
  virtual HRESULT EnumDocumentMgrs(IEnumTfDocumentMgrs** ppEnum) = 0;
  virtual HRESULT GetFocus(ITfDocumentMgr** ppdimFocus) = 0;
  virtual HRESULT SetFocus(ITfDocumentMgr* pdimFocus) = 0;
  virtual HRESULT AssociateFocus(void* hwnd, ITfDocumentMgr* pdimNew, ITfDocumentMgr** ppdimPrev) = 0;
  // The answer comes through the pointer; the HRESULT only says whether the question could be
  // answered.
  virtual HRESULT IsThreadFocus(BOOL* pfThreadFocus) = 0;
  virtual HRESULT GetFunctionProvider(REFCLSID clsid, ITfFunctionProvider** ppFuncProv) = 0;
  virtual HRESULT EnumFunctionProviders(IEnumTfFunctionProviders** ppEnum) = 0;
  virtual HRESULT GetGlobalCompartment(ITfCompartmentMgr** ppCompMgr) = 0;
};

struct ITfKeystrokeMgr : IUnknown {
  // Registration is keyed by client id, not by a cookie, so UnadviseKeyEventSink needs just the
  // same `tid`.
  virtual HRESULT AdviseKeyEventSink(TfClientId tid, ITfKeyEventSink* sink, BOOL foreground) = 0;
  virtual HRESULT UnadviseKeyEventSink(TfClientId tid) = 0;
  virtual HRESULT GetForeground(CLSID* pclsid) = 0;
  virtual HRESULT TestKeyDown(WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT TestKeyUp(WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT KeyDown(WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT KeyUp(WPARAM wParam, LPARAM lParam, BOOL* eaten) = 0;
  virtual HRESULT GetPreservedKey(ITfContext* pic, const TF_PRESERVEDKEY* pprekey, GUID* pguid) = 0;
  virtual HRESULT IsPreservedKey(REFGUID rguid, const TF_PRESERVEDKEY* pprekey, BOOL* registered) = 0;
  // The GUID passed here is what OnPreservedKey later receives, and it must be given again, with
  // the same key, to UnpreserveKey.
  virtual HRESULT PreserveKey(TfClientId tid, REFGUID rguid, const TF_PRESERVEDKEY* prekey,
                              const WCHAR* desc, ULONG cchDesc) = 0;
  virtual HRESULT UnpreserveKey(REFGUID rguid, const TF_PRESERVEDKEY* pprekey) = 0;
  virtual HRESULT SetPreservedKeyDescription(REFGUID rguid, const WCHAR* desc, ULONG cchDesc) = 0;
  virtual HRESULT GetPreservedKeyDescription(REFGUID rguid, WCHAR** pbstrDesc) = 0;
  virtual HRESULT SimulatePreservedKey(ITfContext* pic, REFGUID rguid, BOOL* eaten) = 0;
};

struct ITfDocumentMgr : IUnknown {
  virtual HRESULT CreateContext(TfClientId tidOwner, DWORD flags, IUnknown* punk, ITfContext** ppic,
                                TfEditCookie* pecTextStore) = 0;
  // Contexts form a stack: GetTop gives the one pushed last, GetBase the one at the bottom.
  virtual HRESULT Push(ITfContext* pic) = 0;
  virtual HRESULT Pop(DWORD flags) = 0;
  virtual HRESULT GetTop(ITfContext** ppic) = 0;
  virtual HRESULT GetBase(ITfContext** ppic) = 0;
  virtual HRESULT EnumContexts(IEnumTfContexts** ppEnum) = 0;
};

struct ITfContext : IUnknown {
  // Two results come back: the return value tells whether the request was accepted, and
  // `phrSession` carries what DoEditSession returned, or TF_S_ASYNC when it will run later. Both
  // need checking before the edit counts as done.
  virtual HRESULT RequestEditSession(TfClientId tid, ITfEditSession* pes, DWORD flags,
                                     HRESULT* phrSession) = 0;
  virtual HRESULT InWriteSession(TfClientId tid, BOOL* pfWriteSession) = 0;
  // `fetched` may be 0 on success, so it has to be checked before `selection->range` is used.
  virtual HRESULT GetSelection(TfEditCookie ec, ULONG index, ULONG count, TF_SELECTION* selection,
                               ULONG* fetched) = 0;
  virtual HRESULT SetSelection(TfEditCookie ec, ULONG count, const TF_SELECTION* selection) = 0;
  virtual HRESULT GetStart(TfEditCookie ec, ITfRange** ppStart) = 0;
  virtual HRESULT GetEnd(TfEditCookie ec, ITfRange** ppEnd) = 0;
  virtual HRESULT GetActiveView(ITfContextView** ppView) = 0;
  virtual HRESULT EnumViews(void** ppEnum) = 0;
  virtual HRESULT GetStatus(TS_STATUS* status) = 0;
  virtual HRESULT GetProperty(REFGUID guidProp, ITfProperty** ppProp) = 0;
  // Properties supplied by the application are read-only to the service, hence the narrower
  // interface than GetProperty returns.
  virtual HRESULT GetAppProperty(REFGUID guidProp, ITfReadOnlyProperty** ppProp) = 0;
  virtual HRESULT TrackProperties(const GUID** prgProp, ULONG cProp, const GUID** prgAppProp,
                                  ULONG cAppProp, ITfReadOnlyProperty** ppProperty) = 0;
  virtual HRESULT EnumProperties(IEnumTfProperties** ppEnum) = 0;
  virtual HRESULT GetDocumentMgr(ITfDocumentMgr** ppDm) = 0;
  virtual HRESULT CreateRangeBackup(TfEditCookie ec, ITfRange* pRange, ITfRangeBackup** ppBackup) = 0;
};

struct ITfContextComposition : IUnknown {
  // Success may still leave `*ppComposition` null when the context refuses the composition, so
  // test both the result and the pointer.
  virtual HRESULT StartComposition(TfEditCookie ecWrite, ITfRange* pCompositionRange,
                                   ITfCompositionSink* pSink, ITfComposition** ppComposition) = 0;
  virtual HRESULT EnumCompositions(IEnumTfCompositionView** ppEnum) = 0;
  virtual HRESULT FindComposition(TfEditCookie ecRead, ITfRange* pTestRange,
                                  IEnumTfCompositionView** ppEnum) = 0;
  virtual HRESULT TakeOwnership(TfEditCookie ecWrite, ITfCompositionView* pComposition,
                                ITfCompositionSink* pSink, ITfComposition** ppComposition) = 0;
};

struct ITfComposition : IUnknown {
  virtual HRESULT GetRange(ITfRange** ppRange) = 0;
  // Takes a range whose start is the new start, unlike ITfRange::ShiftStart, which takes a count
  // of units.
  virtual HRESULT ShiftStart(TfEditCookie ecWrite, ITfRange* pNewStart) = 0;
  virtual HRESULT ShiftEnd(TfEditCookie ecWrite, ITfRange* pNewEnd) = 0;
  virtual HRESULT EndComposition(TfEditCookie ecWrite) = 0;
};

// A live pair of anchors that moves with edits to the text, not a stored copy. Calls that take a
// cookie are valid only while the edit session that supplied it is running.
struct ITfRange : IUnknown {
  // `pcch` gives the number of units written; use it as the length instead of looking for a
  // terminator.
  virtual HRESULT GetText(TfEditCookie ec, DWORD flags, WCHAR* pchText, ULONG cchMax, ULONG* pcch) = 0;
  virtual HRESULT SetText(TfEditCookie ec, DWORD flags, const WCHAR* pchText, LONG cch) = 0;
  virtual HRESULT GetFormattedText(TfEditCookie ec, IDataObject** ppDataObject) = 0;
  virtual HRESULT GetEmbedded(TfEditCookie ec, REFGUID rguidService, REFIID riid, IUnknown** ppunk) = 0;
  virtual HRESULT InsertEmbedded(TfEditCookie ec, DWORD flags, IDataObject* pDataObject) = 0;
  // `pcch` reports how far the anchor really moved, which is less than `cchReq` at the edge of the
  // text; a negative request moves it backwards.
  virtual HRESULT ShiftStart(TfEditCookie ec, LONG cchReq, LONG* pcch, const TF_HALTCOND* pHalt) = 0;
  virtual HRESULT ShiftEnd(TfEditCookie ec, LONG cchReq, LONG* pcch, const TF_HALTCOND* pHalt) = 0;
  virtual HRESULT ShiftStartToRange(TfEditCookie ec, ITfRange* pRange, TfAnchor aPos) = 0;
  virtual HRESULT ShiftEndToRange(TfEditCookie ec, ITfRange* pRange, TfAnchor aPos) = 0;
  virtual HRESULT ShiftStartRegion(TfEditCookie ec, TfShiftDir dir, BOOL* pfNoRegion) = 0;
  virtual HRESULT ShiftEndRegion(TfEditCookie ec, TfShiftDir dir, BOOL* pfNoRegion) = 0;
  virtual HRESULT IsEmpty(TfEditCookie ec, BOOL* pfEmpty) = 0;
  // Brings both anchors together at the chosen end; with TF_ANCHOR_END the caret position after
  // inserted text results.
  virtual HRESULT Collapse(TfEditCookie ec, TfAnchor aPos) = 0;
  virtual HRESULT IsEqualStart(TfEditCookie ec, ITfRange* pWith, TfAnchor aPos, BOOL* pfEqual) = 0;
  virtual HRESULT IsEqualEnd(TfEditCookie ec, ITfRange* pWith, TfAnchor aPos, BOOL* pfEqual) = 0;
  // The result is negative, zero or positive, for a start before, at or after the given anchor of
  // the other range.
  virtual HRESULT CompareStart(TfEditCookie ec, ITfRange* pWith, TfAnchor aPos, LONG* plResult) = 0;
  virtual HRESULT CompareEnd(TfEditCookie ec, ITfRange* pWith, TfAnchor aPos, LONG* plResult) = 0;
  virtual HRESULT AdjustForInsert(TfEditCookie ec, ULONG cchInsert, BOOL* pfInsertOk) = 0;
  virtual HRESULT GetGravity(TfGravity* pgStart, TfGravity* pgEnd) = 0;
  // Gravity decides on which side of text inserted exactly at an anchor that anchor ends up, and
  // so whether the range grows to take it in.
  virtual HRESULT SetGravity(TfEditCookie ec, TfGravity gStart, TfGravity gEnd) = 0;
  // The copy moves independently, so a range can be shifted or collapsed without disturbing one
  // still needed.
  virtual HRESULT Clone(ITfRange** ppClone) = 0;
  virtual HRESULT GetContext(ITfContext** ppContext) = 0;
};

struct ITfEditSession : IUnknown {
  // The cookie dies when this returns; storing it for later calls leads to TF_E_NOLOCK.
  virtual HRESULT DoEditSession(TfEditCookie ec) = 0;
};

struct IEnumTfRanges : IUnknown {
  virtual HRESULT Clone(IEnumTfRanges** ppEnum) = 0;
  // The enumerator is spent when fewer than `ulCount` ranges arrive; each range fetched must be
  // released.
  virtual HRESULT Next(ULONG ulCount, ITfRange** ppRange, ULONG* pcFetched) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Skip(ULONG ulCount) = 0;
};

struct ITfEditRecord : IUnknown {
  // Tells a moved selection apart from a pure text change, so a sink can skip work when only one
  // of them matters.
  virtual HRESULT GetSelectionStatus(BOOL* pfChanged) = 0;
  virtual HRESULT GetTextAndPropertyUpdates(DWORD flags, const GUID** prgProperties, ULONG cProperties,
                                            IEnumTfRanges** ppEnum) = 0;
};

struct ITfReadOnlyProperty : IUnknown {
  virtual HRESULT GetType(GUID* pguid) = 0;
  virtual HRESULT EnumRanges(TfEditCookie ec, IEnumTfRanges** ppEnum, ITfRange* pTargetRange) = 0;
  // Fills a VARIANT that the caller clears afterwards. For input scopes it holds a VT_UNKNOWN
  // object, to be queried for ITfInputScope.
  virtual HRESULT GetValue(TfEditCookie ec, ITfRange* pRange, VARIANT* pvarValue) = 0;
  virtual HRESULT GetContext(ITfContext** ppContext) = 0;
};
struct ITfProperty : ITfReadOnlyProperty {
  virtual HRESULT FindRange(TfEditCookie ec, ITfRange* pRange, ITfRange** ppRange, TfAnchor aPos) = 0;
  virtual HRESULT SetValueStore(TfEditCookie ec, ITfRange* pRange, ITfPropertyStore* pPropStore) = 0;
  virtual HRESULT SetValue(TfEditCookie ec, ITfRange* pRange, const VARIANT* pvarValue) = 0;
  virtual HRESULT Clear(TfEditCookie ec, ITfRange* pRange) = 0;
};

struct ITfInputScope : IUnknown {
  // The array is allocated for the caller, who frees it with CoTaskMemFree after reading `pcCount`
  // entries.
  virtual HRESULT GetInputScopes(InputScope** pprgInputScopes, UINT* pcCount) = 0;
  virtual HRESULT GetPhrases(WCHAR*** ppbstrPhrases, UINT* pcCount) = 0;
  virtual HRESULT GetRegularExpression(WCHAR** pbstrRegExp) = 0;
  virtual HRESULT GetSRGS(WCHAR** pbstrSRGS) = 0;
  virtual HRESULT GetXML(WCHAR** pbstrXML) = 0;
};

struct IEnumTfUIElements;
struct ITfLangBarItemSink;
struct IEnumTfLangBarItems;

struct ITfContextView : IUnknown {
  virtual HRESULT GetRangeFromPoint(TfEditCookie ec, const POINT* ppt, DWORD flags, ITfRange** ppRange) = 0;
  // The rectangle is in screen coordinates. TF_E_NOLAYOUT-like failures are possible while the
  // text is not laid out, so `prc` counts only on success.
  virtual HRESULT GetTextExt(TfEditCookie ec, ITfRange* pRange, RECT* prc, BOOL* pfClipped) = 0;
  virtual HRESULT GetScreenExt(RECT* prc) = 0;
  virtual HRESULT GetWnd(void** phwnd) = 0;
};

struct ITfUIElement : IUnknown {
  virtual HRESULT GetDescription(WCHAR** pbstrDescription) = 0;
  virtual HRESULT GetGUID(GUID* pguid) = 0;
  // Lets the host show or hide an element after BeginUIElement has settled who draws it first.
  virtual HRESULT Show(BOOL bShow) = 0;
  virtual HRESULT IsShown(BOOL* pbShow) = 0;
};

using BSTR = WCHAR*;
// BSTR is just an alias of WCHAR*, so the compiler will not object to the wrong release call:
// these strings go to SysFreeString, not CoTaskMemFree.
BSTR SysAllocStringLen(const WCHAR* text, UINT units);
void SysFreeString(BSTR text);

struct ITfCandidateListUIElement : ITfUIElement {
  virtual HRESULT GetUpdatedFlags(DWORD* pdwFlags) = 0;
  virtual HRESULT GetDocumentMgr(ITfDocumentMgr** ppdim) = 0;
  virtual HRESULT GetCount(UINT* puCount) = 0;
  virtual HRESULT GetSelection(UINT* puIndex) = 0;
  // The index runs over the whole list, not the current page, and the caller frees the string
  // returned.
  virtual HRESULT GetString(UINT uIndex, BSTR* pstr) = 0;
  // Fills the index of the first candidate on each page: 12 candidates in pages of 5 give 0, 5, 10
  // and a count of 3. `uSize` is the capacity of the array.
  virtual HRESULT GetPageIndex(UINT* pIndex, UINT uSize, UINT* puPageCnt) = 0;
  virtual HRESULT SetPageIndex(UINT* pIndex, UINT uPageCnt) = 0;
  virtual HRESULT GetCurrentPage(UINT* puPage) = 0;
};

struct ITfUIElementMgr : IUnknown {
  // A false `pbShow` means that the application draws the element itself, so the service must keep
  // its own window hidden but go on sending updates under the returned id.
  virtual HRESULT BeginUIElement(ITfUIElement* pElement, BOOL* pbShow, DWORD* pdwUIElementId) = 0;
  virtual HRESULT UpdateUIElement(DWORD dwUIElementId) = 0;
  // Ends the pairing begun by BeginUIElement; the id must not be used after this.
  virtual HRESULT EndUIElement(DWORD dwUIElementId) = 0;
  virtual HRESULT GetUIElement(DWORD dwUIELementId, ITfUIElement** ppElement) = 0;
  virtual HRESULT EnumUIElements(IEnumTfUIElements** ppEnum) = 0;
};

struct ITfLangBarItem : IUnknown {
  virtual HRESULT GetInfo(TF_LANGBARITEMINFO* pInfo) = 0;
  virtual HRESULT GetStatus(DWORD* pdwStatus) = 0;
  virtual HRESULT Show(BOOL fShow) = 0;
  virtual HRESULT GetTooltipString(WCHAR** pbstrToolTip) = 0;
};

using HICON = void*;
enum TfLBIClick { TF_LBI_CLK_RIGHT = 1, TF_LBI_CLK_LEFT = 2 };
// writeState in the host tests these same two bits as plain 0x4 and 0x10.
inline constexpr DWORD TF_LBMENUF_SEPARATOR = 0x4, TF_LBMENUF_GRAYED = 0x10;
inline constexpr DWORD TF_LBI_STATUS_HIDDEN = 0x8;
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

struct ITfMenu : IUnknown {
  // Text is given with its length in `cch`. `ppMenu` is for a submenu and may be null for ordinary
  // items.
  virtual HRESULT AddMenuItem(UINT uId, DWORD dwFlags, void* hbmp, void* hbmpMask, const WCHAR* pch, ULONG cch,
                              ITfMenu** ppMenu) = 0;
};

struct ITfLangBarItemSink : IUnknown {
  // The flags say which parts changed; the receiver then asks the item again for its text, icon or
  // status.
  virtual HRESULT OnUpdate(DWORD dwFlags) = 0;
};

struct ITfLangBarItemButton : ITfLangBarItem {
  virtual HRESULT OnClick(TfLBIClick click, POINT pt, const RECT* prcArea) = 0;
  // The menu is filled afresh each time it is opened, so its texts can follow the current state;
  // the chosen id comes back through OnMenuSelect.
  virtual HRESULT InitMenu(ITfMenu* pMenu) = 0;
  virtual HRESULT OnMenuSelect(UINT wID) = 0;
  virtual HRESULT GetIcon(HICON* phIcon) = 0;
  virtual HRESULT GetText(BSTR* pbstrText) = 0;
};

struct ITfLangBarItemMgr : IUnknown {
  virtual HRESULT EnumItems(IEnumTfLangBarItems** ppEnum) = 0;
  virtual HRESULT GetItem(REFGUID rguid, ITfLangBarItem** ppItem) = 0;
  // The manager identifies an item by the GUID in its GetInfo, and RemoveItem must be given the
  // same item on deactivation.
  virtual HRESULT AddItem(ITfLangBarItem* punk) = 0;
  virtual HRESULT RemoveItem(ITfLangBarItem* punk) = 0;
  // Here the sink belongs to one item, picked by GUID, and its cookie goes to UnadviseItemSink,
  // not to ITfSource::UnadviseSink.
  virtual HRESULT AdviseItemSink(ITfLangBarItemSink* punk, DWORD* pdwCookie, REFGUID rguidItem) = 0;
  virtual HRESULT UnadviseItemSink(DWORD dwCookie) = 0;
  virtual HRESULT GetItemFloatingRect(DWORD dwThreadId, REFGUID rguid, RECT* prc) = 0;
  virtual HRESULT GetItemsStatus(ULONG ulCount, const GUID* prgguid, DWORD* pdwStatus) = 0;
  virtual HRESULT GetItemNum(ULONG* pulCount) = 0;
  virtual HRESULT GetItems(ULONG ulCount, ITfLangBarItem** ppItem, TF_LANGBARITEMINFO* pInfo, DWORD* pdwStatus,
                           ULONG* pcFetched) = 0;
  virtual HRESULT AdviseItemsSink(ULONG ulCount, ITfLangBarItemSink** ppunk, const GUID* pguidItem,
                                  DWORD* pdwCookie) = 0;
  virtual HRESULT UnadviseItemsSink(ULONG ulCount, DWORD* pdwCookie) = 0;
};

// What a module exports for the class factory, as the system loader finds it.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();

}  // namespace tovami::platform::tsf
