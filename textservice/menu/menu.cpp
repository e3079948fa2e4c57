/*
 * Fills the menu record in a build and then serves paging and picking from it. A build empties the
 * record, loads batches until it has enough ordinary slots or reaches a limit, ranks those slots,
 * and places special ones behind the leading few. Turning pages, opening the grid and preparing a
 * display load further slots on demand, and these are appended in engine order without ranking.
 * New arrays are filled aside and swapped in whole, so a failed load leaves the present slots as
 * they were. A load can succeed without reaching the wanted slot, so callers compare against count
 * afterwards.
 */
#include "textservice/menu/menu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "textservice/pinyin/pinyin.h"

namespace {

// 2^61-1 entries of eight bytes need 2^64-8 bytes, so the byte size of a pointer or index array
// this long still fits in 64 bits.
constexpr std::uint64_t kMaxSlots = (1ull << 61) - 1;
// With at most nine slots to a page, this page number and the one after it can be multiplied by
// the page size without passing 64 bits.
constexpr std::uint64_t kMaxPage = 0x1C71C71C71C71C70ull;
constexpr std::uint64_t kRows = 6;

// Parallel arrays under construction: entry i of each describes the same slot. count is the number
// filled so far, not the capacity.
struct Arrays {
  char** texts = nullptr;
  std::uint64_t* indices = nullptr;
  TovamiCandidateMetadata* metadata = nullptr;
  std::uint64_t count = 0;

  bool allocate(std::uint64_t n) {
    // At least one entry is requested because calloc may return null for zero, which would read as
    // a failure. After a real failure some arrays may exist, so the caller still has to call
    // release.
    std::size_t k = static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
    texts = static_cast<char**>(std::calloc(k, sizeof(char*)));
    indices = static_cast<std::uint64_t*>(std::calloc(k, sizeof(std::uint64_t)));
    // Zeroed metadata reads as kind 0 with an empty span, which is what a slot keeps when there is
    // no metadata callback.
    metadata = static_cast<TovamiCandidateMetadata*>(std::calloc(k, sizeof(TovamiCandidateMetadata)));
    return texts && indices && metadata;
  }
  // Frees the arrays only; the texts they point at belong elsewhere.
  void release() {
    std::free(texts);
    std::free(indices);
    std::free(metadata);
    *this = Arrays{};
  }
};

// Copies the text pointer, not the text, so the menu and the new arrays share it until one side is
// dropped. The room must have been reserved by allocate; nothing is checked here.
void append_candidate(Arrays& a, const TovamiMenu* menu, std::uint64_t slot) {
  a.texts[a.count] = menu->texts[slot];
  a.indices[a.count] = menu->engineIndices[slot];
  a.metadata[a.count] = menu->metadata[slot];
  ++a.count;
}

// Frees the menu's old arrays but not their texts, so the new arrays must already carry every text
// pointer. Updating menu->count is left to the caller.
void install(TovamiMenu* menu, Arrays& a) {
  std::free(menu->texts);
  std::free(menu->engineIndices);
  std::free(menu->metadata);
  menu->texts = a.texts;
  menu->engineIndices = a.indices;
  menu->metadata = a.metadata;
  a = Arrays{};
}

bool ordinary(const TovamiMenu* menu, std::uint64_t slot) { return menu->metadata[slot].kind == 0; }

// Accepts "ok", but not "a", which is too short, nor "it's", which fails at the apostrophe.
bool asciiWord(const char* text) {
  std::size_t n = std::strlen(text);
  if (n < 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The record must be initialised on entry, since its old contents are freed first; only the grid
// flag is carried over. A failure after loading leaves the slots in engine order.
int build_typed(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t P, TovamiMenuRankFn rank,
                void* rankContext, TovamiMenuMetadataFn metadata, void* metadataContext, bool fused) {
  std::uint32_t grid = menu->grid;
  tovami_menu_dispose(menu);
  if (P < 1 || P > 9) return 0;
  menu->pageSize = P;
  menu->grid = grid;
  menu->metadataCallback = metadata;
  menu->metadataContext = metadataContext;
  if (!tovami_menu_load(menu, api, session, 26)) return 0;
  // Special slots do not count towards the 27 ordinary ones wanted, so more batches may follow.
  // With P = 5 the menu can grow 27, 42, 57, 72, 87, and there the index limit ends the loop.
  while (!menu->exhausted && menu->nextIndex <= 80) {
    std::uint64_t ordinaryCount = 0;
    for (std::uint64_t i = 0; i < menu->count; ++i) ordinaryCount += ordinary(menu, i);
    if (ordinaryCount > 26) break;
    // This target makes load ask for exactly one batch of 3 * P slots.
    if (!tovami_menu_load(menu, api, session, menu->count + 3 * P - 1)) return 0;
  }
  if (menu->count == 0 || fused) return 1;

  std::vector<std::uint64_t> O, S;
  for (std::uint64_t i = 0; i < menu->count; ++i) (ordinary(menu, i) ? O : S).push_back(i);
  std::uint64_t nO = O.size(), nS = S.size();
  std::vector<std::uint64_t> perm(nO);
  for (std::uint64_t i = 0; i < nO; ++i) perm[i] = i;
  if (nO > 0) {
    std::vector<unsigned char> flags(nO, 0);
    std::vector<const char*> texts(nO);
    const TovamiCandidateMetadata& first = menu->metadata[O[0]];
    // The first ordinary slot is flagged even when its span is empty; others are flagged only for
    // sharing its non-empty span.
    flags[0] = 1;
    for (std::uint64_t k = 0; k < nO; ++k) {
      texts[k] = menu->texts[O[k]];
      const TovamiCandidateMetadata& m = menu->metadata[O[k]];
      if (k > 0 && first.start < first.end && m.start == first.start && m.end == first.end) flags[k] = 1;
    }
    // perm already holds the identity, so without a rank callback the engine order stands.
    if (rank && !rank(rankContext, texts.data(), nO, flags.data(), perm.data())) return 0;
    std::vector<bool> used(nO, false);
    for (std::uint64_t p : perm) {
      // The callback's result must be a true permutation, or a slot would be lost and another
      // placed twice.
      if (p >= nO || used[p]) return 0;
      used[p] = true;
    }
    // Whatever is ranked first must cover the same span as the engine's first ordinary candidate.
    if (!flags[perm[0]]) return 0;
  }
  // cut is how many ordinary slots precede the specials: normally three, but four or five if an
  // ASCII word sits at rank 3 or 4, so that the word is not pushed back.
  std::uint64_t cut = std::min<std::uint64_t>(nO, 3);
  for (std::uint64_t r = 3; r <= 4 && r < nO; ++r)
    if (asciiWord(menu->texts[O[perm[r]]])) cut = r + 1;
  // With P = 5 and cut = 3, two specials fill the first page. With cut = 5 they follow directly as
  // slots 5 and 6, on the second page. With P = 3 and cut = 3 there is no room, and specials go
  // after all ordinary slots.
  std::uint64_t room = cut < P ? P - cut : (cut > 3 ? 2 : 0);
  std::uint64_t early = std::min({room, std::uint64_t{2}, nS});
  if (nO == 0) early = 0;
  Arrays a;
  if (!a.allocate(menu->count)) {
    a.release();
    return 0;
  }
  for (std::uint64_t r = 0; r < cut; ++r) append_candidate(a, menu, O[perm[r]]);
  for (std::uint64_t s = 0; s < early; ++s) append_candidate(a, menu, S[s]);
  for (std::uint64_t r = cut; r < nO; ++r) append_candidate(a, menu, O[perm[r]]);
  for (std::uint64_t s = early; s < nS; ++s) append_candidate(a, menu, S[s]);
  if (a.count != menu->count) {
    a.release();
    return 0;
  }
  install(menu, a);
  return 1;
}

}  // namespace

extern "C" {

// Returns 1 once slot number wanted exists or the engine has run out. UINT64_MAX is refused
// because wanted + 1 would wrap to 0.
int tovami_menu_load(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t wanted) {
  if (!menu || menu->pageSize == 0 || wanted == UINT64_MAX) return 0;
  if (wanted < menu->count) return 1;
  while (!menu->exhausted) {
    // One batch settles the request: a full one carries count past wanted, and a short one marks
    // the menu exhausted. With 27 slots, P = 5 and wanted = 30, it asks for 15 rather than 4.
    std::uint64_t asked = std::max(3 * menu->pageSize, wanted + 1 - menu->count);
    char** fetched = nullptr;
    std::uint64_t got = 0;
    if (!tovami_pinyin_candidates(api, session, menu->nextIndex, asked, &fetched, &got)) return 0;
    if (menu->count + got > kMaxSlots) {
      tovami_pinyin_candidates_dispose(fetched, got);
      return 0;
    }
    Arrays a;
    bool ok = a.allocate(menu->count + got);
    for (std::uint64_t i = 0; ok && i < menu->count; ++i) append_candidate(a, menu, i);
    bool callbacks = true;
    for (std::uint64_t i = 0; ok && i < got; ++i) {
      // The text is only borrowed here. On failure it is freed once, through fetched, because
      // release leaves texts alone.
      a.texts[a.count] = fetched[i];
      a.indices[a.count] = menu->nextIndex + i;
      if (menu->metadataCallback &&
          !menu->metadataCallback(menu->metadataContext, session, menu->nextIndex + i, &a.metadata[a.count]))
        callbacks = false;
      ++a.count;
    }
    if (!ok || !callbacks) {
      a.release();
      tovami_pinyin_candidates_dispose(fetched, got);
      return 0;
    }
    std::free(fetched);  // the texts now belong to the new arrays
    install(menu, a);
    menu->count += got;
    menu->nextIndex += got;
    if (got < asked) menu->exhausted = 1;
    if (menu->count > wanted) return 1;
  }
  return 1;
}

int tovami_menu_build_typed(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                            TovamiMenuRankFn rank, void* rankContext, TovamiMenuMetadataFn metadata,
                            void* metadataContext) {
  if (!menu) return 0;
  return build_typed(menu, api, session, pageSize, rank, rankContext, metadata, metadataContext, false);
}

// Keeps the engine order as fetched, with no ranking and no moving of special slots.
int tovami_menu_build_fused(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                            TovamiMenuMetadataFn metadata, void* metadataContext) {
  if (!menu) return 0;
  return build_typed(menu, api, session, pageSize, nullptr, nullptr, metadata, metadataContext, true);
}

// Without metadata each slot is ordinary with an empty span, so only the first is flagged and a
// rank callback must leave it on top.
int tovami_menu_build(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, std::uint64_t pageSize,
                      TovamiMenuRankFn rank, void* rankContext) {
  if (!menu) return 0;
  return build_typed(menu, api, session, pageSize, rank, rankContext, nullptr, nullptr, false);
}

// Counts loaded slots only: 7 slots at 3 a page leave 1 on page 2.
std::uint64_t tovami_menu_visible_count(const TovamiMenu* menu) {
  if (!menu || menu->pageSize == 0) return 0;
  std::uint64_t first = menu->page * menu->pageSize;
  if (first >= menu->count) return 0;
  return std::min(menu->pageSize, menu->count - first);
}

// Rounds up, so 7 slots at 3 a page make 3 rows; with topRow at 1, 2 of them remain.
std::uint64_t tovami_menu_row_count(const TovamiMenu* menu) {
  if (!menu || menu->pageSize == 0 || menu->count == 0) return 0;
  std::uint64_t rows = (menu->count + menu->pageSize - 1) / menu->pageSize;
  if (menu->topRow >= rows) return 0;
  return std::min(rows - menu->topRow, kRows);
}

int tovami_menu_prepare(TovamiMenu* menu, const RimeApi* api, RimeSessionId session) {
  if (!menu) return 0;
  if (menu->selection < menu->count) tovami_pinyin_highlight(api, session, menu->engineIndices[menu->selection], 0);
  // Asks for the slot just after the visible ones, so that count shows whether another page
  // follows. The grid likewise asks for the first slot below its last row.
  int result = tovami_menu_load(menu, api, session, menu->page * menu->pageSize + tovami_menu_visible_count(menu));
  if (result && menu->grid) result = tovami_menu_load(menu, api, session, (menu->topRow + kRows) * menu->pageSize);
  return result;
}

int tovami_menu_turn(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, int direction) {
  if (!menu || (direction != -1 && direction != 1)) return 0;
  std::uint64_t next;
  if (direction > 0) {
    if (menu->page + 1 > kMaxPage) return 0;
    next = menu->page + 1;
  } else {
    if (menu->page == 0) return 0;
    next = menu->page - 1;
  }
  if (!tovami_menu_load(menu, api, session, next * menu->pageSize)) return 0;
  // An exhausted menu loads successfully without gaining slots, so the page's first slot must be
  // checked before any paging state changes.
  if (next * menu->pageSize >= menu->count) return 0;
  menu->page = next;
  menu->selection = next * menu->pageSize;
  // Scrolls the grid just enough to keep the page in view: from topRow 0, turning to page 6 sets
  // topRow to 1.
  if (next < menu->topRow) menu->topRow = next;
  else if (next >= menu->topRow + kRows) menu->topRow = next - (kRows - 1);
  return 1;
}

int tovami_menu_move(TovamiMenu* menu, int direction) {
  if (!menu || (direction != -1 && direction != 1)) return 0;
  if (direction < 0 && menu->selection == 0) return 0;
  std::uint64_t next = direction < 0 ? menu->selection - 1 : menu->selection + 1;
  std::uint64_t first = menu->page * menu->pageSize;
  // Movement stops at the edges of the current page; it neither turns the page nor loads slots.
  if (next < first || next >= std::min(menu->count, first + menu->pageSize)) return 0;
  menu->selection = next;
  return 1;
}

int tovami_menu_grid(TovamiMenu* menu, const RimeApi* api, RimeSessionId session, int on) {
  if (!menu) return 0;
  // Opening needs at least one slot on the following page, while closing has no such condition.
  if (on) {
    std::uint64_t second = (menu->page + 1) * menu->pageSize;
    if (!tovami_menu_load(menu, api, session, second) || second >= menu->count) return 0;
  }
  menu->topRow = menu->page;
  menu->grid = on ? 1 : 0;
  return 1;
}

int tovami_menu_engine_index(const TovamiMenu* menu, std::uint64_t column, std::uint64_t row, int grid,
                             std::uint64_t* out) {
  // Without the column check, a column past the page size would pick a slot from the next row.
  if (!menu || !out || column >= menu->pageSize) return 0;
  std::uint64_t r;
  if (grid) {
    if (!menu->grid || menu->count == 0 || row >= tovami_menu_row_count(menu)) return 0;
    r = menu->topRow + row;
  } else {
    r = menu->page;
  }
  std::uint64_t slot = column + menu->pageSize * r;
  if (slot >= menu->count) return 0;
  *out = menu->engineIndices[slot];
  return 1;
}

// Rearranges contents among the listed slots only; slots between them stay put. order holds
// positions within s, not slot numbers: {2, 0, 1} puts the content of s[2] into s[0]. All checks
// finish before the first write, so a refusal changes nothing.
int tovami_menu_order_slots(TovamiMenu* menu, const std::uint64_t* s, std::uint64_t n, const std::uint64_t* order) {
  if (!menu || !menu->texts || !menu->engineIndices || !menu->metadata || !s || !order) return 0;
  if (n < 1 || n > 27 || menu->page != 0 || menu->grid || menu->selection != 0 || s[0] != 0 || menu->count == 0)
    return 0;
  const TovamiCandidateMetadata& first = menu->metadata[0];
  std::vector<bool> used(n, false);
  // Copies are taken because writing in place would overwrite entries still to be moved.
  std::vector<char*> texts(n);
  std::vector<std::uint64_t> indices(n);
  std::vector<TovamiCandidateMetadata> meta(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (order[i] >= n || used[order[i]]) return 0;
    used[order[i]] = true;
    if (s[i] >= menu->count) return 0;
    const TovamiCandidateMetadata& m = menu->metadata[s[i]];
    if (m.kind != 0 || m.start != first.start || m.end != first.end || !(m.start < m.end)) return 0;
    if (i + 1 < n && (s[i + 1] >= menu->count || s[i + 1] <= s[i])) return 0;
    texts[i] = menu->texts[s[i]];
    indices[i] = menu->engineIndices[s[i]];
    meta[i] = m;
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    menu->texts[s[j]] = texts[order[j]];
    menu->engineIndices[s[j]] = indices[order[j]];
    menu->metadata[s[j]] = meta[order[j]];
  }
  return 1;
}

// With n = 4 and k = 2 the order becomes {2, 0, 1, 3}, so the others keep their relative order.
int tovami_menu_promote_slots(TovamiMenu* menu, const std::uint64_t* slots, std::uint64_t n, std::uint64_t k) {
  if (n < 2 || n > 27 || k >= n) return 0;
  std::vector<std::uint64_t> order;
  order.push_back(k);
  for (std::uint64_t i = 0; i < n; ++i)
    if (i != k) order.push_back(i);
  return tovami_menu_order_slots(menu, slots, n, order.data());
}

// Frees the texts along with the arrays. Zeroing pageSize also makes load refuse the record until
// it is built again.
void tovami_menu_dispose(TovamiMenu* menu) {
  if (!menu) return;
  tovami_pinyin_candidates_dispose(menu->texts, menu->count);
  std::free(menu->engineIndices);
  std::free(menu->metadata);
  std::memset(menu, 0, sizeof *menu);
}

}  // extern "C"
