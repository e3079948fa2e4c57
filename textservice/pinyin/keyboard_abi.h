// The plain-function interface of the keyboard runtime library: the records it shares with the
// text service and the types of its entry points. The table it hands out is librime's with three
// members appended that the runtime supplies itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rime_api.h>

extern "C" {

struct TovamiCandidateMetadata {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t kind;
  char source[164];
};
static_assert(sizeof(TovamiCandidateMetadata) == 184);
static_assert(offsetof(TovamiCandidateMetadata, source) == 20);

struct TovamiRimeApi {
  RimeApi rime;
  Bool (*highlight_candidate)(RimeSessionId session, size_t index);
  Bool (*highlight_candidate_on_current_page)(RimeSessionId session, size_t index);
  Bool (*change_page)(RimeSessionId session, Bool backward);
};

struct TovamiKeyboardTerm {
  const char* id;
  const char* text;
  const char* reading;
};

using TovamiKeyboardStartFn = const RimeApi* (*)(const char* data, const char* profile, char* error, std::size_t size);
using TovamiKeyboardVoidFn = void (*)();
using TovamiKeyboardErrorFn = int (*)(char* error, std::size_t size);
using TovamiKeyboardGenerationFn = std::uint64_t (*)();
using TovamiKeyboardOrderFn = int (*)(const char* const* texts, std::size_t count, const unsigned char* flags,
                                      const char* before, std::uint64_t* order, char* error, std::size_t size);
using TovamiKeyboardLearnFn = void (*)(const char* committed, const char* context, char* error, std::size_t size);
using TovamiKeyboardContainsHanFn = int (*)(const char* text, std::size_t bytes);
using TovamiKeyboardContextFn = int (*)(const char* previous, char* buffer, std::size_t size);
using TovamiKeyboardMetadataFn = int (*)(RimeSessionId session, std::size_t index, TovamiCandidateMetadata* out);
using TovamiKeyboardSessionFn = int (*)(RimeSessionId session);
using TovamiKeyboardRestoreFn = int (*)(RimeSessionId session, std::uint64_t* revision);
using TovamiKeyboardPublishFn = int (*)(RimeSessionId session, std::uint64_t revision, const TovamiKeyboardTerm* terms,
                                        std::size_t count);
// Writes the schema's patch for these fuzzy-pinyin bits and typo correction. Returns
// kTovamiSpellingRunning when the running build already spells so, kTovamiSpellingReady when a
// build for it is ready (a stop and start takes it), kTovamiSpellingMissing when it has to be
// deployed first (name of its build folder in `build`), and kTovamiSpellingFailed with `error`.
using TovamiKeyboardSpellingFn = int (*)(std::uint32_t fuzzy, int typo, char* build, std::size_t buildSize, char* error,
                                         std::size_t size);
}

inline constexpr int kTovamiSpellingFailed = -1, kTovamiSpellingRunning = 0, kTovamiSpellingReady = 1,
                     kTovamiSpellingMissing = 2;
// The deploy program's exit status when the patch changed while it built: the build is dropped
// but it is no failure of that spelling.
inline constexpr int kTovamiDeployPatchChanged = 3;
