/*
 * Maintains a memory of text corrections and applies corrections to text. Learn, Recall and
 * PruneMemory each take a memory and return a changed copy. NewVocabulary turns replacements into
 * two indexes keyed by first folded character; Apply scans text with the one holding sources,
 * Terms with the one that also holds targets, both through MatchAt. Folding yields exactly one
 * value per character, so a position in the folded text also leads to the byte offset in the
 * input.
 */
#include "core/domain/vocabulary.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/domain/utf8_chars.h"
#include "core/support/text.h"

namespace tovami::domain {
namespace {

// Counts saturate: a stored count near the limit must not wrap around.
std::int64_t AddCount(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both values have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Values above the Unicode range stand for invalid bytes, one value per byte value.
constexpr char32_t kInvalidByteBase = 0x110000;

char32_t LowerChar(const internal::Utf8Char& c, std::string_view text) {
  // Byte 0xFF becomes 0x1100FF, so a bad byte matches only the same bad byte, and never a real
  // U+FFFD in the text.
  if (!c.valid) return kInvalidByteBase + static_cast<unsigned char>(text[c.pos]);
  if (c.cp >= U'A' && c.cp <= U'Z') return c.cp + (U'a' - U'A');
  if (c.cp < 0x80) return c.cp;
  return support::SimpleLower(c.cp);
}

// The text's characters, lower-cased one by one, with their byte offsets (plus the end).
struct Folded {
  // Has the same length as lower, and index i means the same character in both; MatchAt and Offset
  // depend on it.
  std::vector<internal::Utf8Char> chars;
  std::u32string lower;
  std::size_t Offset(std::size_t i, std::size_t text_size) const {
    // The index one past the last character gives the end of the text, which a match reaching the
    // end needs.
    return i < chars.size() ? chars[i].pos : text_size;
  }
};

Folded Fold(std::string_view text) {
  Folded f;
  f.chars = internal::Utf8Chars(text);
  f.lower.reserve(f.chars.size());
  for (const auto& c : f.chars) f.lower.push_back(LowerChar(c, text));
  return f;
}

std::u32string FoldedChars(std::string_view text) { return Fold(text).lower; }

bool AsciiAlnum(const internal::Utf8Char& c) {
  return c.valid && ((c.cp >= U'a' && c.cp <= U'z') || (c.cp >= U'A' && c.cp <= U'Z') ||
                     (c.cp >= U'0' && c.cp <= U'9'));
}

// The pattern matched at character i, or null.
const Vocabulary::Pattern* MatchAt(const Vocabulary::Index& index, const Folded& f,
                                   std::size_t i) {
  auto it = index.find(f.lower[i]);
  if (it == index.end()) return nullptr;
  // SortIndex has put longer patterns first, so the first one that fits is the longest.
  for (const auto& p : it->second) {
    const std::size_t n = p.chars.size();
    if (i + n > f.lower.size()) continue;
    if (f.lower.compare(i, n, p.chars) != 0) continue;
    // No match may cut through a run of ASCII letters and digits.
    if (i > 0 && AsciiAlnum(f.chars[i - 1]) && AsciiAlnum(f.chars[i])) continue;
    // With the pattern "art", "party" is refused but "art," is accepted. An edge is barred only if
    // the characters on both sides of it are ASCII letters or digits, so a Han neighbour does not
    // block a match.
    const std::size_t end = i + n;
    if (end < f.chars.size() && AsciiAlnum(f.chars[end - 1]) && AsciiAlnum(f.chars[end])) {
      continue;
    }
    return &p;
  }
  return nullptr;
}

void AddPattern(Vocabulary::Index& index, std::string_view text, std::size_t entry) {
  std::u32string chars = FoldedChars(text);
  if (chars.empty()) return;
  // Taken before chars is moved into the index.
  const char32_t first = chars.front();
  index[first].push_back({std::move(chars), entry});
}

void SortIndex(Vocabulary::Index& index) {
  for (auto& [first, patterns] : index) {
    // Without this order "new" would hide "new york". Patterns of equal length stay in the order
    // of their entries.
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const auto& a, const auto& b) { return a.chars.size() > b.chars.size(); });
  }
}

bool IsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// The first entry that concerns the pair decides the outcome, and the function returns there. With
// "teh" to "the" stored as a learned edit, the same pair again reinforces it, "the" to "teh"
// removes it, and "teh" to "ten" replaces its target. Entries of another origin are reinforced
// too, but are never removed or redirected.
Learned Learn(const Memory& memory, std::string_view from, std::string_view to,
              std::string_view id, support::WallTime time) {
  Learned out{memory, {}};
  for (std::size_t i = 0; i < out.Memory.size(); ++i) {
    MemoryEntry& e = out.Memory[i];
    const bool learned = e.Origin == MemoryOrigin::kLearnedEdit;
    // Sources are compared without regard to case, targets exactly, so a target that differs only
    // in case counts as a new one.
    if (SameVocabularySource(e.From, from) && e.To == to) {
      e.Uses = AddCount(e.Uses, 1);
      e.Used = time;
      out.Result = {LearnOutcome::kReinforced, e};
      return out;
    }
    if (SameVocabularySource(e.From, to) && e.To == from) {
      if (!learned) {
        out.Result = {LearnOutcome::kKept, e};
        return out;
      }
      // The entry is copied into the result before the erase, after which e no longer refers to
      // it.
      out.Result = {LearnOutcome::kReverted, e};
      out.Memory.erase(out.Memory.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
    if (SameVocabularySource(e.From, from)) {
      if (!learned) {
        out.Result = {LearnOutcome::kKept, e};
        return out;
      }
      e.To = std::string(to);
      // The new target starts its count afresh; ID, Created and Recalls stay as they were.
      e.Uses = 1;
      e.Used = time;
      e.KeyboardPinyin.clear();
      out.Result = {LearnOutcome::kReplaced, e};
      return out;
    }
  }
  MemoryEntry added;
  added.ID = std::string(id);
  added.From = std::string(from);
  added.To = std::string(to);
  added.Origin = MemoryOrigin::kLearnedEdit;
  added.Hotword = true;
  added.Uses = 1;
  added.Recalls = 0;
  added.Created = time;
  added.Used = time;
  // Stored as a copy first, because the next line moves the entry away into the result.
  out.Memory.push_back(added);
  out.Result = {LearnOutcome::kAdded, std::move(added)};
  return out;
}

Memory Recall(const Memory& memory, const std::vector<Replacement>& used, support::WallTime time) {
  Memory out = memory;
  for (const Replacement& r : used) {
    for (MemoryEntry& e : out) {
      if (SameVocabularySource(e.From, r.From) && e.To == r.To) {
        e.Recalls = AddCount(e.Recalls, 1);
        e.Used = time;
        // One replacement credits only the first matching entry; a replacement listed twice in
        // used credits it twice.
        break;
      }
    }
  }
  return out;
}

// Drops learned edits that are too old, then, if the memory is still too large, the least used
// ones. Other entries are kept whatever their age, so the result can stay above the limit.
Memory PruneMemory(const Memory& memory, support::WallTime time) {
  // Compared against the cutoff so a far-off stored time cannot overflow a difference; a time
  // within 90 days of the clock's lower limit has no cutoff at all.
  const bool has_cutoff = time >= support::WallTime::min() + kLearnedMemoryMaxAge;
  const support::WallTime cutoff = has_cutoff ? time - kLearnedMemoryMaxAge : time;
  Memory kept;
  kept.reserve(memory.size());
  for (const MemoryEntry& e : memory) {
    // An entry last used exactly at the cutoff is kept.
    if (has_cutoff && e.Origin == MemoryOrigin::kLearnedEdit && e.Used < cutoff) continue;
    kept.push_back(e);
  }
  if (kept.size() <= kMaxMemoryEntries) return kept;

  std::vector<std::size_t> learned;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].Origin == MemoryOrigin::kLearnedEdit) learned.push_back(i);
  }
  // Puts the first to go at the front: fewest uses plus recalls, then the longest unused. The
  // saturating sum keeps the order valid for huge counts.
  std::stable_sort(learned.begin(), learned.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ua = AddCount(kept[a].Uses, kept[a].Recalls);
    const std::int64_t ub = AddCount(kept[b].Uses, kept[b].Recalls);
    if (ua != ub) return ua < ub;
    return kept[a].Used < kept[b].Used;
  });
  // With 5 entries too many but only 3 learned ones, 3 are removed.
  const std::size_t remove = std::min(kept.size() - kMaxMemoryEntries, learned.size());
  // Marking entries instead of erasing them in sorted order leaves the survivors in their stored
  // order.
  std::vector<bool> drop(kept.size(), false);
  for (std::size_t k = 0; k < remove; ++k) drop[learned[k]] = true;
  Memory out;
  out.reserve(kept.size() - remove);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!drop[i]) out.push_back(std::move(kept[i]));
  }
  return out;
}

bool SameVocabularySource(std::string_view a, std::string_view b) {
  return FoldedChars(a) == FoldedChars(b);
}

bool ValidVocabularyText(std::string_view text) {
  if (support::TrimSpace(text).empty() || !support::IsValidUtf8(text)) return false;
  // Scans the untrimmed text, so "foo\n" is refused although trimming might have removed the
  // newline.
  for (char32_t cp : support::DecodeUtf8(text)) {
    if (IsControl(cp)) return false;
  }
  return true;
}

const support::Err& ErrInvalidVocabularyEdit() {
  static const support::Err err =
      support::NewError("replacement needs distinct texts without control characters");
  return err;
}

support::Result<std::vector<Replacement>> NormalizeVocabularyEdit(
    const std::vector<std::string>& variants, std::string_view term) {
  if (variants.empty() || !ValidVocabularyText(term)) {
    return support::Fail(ErrInvalidVocabularyEdit());
  }
  const std::string to(support::TrimSpace(term));
  std::vector<Replacement> out;
  for (const std::string& variant : variants) {
    if (!ValidVocabularyText(variant)) return support::Fail(ErrInvalidVocabularyEdit());
    std::string from(support::TrimSpace(variant));
    // An exact comparison, so an edit that changes only letter case, such as "iphone" to "iPhone",
    // is allowed.
    if (from == to) return support::Fail(ErrInvalidVocabularyEdit());
    // Of variants that differ only in case the first is kept. An invalid variant fails the whole
    // edit, even after valid ones.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Replacement& r) {
      return SameVocabularySource(r.From, from);
    });
    if (!seen) out.push_back({std::move(from), to});
  }
  return out;
}

std::shared_ptr<const Vocabulary> NewVocabulary(const std::vector<Replacement>& replacements) {
  auto v = std::make_shared<Vocabulary>();
  std::unordered_map<std::u32string, std::size_t> by_source;
  for (const Replacement& r : replacements) {
    std::string from(support::TrimSpace(r.From));
    std::string to(support::TrimSpace(r.To));
    if (from.empty() || to.empty() || from == to) continue;
    // The value is the index the new entry will get. A later replacement with the same folded
    // source overwrites the earlier one in its place, so the last one wins.
    auto [it, inserted] = by_source.emplace(FoldedChars(from), v->entries_.size());
    if (inserted) {
      v->entries_.push_back({std::move(from), std::move(to)});
    } else {
      v->entries_[it->second] = {std::move(from), std::move(to)};
    }
  }
  // Indexed only once all entries are final, since an overwritten entry would otherwise leave its
  // old patterns behind.
  for (std::size_t i = 0; i < v->entries_.size(); ++i) {
    AddPattern(v->sources_, v->entries_[i].From, i);
    AddPattern(v->sources_and_targets_, v->entries_[i].From, i);
    AddPattern(v->sources_and_targets_, v->entries_[i].To, i);
  }
  SortIndex(v->sources_);
  SortIndex(v->sources_and_targets_);
  return v;
}

VocabularyApplied Vocabulary::Apply(std::string_view text) const {
  VocabularyApplied out;
  if (entries_.empty() || text.empty()) {
    out.Text = std::string(text);
    return out;
  }
  const Folded f = Fold(text);
  // Makes Used list each entry once, in order of first match, however often it is applied.
  std::vector<bool> recorded(entries_.size(), false);
  std::size_t written = 0;  // byte offset up to which the text has been copied or replaced
  bool matched = false;
  // Here i counts characters while written counts bytes; Offset converts between them.
  for (std::size_t i = 0; i < f.lower.size();) {
    const Pattern* p = MatchAt(sources_, f, i);
    if (p == nullptr) {
      ++i;
      continue;
    }
    matched = true;
    const std::size_t at = f.Offset(i, text.size());
    out.Text.append(text.substr(written, at - written));
    out.Text.append(entries_[p->entry].To);
    if (!recorded[p->entry]) {
      recorded[p->entry] = true;
      out.Used.push_back(entries_[p->entry]);
    }
    // Moves past the match in the input, so inserted text is not matched again: with a to b and b
    // to c, "a b" becomes "b c".
    i += p->chars.size();
    written = f.Offset(i, text.size());
  }
  if (!matched) {
    out.Text = std::string(text);
  } else {
    out.Text.append(text.substr(written));
  }
  return out;
}

std::vector<std::string> Vocabulary::Terms(std::string_view text, std::ptrdiff_t n) const {
  std::vector<std::string> out;
  if (entries_.empty() || text.empty() || n <= 0) return out;
  const Folded f = Fold(text);
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < f.lower.size() && static_cast<std::ptrdiff_t>(out.size()) < n;) {
    const Pattern* p = MatchAt(sources_and_targets_, f, i);
    if (p == nullptr) {
      ++i;
      continue;
    }
    const std::string& target = entries_[p->entry].To;
    // Several sources may share one target, and a target may itself appear in the text; it is
    // listed once and counts once towards n.
    if (taken.insert(target).second) out.push_back(target);
    i += p->chars.size();
  }
  return out;
}

std::vector<std::string> Vocabulary::TermsForSources(std::ptrdiff_t n,
                                                     const std::vector<std::string>& texts) const {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::unordered_set<std::string> taken;
  for (const std::string& text : texts) {
    // Asks each text for up to n terms, not just for the number still needed, because some may
    // already be taken.
    for (std::string& term : Terms(text, n)) {
      if (static_cast<std::ptrdiff_t>(out.size()) >= n) return out;
      if (taken.insert(term).second) out.push_back(std::move(term));
    }
  }
  return out;
}

}  // namespace tovami::domain
