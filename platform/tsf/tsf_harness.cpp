/*
 * Plays the application side of the Text Services Framework in memory, so that a text service can
 * be activated, given keys and observed. A Harness owns one HarnessState, which holds the thread
 * manager, the named fields, the edit lock and the queue of deferred edit sessions. Text changes
 * run through Context::run() for the service or Context::applicationEdit() for the application;
 * both hand out a fresh cookie, let the edit happen, and then report to the edit sink. Ranges and
 * compositions refer to text through anchors that Context::replace() moves. Deferred sessions wait
 * until flush(), and the application edits act on the focused field.
 */
#include "platform/tsf/tsf_harness.h"

#include "platform/tsf/user/tsf_user.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>

namespace tovami::platform::tsf {

namespace {

// The pointer is taken by reference and cleared, so a second call on the same slot does nothing,
// and the sink slots can be tested for null to see whether they are free.
template <typename T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Reference counting shared by the harness's objects.
template <typename Self>
struct Counted {
  // The count starts at one, so a new object already belongs to whoever created it. Methods that
  // return one through an out parameter pass on that first reference without another AddRef.
  std::atomic<ULONG> refs{1};
  ULONG addRef() { return ++refs; }
  ULONG release(Self* self) {
    // The new count is kept in a local because this counter is a member of the object that `delete
    // self` destroys; reading refs afterwards would touch freed memory.
    ULONG n = --refs;
    if (n == 0) delete self;
    return n;
  }
};

// One end of a range, counted in UTF-16 units from the start of the text. Gravity decides what
// happens when text is inserted exactly at the position: backward stays in front of it, forward
// moves behind it.
struct Anchor {
  long pos = 0;
  TfGravity gravity = TF_GRAVITY_BACKWARD;
};

class Context;
class DocumentMgr;
class ThreadMgr;

}  // namespace

// State shared by the harness and its COM objects, which reach it through a plain pointer and do
// not keep it alive. The lock is held here and not per context, so at most one cookie is current
// across the fields at a time.
struct HarnessState {
  ThreadMgr* tm = nullptr;
  // Each entry holds the reference that CreateDocumentMgr returned; closeField() or the destructor
  // gives it back.
  std::map<std::string, DocumentMgr*> fields;
  TfClientId client = 1;
  ITfTextInputProcessorEx* service = nullptr;
  // The lock: 0 when none; cookies grow.
  TfEditCookie cookie = 0;
  // Means something only while cookie is not 0: true lets the holder change text, false lets it
  // read only.
  bool writeLock = false;
  TfEditCookie nextCookie = 100;
  // An edit session waiting for flush(). The context and the session are each held by one
  // reference, taken in RequestEditSession() and released after the session has run or when the
  // harness is destroyed.
  struct Queued {
    Context* context;
    ITfEditSession* session;
    DWORD flags;
  };
  std::deque<Queued> queue;
  std::vector<std::string> record;
};

namespace {

class Range;

// A record of what one session or application edit changed.
struct Changes {
  // Start and end of the new text, in positions as they stood right after that replacement. Later
  // replacements do not shift earlier entries. Replacing 2..4 with three units records 2..5.
  std::vector<std::pair<long, long>> spans;
  // Set by setSelection() when the values differ. A selection that replace() merely carries along
  // does not set it.
  bool selection = false;
};

// One field's text, selection, anchors and sinks. The methods that read text or selection for the
// service check the cookie with readable(), and those that change them check writable(). The
// anchors, not the ranges, are registered here, so a range follows edits without the context
// owning it.
class Context final : public ITfContext, public ITfSource, public ITfContextComposition {
 public:
  Context(HarnessState* h, DocumentMgr* doc) : h_(h), doc_(doc) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The class has several interface bases, each with its own address inside the object, so each
    // id needs the cast to its own base. IUnknown goes to the ITfContext base each time, because
    // COM compares objects by that pointer.
    if (riid == IID_IUnknown || riid == IID_ITfContext) *ppv = static_cast<ITfContext*>(this);
    else if (riid == IID_ITfSource) *ppv = static_cast<ITfSource*>(this);
    else if (riid == IID_ITfContextComposition) *ppv = static_cast<ITfContextComposition*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // --- store ---
  std::shared_ptr<Anchor> anchor(long pos, TfGravity g) {
    // Only a weak pointer is stored; the range owns the anchor. When the range goes away, its
    // entry expires and the next replace() drops it.
    auto a = std::make_shared<Anchor>(Anchor{pos, g});
    anchors_.push_back(a);
    return a;
  }
  long length() const { return static_cast<long>(text_.size()); }

  // The one place where text changes. It replaces s..e, moves the anchors and the selection to
  // match, and records the span for the edit sink. The caller must pass 0 <= s <= e <= length()
  // and hold the write lock, since neither is checked here.
  void replace(long s, long e, const std::u16string& with) {
    long n = static_cast<long>(with.size());
    long delta = n - (e - s);
    text_.replace(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s), with);
    auto move = [&](long& p, TfGravity g) {
      // A pure insertion: positions behind it shift, and one exactly at the spot moves only with
      // forward gravity. Inserting two units at 2 turns 3 into 5, and turns 2 into 4 with forward
      // gravity but leaves it at 2 with backward.
      if (s == e) {
        if (p > s || (p == s && g == TF_GRAVITY_FORWARD)) p += delta;
      } else if (p >= e) {
        // Behind the replaced part, or exactly at its end, a position shifts by the change in
        // length. Replacing 2..4 with three units gives a delta of 1, so 4 becomes 5 and 6 becomes
        // 7.
        p += delta;
      } else if (p > s) {
        // A position inside the replaced part has lost its text and goes to one edge of the new
        // text. In the same example 3 becomes 2 with backward gravity and 5 with forward. A
        // position equal to s is not touched.
        p = g == TF_GRAVITY_BACKWARD ? s : s + n;
      }
    };
    std::erase_if(anchors_, [](const std::weak_ptr<Anchor>& w) { return w.expired(); });
    for (auto& w : anchors_)
      if (auto a = w.lock()) move(a->pos, a->gravity);
    // Must be read before either end moves. A caret uses forward gravity at both ends, so it lands
    // behind text inserted at it and stays a caret; a real selection keeps its start and takes in
    // text inserted at its edges.
    bool collapsed = selStart_ == selEnd_;
    move(selStart_, collapsed ? TF_GRAVITY_FORWARD : TF_GRAVITY_BACKWARD);
    move(selEnd_, TF_GRAVITY_FORWARD);
    changes_.spans.emplace_back(s, s + n);
  }
  void setSelection(long s, long e) {
    // Selecting what is already selected records no change, so such an edit alone does not reach
    // the edit sink.
    if (s != selStart_ || e != selEnd_) changes_.selection = true;
    selStart_ = s;
    selEnd_ = e;
  }

  // The test against 0 matters because 0 is the value of the cookie when nobody holds the lock,
  // and would otherwise match. The test of lockedBy_ keeps a cookie given for one field from
  // opening another.
  bool readable(TfEditCookie ec) const { return ec != 0 && ec == h_->cookie && lockedBy_ == this; }
  bool writable(TfEditCookie ec) const { return readable(ec) && h_->writeLock; }

  // Runs a session under a lock, then reports the changes.
  HRESULT run(ITfEditSession* session, bool write) {
    // A new number for each lock makes a cookie that a service kept from an earlier session fail
    // readable().
    h_->cookie = h_->nextCookie++;
    h_->writeLock = write;
    lockedBy_ = this;
    // The session may drop the last outside reference to this context, for instance by closing the
    // field; the extra reference keeps the object alive until the changes are reported.
    AddRef();
    HRESULT hr = session->DoEditSession(h_->cookie);
    // The lock is given up before reportEdits(), which takes a read-only lock of its own for the
    // sink.
    h_->cookie = 0;
    h_->writeLock = false;
    lockedBy_ = nullptr;
    reportEdits();
    Release();
    return hr;
  }
  // The application edits under its own write lock.
  void applicationEdit(const std::function<void()>& edit) {
    // Same steps as run(), but for a function of the harness, always with write access. Inside it
    // h_->cookie is valid, and terminate() passes it on to the composition's sink.
    h_->cookie = h_->nextCookie++;
    h_->writeLock = true;
    lockedBy_ = this;
    AddRef();
    edit();
    h_->cookie = 0;
    h_->writeLock = false;
    lockedBy_ = nullptr;
    reportEdits();
    Release();
  }
  void reportEdits();
  void terminate();

  // --- ITfContext ---
  HRESULT RequestEditSession(TfClientId tid, ITfEditSession* pes, DWORD flags, HRESULT* phr) override {
    if (!pes || !phr) return E_INVALIDARG;
    if (tid != h_->client) return E_INVALIDARG;
    // TF_ES_READWRITE contains the read bit, so this lets both read and write requests through and
    // stops flags that ask for neither.
    if ((flags & TF_ES_READ) == 0) return E_INVALIDARG;
    bool busy = h_->cookie != 0 || inCallback_ > 0;
    // Tested before the queueing below, because a synchronous caller expects the session to be
    // over when the call returns and cannot be put off until flush().
    if ((flags & TF_ES_SYNC) && busy) {
      *phr = TF_E_LOCKED;
      return S_OK;
    }
    if ((flags & TF_ES_ASYNC) || busy) {
      // The queue entry outlives this call, so it holds its own references to the session and the
      // context.
      pes->AddRef();
      AddRef();
      h_->queue.push_back({this, pes, flags});
      *phr = TF_S_ASYNC;
      return S_OK;
    }
    *phr = run(pes, (flags & TF_ES_READWRITE) == TF_ES_READWRITE);
    return S_OK;
  }
  HRESULT InWriteSession(TfClientId, BOOL* p) override {
    if (!p) return E_INVALIDARG;
    *p = h_->writeLock && lockedBy_ == this;
    return S_OK;
  }
  HRESULT GetSelection(TfEditCookie ec, ULONG index, ULONG count, TF_SELECTION* sel, ULONG* fetched) override;
  HRESULT SetSelection(TfEditCookie ec, ULONG count, const TF_SELECTION* sel) override;
  HRESULT GetStart(TfEditCookie ec, ITfRange** pp) override;
  HRESULT GetEnd(TfEditCookie ec, ITfRange** pp) override;
  HRESULT GetActiveView(ITfContextView** pp) override;
  HRESULT EnumViews(void** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetStatus(TS_STATUS* st) override {
    if (!st) return E_INVALIDARG;
    st->dwDynamicFlags = dynamicFlags_;
    st->dwStaticFlags = staticFlags_;
    return S_OK;
  }
  HRESULT GetProperty(REFGUID guid, ITfProperty** pp) override;
  HRESULT GetAppProperty(REFGUID, ITfReadOnlyProperty** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TrackProperties(const GUID**, ULONG, const GUID**, ULONG, ITfReadOnlyProperty** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT EnumProperties(IEnumTfProperties** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDocumentMgr(ITfDocumentMgr** pp) override;
  HRESULT CreateRangeBackup(TfEditCookie, ITfRange*, ITfRangeBackup** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  // --- ITfSource ---
  HRESULT AdviseSink(REFIID riid, IUnknown* punk, DWORD* cookie) override {
    if (!punk || !cookie) return E_INVALIDARG;
    *cookie = TF_INVALID_COOKIE;
    if (riid == IID_ITfTextEditSink) {
      if (editSink_) return CONNECT_E_ADVISELIMIT;
      if (FAILED(punk->QueryInterface(IID_ITfTextEditSink, reinterpret_cast<void**>(&editSink_)))) return E_INVALIDARG;
      *cookie = editCookie_ = nextSinkCookie_++;
      return S_OK;
    }
    if (riid == IID_ITfTextLayoutSink) {
      if (layoutSink_) return CONNECT_E_ADVISELIMIT;
      if (FAILED(punk->QueryInterface(IID_ITfTextLayoutSink, reinterpret_cast<void**>(&layoutSink_))))
        return E_INVALIDARG;
      *cookie = layoutCookie_ = nextSinkCookie_++;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT UnadviseSink(DWORD cookie) override {
    // The slot is tested as well as the cookie, because the stored cookie keeps its old value
    // after a removal. Without that test, a second removal with the same cookie would be reported
    // as a success.
    if (editSink_ && cookie == editCookie_) {
      SafeRelease(editSink_);
      return S_OK;
    }
    if (layoutSink_ && cookie == layoutCookie_) {
      SafeRelease(layoutSink_);
      return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
  }

  // --- ITfContextComposition ---
  HRESULT StartComposition(TfEditCookie ec, ITfRange* range, ITfCompositionSink* sink, ITfComposition** pp) override;
  HRESULT EnumCompositions(IEnumTfCompositionView** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindComposition(TfEditCookie, ITfRange*, IEnumTfCompositionView** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TakeOwnership(TfEditCookie, ITfCompositionView*, ITfCompositionSink*, ITfComposition** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  HarnessState* h_;
  DocumentMgr* doc_;  // not counted: the document manager owns the context
  std::u16string text_;
  long selStart_ = 0, selEnd_ = 0;
  std::vector<std::weak_ptr<Anchor>> anchors_;
  Changes changes_;
  ITfTextEditSink* editSink_ = nullptr;
  ITfTextLayoutSink* layoutSink_ = nullptr;
  // Both kinds of sink draw from the same counter, so their cookies differ and UnadviseSink() can
  // tell from the cookie alone which slot is meant.
  DWORD editCookie_ = TF_INVALID_COOKIE, layoutCookie_ = TF_INVALID_COOKIE, nextSinkCookie_ = 0x10;
  // The context whose session holds the current cookie: set to this object under its own lock and
  // null otherwise.
  Context* lockedBy_ = nullptr;
  // Above zero while the edit sink is being called. RequestEditSession() then treats the context
  // as busy, so sessions asked for in the callback are queued or refused.
  int inCallback_ = 0;
  DWORD dynamicFlags_ = 0, staticFlags_ = 0;
  // Where the application draws the text until a test scripts it: a line under the top left.
  RECT textExtent_{100, 200, 101, 220};
  RECT screenExtent_{0, 0, 1920, 1080};
  std::vector<InputScope> scopes_;
  bool scopesAsInterface_ = false;
  // Forms a circle of references: the context holds the composition, the composition holds its
  // range, and the range holds the context. Composition::end() breaks it, so it must run before a
  // field can be freed.
  class Composition* composition_ = nullptr;  // counted
  std::atomic<ULONG> refs_{1};

 private:
  // The application's window of this field, made on first use.
 public:
  // The class is registered under the same name for each field and the result is not checked, so a
  // later field goes straight on to create its window. The window is made without a visible style
  // and stays hidden; it only gives GetWnd() a real handle.
  HWND window() {
    if (!window_) {
      WNDCLASSEXW wc{&DefWindowProcW, nullptr, u"Tovami.Host.Field"};
      RegisterClassExW(&wc);
      window_ = CreateWindowExW(0, u"Tovami.Host.Field", u"", 0, nullptr, nullptr);
    }
    return window_;
  }

 private:
  HWND window_ = nullptr;
  // Private, so that the object can end only through Release().
  ~Context() {
    if (window_) DestroyWindow(window_);
    SafeRelease(editSink_);
    SafeRelease(layoutSink_);
  }
};

// A pair of anchors in one context. It holds a reference to the context, so its text outlives it.
// By default the start has backward and the end forward gravity, which makes the range grow when
// text is inserted at either edge.
class Range final : public ITfRange {
 public:
  Range(Context* c, long s, long e, TfGravity gs = TF_GRAVITY_BACKWARD, TfGravity ge = TF_GRAVITY_FORWARD)
      : c_(c), start_(c->anchor(s, gs)), end_(c->anchor(e, ge)) {
    c_->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfRange) {
      *ppv = static_cast<ITfRange*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }

  long s() const { return start_->pos; }
  long e() const { return end_->pos; }
  // The cast is unchecked: ranges passed into the harness must have been made by it. A service's
  // own implementation of ITfRange would not work here.
  static Range* from(ITfRange* r) { return static_cast<Range*>(r); }

  HRESULT GetText(TfEditCookie ec, DWORD flags, WCHAR* out, ULONG cchMax, ULONG* pcch) override {
    if (!pcch) return E_INVALIDARG;
    *pcch = 0;
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    // Takes as much as fits. For a range of 10 units and room for 4, it copies 4 and reports 4.
    // With TF_TF_MOVESTART the start then moves on by 4, so a caller can read a long range piece
    // by piece until it gets 0.
    long n = std::min<long>(e() - s(), static_cast<long>(cchMax));
    if (n > 0 && out) std::copy_n(c_->text_.data() + s(), n, out);
    *pcch = static_cast<ULONG>(n);
    if (flags & TF_TF_MOVESTART) start_->pos += n;
    return S_OK;
  }
  // A negative length means the text ends at its null character, a positive one gives the number
  // of units, and a null pointer or a length of 0 deletes the range's text.
  HRESULT SetText(TfEditCookie ec, DWORD, const WCHAR* text, LONG cch) override {
    if (!c_->writable(ec)) return TF_E_NOLOCK;
    if (c_->dynamicFlags_ & TS_SD_READONLY) return E_ACCESSDENIED;
    std::u16string with;
    if (text && cch > 0) with.assign(text, static_cast<std::size_t>(cch));
    else if (text && cch < 0) with = text;
    long a = s(), b = e();
    c_->replace(a, b, with);
    // Both ends are set again after replace(), so that this range covers exactly the new text
    // whatever its gravity. Writing three units over 1..3 leaves 1..4. Other ranges keep what
    // their gravity gave them.
    start_->pos = a;
    end_->pos = a + static_cast<long>(with.size());
    return S_OK;
  }
  HRESULT GetFormattedText(TfEditCookie, IDataObject**) override { return E_NOTIMPL; }
  HRESULT GetEmbedded(TfEditCookie, REFGUID, REFIID, IUnknown**) override { return E_NOTIMPL; }
  HRESULT InsertEmbedded(TfEditCookie, DWORD, IDataObject*) override { return E_NOTIMPL; }
  HRESULT ShiftStart(TfEditCookie ec, LONG req, LONG* pcch, const TF_HALTCOND*) override {
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    // The move stops at the edges of the text, and *pcch gets the distance really covered. With a
    // start of 3 in a text of 5, asking for 10 moves it by 2.
    long to = std::clamp<long>(s() + req, 0, c_->length());
    if (pcch) *pcch = to - s();
    start_->pos = to;
    // A start that passes the end takes the end along, so start <= end holds after the call.
    // ShiftEnd() does the same in the other direction.
    if (end_->pos < to) end_->pos = to;
    return S_OK;
  }
  HRESULT ShiftEnd(TfEditCookie ec, LONG req, LONG* pcch, const TF_HALTCOND*) override {
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    long to = std::clamp<long>(e() + req, 0, c_->length());
    if (pcch) *pcch = to - e();
    end_->pos = to;
    if (start_->pos > to) start_->pos = to;
    return S_OK;
  }
  HRESULT ShiftStartToRange(TfEditCookie ec, ITfRange* r, TfAnchor a) override {
    // One test for two failures: a missing range gives E_INVALIDARG even when the lock is missing
    // too.
    if (!c_->readable(ec) || !r) return r ? TF_E_NOLOCK : E_INVALIDARG;
    start_->pos = a == TF_ANCHOR_START ? from(r)->s() : from(r)->e();
    if (end_->pos < start_->pos) end_->pos = start_->pos;
    return S_OK;
  }
  HRESULT ShiftEndToRange(TfEditCookie ec, ITfRange* r, TfAnchor a) override {
    if (!c_->readable(ec) || !r) return r ? TF_E_NOLOCK : E_INVALIDARG;
    end_->pos = a == TF_ANCHOR_START ? from(r)->s() : from(r)->e();
    if (start_->pos > end_->pos) start_->pos = end_->pos;
    return S_OK;
  }
  // The store has no regions, so the flag tells the caller there was none to move to, and the
  // range stays as it is.
  HRESULT ShiftStartRegion(TfEditCookie, TfShiftDir, BOOL* p) override {
    if (p) *p = TRUE;
    return S_OK;
  }
  HRESULT ShiftEndRegion(TfEditCookie, TfShiftDir, BOOL* p) override {
    if (p) *p = TRUE;
    return S_OK;
  }
  HRESULT IsEmpty(TfEditCookie ec, BOOL* p) override {
    if (!p) return E_INVALIDARG;
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    *p = s() == e();
    return S_OK;
  }
  HRESULT Collapse(TfEditCookie ec, TfAnchor a) override {
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    if (a == TF_ANCHOR_START) end_->pos = start_->pos;
    else start_->pos = end_->pos;
    return S_OK;
  }
  // Shared by the four comparisons below. The sign tells where this range's position lies against
  // the chosen end of the other: -1 before, 0 equal, 1 behind. Both ranges should belong to the
  // same context, since only this one's lock is tested and the positions are compared as plain
  // numbers.
  HRESULT compare(TfEditCookie ec, long mine, ITfRange* with, TfAnchor a, LONG* out) {
    if (!out || !with) return E_INVALIDARG;
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    long other = a == TF_ANCHOR_START ? from(with)->s() : from(with)->e();
    *out = mine < other ? -1 : mine > other ? 1 : 0;
    return S_OK;
  }
  HRESULT IsEqualStart(TfEditCookie ec, ITfRange* w, TfAnchor a, BOOL* p) override {
    // compare() insists on a place for its result, so a local one is used and p may be null. On
    // failure *p becomes FALSE.
    LONG r = 0;
    HRESULT hr = compare(ec, s(), w, a, &r);
    if (p) *p = SUCCEEDED(hr) && r == 0;
    return hr;
  }
  HRESULT IsEqualEnd(TfEditCookie ec, ITfRange* w, TfAnchor a, BOOL* p) override {
    LONG r = 0;
    HRESULT hr = compare(ec, e(), w, a, &r);
    if (p) *p = SUCCEEDED(hr) && r == 0;
    return hr;
  }
  HRESULT CompareStart(TfEditCookie ec, ITfRange* w, TfAnchor a, LONG* r) override { return compare(ec, s(), w, a, r); }
  HRESULT CompareEnd(TfEditCookie ec, ITfRange* w, TfAnchor a, LONG* r) override { return compare(ec, e(), w, a, r); }
  // The range is not changed; the answer depends only on whether the cookie allows writing.
  HRESULT AdjustForInsert(TfEditCookie ec, ULONG, BOOL* ok) override {
    if (ok) *ok = c_->writable(ec);
    return c_->writable(ec) ? S_OK : TF_E_NOLOCK;
  }
  HRESULT GetGravity(TfGravity* gs, TfGravity* ge) override {
    if (gs) *gs = start_->gravity;
    if (ge) *ge = end_->gravity;
    return S_OK;
  }
  HRESULT SetGravity(TfEditCookie ec, TfGravity gs, TfGravity ge) override {
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    start_->gravity = gs;
    end_->gravity = ge;
    return S_OK;
  }
  // The copy gets anchors of its own at the same positions with the same gravity. It can be
  // shifted without affecting this range, while edits to the text move both.
  HRESULT Clone(ITfRange** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = new Range(c_, s(), e(), start_->gravity, end_->gravity);
    return S_OK;
  }
  HRESULT GetContext(ITfContext** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = c_;
    c_->AddRef();
    return S_OK;
  }

  Context* c_;
  std::shared_ptr<Anchor> start_, end_;
  Counted<Range> count_;

 private:
  friend struct Counted<Range>;
  // Dropping the context reference may free the context. The anchors are members and go
  // afterwards, which is fine because the context only knows them through weak pointers.
  ~Range() { c_->Release(); }
};

// A stretch of text the service is composing. It keeps a private range with default gravity, so
// text inserted at its edge becomes part of it: an empty composition at 2 covers 2..4 after two
// units are inserted there. Once ended, its interface methods for the range answer E_UNEXPECTED.
class Composition final : public ITfComposition {
 public:
  Composition(Context* c, long s, long e, ITfCompositionSink* sink) : range_(new Range(c, s, e)), sink_(sink) {
    if (sink_) sink_->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfComposition) {
      *ppv = static_cast<ITfComposition*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT GetRange(ITfRange** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (ended_) return E_UNEXPECTED;
    // Hands out a copy, so that a caller who shifts the range does not move the composition
    // itself; ShiftStart() and ShiftEnd() are the way to do that.
    return range_->Clone(pp);
  }
  HRESULT ShiftStart(TfEditCookie ec, ITfRange* r) override {
    if (ended_) return E_UNEXPECTED;
    return range_->ShiftStartToRange(ec, r, TF_ANCHOR_START);
  }
  HRESULT ShiftEnd(TfEditCookie ec, ITfRange* r) override {
    if (ended_) return E_UNEXPECTED;
    return range_->ShiftEndToRange(ec, r, TF_ANCHOR_END);
  }
  HRESULT EndComposition(TfEditCookie ec) override {
    if (ended_) return E_UNEXPECTED;
    if (!range_->c_->writable(ec)) return TF_E_NOLOCK;
    end();
    return S_OK;
  }
  // Marks the composition as ended and gives up the context's reference to it, without touching
  // the text or calling the sink. The comparison keeps an older composition from clearing a newer
  // one out of the context.
  void end() {
    ended_ = true;
    Context* c = range_->c_;
    if (c->composition_ == this) {
      c->composition_ = nullptr;
      // This may delete the object if the service holds no reference, so nothing after it may use
      // a member. A caller that still needs the composition must hold its own reference, as
      // terminate() does.
      Release();
    }
  }

  Range* range_;
  ITfCompositionSink* sink_;
  bool ended_ = false;
  Counted<Composition> count_;

 private:
  friend struct Counted<Composition>;
  ~Composition() {
    range_->Release();
    SafeRelease(sink_);
  }
};

// Takes over one reference to each range in the vector and releases them when it is destroyed. A
// range handed out by Next() gets a reference of its own.
class RangeEnum final : public IEnumTfRanges {
 public:
  explicit RangeEnum(std::vector<ITfRange*> ranges) : ranges_(std::move(ranges)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumTfRanges) {
      *ppv = static_cast<IEnumTfRanges*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT Clone(IEnumTfRanges** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Next(ULONG count, ITfRange** out, ULONG* fetched) override {
    ULONG n = 0;
    while (n < count && at_ < ranges_.size()) {
      out[n] = ranges_[at_++];
      out[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    // S_FALSE means fewer than asked for. With three ranges, Next(2) gives two and S_OK, and a
    // second Next(2) gives one and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT Skip(ULONG count) override {
    // Stops at the end of the list, so a Next() after a long skip finds nothing and does not read
    // past the vector.
    at_ = std::min<std::size_t>(ranges_.size(), at_ + count);
    return S_OK;
  }
  std::vector<ITfRange*> ranges_;
  std::size_t at_ = 0;
  Counted<RangeEnum> count_;

 private:
  friend struct Counted<RangeEnum>;
  ~RangeEnum() {
    for (auto* r : ranges_) r->Release();
  }
};

// What the edit sink receives in OnEndEdit. It owns its copy of the changes and a reference to the
// context, so it stays usable while the context collects new changes.
class EditRecord final : public ITfEditRecord {
 public:
  EditRecord(Context* c, Changes changes) : c_(c), changes_(std::move(changes)) { c_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfEditRecord) {
      *ppv = static_cast<ITfEditRecord*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT GetSelectionStatus(BOOL* changed) override {
    if (!changed) return E_INVALIDARG;
    *changed = changes_.selection;
    return S_OK;
  }
  // Only text changes are known, so the properties asked about are ignored. Without
  // TF_GTP_INCL_TEXT the caller still gets an enumerator, but an empty one.
  HRESULT GetTextAndPropertyUpdates(DWORD flags, const GUID**, ULONG, IEnumTfRanges** pp) override {
    if (!pp) return E_INVALIDARG;
    std::vector<ITfRange*> ranges;
    if (flags & TF_GTP_INCL_TEXT)
      for (auto [s, e] : changes_.spans) {
        // A later deletion in the same edit can leave an earlier span past the end of the text.
        // Inserting three units into an empty field and then deleting them records 0..3 and 0..0;
        // the length is now 0, so both become empty ranges at 0.
        long len = c_->length();
        ranges.push_back(new Range(c_, std::min(s, len), std::min(e, len)));
      }
    *pp = new RangeEnum(std::move(ranges));
    return S_OK;
  }
  Context* c_;
  Changes changes_;
  Counted<EditRecord> count_;

 private:
  friend struct Counted<EditRecord>;
  ~EditRecord() { c_->Release(); }
};

// Holds a copy of the field's scopes from the moment it was asked for, so a later setInputScopes()
// does not change an object already handed out.
class Scopes final : public ITfInputScope {
 public:
  explicit Scopes(std::vector<InputScope> s) : scopes_(std::move(s)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfInputScope) {
      *ppv = static_cast<ITfInputScope*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT GetInputScopes(InputScope** out, UINT* count) override {
    if (!out || !count) return E_INVALIDARG;
    *out = static_cast<InputScope*>(CoTaskMemAlloc(sizeof(InputScope) * scopes_.size()));
    std::copy(scopes_.begin(), scopes_.end(), *out);
    *count = static_cast<UINT>(scopes_.size());
    return S_OK;
  }
  HRESULT GetPhrases(WCHAR***, UINT*) override { return E_NOTIMPL; }
  HRESULT GetRegularExpression(WCHAR**) override { return E_NOTIMPL; }
  HRESULT GetSRGS(WCHAR**) override { return E_NOTIMPL; }
  HRESULT GetXML(WCHAR**) override { return E_NOTIMPL; }
  std::vector<InputScope> scopes_;
  Counted<Scopes> count_;

 private:
  friend struct Counted<Scopes>;
  ~Scopes() = default;
};

// The one property a context offers. Its value is the same for the whole field, so the range
// passed to GetValue() plays no part.
class ScopeProperty final : public ITfProperty {
 public:
  explicit ScopeProperty(Context* c) : c_(c) { c_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfProperty || riid == IID_ITfReadOnlyProperty) {
      *ppv = static_cast<ITfProperty*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT GetType(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = GUID_PROP_INPUTSCOPE;
    return S_OK;
  }
  HRESULT EnumRanges(TfEditCookie, IEnumTfRanges** pp, ITfRange*) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetValue(TfEditCookie ec, ITfRange*, VARIANT* v) override {
    if (!v) return E_INVALIDARG;
    // The variant starts out empty and stays so unless scopesAsInterface_ is set. A service must
    // therefore expect S_OK with no value in it. When it is set, the first reference to the new
    // object passes to the variant, and clearing the variant releases it.
    VariantInit(v);
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    if (c_->scopesAsInterface_) {
      v->vt = VT_UNKNOWN;
      v->punkVal = new Scopes(c_->scopes_);
    }
    return S_OK;
  }
  HRESULT GetContext(ITfContext** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = c_;
    c_->AddRef();
    return S_OK;
  }
  HRESULT FindRange(TfEditCookie, ITfRange*, ITfRange** pp, TfAnchor) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetValueStore(TfEditCookie, ITfRange*, ITfPropertyStore*) override { return E_NOTIMPL; }
  HRESULT SetValue(TfEditCookie, ITfRange*, const VARIANT*) override { return E_NOTIMPL; }
  HRESULT Clear(TfEditCookie, ITfRange*) override { return E_NOTIMPL; }
  Context* c_;
  Counted<ScopeProperty> count_;

 private:
  friend struct Counted<ScopeProperty>;
  ~ScopeProperty() { c_->Release(); }
};

// The field's view: the extents the test scripted, whatever range is asked about.
class ContextView final : public ITfContextView {
 public:
  explicit ContextView(Context* c) : c_(c) { c_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfContextView) {
      *ppv = static_cast<ITfContextView*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  HRESULT GetRangeFromPoint(TfEditCookie, const POINT*, DWORD, ITfRange** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetTextExt(TfEditCookie ec, ITfRange* range, RECT* rc, BOOL* clipped) override {
    // The range is required although its position does not affect the answer, so a call without
    // one fails.
    if (!range || !rc || !clipped) return E_INVALIDARG;
    if (!c_->readable(ec)) return TF_E_NOLOCK;
    *rc = c_->textExtent_;
    *clipped = FALSE;
    return S_OK;
  }
  HRESULT GetScreenExt(RECT* rc) override {
    if (!rc) return E_INVALIDARG;
    *rc = c_->screenExtent_;
    return S_OK;
  }
  HRESULT GetWnd(void** hwnd) override {
    if (!hwnd) return E_INVALIDARG;
    *hwnd = c_->window();
    return *hwnd ? S_OK : S_FALSE;
  }
  Context* c_;
  Counted<ContextView> count_;

 private:
  friend struct Counted<ContextView>;
  ~ContextView() { c_->Release(); }
};

// One field as the framework sees it: a stack of contexts of which the top one gets the keys and
// the edits. Each entry on the stack holds a reference to its context.
class DocumentMgr final : public ITfDocumentMgr {
 public:
  explicit DocumentMgr(HarnessState* h) : h_(h) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfDocumentMgr) {
      *ppv = static_cast<ITfDocumentMgr*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }
  // Only makes the context; it is not on the stack until Push(). The reference goes to the caller,
  // who has to release it even after pushing. The cookie comes back as 0, which readable()
  // refuses, so it cannot be used to edit.
  HRESULT CreateContext(TfClientId, DWORD, IUnknown*, ITfContext** pp, TfEditCookie* ec) override {
    if (!pp) return E_INVALIDARG;
    *pp = new Context(h_, this);
    if (ec) *ec = 0;
    return S_OK;
  }
  HRESULT Push(ITfContext* c) override {
    if (!c) return E_INVALIDARG;
    // The stack holds two contexts at most, a base and one above it; a third is refused without
    // taking a reference.
    if (stack_.size() >= 2) return TF_E_STACKFULL;
    c->AddRef();
    // An unchecked cast: only contexts made by CreateContext() may be pushed.
    stack_.push_back(static_cast<Context*>(c));
    return S_OK;
  }
  HRESULT Pop(DWORD) override {
    if (stack_.empty()) return E_FAIL;
    stack_.back()->Release();
    stack_.pop_back();
    return S_OK;
  }
  HRESULT GetTop(ITfContext** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = stack_.empty() ? nullptr : stack_.back();
    if (*pp) (*pp)->AddRef();
    return S_OK;
  }
  HRESULT GetBase(ITfContext** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = stack_.empty() ? nullptr : stack_.front();
    if (*pp) (*pp)->AddRef();
    return S_OK;
  }
  HRESULT EnumContexts(IEnumTfContexts** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  Context* top() const { return stack_.empty() ? nullptr : stack_.back(); }

  HarnessState* h_;
  std::vector<Context*> stack_;
  Counted<DocumentMgr> count_;

 private:
  friend struct Counted<DocumentMgr>;
  ~DocumentMgr() {
    for (auto* c : stack_) c->Release();
  }
};

// The root object the service gets at activation. It routes focus changes and keys to the
// service's sinks, and it keeps the UI elements and language bar items that the service registers,
// where candidateList() and languageBar() find them.
class ThreadMgr final : public ITfThreadMgr,
                        public ITfSource,
                        public ITfKeystrokeMgr,
                        public ITfUIElementMgr,
                        public ITfLangBarItemMgr {
 public:
  explicit ThreadMgr(HarnessState* h) : h_(h) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITfThreadMgr) *ppv = static_cast<ITfThreadMgr*>(this);
    else if (riid == IID_ITfSource) *ppv = static_cast<ITfSource*>(this);
    else if (riid == IID_ITfKeystrokeMgr) *ppv = static_cast<ITfKeystrokeMgr*>(this);
    else if (riid == IID_ITfUIElementMgr) *ppv = static_cast<ITfUIElementMgr*>(this);
    else if (riid == IID_ITfLangBarItemMgr) *ppv = static_cast<ITfLangBarItemMgr*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return count_.addRef(); }
  ULONG Release() override { return count_.release(this); }

  HRESULT Activate(TfClientId* tid) override {
    if (tid) *tid = h_->client;
    return S_OK;
  }
  HRESULT Deactivate() override { return S_OK; }
  HRESULT CreateDocumentMgr(ITfDocumentMgr** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = new DocumentMgr(h_);
    return S_OK;
  }
  HRESULT EnumDocumentMgrs(IEnumTfDocumentMgrs** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetFocus(ITfDocumentMgr** pp) override {
    if (!pp) return E_INVALIDARG;
    *pp = focus_;
    if (focus_) focus_->AddRef();
    return S_OK;
  }
  HRESULT SetFocus(ITfDocumentMgr* d) override {
    auto* next = static_cast<DocumentMgr*>(d);
    // Setting the same field again is no change, and the sink hears nothing.
    if (next == focus_) return S_OK;
    DocumentMgr* previous = focus_;
    // The order matters: the new field is stored before the callback, so a sink that calls
    // GetFocus() sees it, and the old one is released only afterwards, so the pointer given to the
    // sink is still valid. Null takes the focus away from all fields.
    if (next) next->AddRef();
    focus_ = next;
    if (eventSink_) eventSink_->OnSetFocus(next, previous);
    if (previous) previous->Release();
    return S_OK;
  }
  HRESULT AssociateFocus(void*, ITfDocumentMgr*, ITfDocumentMgr** prev) override {
    if (prev) *prev = nullptr;
    return E_NOTIMPL;
  }
  HRESULT IsThreadFocus(BOOL* p) override {
    if (!p) return E_INVALIDARG;
    *p = threadFocus_;
    return S_OK;
  }
  HRESULT GetFunctionProvider(REFCLSID, ITfFunctionProvider** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT EnumFunctionProviders(IEnumTfFunctionProviders** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetGlobalCompartment(ITfCompartmentMgr** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  HRESULT AdviseSink(REFIID riid, IUnknown* punk, DWORD* cookie) override {
    if (!punk || !cookie) return E_INVALIDARG;
    *cookie = TF_INVALID_COOKIE;
    if (riid == IID_ITfThreadMgrEventSink) {
      if (eventSink_) return CONNECT_E_ADVISELIMIT;
      if (FAILED(punk->QueryInterface(riid, reinterpret_cast<void**>(&eventSink_)))) return E_INVALIDARG;
      *cookie = eventCookie_ = next_++;
      return S_OK;
    }
    if (riid == IID_ITfThreadFocusSink) {
      if (focusSink_) return CONNECT_E_ADVISELIMIT;
      if (FAILED(punk->QueryInterface(riid, reinterpret_cast<void**>(&focusSink_)))) return E_INVALIDARG;
      *cookie = focusCookie_ = next_++;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT UnadviseSink(DWORD cookie) override {
    if (eventSink_ && cookie == eventCookie_) {
      SafeRelease(eventSink_);
      return S_OK;
    }
    if (focusSink_ && cookie == focusCookie_) {
      SafeRelease(focusSink_);
      return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
  }

  HRESULT AdviseKeyEventSink(TfClientId tid, ITfKeyEventSink* sink, BOOL) override {
    if (!sink || tid != h_->client) return E_INVALIDARG;
    // There is one key sink and no cookie for it; the client id serves as the key for removing it.
    if (keySink_) return CONNECT_E_ADVISELIMIT;
    keySink_ = sink;
    sink->AddRef();
    return S_OK;
  }
  HRESULT UnadviseKeyEventSink(TfClientId tid) override {
    if (tid != h_->client || !keySink_) return CONNECT_E_NOCONNECTION;
    SafeRelease(keySink_);
    return S_OK;
  }
  HRESULT GetForeground(CLSID*) override { return E_NOTIMPL; }
  // The four key methods meet here; up and test choose the sink's method. With no key sink the key
  // counts as not eaten. With no focused field the sink is still called, but with a null context.
  HRESULT key(bool up, bool test, WPARAM w, LPARAM l, BOOL* eaten) {
    if (!eaten) return E_INVALIDARG;
    *eaten = FALSE;
    if (!keySink_) return S_OK;
    ITfContext* c = focus_ ? focus_->top() : nullptr;
    if (test) return up ? keySink_->OnTestKeyUp(c, w, l, eaten) : keySink_->OnTestKeyDown(c, w, l, eaten);
    return up ? keySink_->OnKeyUp(c, w, l, eaten) : keySink_->OnKeyDown(c, w, l, eaten);
  }
  HRESULT TestKeyDown(WPARAM w, LPARAM l, BOOL* e) override { return key(false, true, w, l, e); }
  HRESULT TestKeyUp(WPARAM w, LPARAM l, BOOL* e) override { return key(true, true, w, l, e); }
  HRESULT KeyDown(WPARAM w, LPARAM l, BOOL* e) override { return key(false, false, w, l, e); }
  HRESULT KeyUp(WPARAM w, LPARAM l, BOOL* e) override { return key(true, false, w, l, e); }
  HRESULT GetPreservedKey(ITfContext*, const TF_PRESERVEDKEY*, GUID*) override { return E_NOTIMPL; }
  HRESULT IsPreservedKey(REFGUID, const TF_PRESERVEDKEY*, BOOL* p) override {
    if (p) *p = FALSE;
    return S_OK;
  }
  HRESULT PreserveKey(TfClientId, REFGUID, const TF_PRESERVEDKEY*, const WCHAR*, ULONG) override { return E_NOTIMPL; }
  HRESULT UnpreserveKey(REFGUID, const TF_PRESERVEDKEY*) override { return E_NOTIMPL; }
  HRESULT SetPreservedKeyDescription(REFGUID, const WCHAR*, ULONG) override { return E_NOTIMPL; }
  HRESULT GetPreservedKeyDescription(REFGUID, WCHAR**) override { return E_NOTIMPL; }
  HRESULT SimulatePreservedKey(ITfContext*, REFGUID, BOOL* p) override {
    if (p) *p = FALSE;
    return E_NOTIMPL;
  }

  // --- ITfUIElementMgr: records what the text service shows ---
  HRESULT BeginUIElement(ITfUIElement* element, BOOL* show, DWORD* id) override {
    if (!element || !show || !id) return E_INVALIDARG;
    *id = nextElement_++;
    element->AddRef();
    elements_[*id] = element;
    *show = TRUE;
    h_->record.push_back("begin " + std::to_string(*id));
    return S_OK;
  }
  HRESULT UpdateUIElement(DWORD id) override {
    if (!elements_.count(id)) return E_INVALIDARG;
    h_->record.push_back("update " + std::to_string(id));
    return S_OK;
  }
  HRESULT EndUIElement(DWORD id) override {
    auto it = elements_.find(id);
    if (it == elements_.end()) return E_INVALIDARG;
    it->second->Release();
    elements_.erase(it);
    h_->record.push_back("end " + std::to_string(id));
    return S_OK;
  }
  HRESULT GetUIElement(DWORD id, ITfUIElement** pp) override {
    if (!pp) return E_INVALIDARG;
    auto it = elements_.find(id);
    *pp = it == elements_.end() ? nullptr : it->second;
    if (!*pp) return E_INVALIDARG;
    (*pp)->AddRef();
    return S_OK;
  }
  HRESULT EnumUIElements(IEnumTfUIElements** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

  // --- ITfLangBarItemMgr: keeps the items the text service adds ---
  HRESULT EnumItems(IEnumTfLangBarItems** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetItem(REFGUID, ITfLangBarItem** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT AddItem(ITfLangBarItem* item) override {
    if (!item) return E_INVALIDARG;
    // The same pointer cannot be added twice, so one RemoveItem() is enough to take an item away
    // entirely.
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) return E_INVALIDARG;
    item->AddRef();
    items_.push_back(item);
    h_->record.push_back("add item");
    return S_OK;
  }
  HRESULT RemoveItem(ITfLangBarItem* item) override {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return E_INVALIDARG;
    (*it)->Release();
    items_.erase(it);
    h_->record.push_back("remove item");
    return S_OK;
  }
  HRESULT AdviseItemSink(ITfLangBarItemSink*, DWORD*, REFGUID) override { return E_NOTIMPL; }
  HRESULT UnadviseItemSink(DWORD) override { return E_NOTIMPL; }
  HRESULT GetItemFloatingRect(DWORD, REFGUID, RECT*) override { return E_NOTIMPL; }
  HRESULT GetItemsStatus(ULONG, const GUID*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetItemNum(ULONG* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<ULONG>(items_.size());
    return S_OK;
  }
  HRESULT GetItems(ULONG, ITfLangBarItem**, TF_LANGBARITEMINFO*, DWORD*, ULONG*) override { return E_NOTIMPL; }
  HRESULT AdviseItemsSink(ULONG, ITfLangBarItemSink**, const GUID*, DWORD*) override { return E_NOTIMPL; }
  HRESULT UnadviseItemsSink(ULONG, DWORD*) override { return E_NOTIMPL; }

  HarnessState* h_;
  std::map<DWORD, ITfUIElement*> elements_;
  DWORD nextElement_ = 1;
  std::vector<ITfLangBarItem*> items_;
  DocumentMgr* focus_ = nullptr;
  bool threadFocus_ = true;
  ITfThreadMgrEventSink* eventSink_ = nullptr;
  ITfThreadFocusSink* focusSink_ = nullptr;
  ITfKeyEventSink* keySink_ = nullptr;
  DWORD eventCookie_ = TF_INVALID_COOKIE, focusCookie_ = TF_INVALID_COOKIE, next_ = 1;
  Counted<ThreadMgr> count_;

 private:
  friend struct Counted<ThreadMgr>;
  // Releases whatever the service left registered, so a service that forgot to remove a sink or an
  // item does not keep objects alive beyond the harness.
  ~ThreadMgr() {
    for (auto& [id, e] : elements_) e->Release();
    for (auto* item : items_) item->Release();
    if (focus_) focus_->Release();
    SafeRelease(eventSink_);
    SafeRelease(focusSink_);
    SafeRelease(keySink_);
  }
};

// Tells the edit sink what the last edit changed, under a read-only lock. An edit that changed
// nothing is not reported, and without a sink the changes are dropped, so a sink added later does
// not hear of them.
void Context::reportEdits() {
  if (changes_.spans.empty() && !changes_.selection) return;
  Changes changes = std::move(changes_);
  // Moving from changes_ leaves its selection flag as it was, so the assignment is needed to clear
  // it.
  changes_ = {};
  if (!editSink_) return;
  auto* record = new EditRecord(this, std::move(changes));
  ITfTextEditSink* sink = editSink_;
  // The callback may remove the sink, which releases the slot's reference; this one keeps it alive
  // until the call has returned.
  sink->AddRef();
  // A fresh cookie with writeLock false: the sink can read the text and the ranges of the record,
  // but SetText() and StartComposition() refuse it with TF_E_NOLOCK. To change text it has to ask
  // for a session, which is queued.
  h_->cookie = h_->nextCookie++;
  h_->writeLock = false;
  lockedBy_ = this;
  ++inCallback_;
  sink->OnEndEdit(this, h_->cookie, record);
  --inCallback_;
  h_->cookie = 0;
  lockedBy_ = nullptr;
  sink->Release();
  record->Release();
  // A callback that edits under its own session reports again; the application's record is
  // taken before, so nothing is reported twice.
  changes_ = {};
}

// Ends the composition from the application's side, as when the user clicks elsewhere. The sink is
// called first, under the write lock, so the service can still correct the text and ask for the
// range; only then does end() mark it as over.
void Context::terminate() {
  Composition* comp = composition_;
  if (!comp) return;
  // end() releases the context's reference and perhaps the last one, while comp is still used
  // here.
  comp->AddRef();
  applicationEdit([&] {
    if (comp->sink_) comp->sink_->OnCompositionTerminated(h_->cookie, comp);
    comp->end();
  });
  comp->Release();
}

HRESULT Context::GetSelection(TfEditCookie ec, ULONG index, ULONG count, TF_SELECTION* sel, ULONG* fetched) {
  if (!sel || !fetched) return E_INVALIDARG;
  *fetched = 0;
  if (!readable(ec)) return TF_E_NOLOCK;
  // A caller with room for nothing gets S_OK and a count of 0, and no range is made.
  if (count == 0) return S_OK;
  // There is a single selection, so only the default index and 0 are accepted. Its range is new on
  // each call and the caller must release it.
  if (index != TF_DEFAULT_SELECTION && index != 0) return E_INVALIDARG;
  sel[0].range = new Range(this, selStart_, selEnd_);
  sel[0].style.ase = TF_AE_END;
  sel[0].style.fInterimChar = FALSE;
  *fetched = 1;
  return S_OK;
}

HRESULT Context::SetSelection(TfEditCookie ec, ULONG count, const TF_SELECTION* sel) {
  if (!writable(ec)) return TF_E_NOLOCK;
  if (count != 1 || !sel || !sel[0].range) return E_INVALIDARG;
  auto* r = static_cast<Range*>(sel[0].range);
  // Only the positions are taken; the style in sel is not stored, and GetSelection() reports
  // TF_AE_END whatever was set.
  setSelection(r->s(), r->e());
  return S_OK;
}

HRESULT Context::GetStart(TfEditCookie ec, ITfRange** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (!readable(ec)) return TF_E_NOLOCK;
  *pp = new Range(this, 0, 0);
  return S_OK;
}

HRESULT Context::GetEnd(TfEditCookie ec, ITfRange** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  if (!readable(ec)) return TF_E_NOLOCK;
  *pp = new Range(this, length(), length());
  return S_OK;
}

HRESULT Context::GetProperty(REFGUID guid, ITfProperty** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = nullptr;
  // Any other property is refused with *pp already null, so a caller does not see a stale pointer.
  if (guid != GUID_PROP_INPUTSCOPE) return E_INVALIDARG;
  *pp = new ScopeProperty(this);
  return S_OK;
}

HRESULT Context::GetActiveView(ITfContextView** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = new ContextView(this);
  return S_OK;
}

HRESULT Context::GetDocumentMgr(ITfDocumentMgr** pp) {
  if (!pp) return E_INVALIDARG;
  *pp = doc_;
  if (doc_) doc_->AddRef();
  return doc_ ? S_OK : S_FALSE;
}

HRESULT Context::StartComposition(TfEditCookie ec, ITfRange* range, ITfCompositionSink* sink, ITfComposition** pp) {
  if (!pp || !range) return E_INVALIDARG;
  *pp = nullptr;
  if (!writable(ec)) return TF_E_NOLOCK;
  if (composition_) {
    // One composition per context: the older one is ended, as another owner would see.
    composition_->end();
  }
  auto* r = static_cast<Range*>(range);
  // The first reference stays with the context and the AddRef below is for the caller. The
  // composition copies the positions into its own range, so the caller may release or shift the
  // one it passed.
  composition_ = new Composition(this, r->s(), r->e(), sink);
  composition_->AddRef();
  *pp = composition_;
  return S_OK;
}

// Null when no field has the focus or its stack is empty. The pointer is borrowed, without a
// reference, and is good only while the field stays open.
Context* focusedContext(HarnessState* h) { return h->tm->focus_ ? h->tm->focus_->top() : nullptr; }

// Copies everything out, so the result stays as it was when the field is edited later. Without a
// composition the fields for it keep their defaults.
FieldState stateOf(const Context* c) {
  FieldState f;
  f.text = c->text_;
  f.selStart = c->selStart_;
  f.selEnd = c->selEnd_;
  if (c->composition_) {
    f.composing = true;
    f.compStart = c->composition_->range_->s();
    f.compEnd = c->composition_->range_->e();
    f.compText = c->text_.substr(static_cast<std::size_t>(f.compStart), static_cast<std::size_t>(f.compEnd - f.compStart));
  }
  return f;
}

}  // namespace

Harness::Harness() : s_(std::make_unique<HarnessState>()) { s_->tm = new ThreadMgr(s_.get()); }

// The order matters here: the service is shut down while its fields and sinks still exist, then
// what is left in the queue is dropped unrun, then the fields go, and the thread manager last,
// because SetFocus() still needs it.
Harness::~Harness() {
  deactivate();
  for (auto& q : s_->queue) {
    q.session->Release();
    q.context->Release();
  }
  s_->queue.clear();
  s_->tm->SetFocus(nullptr);
  for (auto& [name, doc] : s_->fields) {
    for (Context* c : doc->stack_)
      if (c->composition_) c->composition_->end();
    doc->Release();
  }
  s_->tm->Release();
}

ITfThreadMgr* Harness::threadMgr() { return s_->tm; }
TfClientId Harness::clientId() const { return s_->client; }

HRESULT Harness::activate(ITfTextInputProcessorEx* service, DWORD flags) {
  if (s_->service) return E_UNEXPECTED;
  HRESULT hr = service->ActivateEx(s_->tm, s_->client, flags);
  // The service is kept only when activation succeeded, so after a failure another activate() is
  // possible. A second one while a service is active gives E_UNEXPECTED.
  if (SUCCEEDED(hr)) {
    s_->service = service;
    service->AddRef();
  }
  return hr;
}

HRESULT Harness::deactivate() {
  if (!s_->service) return S_OK;
  HRESULT hr = s_->service->Deactivate();
  // Runs the sessions that the service queued before or during its Deactivate(), such as one that
  // finishes a composition, while the harness still holds its reference to the service.
  flush();
  SafeRelease(s_->service);
  return hr;
}

void Harness::setThreadFocus(bool focused) {
  ThreadMgr* tm = s_->tm;
  if (tm->threadFocus_ == focused) return;
  // Set before the sink is called, so that IsThreadFocus() already gives the new answer inside the
  // callback.
  tm->threadFocus_ = focused;
  if (tm->focusSink_) {
    ITfThreadFocusSink* sink = tm->focusSink_;
    sink->AddRef();
    if (focused) sink->OnSetThreadFocus();
    else sink->OnKillThreadFocus();
    sink->Release();
  }
}

bool Harness::threadFocus() const { return s_->tm->threadFocus_; }

void Harness::focus(const std::string& field) {
  // The lookup creates an empty entry for a new name, and the reference fills it in below. It
  // stays valid even if a callback opens another field, because a std::map does not move its
  // entries.
  DocumentMgr*& doc = s_->fields[field];
  if (!doc) {
    ITfDocumentMgr* d = nullptr;
    s_->tm->CreateDocumentMgr(&d);
    doc = static_cast<DocumentMgr*>(d);
    if (s_->tm->eventSink_) s_->tm->eventSink_->OnInitDocumentMgr(doc);
    ITfContext* c = nullptr;
    doc->CreateContext(s_->client, 0, nullptr, &c, nullptr);
    doc->Push(c);
    if (s_->tm->eventSink_) s_->tm->eventSink_->OnPushContext(c);
    // CreateContext() gave one reference and Push() added another; releasing the first leaves the
    // stack as the owner.
    c->Release();
  }
  // The field takes the focus before the thread regains it, as when the user clicks into a
  // field of an application in the background.
  s_->tm->SetFocus(doc);
  setThreadFocus(true);
}

void Harness::closeField(const std::string& field) {
  auto it = s_->fields.find(field);
  if (it == s_->fields.end()) return;
  DocumentMgr* doc = it->second;
  // The service hears that the focus has left before it hears that the field is closing, so it
  // does not see a focused field being torn down.
  if (s_->tm->focus_ == doc) s_->tm->SetFocus(nullptr);
  if (s_->tm->eventSink_) s_->tm->eventSink_->OnUninitDocumentMgr(doc);
  for (Context* c : doc->stack_)
    if (c->composition_) c->composition_->end();
  // The entry goes before the reference is released, so the map does not hold a pointer to a
  // manager that may already be freed.
  s_->fields.erase(it);
  doc->Release();
}

void Harness::select(long start, long end) {
  Context* c = focusedContext(s_.get());
  if (!c) return;
  start = std::clamp<long>(start, 0, c->length());
  // The end is held between start and the length of the text, so a reversed pair becomes a caret:
  // select(5, 2) in a text of 10 gives 5..5.
  end = std::clamp<long>(end, start, c->length());
  c->applicationEdit([&] { c->setSelection(start, end); });
}

// Types as the application would, without asking the service. Nothing happens without a focused
// field or when the field is read-only. Inserting one unit over a selection 1..3 leaves the caret
// at 2.
void Harness::insert(const std::u16string& text) {
  Context* c = focusedContext(s_.get());
  if (!c || (c->dynamicFlags_ & TS_SD_READONLY)) return;
  c->applicationEdit([&] {
    long s = c->selStart_;
    c->replace(s, c->selEnd_, text);
    long caret = s + static_cast<long>(text.size());
    c->setSelection(caret, caret);
  });
}

void Harness::backspace() {
  Context* c = focusedContext(s_.get());
  if (!c || (c->dynamicFlags_ & TS_SD_READONLY)) return;
  c->applicationEdit([&] {
    long s = c->selStart_, e = c->selEnd_;
    // A caret takes in the one UTF-16 unit before it; a real selection is deleted as it is. With
    // the caret at 3 the span is 2..3 and the caret ends at 2. At 0 there is nothing to delete,
    // and the return leaves no change to report.
    if (s == e && s > 0) --s;
    if (s == e) return;
    c->replace(s, e, u"");
    c->setSelection(s, s);
  });
}

void Harness::terminateComposition() {
  if (Context* c = focusedContext(s_.get())) c->terminate();
}

void Harness::setInputScopes(const std::vector<InputScope>& scopes, bool asInterface) {
  if (Context* c = focusedContext(s_.get())) {
    c->scopes_ = scopes;
    c->scopesAsInterface_ = asInterface;
  }
}

// Stored without telling the service, which learns of it through GetStatus(). TS_SD_READONLY also
// has an effect here: SetText() then gives E_ACCESSDENIED, and insert() and backspace() do
// nothing.
void Harness::setStatus(DWORD dynamicFlags, DWORD staticFlags) {
  if (Context* c = focusedContext(s_.get())) {
    c->dynamicFlags_ = dynamicFlags;
    c->staticFlags_ = staticFlags;
  }
}

// Asks first and delivers the key only if the service says it wants it, as an application does.
// False means the key is left to the application; the harness does not type anything for it.
// Sessions queued while the key is handled wait for flush().
bool Harness::keyDown(WPARAM vk, LPARAM lParam) {
  BOOL eaten = FALSE;
  s_->tm->TestKeyDown(vk, lParam, &eaten);
  if (!eaten) return false;
  s_->tm->KeyDown(vk, lParam, &eaten);
  return eaten != FALSE;
}

bool Harness::keyUp(WPARAM vk, LPARAM lParam) {
  BOOL eaten = FALSE;
  s_->tm->TestKeyUp(vk, lParam, &eaten);
  if (!eaten) return false;
  s_->tm->KeyUp(vk, lParam, &eaten);
  return eaten != FALSE;
}

// Runs queued sessions in the order they were asked for. Called from inside a session it does
// nothing, because the lock is held.
void Harness::flush() {
  while (!s_->queue.empty() && s_->cookie == 0) {
    auto q = s_->queue.front();
    // Taken off before it runs, because the session may queue further ones. Those go to the back
    // and are run by the same loop, which ends when none is left.
    s_->queue.pop_front();
    q.context->run(q.session, (q.flags & TF_ES_READWRITE) == TF_ES_READWRITE);
    q.session->Release();
    q.context->Release();
  }
}

void Harness::setExtents(const RECT& text, const RECT& screen) {
  if (Context* c = focusedContext(s_.get())) {
    c->textExtent_ = text;
    c->screenExtent_ = screen;
    // The sink is called without a lock, so to measure text it has to request a session, which can
    // run at once since nothing is held. Without a sink the new extents are just stored for the
    // next question.
    if (c->layoutSink_) {
      ITfContextView* view = nullptr;
      c->GetActiveView(&view);
      c->layoutSink_->OnLayoutChange(c, TF_LC_CHANGE, view);
      view->Release();
    }
  }
}

const std::vector<std::string>& Harness::record() const { return s_->record; }

std::optional<CandidateListState> Harness::candidateList() const {
  // Goes from the highest id down, so the newest open candidate list wins; elements that do not
  // offer the interface are passed over.
  for (auto it = s_->tm->elements_.rbegin(); it != s_->tm->elements_.rend(); ++it) {
    ITfCandidateListUIElement* list = nullptr;
    if (FAILED(it->second->QueryInterface(IID_ITfCandidateListUIElement, reinterpret_cast<void**>(&list))) || !list)
      continue;
    CandidateListState state;
    UINT count = 0;
    list->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      BSTR text = nullptr;
      // An entry whose text cannot be had is left out, so texts may be shorter than the count the
      // list reports. Each string belongs to the caller and is freed here.
      if (SUCCEEDED(list->GetString(i, &text)) && text) {
        state.texts.emplace_back(text);
        SysFreeString(text);
      }
    }
    list->GetSelection(&state.selection);
    list->GetCurrentPage(&state.page);
    list->Release();
    return state;
  }
  return std::nullopt;
}

namespace {

// Records the entries a button adds to its menu.
class RecordingMenu final : public ITfMenu {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITfMenu) return E_NOINTERFACE;
    *ppv = static_cast<ITfMenu*>(this);
    return S_OK;
  }
  // The menu lives on the stack of languageBar(), so the counts are fixed and nothing deletes it.
  // A button must not keep the pointer after InitMenu() returns.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT AddMenuItem(UINT id, DWORD flags, void*, void*, const WCHAR* text, ULONG units, ITfMenu** sub) override {
    if (sub) *sub = nullptr;
    // The text comes with a length and need not end in a null character, so exactly that many
    // units are copied.
    entries.push_back({id, flags, text ? std::u16string(text, units) : std::u16string()});
    return S_OK;
  }
  std::vector<LanguageBarState::Entry> entries;
};

// Looks through the items in the order they were added and returns the first that is a button. The
// reference from QueryInterface goes to the caller, who must release it.
ITfLangBarItemButton* firstButton(ThreadMgr* tm) {
  for (ITfLangBarItem* item : tm->items_) {
    ITfLangBarItemButton* button = nullptr;
    if (SUCCEEDED(item->QueryInterface(IID_ITfLangBarItemButton, reinterpret_cast<void**>(&button))) && button)
      return button;
  }
  return nullptr;
}

}  // namespace

std::optional<LanguageBarState> Harness::languageBar() const {
  ITfLangBarItemButton* button = firstButton(s_->tm);
  if (!button) return std::nullopt;
  LanguageBarState state;
  BSTR text = nullptr;
  if (SUCCEEDED(button->GetText(&text)) && text) {
    state.text = text;
    SysFreeString(text);
  }
  // Cleared so that a GetTooltipString() that succeeds without setting a string is not mistaken
  // for one that returned the text just freed.
  text = nullptr;
  if (SUCCEEDED(button->GetTooltipString(&text)) && text) {
    state.tooltip = text;
    SysFreeString(text);
  }
  RecordingMenu menu;
  button->InitMenu(&menu);
  state.menu = menu.entries;
  button->Release();
  return state;
}

// Passes an entry's id, as found in LanguageBarState::menu, to the button, whether or not the menu
// has such an entry. E_FAIL means that there is no button.
HRESULT Harness::chooseMenu(UINT id) {
  ITfLangBarItemButton* button = firstButton(s_->tm);
  if (!button) return E_FAIL;
  HRESULT hr = button->OnMenuSelect(id);
  button->Release();
  return hr;
}

HRESULT Harness::clickLanguageBar() {
  ITfLangBarItemButton* button = firstButton(s_->tm);
  if (!button) return E_FAIL;
  HRESULT hr = button->OnClick(TF_LBI_CLK_LEFT, POINT{}, nullptr);
  button->Release();
  return hr;
}

std::optional<FieldState> Harness::focused() const {
  Context* c = focusedContext(s_.get());
  if (!c) return std::nullopt;
  return stateOf(c);
}

std::optional<FieldState> Harness::field(const std::string& name) const {
  // Uses find() because the index operator would add an empty field for an unknown name.
  auto it = s_->fields.find(name);
  if (it == s_->fields.end() || !it->second->top()) return std::nullopt;
  return stateOf(it->second->top());
}

}  // namespace tovami::platform::tsf
