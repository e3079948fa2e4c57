/*
 * Exercises the harness itself: when edit sessions run and which cookies they accept, how range
 * anchors move under edits, and what the view and the recording managers report. The fixture
 * focuses one field and holds its top context for the length of a test. Tests reach the text
 * through run(), which wraps a lambda in a Session and requests it on that context. The lambda's
 * result comes back through DoEditSession into the session out-parameter, separate from the result
 * of the request itself.
 */
#include "platform/tsf/tsf_harness.h"

#include <gtest/gtest.h>

namespace tovami::platform::tsf {
namespace {

// A small edit session that runs a function with its cookie.
template <typename F>
class Session final : public ITfEditSession {
 public:
  explicit Session(F f) : f_(f) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = riid == IID_IUnknown || riid == IID_ITfEditSession ? this : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count starts at 1 for the creator, and the private destructor leaves this as the way to
  // destroy a session. The new count is copied to a local because refs_ is gone after the delete.
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT DoEditSession(TfEditCookie ec) override { return f_(ec); }

 private:
  ~Session() = default;
  ULONG refs_ = 1;
  F f_;
};

template <typename F>
HRESULT run(ITfContext* c, TfClientId id, DWORD flags, F f, HRESULT* session) {
  auto* s = new Session<F>(f);
  HRESULT hr = c->RequestEditSession(id, s, flags, session);
  // Drops only the creator's reference. A queued session lives on through the harness's reference
  // until flush(), so whatever its lambda captured by reference must still exist then.
  s->Release();
  return hr;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.focus("f");
    ITfDocumentMgr* doc = nullptr;
    host_.threadMgr()->GetFocus(&doc);
    doc->GetTop(&context_);
    doc->Release();
  }
  // Gives back the reference GetTop handed out in SetUp, before host_ is destroyed with the
  // fixture.
  void TearDown() override { context_->Release(); }
  Harness host_;
  ITfContext* context_ = nullptr;
};

TEST_F(HarnessTest, CookiesAreCheckedAndSessionsRunWhenAllowed) {
  HRESULT session = E_FAIL;
  TfEditCookie kept = 0;
  ASSERT_EQ(run(context_, host_.clientId(), TF_ES_SYNC | TF_ES_READWRITE, [&](TfEditCookie ec) {
    kept = ec;
    ITfRange* start = nullptr;
    context_->GetStart(ec, &start);
    HRESULT hr = start->SetText(ec, 0, u"hello", 5);
    start->Release();
    return hr;
  }, &session), S_OK);
  EXPECT_EQ(session, S_OK);
  EXPECT_EQ(host_.focused()->text, u"hello");
  // A cookie outside its session, or a read cookie for writing, is refused.
  ITfRange* r = nullptr;
  EXPECT_EQ(context_->GetStart(kept, &r), TF_E_NOLOCK);
  // The request succeeds because a read lock is granted; the refused write shows up only in
  // session, as the lambda's own result.
  ASSERT_EQ(run(context_, host_.clientId(), TF_ES_READ, [&](TfEditCookie ec) {
    ITfRange* start = nullptr;
    context_->GetStart(ec, &start);
    HRESULT hr = start->SetText(ec, 0, u"x", 1);
    start->Release();
    return hr;
  }, &session), S_OK);
  EXPECT_EQ(session, TF_E_NOLOCK);
  // An asynchronous session waits for the flush; a synchronous one inside a session is refused.
  bool ran = false;
  ASSERT_EQ(run(context_, host_.clientId(), TF_ES_ASYNC | TF_ES_READ, [&](TfEditCookie) {
    ran = true;
    HRESULT inner = S_OK;
    // Runs while the outer session holds the lock, so it cannot be granted at once and, being
    // synchronous, is not queued either.
    run(context_, host_.clientId(), TF_ES_SYNC | TF_ES_READ, [](TfEditCookie) { return S_OK; }, &inner);
    EXPECT_EQ(inner, TF_E_LOCKED);
    return S_OK;
  }, &session), S_OK);
  EXPECT_EQ(session, TF_S_ASYNC);
  EXPECT_FALSE(ran);
  host_.flush();
  EXPECT_TRUE(ran);
  // An id other than the harness's own is rejected by the request itself, hence the check on the
  // return value rather than on session.
  EXPECT_EQ(run(context_, host_.clientId() + 1, TF_ES_READ, [](TfEditCookie) { return S_OK; }, &session), E_INVALIDARG);
}

TEST_F(HarnessTest, AnchorsFollowTheirGravity) {
  host_.insert(u"abcdef");
  HRESULT session;
  run(context_, host_.clientId(), TF_ES_SYNC | TF_ES_READWRITE, [&](TfEditCookie ec) {
    ITfRange* middle = nullptr;
    context_->GetStart(ec, &middle);
    LONG moved = 0;
    // The range starts empty at 0, so the end goes out to 4 first and the start then moves to 2,
    // leaving [2, 4) of "abcdef".
    middle->ShiftEnd(ec, 4, &moved, nullptr);
    middle->ShiftStart(ec, 2, &moved, nullptr);  // "cd", backward start, forward end
    ITfRange* edit = nullptr;
    middle->Clone(&edit);
    edit->Collapse(ec, TF_ANCHOR_START);
    edit->SetText(ec, 0, u"XY", 2);  // at the backward start: the start stays before it
    WCHAR buf[16];
    ULONG got = 0;
    middle->GetText(ec, 0, buf, 16, &got);
    EXPECT_EQ(std::u16string(buf, got), u"XYcd");
    ITfRange* after = nullptr;
    middle->Clone(&after);
    after->Collapse(ec, TF_ANCHOR_END);
    after->SetText(ec, 0, u"Z", 1);  // insertion at the end: the forward end moves past it
    middle->GetText(ec, 0, buf, 16, &got);
    EXPECT_EQ(std::u16string(buf, got), u"XYcdZ");
    // With forward gravity the start moves past what is inserted at it.
    middle->SetGravity(ec, TF_GRAVITY_FORWARD, TF_GRAVITY_FORWARD);
    ITfRange* front = nullptr;
    middle->Clone(&front);
    front->Collapse(ec, TF_ANCHOR_START);
    // Inserted at 2 in "abXYcdZef": the start moves to 3 and the end from 7 to 8, so the range's
    // text is unchanged.
    front->SetText(ec, 0, u"-", 1);
    middle->GetText(ec, 0, buf, 16, &got);
    EXPECT_EQ(std::u16string(buf, got), u"XYcdZ");
    front->Release();
    edit->Release();
    after->Release();
    middle->Release();
    return S_OK;
  }, &session);
  EXPECT_EQ(host_.focused()->text, u"ab-XYcdZef");
}

TEST_F(HarnessTest, ScriptedExtentsAndRecordingManagers) {
  host_.setExtents(RECT{10, 20, 30, 40}, RECT{0, 0, 800, 600});
  ITfContextView* view = nullptr;
  ASSERT_EQ(context_->GetActiveView(&view), S_OK);
  HRESULT session;
  run(context_, host_.clientId(), TF_ES_SYNC | TF_ES_READ, [&](TfEditCookie ec) {
    ITfRange* start = nullptr;
    context_->GetStart(ec, &start);
    RECT rc{};
    BOOL clipped = TRUE;
    EXPECT_EQ(view->GetTextExt(ec, start, &rc, &clipped), S_OK);
    EXPECT_EQ(rc.left, 10);
    EXPECT_EQ(rc.bottom, 40);
    start->Release();
    return S_OK;
  }, &session);
  RECT screen{};
  view->GetScreenExt(&screen);
  EXPECT_EQ(screen.right, 800);
  view->Release();

  ITfLangBarItemMgr* items = nullptr;
  ASSERT_EQ(host_.threadMgr()->QueryInterface(IID_ITfLangBarItemMgr, reinterpret_cast<void**>(&items)), S_OK);
  // Starts non-zero so that the zero below proves GetItemNum wrote it.
  ULONG count = 7;
  items->GetItemNum(&count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(items->RemoveItem(nullptr), E_INVALIDARG);
  items->Release();
  ITfUIElementMgr* elements = nullptr;
  ASSERT_EQ(host_.threadMgr()->QueryInterface(IID_ITfUIElementMgr, reinterpret_cast<void**>(&elements)), S_OK);
  EXPECT_EQ(elements->UpdateUIElement(3), E_INVALIDARG);
  elements->Release();
  // The refused RemoveItem and UpdateUIElement calls must leave no entry behind.
  EXPECT_TRUE(host_.record().empty());
}

}  // namespace
}  // namespace tovami::platform::tsf
