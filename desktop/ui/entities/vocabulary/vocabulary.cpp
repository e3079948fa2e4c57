/*
 * Groups entries by their replacement text, gives each term at least one reading, then filters by
 * the query.
 */
#include "desktop/ui/entities/vocabulary/vocabulary.h"

#include <algorithm>
#include <map>

#include "core/support/text.h"

namespace tovami::ui::vocabulary {

std::vector<Term> Groups(const std::vector<runtime::Replacement>& entries, std::string_view query) {
  std::vector<Term> terms;
  std::map<std::string, std::size_t> index;
  for (const auto& entry : entries) {
    // The map holds positions, not pointers, because adding a term can move the vector's contents.
    auto [it, added] = index.try_emplace(entry.To, terms.size());
    if (added) terms.push_back(Term{entry.To, {}, {}, {}});
    Term& term = terms[it->second];
    term.Records.push_back(entry);
    if (!entry.From.empty()) term.Variants.push_back(entry);
    if (!entry.KeyboardPinyin.empty()) term.Readings.push_back(entry);
  }
  for (auto& term : terms) {
    if (!term.Readings.empty()) continue;
    // The term's own entry is one that replaces no form; failing that, its first record stands in.
    auto own = std::find_if(term.Records.begin(), term.Records.end(), [](const auto& r) { return r.From.empty(); });
    term.Readings.push_back(own != term.Records.end() ? *own : term.Records.front());
  }
  // Only now, as the positions in the map are wrong once the order changes.
  std::reverse(terms.begin(), terms.end());

  std::string needle = support::ToLowerSimple(support::TrimSpace(query));
  // A query of spaces alone is trimmed to nothing and keeps all terms.
  if (needle.empty()) return terms;
  std::vector<Term> found;
  for (auto& term : terms) {
    bool hit = support::ToLowerSimple(term.Text).find(needle) != std::string::npos;
    for (const auto& v : term.Variants) hit = hit || support::ToLowerSimple(v.From).find(needle) != std::string::npos;
    if (hit) found.push_back(std::move(term));
  }
  return found;
}

}  // namespace tovami::ui::vocabulary
