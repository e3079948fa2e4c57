/*
 * Wraps librime's function table in plain C calls that tolerate a missing table or session. A
 * session comes from tovami_pinyin_create_session, which refuses a table lacking the members
 * needed later; keys, options and selections then act on it, and tovami_pinyin_snapshot reads the
 * outcome back. Text leaves through copy(), so librime's own buffers can be freed before the call
 * returns. What a caller receives is malloc memory that goes back through the matching dispose
 * function. This code holds no state between calls: it lives in the librime session.
 */
#include "textservice/pinyin/pinyin.h"

#include "textservice/pinyin/utf8.h"

#include <cstdlib>
#include <cstring>

namespace {

// The cast relies on RimeApi being the first member of TovamiRimeApi. Members after it may be read
// only once tovami_pinyin_api_supported has accepted the table.
const TovamiRimeApi* extended(const RimeApi* api) { return reinterpret_cast<const TovamiRimeApi*>(api); }

// librime's rule for grown tables: a member is there when it starts inside the declared size.
bool present(const RimeApi* api, std::size_t offset) {
  // data_size leaves out its own int, hence the addition. A table declaring sizeof(RimeApi) -
  // sizeof(int) ends exactly where highlight_candidate starts, so that member counts as absent.
  return api && offset < static_cast<std::size_t>(api->data_size) + sizeof(int);
}

// The size test has to come first: it keeps a member beyond the table's end from being read. A
// member inside the size but null counts as absent too.
#define TOVAMI_HAS(api, type, member) \
  (present(api, offsetof(type, member)) && reinterpret_cast<const type*>(api)->member)

// A heap copy of a valid UTF-8 text; a missing text is the empty text.
char* copy(const char* text) {
  if (!text) text = "";
  std::size_t n = std::strlen(text);
  std::uint64_t units = 0;
  // Ill-formed text gives nullptr just as a failed allocation does, so callers handle both as one
  // failure.
  if (!tovami_pinyin_utf16_position(text, n, &units)) return nullptr;
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out) std::memcpy(out, text, n + 1);
  return out;
}

}  // namespace

extern "C" {

// Here n is a byte count that must end on a code point boundary: for E4 BD A0 followed by "a", n =
// 3 gives 1 and n = 2 is refused. On failure *out keeps its old value.
int tovami_pinyin_utf16_position(const char* text, std::size_t n, std::uint64_t* out) {
  if (!text || !out) return 0;
  // Refuses an n that runs past the terminator, such as "ab" with 3, before the decoder could read
  // beyond it.
  if (strnlen(text, n) < n) return 0;
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < n;) {
    char32_t c;
    if (!tovami::keyboard_utf8::Next(text, n, i, c)) return 0;
    units += c > 0xFFFF ? 2 : 1;
  }
  *out = units;
  return 1;
}

// tovami_pinyin_candidates calls candidate_list_from_index without a check of its own, so a table
// lacking it is turned away here, before a session exists.
int tovami_pinyin_api_supported(const RimeApi* api) {
  return api && TOVAMI_HAS(api, TovamiRimeApi, highlight_candidate_on_current_page) &&
                 TOVAMI_HAS(api, TovamiRimeApi, change_page) && TOVAMI_HAS(api, TovamiRimeApi, highlight_candidate) &&
                 TOVAMI_HAS(api, RimeApi, candidate_list_from_index)
             ? 1
             : 0;
}

RimeSessionId tovami_pinyin_create_session(const RimeApi* api) {
  if (!tovami_pinyin_api_supported(api)) return 0;
  RimeSessionId session = api->create_session();
  if (!session) return 0;
  // A session that can't take the schema is destroyed at once; the caller gets 0, which the other
  // functions treat as no session.
  if (!api->select_schema(session, "tovami_pinyin")) {
    api->destroy_session(session);
    return 0;
  }
  return session;
}

void tovami_pinyin_destroy_session(const RimeApi* api, RimeSessionId session) {
  if (api && session) api->destroy_session(session);
}

void tovami_pinyin_clear(const RimeApi* api, RimeSessionId session) {
  if (api && session) api->clear_composition(session);
}

void tovami_pinyin_set_options(const RimeApi* api, RimeSessionId session, int ascii, int fullWidth, int asciiPunct) {
  if (!api || !session) return;
  api->set_option(session, "ascii_mode", ascii != 0);
  // ASCII mode wins over full width: ascii = 1 with fullWidth = 1 leaves full_shape off.
  api->set_option(session, "full_shape", ascii == 0 && fullWidth != 0);
  api->set_option(session, "ascii_punct", asciiPunct != 0);
}

int tovami_pinyin_process_key(const RimeApi* api, RimeSessionId session, std::int32_t keysym, std::uint32_t mask) {
  if (!api || !session || keysym < 0) return 0;
  int taken = api->process_key(session, keysym, static_cast<int>(mask)) ? 1 : 0;
  // An unmodified 0xFF1B that the engine took also clears whatever composition is left; with a
  // modifier, or when not taken, the composition is left alone.
  if (taken && keysym == 0xFF1B && mask == 0) api->clear_composition(session);
  return taken;
}

int tovami_pinyin_commit_raw(const RimeApi* api, RimeSessionId session) {
  if (!api || !session) return 0;
  // Full shape would widen the raw letters, so it is off while the key runs and put back only if
  // it was on. The learning option is likewise set for this one key, and must be reset whether or
  // not the key was taken.
  bool full = api->get_option(session, "full_shape");
  if (full) api->set_option(session, "full_shape", False);
  api->set_option(session, "_tovami_learn_raw_english", True);
  int result = api->process_key(session, 0xFF0D, 0) ? 1 : 0;
  api->set_option(session, "_tovami_learn_raw_english", False);
  if (full) api->set_option(session, "full_shape", True);
  return result;
}

int tovami_pinyin_select(const RimeApi* api, RimeSessionId session, std::size_t index, int onPage) {
  if (!api || !session) return 0;
  return (onPage ? api->select_candidate_on_current_page(session, index) : api->select_candidate(session, index)) ? 1 : 0;
}

int tovami_pinyin_highlight(const RimeApi* api, RimeSessionId session, std::size_t index, int onPage) {
  // Unlike selecting, highlighting uses members beyond librime's own table, so the table is
  // checked again here.
  if (!api || !session || !tovami_pinyin_api_supported(api)) return 0;
  const TovamiRimeApi* x = extended(api);
  return (onPage ? x->highlight_candidate_on_current_page(session, index) : x->highlight_candidate(session, index)) ? 1 : 0;
}

int tovami_pinyin_candidates(const RimeApi* api, RimeSessionId session, std::uint64_t start, std::uint64_t n,
                             char*** out, std::uint64_t* count) {
  if (!out || !count) return 0;
  *out = nullptr;
  *count = 0;
  // The first limit lets start fit the int librime takes; the second keeps n times an 8-byte
  // pointer within 64 bits. Both outputs are already cleared, so a refusal leaves nothing to
  // dispose.
  if (start > 2147483647ull || n > 2305843009213693951ull || !api || !session) return 0;
  if (n == 0) return 1;
  RimeCandidateListIterator it;
  std::memset(&it, 0, sizeof it);
  // No list at this index is a success with no candidates: the result is 1, *out stays null and
  // *count 0.
  if (!api->candidate_list_from_index(session, &it, static_cast<int>(start))) return 1;
  auto** texts = static_cast<char**>(std::calloc(static_cast<std::size_t>(n), sizeof(char*)));
  if (!texts) {
    api->candidate_list_end(&it);
    return 0;
  }
  std::uint64_t got = 0;
  while (got < n && api->candidate_list_next(&it)) {
    char* text = copy(it.candidate.text);
    // One unusable text drops the whole list. The iterator has to be ended on this path as well.
    if (!text) {
      tovami_pinyin_candidates_dispose(texts, got);
      api->candidate_list_end(&it);
      return 0;
    }
    texts[got++] = text;
  }
  api->candidate_list_end(&it);
  *out = texts;
  *count = got;
  return 1;
}

void tovami_pinyin_candidates_dispose(char** texts, std::uint64_t count) {
  if (!texts) return;
  for (std::uint64_t i = 0; i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

void tovami_pinyin_snapshot_dispose(TovamiPinyinSnapshot* s) {
  if (!s) return;
  std::free(s->preedit);
  std::free(s->commit);
  // The arrays come from calloc, so slots not yet filled are null and free() ignores them; a
  // half-built snapshot can be disposed.
  if (s->texts)
    for (std::uint64_t i = 0; i < s->count; ++i) std::free(s->texts[i]);
  if (s->comments)
    for (std::uint64_t i = 0; i < s->count; ++i) std::free(s->comments[i]);
  std::free(s->texts);
  std::free(s->comments);
  // Zeroing makes a second dispose of the same snapshot do nothing.
  std::memset(s, 0, sizeof *s);
}

// Returns 0 on success, 4 without a session, 5 when the table is missing or librime gives no
// context or status, and 6 when out is null or the content can't be used.
int tovami_pinyin_snapshot(const RimeApi* api, RimeSessionId session, TovamiPinyinSnapshot* out) {
  if (!out) return 6;
  std::memset(out, 0, sizeof *out);
  if (!session) return 4;
  if (!api) return 5;
  // Zeroed with {} rather than librime's RIME_STRUCT, whose {0} clang takes for fields left out.
  RimeContext context{};
  // librime goes by the data_size set here to tell which members the struct has.
  RIME_STRUCT_INIT(RimeContext, context);
  RimeStatus status{};
  RIME_STRUCT_INIT(RimeStatus, status);
  if (!api->get_context(session, &context)) return 5;
  if (!api->get_status(session, &status)) {
    api->free_context(&context);
    return 5;
  }
  // Bad content is noted rather than returned at once, so that the context and status are freed in
  // one place below.
  bool usable = true;
  out->preedit = copy(context.composition.preedit);
  int n = context.menu.num_candidates;
  if (!out->preedit || n < 0 || n > 9 || context.menu.page_no < 0) usable = false;
  if (usable && out->preedit[0]) {
    std::uint64_t caret = 0;
    int cursor = context.composition.cursor_pos;
    // cursor_pos is a byte offset and becomes UTF-16 units: 3 after one three-byte character gives
    // caret 1. A cursor inside a sequence makes the snapshot unusable.
    if (cursor < 0 || static_cast<std::size_t>(cursor) > std::strlen(out->preedit) ||
        !tovami_pinyin_utf16_position(out->preedit, static_cast<std::size_t>(cursor), &caret))
      usable = false;
    else
      out->caret = caret;
  }
  if (usable) {
    out->count = static_cast<std::uint64_t>(n);
    // One extra slot keeps the request above zero bytes; calloc may answer null for an empty menu,
    // which would read as out of memory.
    out->texts = static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
    out->comments = static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
    if (!out->texts || !out->comments || (n > 0 && !context.menu.candidates)) usable = false;
    for (int i = 0; usable && i < n; ++i) {
      out->texts[i] = copy(context.menu.candidates[i].text);
      out->comments[i] = copy(context.menu.candidates[i].comment);
      if (!out->texts[i] || !out->comments[i]) usable = false;
    }
  }
  out->page = context.menu.page_no > 0 ? static_cast<std::uint64_t>(context.menu.page_no) : 0;
  out->pageSize = context.menu.page_size > 0 ? static_cast<std::uint64_t>(context.menu.page_size) : 0;
  out->highlighted =
      context.menu.highlighted_candidate_index > 0 ? static_cast<std::uint64_t>(context.menu.highlighted_candidate_index) : 0;
  out->lastPage = context.menu.is_last_page;
  out->asciiMode = status.is_ascii_mode;
  api->free_context(&context);
  api->free_status(&status);
  if (!usable) {
    tovami_pinyin_snapshot_dispose(out);
    return 6;
  }
  RimeCommit commit{};
  RIME_STRUCT_INIT(RimeCommit, commit);
  // get_commit hands over pending text once, so it comes last: a snapshot refused earlier leaves
  // the commit for the next one.
  if (api->get_commit(session, &commit)) {
    out->commit = copy(commit.text);
    api->free_commit(&commit);
  } else {
    out->commit = copy("");
  }
  if (!out->commit) {
    tovami_pinyin_snapshot_dispose(out);
    return 6;
  }
  return 0;
}

}  // extern "C"
