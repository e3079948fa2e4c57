/*
 * Turns the embedded character readings and pronunciation dictionary into the lexicon that
 * spelling preparation searches. Load first asks CharacterReadings for the decoded JSON table,
 * copies it in, then adds the dictionary's English words. Both cache their outcome for the
 * process, a failure included, whereas the decoding functions keep no state and can be called on
 * their own.
 */
#include "desktop/infrastructure/llm/spelling/spelling.h"

#include <mutex>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::llm::spelling {

namespace generated {
extern const char kReadings[];
extern const unsigned long kReadingsSize;
extern const char kDictionary[];
extern const unsigned long kDictionarySize;
}  // namespace generated

// Views the embedded bytes without copying; the length comes from the size constant, not from a
// terminator.
std::string_view EmbeddedReadings() { return {generated::kReadings, generated::kReadingsSize}; }
std::string_view EmbeddedDictionary() { return {generated::kDictionary, generated::kDictionarySize}; }

// All or nothing: one value that is not a list of strings fails the whole table, and the error
// names its key. An empty list is accepted.
support::Result<Readings> DecodeReadings(std::string_view json) {
  auto parsed = support::ParseJson(json);
  if (!parsed) return support::Fail(parsed.error());
  if (!parsed->is_object()) return support::Fail(support::NewError("character readings: want a JSON object"));
  Readings out;
  out.reserve(parsed->size());
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_array()) {
      return support::Fail(support::NewError("character readings: " + it.key() + ": want a list of strings"));
    }
    std::vector<std::string> list;
    for (const auto& r : it.value()) {
      if (!r.is_string()) {
        return support::Fail(support::NewError("character readings: " + it.key() + ": want a list of strings"));
      }
      list.push_back(r.get<std::string>());
    }
    out.emplace(it.key(), std::move(list));
  }
  return out;
}

namespace {
// Leaves out the line feed, since lines are already split when this is used.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// Adds to whatever english already holds. A line such as "TOMATO(2) T AH0 M EY1 T OW2" becomes the
// word tomato with the phones T AH M EY T OW. Entries read ahead of an overlong line stay in the
// map when the error returns.
support::Err AddPronunciations(std::string_view text, English& english) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    // The line feed counts towards the limit.
    std::size_t with_lf = (lf == std::string_view::npos ? end : end + 1) - pos;
    if (with_lf > kMaxDictionaryLine) {
      return support::Wrap("pronunciation dictionary", support::NewError("line too long"));
    }
    std::string_view line = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && Blank(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !Blank(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Skips blank lines, comment lines and words without phones.
    if (fields.size() < 2) continue;
    std::string word = support::ToLowerSimple(fields[0]);
    // Drops a variant mark, so read(2) lands in the same list as read.
    if (auto paren = word.rfind('('); paren != std::string::npos) word.resize(paren);
    std::vector<std::string> phones;
    phones.reserve(fields.size() - 1);
    for (std::size_t k = 1; k < fields.size(); ++k) {
      std::string_view p = fields[k];
      while (!p.empty() && p.back() >= '0' && p.back() <= '9') p.remove_suffix(1);
      phones.emplace_back(p);
    }
    auto& list = english[word];
    // Compared after trailing digits are stripped, so variants that differ in those alone are
    // stored once.
    bool seen = false;
    for (const auto& known : list) seen = seen || known == phones;
    if (!seen) list.push_back(std::move(phones));
  }
  return nullptr;
}

support::Result<std::shared_ptr<const Readings>> CharacterReadings() {
  static std::once_flag once;
  static support::Result<std::shared_ptr<const Readings>> result = support::Fail(support::NewError("unloaded"));
  std::call_once(once, [] {
    auto decoded = DecodeReadings(EmbeddedReadings());
    if (!decoded) {
      result = support::Fail(decoded.error());
    } else {
      result = std::make_shared<const Readings>(std::move(*decoded));
    }
  });
  return result;
}

support::Result<std::shared_ptr<const domain::SpellingLexicon>> Load() {
  static std::once_flag once;
  static support::Result<std::shared_ptr<const domain::SpellingLexicon>> result =
      support::Fail(support::NewError("unloaded"));
  std::call_once(once, [] {
    auto readings = CharacterReadings();
    if (!readings) {
      result = support::Fail(readings.error());
      return;
    }
    auto lexicon = std::make_shared<domain::SpellingLexicon>();
    // Copied, so the lexicon owns its readings apart from the cached table.
    lexicon->Readings = **readings;
    // Room up front to cut down on rehashing while the dictionary loads; it is not a limit.
    lexicon->English.reserve(140000);
    if (auto err = AddPronunciations(EmbeddedDictionary(), lexicon->English)) {
      result = support::Fail(err);
      return;
    }
    result = std::shared_ptr<const domain::SpellingLexicon>(std::move(lexicon));
  });
  return result;
}

}  // namespace tovami::llm::spelling
