/*
 * Turns stored vocabulary entries into the bounded text that primes the speech recognizer.
 * Eligibility and the final join both rely on one normal form, and a term that is not already in
 * that form is refused instead of repaired. Selection ranks the eligible entries and fills the
 * budgets greedily; the join then checks the same budgets again, because its list may come from
 * elsewhere.
 */
#include "core/domain/hotwords.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "core/support/text.h"

namespace tovami::domain {
namespace {

bool FormatOrSeparator(char32_t cp) {
  // The two separators have Unicode categories of their own, so the format category, which holds
  // U+200B and U+00AD, does not cover them.
  return cp == 0x2028 || cp == 0x2029 || u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
}

std::int64_t Weight(const MemoryEntry& e) {
  // Saturating: stored counts are not trusted to stay small.
  std::int64_t sum = 0;
  // A sum can only overflow when both counts have the same sign, so the sign of Recalls tells
  // which end to saturate to.
  if (__builtin_add_overflow(e.Uses, e.Recalls, &sum)) return e.Recalls > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

bool Preferred(const MemoryEntry& e) {
  return e.Origin == MemoryOrigin::kUserApproved && e.Hotword;
}

}  // namespace

const support::Err& ErrInvalidHotword() {
  // One shared object is returned on each call, so an error can be recognized by comparing it with
  // this one.
  static const support::Err err =
      support::NewError("hotword must be a bounded term without control characters or model tokens");
  return err;
}

const support::Err& ErrHotwordBudget() {
  static const support::Err err = support::NewError("ASR hotword context exceeds its budget");
  return err;
}

support::Result<std::string> NormalizeHotword(std::string_view text) {
  if (!ValidVocabularyText(text)) return support::Fail(ErrInvalidHotword());
  if (text.find("<|") != std::string_view::npos || text.find("|>") != std::string_view::npos) {
    return support::Fail(ErrInvalidHotword());
  }
  // The scan runs before trimming, so a line separator at either end refuses the term instead of
  // being dropped.
  for (char32_t cp : support::DecodeUtf8(text)) {
    if (FormatOrSeparator(cp)) return support::Fail(ErrInvalidHotword());
  }
  const std::string_view trimmed = support::TrimSpace(text);
  if (support::CodePointCount(trimmed) > kMaxHotwordChars) return support::Fail(ErrInvalidHotword());
  return std::string(trimmed);
}

bool IsNormalizedHotword(std::string_view text) {
  auto normal = NormalizeHotword(text);
  return normal && *normal == text;
}

bool ASRHotwordEligible(const MemoryEntry& entry) {
  const bool learned = entry.Origin == MemoryOrigin::kLearnedEdit;
  if (!entry.Hotword && !learned) return false;
  if (!IsNormalizedHotword(entry.To)) return false;
  // The tighter learned limit applies even when the entry is also marked as a hot word.
  return !learned || support::CodePointCount(entry.To) <= kMaxLearnedHotwordChars;
}

std::vector<std::string> ASRHotwords(const std::vector<MemoryEntry>& entries) {
  // These pointers, and the views in taken below, refer to entries, so growth of out cannot
  // invalidate them.
  std::vector<const MemoryEntry*> eligible;
  for (const MemoryEntry& e : entries) {
    if (ASRHotwordEligible(e)) eligible.push_back(&e);
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const MemoryEntry* a, const MemoryEntry* b) {
    if (Preferred(*a) != Preferred(*b)) return Preferred(*a);
    if (Weight(*a) != Weight(*b)) return Weight(*a) > Weight(*b);
    if (a->Used != b->Used) return a->Used > b->Used;
    if (a->To != b->To) return a->To < b->To;
    return a->ID < b->ID;
  });

  std::vector<std::string> out;
  std::unordered_set<std::string_view> taken;
  std::size_t total = 0;
  for (const MemoryEntry* e : eligible) {
    if (out.size() >= kMaxHotwords) break;
    if (taken.contains(e->To)) continue;
    // The extra one is the joining space: terms of 4 and 5 characters cost 4, then 4 + 5 + 1 = 10.
    const std::size_t next = total + support::CodePointCount(e->To) + (out.empty() ? 0 : 1);
    if (next > kMaxHotwordContextChars) continue;  // a shorter term may still fit
    total = next;
    taken.insert(e->To);
    out.push_back(e->To);
  }
  return out;
}

support::Result<std::string> ASRContext(const std::vector<std::string>& hotwords) {
  if (hotwords.size() > kMaxHotwords) return support::Fail(ErrHotwordBudget());
  std::string out;
  for (const std::string& word : hotwords) {
    if (!IsNormalizedHotword(word)) return support::Fail(ErrInvalidHotword());
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  if (support::CodePointCount(out) > kMaxHotwordContextChars) return support::Fail(ErrHotwordBudget());
  return out;
}

}  // namespace tovami::domain
