/*
 * Turns keys and menu commands into text in a composition, using a pinyin engine session and a
 * candidate menu. process() runs inside an edit session: it rejects stale commands, feeds the
 * engine, and lets publish() write the engine's commit and preedit text and rebuild the menu.
 * refreshLayout() then places the popup at the anchor, and applyRanking() may move one candidate
 * to the front. shownText and caret record what was last written, and same() compares them with
 * the document before more edits are made. revision marks the current menu and rankRevision the
 * current ranking request, so late commands and answers can be recognised. setContext() must
 * supply a context before process() can do anything.
 */
#include "textservice/service/typing.h"

#include <algorithm>
#include <cstring>

#include "platform/tsf/tsf_system.h"
#include "platform/tsf/user/tsf_keyboard_state.h"
#include "textservice/service/json_reader.h"
#include "textservice/service/keyboard_options.h"

namespace tovami::textservice {

// The position in this table is the bit number in the fuzzy mask, so entries must not be
// reordered. A mask of 9 has bits 0 and 3 set and turns on tovami_fuzzy_z_zh and tovami_fuzzy_n_l.
const char* const tovami_fuzzy_options[11] = {
    "tovami_fuzzy_z_zh",   "tovami_fuzzy_c_ch",   "tovami_fuzzy_s_sh",    "tovami_fuzzy_n_l",
    "tovami_fuzzy_f_h",    "tovami_fuzzy_r_l",    "tovami_fuzzy_an_ang",  "tovami_fuzzy_en_eng",
    "tovami_fuzzy_in_ing", "tovami_fuzzy_ian_iang", "tovami_fuzzy_uan_uang"};

namespace {

// Compared with <=, so a commit 119999 ms old still counts as context and one 120000 ms old does
// not.
constexpr std::uint64_t kContextWindowMs = 119999;

template <typename T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::u16string saveFailure() {
  return UserLanguageIsChinese() ? u"无法保存键盘模式" : u"Could not save keyboard mode";
}

// On success the caller owns the returned range and must release it. On failure range stays null,
// and a range delivered along with an unexpected count is released here.
bool defaultSelection(ITfContext* context, TfEditCookie ec, ITfRange*& range) {
  range = nullptr;
  TF_SELECTION selection{};
  ULONG fetched = 0;
  if (!context || FAILED(context->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched)) || fetched != 1 ||
      !selection.range) {
    if (selection.range) selection.range->Release();
    return false;
  }
  range = selection.range;
  return true;
}

}  // namespace

Typing::Typing(KeyboardClient& keyboard, ITfCompositionSink* sink, CandidateWindow& popup)
    : client(keyboard), compositionSink(sink), window(popup) {}

Typing::~Typing() {
  // Goes first, so the composition is revoked and the engine session destroyed while the context,
  // the candidate UI and the menu still exist.
  invalidate();
  SafeRelease(context);
  if (candidateUI) candidateUI->hide();
  SafeRelease(candidateUI);
  tovami_menu_dispose(&menu);
}

void Typing::setContext(ITfContext* next) {
  invalidate();
  // The new reference is taken before the old one is released, so passing the context already held
  // does not destroy it. A null context is accepted, and process() then returns E_FAIL.
  if (next) next->AddRef();
  SafeRelease(context);
  context = next;
  enabled = true;
  // A failed draw belongs to the old context; without a reset no later draw could clear it.
  window.lastResult = S_OK;
  // Text committed in one context must not serve as the preceding words for learning or ranking in
  // the next.
  recentCommit.clear();
}

// An engine session id means something only within the generation that created it. When this is
// false, callers forget the id instead of passing it to the engine.
bool Typing::sessionCurrent() const {
  return session && client.started() && client.generation && client.generation() == sessionGeneration;
}

// Turns typing off until setContext() enables it again. An empty argument leaves earlier
// pendingText untouched.
void Typing::fail(const std::u16string& keep) {
  if (!keep.empty()) pendingText = keep;
  enabled = false;
}

// ---- composition ----

HRESULT Typing::acquire(TfEditCookie ec) {
  // An open composition is reused only if its range passes safeCheck and same(). On a mismatch it
  // is left open, and the caller decides how to end it.
  if (composition) {
    ITfRange* range = nullptr;
    bool ok = SUCCEEDED(composition->GetRange(&range)) && range && safeCheck && safeCheck(ec, range) && same(ec);
    SafeRelease(range);
    return ok ? S_OK : E_ACCESSDENIED;
  }
  ITfRange* selected = nullptr;
  if (!defaultSelection(context, ec, selected)) return E_FAIL;
  // The selected text is about to be covered by the composition, so it is saved first; cancelling
  // writes it back. Text that may not be read stops the start altogether.
  replacedText.clear();
  if (!safeCheck || !safeCheck(ec, selected) || !readText || !readText(ec, selected, replacedText)) {
    selected->Release();
    return E_ACCESSDENIED;
  }
  ITfContextComposition* compositions = nullptr;
  HRESULT hr = context->QueryInterface(IID_ITfContextComposition, reinterpret_cast<void**>(&compositions));
  if (FAILED(hr)) {
    selected->Release();
    return hr;
  }
  hr = compositions->StartComposition(ec, selected, compositionSink, &composition);
  compositions->Release();
  if (FAILED(hr) || !composition) {
    selected->Release();
    return FAILED(hr) ? hr : E_ACCESSDENIED;
  }
  // The collapsed start point has backward gravity, so text inserted there leaves it in front. It
  // outlives a partial commit: the next composition finds it set and the popup stays where the
  // first one began.
  if (!anchor) {
    HRESULT step = selected->Clone(&anchor);
    if (SUCCEEDED(step)) step = anchor->Collapse(ec, TF_ANCHOR_START);
    if (SUCCEEDED(step)) step = anchor->SetGravity(ec, TF_GRAVITY_BACKWARD, TF_GRAVITY_BACKWARD);
    if (FAILED(step)) {
      selected->Release();
      return step;
    }
  }
  selected->Release();
  // A new composition covers the selection as it stands, so the recorded text is the replaced
  // text, with the caret at its end.
  shownText = replacedText;
  caret = shownText.size();
  return hr;
}

// Tells whether the document still matches what was last written: the selection must be collapsed
// at caret and the text must equal shownText. With "nihao" and caret 5, a selection moved to
// offset 2 fails, and so does text changed to "niha". The upper limit keeps the cast to LONG from
// overflowing.
bool Typing::same(TfEditCookie ec) {
  if (!composition || !context || caret > 2147483647ull) return false;
  ITfRange* range = nullptr;
  if (FAILED(composition->GetRange(&range)) || !range) return false;
  bool ok = false;
  ITfRange* point = nullptr;
  ITfRange* selected = nullptr;
  LONG moved = 0;
  if (SUCCEEDED(range->Clone(&point)) && point &&
      SUCCEEDED(point->ShiftStart(ec, static_cast<LONG>(caret), &moved, nullptr)) &&
      moved == static_cast<LONG>(caret) && SUCCEEDED(point->Collapse(ec, TF_ANCHOR_START)) &&
      defaultSelection(context, ec, selected) && safeCheck && safeCheck(ec, range)) {
    LONG a = 1, b = 1;
    std::u16string now;
    ok = SUCCEEDED(selected->CompareStart(ec, point, TF_ANCHOR_START, &a)) && a == 0 &&
         SUCCEEDED(selected->CompareEnd(ec, point, TF_ANCHOR_START, &b)) && b == 0 && readText &&
         readText(ec, range, now) && now == shownText;
  }
  SafeRelease(selected);
  SafeRelease(point);
  range->Release();
  return ok;
}

// Checks the selection rather than the composition, because mode commands also run when nothing is
// being composed.
bool Typing::allowed(TfEditCookie ec) {
  ITfRange* selected = nullptr;
  if (!defaultSelection(context, ec, selected)) return false;
  bool ok = safeCheck && safeCheck(ec, selected);
  selected->Release();
  return ok;
}

bool Typing::available() {
  if (window.lastResult < 0) return false;
  if (!enabled || !client.started()) return false;
  return client.ready();
}

// Puts a collapsed caret offset units after the start of the range. A shift that stops short
// counts as failure, so the caret never lands somewhere other than the recorded position.
HRESULT Typing::selection(TfEditCookie ec, ITfRange* range, std::uint64_t offset) {
  if (offset > 2147483647ull) return E_FAIL;
  ITfRange* point = nullptr;
  if (FAILED(range->Clone(&point)) || !point) return E_FAIL;
  LONG moved = 0;
  if (FAILED(point->ShiftStart(ec, static_cast<LONG>(offset), &moved, nullptr)) || moved != static_cast<LONG>(offset)) {
    point->Release();
    return E_FAIL;
  }
  point->Collapse(ec, TF_ANCHOR_START);
  TF_SELECTION sel{point, {TF_AE_NONE, FALSE}};
  HRESULT hr = context->SetSelection(ec, 1, &sel);
  point->Release();
  return hr;
}

// Writes the engine's state to the document in two steps: finished text first, which ends the
// composition, then the remaining preedit in the same or a new composition. Failures are only
// reported; process() disables typing and cancels.
HRESULT Typing::publish(TfEditCookie ec) {
  TovamiPinyinSnapshot snap{};
  if (tovami_pinyin_snapshot(client.table, session, &snap) != 0) return E_FAIL;
  asciiMode = snap.asciiMode != 0;
  ++revision;
  // The strings are copied here because the snapshot is disposed before the document is edited.
  std::u16string commit = wide(snap.commit ? snap.commit : "");
  std::u16string preedit = wide(snap.preedit ? snap.preedit : "");
  std::string commitUtf8 = snap.commit ? snap.commit : "";
  std::uint64_t snapCaret = snap.caret;
  tovami_pinyin_snapshot_dispose(&snap);

  bool committed = false;
  // Keeps the text that did not reach the document. With commit "你好" and preedit "ma", a failure
  // before the commit is done leaves "你好ma" in pendingText, and a later one leaves only "ma".
  auto failure = [&](HRESULT code) {
    pendingText = (committed ? std::u16string() : commit) + preedit;
    return code;
  };
  if (!composition) return failure(E_FAIL);
  ITfRange* range = nullptr;
  if (FAILED(composition->GetRange(&range)) || !range) return failure(E_FAIL);
  if (!commit.empty()) {
    HRESULT hr = range->SetText(ec, 0, commit.data(), static_cast<LONG>(commit.size()));
    if (FAILED(hr)) {
      range->Release();
      return failure(hr);
    }
    shownText = commit;
    // The caret is moved behind the committed text before the composition ends, because acquire()
    // starts the next composition at the current selection.
    ITfRange* after = nullptr;
    LONG moved = 0;
    hr = range->Clone(&after);
    if (SUCCEEDED(hr)) hr = after->ShiftStart(ec, static_cast<LONG>(commit.size()), &moved, nullptr);
    if (SUCCEEDED(hr) && moved != static_cast<LONG>(commit.size())) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = after->Collapse(ec, TF_ANCHOR_START);
    if (SUCCEEDED(hr)) {
      TF_SELECTION sel{after, {TF_AE_NONE, FALSE}};
      hr = context->SetSelection(ec, 1, &sel);
    }
    SafeRelease(after);
    if (SUCCEEDED(hr)) hr = composition->EndComposition(ec);
    range->Release();
    range = nullptr;
    if (FAILED(hr)) return failure(hr);
    committed = true;
    std::uint64_t now = GetTickCount64();
    // Special candidates are not learned, and they also empty recentCommit, so the next commit
    // gets no context from them. The context is worked out before recentCommit is overwritten, and
    // the generation lets learn() drop the entry if the engine has changed meanwhile.
    if (!specialCommit && postLearn) {
      std::uint64_t generation = client.generation ? client.generation() : 0;
      std::string before = !recentCommit.empty() && now - recentCommitTime <= kContextWindowMs
                               ? client.contextOf(recentCommit)
                               : std::string();
      postLearn(commitUtf8, before, generation);
    }
    recentCommit = specialCommit ? std::string() : commitUtf8;
    recentCommitTime = now;
    specialCommit = false;
    SafeRelease(composition);
    // The commit has replaced the selected text for good, so a later cancel must not bring it
    // back.
    replacedText.clear();
    shownText.clear();
  }
  SafeRelease(range);
  // Nothing is left to compose. After a commit the composition is already gone and cancel() only
  // clears state; after deleting the last letter it also restores the replaced text and ends the
  // composition.
  if (preedit.empty()) {
    cancel(ec);
    return S_OK;
  }
  if (!composition) {
    HRESULT hr = acquire(ec);
    if (FAILED(hr)) return failure(hr);
  }
  if (FAILED(composition->GetRange(&range)) || !range) return failure(E_FAIL);
  HRESULT hr = range->SetText(ec, 0, preedit.data(), static_cast<LONG>(preedit.size()));
  if (FAILED(hr)) {
    range->Release();
    return failure(hr);
  }
  shownText = preedit;
  // The limit keeps the caret inside the written text: an engine caret of 7 on a preedit of 5
  // units becomes 5.
  caret = std::min<std::uint64_t>(preedit.size(), snapCaret);
  hr = selection(ec, range, caret);
  range->Release();
  if (FAILED(hr)) return failure(hr);
  if (!buildMenu()) return failure(E_FAIL);
  show();
  return S_OK;
}

// Shared ending for cancel(), invalidate() and terminated(). Only a cancel calls EndComposition
// here; a terminated composition has already been ended, and an invalidation has no edit cookie
// and leaves the document to revokeComposition. Each way hides the menu, drops the anchor and
// raises revision, so a command aimed at the old menu is refused.
void Typing::endComposition(TfEditCookie ec, int how, ITfComposition* ended) {
  // how: 0 cancel, 1 invalidate, 2 terminated
  if (how != 2) {
    rankSlots.clear();
    rankIds.clear();
    ++rankRevision;
    if (neuralRanking && rankSend) rankSend(std::string(), rankRevision);
  }
  if (how == 1) {
    if (composition && revokeComposition) revokeComposition(composition, shownText, replacedText);
    SafeRelease(composition);
  } else if (composition && (how == 0 || composition == ended)) {
    ITfRange* range = nullptr;
    std::u16string now;
    // The replaced text is put back only if the range still holds what was last written. Otherwise
    // the application has changed it, and restoring would overwrite that change.
    if (SUCCEEDED(composition->GetRange(&range)) && range && readText && readText(ec, range, now) && now == shownText)
      range->SetText(ec, 0, replacedText.data(), static_cast<LONG>(replacedText.size()));
    SafeRelease(range);
    if (how == 0) composition->EndComposition(ec);
    SafeRelease(composition);
  }
  // Invalidation destroys the engine session, while the other endings only clear its input so it
  // can be used again. A session from an older generation is not passed to the engine in either
  // branch.
  if (how == 1) {
    if (session && sessionCurrent()) tovami_pinyin_destroy_session(client.table, session);
    session = 0;
  } else if (sessionCurrent()) {
    tovami_pinyin_clear(client.table, session);
  }
  tovami_menu_dispose(&menu);
  window.hide();
  if (candidateUI) candidateUI->hide();
  SafeRelease(anchor);
  replacedText.clear();
  shownText.clear();
  ++revision;
  specialCommit = false;
}

void Typing::cancel(TfEditCookie ec) { endComposition(ec, 0, nullptr); }

// Needs no edit cookie, so it can be called outside an edit session, as the destructor and
// setContext() do.
void Typing::invalidate() {
  KeyboardUse use(client);
  endComposition(0, 1, nullptr);
}

// Returns 1 only when the ended composition is the one held here, and 0 for null or another
// owner's.
int Typing::terminated(TfEditCookie ec, ITfComposition* ended) {
  if (!ended || ended != composition) return 0;
  KeyboardUse use(client);
  endComposition(ec, 2, ended);
  return 1;
}

// ---- commands ----

bool Typing::makeSession() {
  session = tovami_pinyin_create_session(client.table);
  if (!session) return false;
  std::uint64_t scratch = 0;
  // A session that cannot load the personal terms is destroyed at once, so typing never runs
  // without them. The restored revision is not needed here.
  if (!client.restorePersonal || !client.restorePersonal(session, &scratch)) {
    tovami_pinyin_destroy_session(client.table, session);
    session = 0;
    return false;
  }
  // The generation is recorded together with the new id, since sessionCurrent() compares the two.
  // Modes and preferences follow because they are kept in this object and must be handed to each
  // new session.
  sessionGeneration = client.generation();
  applyModes();
  applyCandidatePreferences();
  return true;
}

void Typing::applyModes() { tovami_pinyin_set_options(client.table, session, asciiMode, fullWidth, asciiPunct); }

void Typing::applyCandidatePreferences() {
  const RimeApi* api = client.table;
  if (!api || !session) return;
  // Options are written only where the engine's value differs, so an unchanged preference causes
  // no set_option call.
  auto set = [&](const char* name, bool value) {
    if ((api->get_option(session, name) != 0) != value) api->set_option(session, name, value);
  };
  set("tovami_typo", typo);
  for (int i = 0; i < 11; ++i) set(tovami_fuzzy_options[i], (fuzzy >> i) & 1);
  set("tovami_emoji", emoji);
}

// Returns 0 when the key is not for the menu and goes to the engine, 1 when the menu handled it, 2
// when a candidate was selected and must be published, and -1 when typing has to stop.
int Typing::menuKey(const NativeKey& key) {
  if (menu.count == 0 || asciiMode) return 0;
  const RimeApi* api = client.table;
  std::int32_t k = key.keysym;
  auto selectSlot = [&](std::uint64_t slot) {
    // Ranking can reorder the menu, so a slot is translated to the engine's own index before
    // selecting.
    if (!tovami_pinyin_select(api, session, menu.engineIndices[slot], 0)) return -1;
    if (menu.metadata[slot].kind != 0) specialCommit = true;
    return 2;
  };
  if (k >= '1' && k <= '9') {
    // With a page size of 5 on page 2, the key 3 gives i = 2 and slot 12. A digit beyond the page
    // or the list returns 1, so it is swallowed and does not reach the engine.
    std::uint64_t i = static_cast<std::uint64_t>(k - '1');
    if (i >= menu.pageSize || menu.pageSize * menu.page + i >= menu.count) return 1;
    return selectSlot(menu.pageSize * menu.page + i);
  }
  if (k == ' ') {
    if (menu.selection >= menu.count) return -1;
    return selectSlot(menu.selection);
  }
  if (k == '-' || k == '[' || k == 0xFF55 || k == 0xFF52) {
    // No page comes before page 0, so going back from there leaves the grid instead of turning.
    if (menu.grid && menu.page == 0) tovami_menu_grid(&menu, api, session, 0);
    else tovami_menu_turn(&menu, api, session, -1);
    return 1;
  }
  if (k == '=' || k == ']' || k == 0xFF54 || k == 0xFF56) {
    if (menu.grid) {
      // Outside the grid, the first step forward opens it with the current page as its top row.
      // This needs a candidate past this page: with page size 5 on page 0, slot 5 must load. If
      // the turn fails, the grid is closed again.
      tovami_menu_turn(&menu, api, session, 1);
    } else if (tovami_menu_load(&menu, api, session, (menu.page + 1) * menu.pageSize) &&
               (menu.page + 1) * menu.pageSize < menu.count) {
      std::uint64_t page = menu.page;
      menu.grid = 1;
      menu.topRow = page;
      if (!tovami_menu_turn(&menu, api, session, 1)) menu.grid = 0;
    }
    return 1;
  }
  if (k == 0xFF51 || k == 0xFF53) {
    // Without a grid these keys are left to the engine.
    if (!menu.grid) return 0;
    tovami_menu_move(&menu, k == 0xFF51 ? -1 : 1);
    return 1;
  }
  return 0;
}

// Kind 0 is a key, 1 picks a candidate, 2 and 3 turn the page back and forward, 4 only checks the
// document and applies changed preferences, 5 and 6 switch the ASCII mode, and 7 and 8 toggle
// punctuation and width. S_FALSE means the command no longer fits the current state. eaten stays
// false unless a branch sets it.
HRESULT Typing::process(TfEditCookie ec, const TypingCommand& command, bool& eaten) {
  eaten = false;
  if (!context) return E_FAIL;
  KeyboardUse use(client);
  // Ending the composition first lets followSpelling() run in this same call when engine options
  // have changed.
  if (engineOptionsChanged && composition) cancel(ec);
  // The runtime moves to a new spelling build only between compositions.
  if (!composition) client.followSpelling(fuzzy, typo);
  // cancel() sees that the session is not current and leaves the engine alone. The id is then
  // dropped, and makeSession() creates a new one when a key needs it.
  if (session && !sessionCurrent()) {
    cancel(ec);
    session = 0;
  }
  // Full width and English punctuation are shared through the options file.
  {
    KeyboardOptions file;
    platform::tsf::File folder = keyboard_options_detail::parent(optionsPath);
    if (!optionsPath.empty() && folder.valid() && keyboard_options_detail::read(optionsPath, file)) {
      // Clears only the message set by a failed read or save, so another status, such as a failed
      // learning reset, stays visible.
      if (statusMessage == saveFailure()) statusMessage.clear();
      if (file.fullWidth != fullWidth || file.englishPunctuation != asciiPunct) {
        fullWidth = file.fullWidth;
        asciiPunct = file.englishPunctuation;
        if (sessionCurrent()) applyModes();
      }
    } else {
      statusMessage = saveFailure();
    }
  }
  if (engineOptionsChanged) {
    if (composition) cancel(ec);
    applyCandidatePreferences();
    engineOptionsChanged = false;
  }
  // Raising revision makes candidate clicks and page turns aimed at the previous menu stale.
  auto rebuild = [&]() -> HRESULT {
    ++revision;
    if (!buildMenu()) {
      enabled = false;
      cancel(ec);
      return E_FAIL;
    }
    show();
    return S_OK;
  };
  if (command.kind == 4) {
    if (composition && !same(ec)) {
      invalidate();
    } else if (preferencesChanged) {
      freezeRanking();
      applyCandidatePreferences();
      if (composition && FAILED(rebuild())) return E_FAIL;
    }
    preferencesChanged = false;
    return S_OK;
  }
  // Done before anything else can change the input, so an answer computed for the old input cannot
  // reorder the new menu.
  freezeRanking();
  // A click on a menu shown at revision 12 arrives too late once a key has raised it to 13, and
  // could otherwise pick a different candidate.
  if (command.kind >= 1 && command.kind <= 3 && command.revision != revision) return S_FALSE;
  if (composition && !same(ec)) {
    invalidate();
    return S_FALSE;
  }
  if (preferencesChanged) {
    applyCandidatePreferences();
    preferencesChanged = false;
    if (composition) {
      if (FAILED(rebuild())) return E_FAIL;
      // The menu has just been rebuilt, so a command that pointed into the old one is dropped,
      // while a key still goes on.
      if (command.kind >= 1 && command.kind <= 3) return S_FALSE;
    }
  }
  int action = command.kind == 0 ? tovami_key_action(command.key.keysym, command.key.modifiers, asciiMode) : -1;
  // Such a key belongs to the application: the composition is cancelled and eaten stays false.
  if (command.kind == 0 && action == 0) {
    cancel(ec);
    return S_OK;
  }
  if (command.kind == 5 || command.kind == 6 || action == 2) {
    if (!available() || !allowed(ec)) return E_ACCESSDENIED;
    // Kind 6 commits the raw input before switching. Kind 5 and the key action discard it through
    // the cancel below.
    if (command.kind == 6 && !asciiMode && composition) {
      if (!tovami_pinyin_commit_raw(client.table, session)) return E_FAIL;
      HRESULT hr = publish(ec);
      if (FAILED(hr)) {
        enabled = false;
        cancel(ec);
        return hr;
      }
    }
    cancel(ec);
    recentCommit.clear();
    asciiMode = !asciiMode;
    if (session) applyModes();
    eaten = true;
    if (modeChanged) modeChanged(ec, kBadgeChinese + (asciiMode ? 1 : 0));
    return S_OK;
  }
  if (command.kind == 7 || command.kind == 8 || action == 3) {
    if (!available() || !allowed(ec)) return E_ACCESSDENIED;
    bool width = command.kind == 8;
    KeyboardOptions now;
    // The options file is changed first, and the modes here follow only if that worked. On failure
    // the key is still eaten, but the composition and modes stay as they were.
    if (toggleKeyboardOption(optionsPath, width ? kFullWidth : kEnglishPunctuation, now)) {
      statusMessage.clear();
      cancel(ec);
      recentCommit.clear();
      fullWidth = now.fullWidth;
      asciiPunct = now.englishPunctuation;
      if (session) applyModes();
      eaten = true;
      if (modeChanged) modeChanged(ec, width ? kBadgeHalf - (fullWidth ? 1 : 0) : kBadgeChinesePunct + (asciiPunct ? 1 : 0));
    } else {
      statusMessage = saveFailure();
      eaten = true;
    }
    return S_OK;
  }
  HRESULT hr = acquire(ec);
  if (FAILED(hr)) return hr;
  auto stop = [&]() {
    // The text must be saved before cancel() clears shownText.
    pendingText = shownText;
    enabled = false;
    cancel(ec);
    return E_FAIL;
  };
  // These are the conditions of available(), but a composition is open by now, so failure has to
  // go through stop() to close it.
  if (!enabled || window.lastResult < 0 || !client.ready()) return stop();
  if (!session && !makeSession()) return stop();
  if (command.kind == 1) {
    std::uint64_t slot = menu.count;
    // The command names the engine index, which stays the same when ranking moves the candidate to
    // another slot.
    for (std::uint64_t i = 0; i < menu.count; ++i)
      if (menu.engineIndices[i] == command.candidate) {
        slot = i;
        break;
      }
    if (slot == menu.count) return S_FALSE;
    if (tovami_pinyin_select(client.table, session, command.candidate, 0)) {
      if (menu.metadata[slot].kind != 0) specialCommit = true;
      eaten = true;
    }
  } else if (command.kind == 2 || command.kind == 3) {
    if (tovami_menu_turn(&menu, client.table, session, command.kind == 2 ? -1 : 1)) {
      eaten = true;
      ++revision;
      show();
    }
    return S_OK;
  } else {
    int r = menuKey(command.key);
    if (r == -1) return stop();
    if (r == 1) {
      eaten = true;
      ++revision;
      show();
      return S_OK;
    }
    if (r == 2) {
      eaten = true;
    } else {
      std::int32_t key = tovami_key_normalize(command.key.keysym, command.key.modifiers, asciiMode);
      // Punctuation typed while a special candidate is highlighted may commit it. Setting
      // specialCommit beforehand keeps that text out of learning; letters, digits and space are
      // excluded by the range tests.
      if (composition && menu.selection < menu.count && menu.metadata[menu.selection].kind != 0 && key > 0x20 &&
          key < 0x7F && !((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z')))
        specialCommit = true;
      eaten = tovami_pinyin_process_key(client.table, session, key, command.key.modifiers) != 0;
      if (emoji && (key == 0xFF50 || key == 0xFF51 || key == 0xFF53 || key == 0xFF57) &&
          (!client.refreshEmoji || !client.refreshEmoji(session)))
        return stop();
    }
  }
  // Runs even if the engine refused the key, because acquire() may just have opened a composition.
  // With no commit and no preedit, publish() closes it again.
  hr = publish(ec);
  if (FAILED(hr)) {
    // Covers the case where publish() fails before it has read any text from the engine.
    if (pendingText.empty()) pendingText = shownText;
    enabled = false;
    cancel(ec);
    return hr;
  }
  std::int32_t k = command.key.keysym;
  // Ranking is requested only after letters and the two listed keys. Digits and space pick
  // candidates, and paging leaves the order alone.
  if (command.kind == 0 && (k == 0xFF08 || k == 0xFFFF || (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z')))
    requestRanking();
  return hr;
}

// ---- ranking ----

std::string Typing::rankContext() {
  std::uint64_t now = GetTickCount64();
  if (recentCommit.empty() || now - recentCommitTime > kContextWindowMs) return {};
  return client.contextOf(recentCommit);
}

// The revision rises even when nothing is sent for ranking, so an answer still on its way no
// longer matches.
void Typing::skipRanking(const std::string& reason, std::uint64_t eligible) {
  ++rankRevision;
  if (rankSkipped) rankSkipped(reason, eligible, rankRevision);
}

void Typing::freezeRanking() {
  rankSlots.clear();
  rankIds.clear();
  ++rankRevision;
  if (neuralRanking && rankSend) rankSend(std::string(), rankRevision);
}

void Typing::requestRanking() {
  if (!neuralRanking || !rankSend || !composition || asciiMode) return;
  // Ranking is limited to an untouched first page, because reordering would move entries under a
  // user who has already navigated.
  if (menu.page != 0 || menu.grid || menu.selection != 0) return skipRanking("navigation", 0);
  if (menu.count == 0) return skipRanking("no_comparable_candidates", 0);
  std::string before = rankContext();
  const char* input = client.table && session ? client.table->get_input(session) : nullptr;
  std::string raw = input ? input : "";
  if (raw.empty() || raw.size() > 256 || before.size() > 2048) return skipRanking("input_bounds", 0);
  if (client.table->get_caret_pos(session) != raw.size()) return skipRanking("caret_not_at_end", 0);
  if (!client.han(menu.texts[0])) return skipRanking("non_chinese", 0);
  std::string candidates;
  const TovamiCandidateMetadata& first = menu.metadata[0];
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(menu.count, 27); ++i) {
    const TovamiCandidateMetadata& m = menu.metadata[i];
    // Only ordinary Chinese candidates covering the same input span as the first are comparable.
    // If the first spans 0 to 5, one spanning 0 to 2 is left out.
    if (m.kind != 0 || m.start != first.start || m.end != first.end || !(m.start < m.end) || !client.han(menu.texts[i]))
      continue;
    std::string id = "c" + std::to_string(menu.engineIndices[i]);
    // The two lists run in parallel: entry k of rankIds is the id of menu slot rankSlots[k]. An
    // engine index of 7 becomes the id "c7".
    rankSlots.push_back(i);
    rankIds.push_back(id);
    if (!candidates.empty()) candidates += ",";
    candidates += "{\"id\":" + quoted(wide(id)) + ",\"text\":" + quoted(wide(menu.texts[i])) +
                  ",\"source\":" + quoted(wide(std::string(m.source, strnlen(m.source, sizeof m.source)))) +
                  ",\"start\":" + std::to_string(m.start) + ",\"end\":" + std::to_string(m.end) + "}";
  }
  if (rankSlots.size() < 2) {
    // The count is taken before the lists are cleared. Empty lists make applyRanking() ignore any
    // answer.
    std::uint64_t eligible = rankSlots.size();
    rankSlots.clear();
    rankIds.clear();
    return skipRanking("no_comparable_candidates", eligible);
  }
  std::string body = "\"input\":" + quoted(wide(raw)) + ",\"before\":" + quoted(wide(before)) + ",\"candidates\":[" +
                     candidates + "]";
  ++rankRevision;
  rankSend(body, rankRevision);
}

// Returns 0 when the menu was reordered and 1 when the answer was ignored. An answer may only move
// one candidate to the front and must keep the rest in order: for c0, c1, c2 it may say c2, c0, c1
// but not c2, c1, c0.
int Typing::applyRanking(TfEditCookie ec, const WireMessage& answer) {
  KeyboardUse use(client);
  if (!session || !sessionCurrent() || !neuralRanking || rankIds.empty() || answer.revision != rankRevision) return 1;
  if (!same(ec)) return 1;
  if (!answer.rankOk || answer.rankIds.size() != rankIds.size()) return 1;
  auto at = std::find(rankIds.begin(), rankIds.end(), answer.rankIds[0]);
  if (at == rankIds.end()) return 1;
  std::uint64_t k = static_cast<std::uint64_t>(at - rankIds.begin());
  std::vector<std::string> expected{rankIds[k]};
  for (std::uint64_t i = 0; i < rankIds.size(); ++i)
    if (i != k) expected.push_back(rankIds[i]);
  if (expected != answer.rankIds) return 1;
  // k counts within rankSlots, not the menu: with slots 0, 2, 5 and k = 2, slot 5 is promoted.
  if (!buildMenu() || !tovami_menu_promote_slots(&menu, rankSlots.data(), rankSlots.size(), k)) return 1;
  ++revision;
  show();
  return 0;
}

// Menu callback, with self being the Typing object that buildMenu() passes. If the client cannot
// order the texts, the engine's order is kept, and 1 is still returned so the menu can be built.
int Typing::rank(void* self, const char* const* texts, std::uint64_t n, const unsigned char* flags,
                 std::uint64_t* order) {
  auto* t = static_cast<Typing*>(self);
  std::string before = t->rankContext();
  char error[256] = {};
  int ok = t->client.order ? t->client.order(texts, n, flags, before.c_str(), order, error, sizeof error) : 0;
  t->rankingError.assign(error, strnlen(error, sizeof error));
  if (!ok)
    for (std::uint64_t p = 0; p < n; ++p) order[p] = p;
  return 1;
}

int Typing::candidateKind(void* self, RimeSessionId s, std::uint64_t index, TovamiCandidateMetadata* out) {
  auto* t = static_cast<Typing*>(self);
  return t->client.candidateMetadata && t->client.candidateMetadata(s, index, out) ? 1 : 0;
}

// ---- display ----

bool Typing::buildMenu() {
  if (!tovami_menu_build_typed(&menu, client.table, session, pageSize, &Typing::rank, this, &Typing::candidateKind,
                               this))
    return false;
  // A menu built while the client stopped being ready counts as a failure.
  return client.started() && client.ready();
}

void Typing::show() {
  // Passes the candidate texts to the UI element without drawing the popup. Its position needs a
  // text extent, which refreshLayout() gets with an edit cookie.
  if (composition && menu.count > 0 && tovami_menu_prepare(&menu, client.table, session)) {
    std::vector<std::u16string> strings;
    for (std::uint64_t i = 0; i < menu.count; ++i) strings.push_back(wide(menu.texts[i]));
    ITfDocumentMgr* doc = nullptr;
    if (context) context->GetDocumentMgr(&doc);
    if (candidateUI)
      candidateUI->present(std::move(strings), static_cast<UINT>(menu.selection), static_cast<UINT>(menu.pageSize),
                           static_cast<UINT>(menu.page), doc);
    SafeRelease(doc);
  } else {
    window.hide();
    if (candidateUI) candidateUI->hide();
  }
}

// Places the popup for the menu that had forRevision. A newer menu gives S_FALSE, and a
// composition that no longer matches the document is invalidated instead of being drawn.
HRESULT Typing::refreshLayout(TfEditCookie ec, std::uint64_t forRevision) {
  if (!context || !composition || menu.count == 0 || forRevision != revision) return S_FALSE;
  if (!sessionCurrent()) {
    invalidate();
    return S_FALSE;
  }
  ITfRange* range = nullptr;
  bool ok = SUCCEEDED(composition->GetRange(&range)) && range && safeCheck && safeCheck(ec, range) && same(ec);
  SafeRelease(range);
  if (!ok) {
    invalidate();
    return E_ACCESSDENIED;
  }
  auto hideAll = [&]() {
    window.hide();
    if (candidateUI) candidateUI->popup = nullptr;
  };
  if (!anchor) {
    hideAll();
    return E_FAIL;
  }
  ITfRange* point = nullptr;
  ITfContextView* view = nullptr;
  RECT extent{};
  BOOL clipped = FALSE;
  void* owner = nullptr;
  HRESULT hr = anchor->Clone(&point);
  if (SUCCEEDED(hr)) hr = context->GetActiveView(&view);
  if (SUCCEEDED(hr)) hr = view->GetTextExt(ec, point, &extent, &clipped);
  if (SUCCEEDED(hr)) hr = view->GetWnd(&owner);
  SafeRelease(point);
  SafeRelease(view);
  if (FAILED(hr)) {
    hideAll();
    return hr;
  }
  // A clipped or zero-height extent gives no usable position, so the popup is hidden and S_FALSE
  // returned.
  if (clipped || extent.top >= extent.bottom || extent.right < extent.left) {
    hideAll();
    return S_FALSE;
  }
  // A caret has no width, so an extent from 100 to 100 is widened to 100 to 101.
  if (extent.right == extent.left) extent.right = extent.left + 1;
  std::uint64_t first, visible;
  // With page size 5, top row 2 and 22 candidates, drawing starts at slot 10. Three rows would
  // hold 15, but only the 12 remaining are shown.
  if (menu.grid) {
    first = menu.pageSize * menu.topRow;
    visible = std::min(tovami_menu_row_count(&menu) * menu.pageSize, menu.count > first ? menu.count - first : 0);
  } else {
    first = menu.pageSize * menu.page;
    visible = tovami_menu_visible_count(&menu);
  }
  // When the UI element is not to be shown, the own popup stays hidden, and this counts as
  // success.
  if (candidateUI && !candidateUI->shown()) {
    window.hide();
    return S_OK;
  }
  std::vector<NativeCandidate> items;
  for (std::uint64_t i = first; i < first + visible; ++i)
    items.push_back({wide(menu.texts[i]), u"", menu.engineIndices[i], menu.metadata[i].kind != 0});
  // There is also a next page when the engine has not been read to its end, even if no loaded
  // candidate lies beyond.
  bool hasNext = !menu.exhausted || first + visible < menu.count;
  CaretRect caretRect{extent.left, extent.top, extent.right, extent.bottom};
  HWND ownerWindow = static_cast<HWND>(owner);
  // The window numbers its items from 0, so the selection is passed relative to first: slot 12
  // with first 10 becomes 2.
  if (window.show(ownerWindow, caretRect, items, menu.selection >= first ? menu.selection - first : 0, menu.page > 0,
                  hasNext, revision, palette, menu.pageSize, menu.grid != 0, candidateSize, true)) {
    if (candidateUI) candidateUI->popup = &window;
    return S_OK;
  }
  if (candidateUI) candidateUI->popup = nullptr;
  return E_FAIL;
}

// ---- vocabulary and learning ----

const char* Typing::vocabulary(const WireMessage& message, std::uint64_t& out) {
  out = 0;
  // The engine session is in use while composing, so vocabulary work is turned away with revision
  // 0.
  if (composition) return "busy";
  KeyboardUse use(client);
  if (session && !sessionCurrent()) session = 0;
  if (!enabled || window.lastResult < 0 || !client.started()) return "rejected";
  if (!client.ready()) return "rejected";
  if (!session && !makeSession()) return "rejected";
  if (message.op == u"vocabulary_query") {
    return client.restorePersonal && client.restorePersonal(session, &out) ? "ok" : "rejected";
  }
  if (message.op == u"vocabulary_publish") {
    std::vector<TovamiKeyboardTerm> terms;
    // The terms point into the strings of message, which must stay unchanged until
    // publishPersonal() returns.
    for (const auto& t : message.terms) terms.push_back({t.id.c_str(), t.text.c_str(), t.reading.c_str()});
    if (client.publishPersonal &&
        client.publishPersonal(session, message.vocabularyRevision, terms.empty() ? nullptr : terms.data(), terms.size())) {
      out = message.vocabularyRevision;
      return "ok";
    }
    return "rejected";
  }
  return "rejected";
}

void Typing::learn(const std::string& committed, const std::string& before, std::uint64_t generation) {
  // An entry posted under an older generation is dropped, since the engine it came from has been
  // replaced.
  if (!client.started() || !client.learn || !client.generation || client.generation() != generation) return;
  KeyboardUse use(client);
  char error[256] = {};
  client.learn(committed.c_str(), before.c_str(), error, sizeof error);
  // The length is bounded by the buffer, so a message filling it without a terminator is still
  // read correctly. Success leaves the text empty, which clears an earlier error.
  rankingError.assign(error, strnlen(error, sizeof error));
}

void Typing::resetLearning(bool chinese) {
  // Destroys the current engine session before the learned words are reset; the next key creates a
  // new one.
  invalidate();
  KeyboardUse use(client);
  char error[256] = {};
  if (client.started() && client.resetLearning && client.resetLearning(error, sizeof error))
    statusMessage.clear();
  else
    statusMessage = chinese ? u"无法重置已学词语" : u"Could not reset learned words";
}

}  // namespace tovami::textservice
