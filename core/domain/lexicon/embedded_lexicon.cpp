/*
 * Turns tab-separated lines held in generated chunks into one lookup table of readings and English
 * pronunciations. The first request parses every chunk in turn, and later requests return the same
 * object by reference. Nothing carries over between chunks, so each line must lie whole within
 * one.
 */
#include "core/domain/lexicon/embedded_lexicon.h"

#include <string>
#include <vector>

namespace tovami::domain::lexicon {
namespace generated {
extern const std::string_view kChunks[];
extern const unsigned kChunkCount;
}  // namespace generated

namespace {

// Empty pieces are dropped; the loop runs one step past the end to flush the last piece.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

void AddLexiconLines(std::string_view data, SpellingLexicon& lexicon) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
    // Requires a one-character tag and two tabs, which also guarantees that line[0] exists.
    if (b == std::string_view::npos || a != 1) continue;
    const std::string key(line.substr(a + 1, b - a - 1));
    const std::string_view value = line.substr(b + 1);
    if (line[0] == 'R') {
      // A repeated R key replaces its readings, while E lines append: "x y|z" adds {x, y} and {z}.
      lexicon.Readings[key] = Split(value, ' ');
    } else if (line[0] == 'E') {
      std::vector<std::vector<std::string>>& prons = lexicon.English[key];
      for (const std::string& p : Split(value, '|')) prons.push_back(Split(p, ' '));
    }
  }
}

const SpellingLexicon& EmbeddedSpellingLexicon() {
  static const SpellingLexicon lexicon = [] {
    SpellingLexicon lex;
    lex.Readings.reserve(50000);
    lex.English.reserve(110000);
    for (unsigned i = 0; i < generated::kChunkCount; ++i) AddLexiconLines(generated::kChunks[i], lex);
    return lex;
  }();
  return lexicon;
}

}  // namespace tovami::domain::lexicon
