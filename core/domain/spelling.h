// Spelling hypotheses: places in a transcript where the recognizer probably wrote a name the
// way it sounds, each with the spellings the visible context suggests, offered to the rewrite
// model as a closed list; and the deterministic application of the model's choices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::domain {

// What the spelling rules read. Filled by its owner (the program embeds the full tables; tests
// use small ones) and only read here.
struct SpellingLexicon {
  // A single Han character to its readings: lower-case pinyin with a tone digit ("ling2").
  std::unordered_map<std::string, std::vector<std::string>> Readings;
  // A lower-case English word to its pronunciations, each a list of phones without stress.
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> English;
};

inline constexpr std::string_view kSpellingEnglishIdentifier = "english-identifier";
inline constexpr std::string_view kSpellingCharacterReadings = "chinese-character-readings";
inline constexpr std::string_view kSpellingSegmentalReadings = "chinese-segmental-readings";
inline constexpr std::string_view kSpellingEarlierSource = "earlier-source-identifier";

struct SpellingHypothesis {
  std::string ID;          // "e0", "e1", ... in order of Start
  std::int64_t Start = 0;  // bytes of the source, End exclusive
  std::int64_t End = 0;
  std::string Source;
  std::vector<std::string> Candidates;  // sorted, unique, at least one
  std::string Status;                   // "unique" or "ambiguous"
  std::string Kind;
};

using SpellingContext = std::map<std::string, std::string>;

struct SpellingPreparation {
  std::string Source;
  SpellingContext Context;
  std::string Scene;
  std::vector<SpellingHypothesis> Hypotheses;
  std::vector<std::string> Unknown;  // characters without a reading, sorted, unique
};

SpellingPreparation Prepare(const SpellingLexicon& lexicon, std::string_view source,
                            const SpellingContext& context, std::string_view scene);
// Also takes identifiers from an earlier dictation (context "EarlierSource").
SpellingPreparation PrepareContextual(const SpellingLexicon& lexicon, std::string_view source,
                                      const SpellingContext& context, std::string_view scene);

// The answer is a JSON object from hypothesis ID to "keep" or "replace". Fails with a
// diagnostic error (REWRITE_REJECTED, phase "selection") naming the reason.
support::Result<std::string> ApplySpellingChoices(std::string_view answer,
                                                  const SpellingPreparation& preparation);

nlohmann::ordered_json ToJson(const SpellingPreparation& preparation);

namespace internal {
struct ByteSpan {
  std::size_t start;
  std::size_t end;
};
std::vector<ByteSpan> SpellingQuoted(std::string_view text);
std::vector<std::string> SpellingParts(std::string_view identifier);  // empty: none
bool SpellingSharedEdges(std::string_view a, std::string_view b);
std::vector<SpellingHypothesis> EarlierSourceHypotheses(std::string_view source,
                                                        const SpellingContext& context,
                                                        const std::vector<ByteSpan>& quoted);
}  // namespace internal

}  // namespace tovami::domain
