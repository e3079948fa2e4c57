// The user's vocabulary: replacement pairs, the learned memory and its rules (learn, recall,
// prune), and the matcher that applies replacements to a transcript and finds terms in text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain/text_value.h"
#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::domain {

// When `From` is said or recognised, write `To`.
struct Replacement {
  std::string From;
  std::string To;

  friend bool operator==(const Replacement&, const Replacement&) = default;
};

// "user_approved" or "learned_edit".
class MemoryOrigin : public TextValue<MemoryOrigin> {
 public:
  using TextValue::TextValue;
  static const MemoryOrigin kUserApproved;
  static const MemoryOrigin kLearnedEdit;
};
inline const MemoryOrigin MemoryOrigin::kUserApproved{"user_approved"};
inline const MemoryOrigin MemoryOrigin::kLearnedEdit{"learned_edit"};

struct MemoryEntry {
  std::string ID;
  std::string From;  // compared without regard to letter case
  std::string To;    // compared exactly
  MemoryOrigin Origin;
  bool Hotword = false;
  std::string KeyboardPinyin;
  std::int64_t Uses = 0;     // made or confirmed by the user
  std::int64_t Recalls = 0;  // applied automatically in a dictation
  support::WallTime Created{};
  support::WallTime Used{};  // last learned or applied

  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

using Memory = std::vector<MemoryEntry>;

// "added", "reinforced", "replaced", "reverted" or "kept".
class LearnOutcome : public TextValue<LearnOutcome> {
 public:
  using TextValue::TextValue;
  static const LearnOutcome kAdded;
  static const LearnOutcome kReinforced;
  static const LearnOutcome kReplaced;
  static const LearnOutcome kReverted;
  static const LearnOutcome kKept;
};
inline const LearnOutcome LearnOutcome::kAdded{"added"};
inline const LearnOutcome LearnOutcome::kReinforced{"reinforced"};
inline const LearnOutcome LearnOutcome::kReplaced{"replaced"};
inline const LearnOutcome LearnOutcome::kReverted{"reverted"};
inline const LearnOutcome LearnOutcome::kKept{"kept"};

struct LearnResult {
  LearnOutcome Outcome;
  MemoryEntry Entry;  // as changed, removed, kept or added
};

struct Learned {
  domain::Memory Memory;
  LearnResult Result;
};

inline constexpr std::size_t kMaxMemoryEntries = 2000;
inline constexpr std::chrono::hours kLearnedMemoryMaxAge{90 * 24};

// A correction from -> to seen in the user's edit. The given memory is not changed.
Learned Learn(const Memory& memory, std::string_view from, std::string_view to,
              std::string_view id, support::WallTime time);
// Counts the replacements a dictation applied automatically.
Memory Recall(const Memory& memory, const std::vector<Replacement>& used, support::WallTime time);
// Drops stale learned entries, then the least used learned ones above the entry limit.
Memory PruneMemory(const Memory& memory, support::WallTime time);

// Equal after character-wise simple lower-casing.
bool SameVocabularySource(std::string_view a, std::string_view b);

// Not empty or only white space, valid UTF-8, no C0 or C1 control and no U+007F.
bool ValidVocabularyText(std::string_view text);

// "replacement needs distinct texts without control characters"
const support::Err& ErrInvalidVocabularyEdit();
// One term with its spoken variants, as pairs variant -> term.
support::Result<std::vector<Replacement>> NormalizeVocabularyEdit(
    const std::vector<std::string>& variants, std::string_view term);

struct VocabularyApplied {
  std::string Text;
  std::vector<Replacement> Used;  // each entry once, in the order of first use
};

// The matcher: built once by `NewVocabulary`, then read-only and safe to share across threads.
class Vocabulary {
 public:
  std::size_t Len() const { return entries_.size(); }
  const std::vector<Replacement>& Entries() const { return entries_; }

  VocabularyApplied Apply(std::string_view text) const;
  // At most n distinct targets of entries whose source or target occurs in the text.
  std::vector<std::string> Terms(std::string_view text, std::ptrdiff_t n) const;
  std::vector<std::string> TermsForSources(std::ptrdiff_t n,
                                           const std::vector<std::string>& texts) const;

  // Matching works on characters; these are lower-cased (invalid bytes get values of their
  // own outside Unicode so they only match themselves).
  struct Pattern {
    std::u32string chars;
    std::size_t entry;
  };
  using Index = std::unordered_map<char32_t, std::vector<Pattern>>;

 private:
  friend std::shared_ptr<const Vocabulary> NewVocabulary(const std::vector<Replacement>&);

  std::vector<Replacement> entries_;
  Index sources_;
  Index sources_and_targets_;
};

std::shared_ptr<const Vocabulary> NewVocabulary(const std::vector<Replacement>& replacements);
// The number of entries; 0 for an absent vocabulary.
inline std::size_t Len(const Vocabulary* v) { return v == nullptr ? 0 : v->Len(); }
inline std::size_t Len(const std::shared_ptr<const Vocabulary>& v) { return Len(v.get()); }

}  // namespace tovami::domain
