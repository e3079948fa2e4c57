// The pinyin engine wrapper: librime's table behind plain functions that copy what they read
// into memory of their own, hand out only valid UTF-8 and give caret positions in UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textservice/pinyin/keyboard_abi.h"

extern "C" {

// Owns its four pointers until tovami_pinyin_snapshot_dispose. After a successful snapshot none of
// them is null.
struct TovamiPinyinSnapshot {
  char* preedit;
  char* commit;
  char** texts;
  // Runs parallel to texts; a candidate without a comment has an empty string here.
  char** comments;
  // From 0 to 9, the candidates of the current page only.
  std::uint64_t count;
  // UTF-16 units into preedit, not bytes; 0 when preedit is empty.
  std::uint64_t caret;
  std::uint64_t page;
  std::uint64_t pageSize;
  std::uint64_t highlighted;
  std::int32_t lastPage;
  std::int32_t asciiMode;
};

int tovami_pinyin_utf16_position(const char* text, std::size_t n, std::uint64_t* out);
int tovami_pinyin_api_supported(const RimeApi* api);
RimeSessionId tovami_pinyin_create_session(const RimeApi* api);
void tovami_pinyin_destroy_session(const RimeApi* api, RimeSessionId session);
void tovami_pinyin_clear(const RimeApi* api, RimeSessionId session);
void tovami_pinyin_set_options(const RimeApi* api, RimeSessionId session, int ascii, int fullWidth, int asciiPunct);
int tovami_pinyin_process_key(const RimeApi* api, RimeSessionId session, std::int32_t keysym, std::uint32_t mask);
int tovami_pinyin_commit_raw(const RimeApi* api, RimeSessionId session);
int tovami_pinyin_select(const RimeApi* api, RimeSessionId session, std::size_t index, int onPage);
int tovami_pinyin_highlight(const RimeApi* api, RimeSessionId session, std::size_t index, int onPage);
// Success may still leave *out null with *count 0, and *count may be below n.
int tovami_pinyin_candidates(const RimeApi* api, RimeSessionId session, std::uint64_t start, std::uint64_t n,
                             char*** out, std::uint64_t* count);
void tovami_pinyin_candidates_dispose(char** texts, std::uint64_t count);
// Zeroes *out without freeing it, so dispose of an earlier snapshot before reusing the struct.
int tovami_pinyin_snapshot(const RimeApi* api, RimeSessionId session, TovamiPinyinSnapshot* out);
void tovami_pinyin_snapshot_dispose(TovamiPinyinSnapshot* snapshot);
}
