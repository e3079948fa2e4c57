// The spelling tables of the rewrite pipeline, built once from two documents embedded in the
// program: the Han character readings (Unihan) and the CMU Pronouncing Dictionary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain/spelling.h"
#include "core/support/error.h"

namespace tovami::llm::spelling {

using Readings = std::unordered_map<std::string, std::vector<std::string>>;
using English = std::unordered_map<std::string, std::vector<std::vector<std::string>>>;

// The decoded readings document; the first call decodes it, later calls share its result
// (or its failure).
support::Result<std::shared_ptr<const Readings>> CharacterReadings();
// The lexicon of the spelling rules; built by the first call, shared (with a failure) later.
support::Result<std::shared_ptr<const domain::SpellingLexicon>> Load();

// A dictionary line, its line feed included, may be at most this long.
inline constexpr std::size_t kMaxDictionaryLine = 65536;

// The two embedded documents.
std::string_view EmbeddedReadings();
std::string_view EmbeddedDictionary();

// The loader rules, on any document.
support::Result<Readings> DecodeReadings(std::string_view json);
// Adds the dictionary's pronunciations, without stress digits and without repeats.
support::Err AddPronunciations(std::string_view dictionary, English& english);

}  // namespace tovami::llm::spelling
