// The spelling lexicon the program uses: every Han character with a Mandarin reading in Unihan
// and every word of the CMU Pronouncing Dictionary, embedded at build time.
#pragma once

#include <string_view>

#include "core/domain/spelling.h"

namespace tovami::domain::lexicon {

// Built on first use (a few hundred milliseconds), then shared read-only.
const SpellingLexicon& EmbeddedSpellingLexicon();

// Reads lines "R<TAB>character<TAB>readings" and "E<TAB>word<TAB>ph ph|ph ph" into `lexicon`.
void AddLexiconLines(std::string_view data, SpellingLexicon& lexicon);

}  // namespace tovami::domain::lexicon
