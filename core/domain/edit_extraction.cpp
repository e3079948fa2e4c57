/*
 * Takes the text that now stands where an insertion was and turns small differences between the
 * two into replacement pairs. ExtractCorrections drives the path: it locates the edit, splits both
 * texts into units, diffs them, groups the changes into hunks and filters each hunk into at most
 * one pair. Edits with CJK text also pass through AlignWordHunks, which widens hunks to word
 * borders. Three kinds of index must not be mixed: byte offsets while locating, unit indexes in
 * hunks, and code point offsets in WordSpan.
 */
#include "core/domain/edit_extraction.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/speech_text.h"
#include "core/support/text.h"

namespace tovami::domain {
namespace {

using internal::Decoded;
using internal::DecodeAt;

// Checked for both texts before the diff, whose table has (n + 1) * (m + 1) cells, about four
// million at this limit.
constexpr std::size_t kMaxChars = 2000;
constexpr std::size_t kMaxHunks = 3;
constexpr std::size_t kMaxPairChars = 16;

// A piece of text that the diff treats as one symbol. The code point count lets UnitWords match
// units with word offsets.
struct Unit {
  std::string text;
  std::size_t chars;
};

std::vector<char32_t> Chars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    out.push_back(d.cp);
    i += d.size;
  }
  return out;
}

// A position past the end gives false, so InnerJoiner can look one byte ahead without a bound
// check.
bool IsAsciiAlnum(std::string_view text, std::size_t pos) {
  return pos < text.size() && (internal::IsAsciiLetterByte(text[pos]) || internal::IsAsciiDigitByte(text[pos]));
}

// An apostrophe, hyphen or full stop with an ASCII letter or digit on both sides.
bool InnerJoiner(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  return (c == '\'' || c == '-' || c == '.') && pos > 0 && IsAsciiAlnum(text, pos - 1) &&
         IsAsciiAlnum(text, pos + 1);
}

bool IsSpaceAt(std::string_view text, std::size_t pos, std::size_t* size) {
  Decoded d = DecodeAt(text, pos);
  *size = d.size;
  return d.valid && support::IsWhiteSpace(d.cp);
}

// Cuts the text into ASCII words, runs of white space, and single characters for the rest. Joined
// again, the units give the same text. "3.5-inch 好的" becomes "3.5-inch", " ", "好", "的".
std::vector<Unit> EditUnits(std::string_view text) {
  std::vector<Unit> units;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::size_t size = 0;
    if (IsAsciiAlnum(text, i)) {
      while (i < text.size() && (IsAsciiAlnum(text, i) || InnerJoiner(text, i))) ++i;
    } else if (IsSpaceAt(text, i, &size)) {
      while (i < text.size() && IsSpaceAt(text, i, &size)) i += size;
    } else {
      // The failed IsSpaceAt test above has already stored the size of this character.
      i += size;
    }
    std::string_view piece = text.substr(start, i - start);
    units.push_back({std::string(piece), support::CodePointCount(piece)});
  }
  return units;
}

std::size_t ContentWeight(std::string_view text) {
  std::size_t n = 0;
  for (char32_t cp : Chars(text)) n += (support::IsLetter(cp) || support::IsDigit(cp)) ? 1 : 0;
  return n;
}

bool WhiteSpaceOnly(std::string_view text) {
  return !text.empty() && support::TrimSpace(text).empty();
}

enum class OpKind { kEqual, kDelete, kInsert };
// An insert adds unit j of the new text before unit i of the old one; a delete removes unit i,
// with j as the place reached in the new text.
struct DiffOp {
  OpKind kind;
  std::size_t i;
  std::size_t j;
};

// Longest common subsequence over units. L(i, j) is its length for the tails starting at a[i] and
// b[j], so the table fills backwards and the walk can go forwards. The extra row and column stay
// zero for empty tails.
std::vector<DiffOp> DiffUnits(const std::vector<Unit>& a, const std::vector<Unit>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Both texts are at most 2000 characters, so the counts fit 16 bits.
  std::vector<std::uint16_t> table((n + 1) * (m + 1), 0);
  auto L = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L(i, j) = a[i].text == b[j].text ? static_cast<std::uint16_t>(L(i + 1, j + 1) + 1)
                                       : std::max(L(i + 1, j), L(i, j + 1));
    }
  }
  std::vector<DiffOp> ops;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i].text == b[j].text) {
      ops.push_back({OpKind::kEqual, i++, j++});
    } else if (j < m) {
      // The i == n test comes first because L(i + 1, j) would lie outside the table. On a tie the
      // insert wins, so a replaced unit gives an insert, then a delete.
      if (i == n || L(i, j + 1) >= L(i + 1, j)) {
        ops.push_back({OpKind::kInsert, i, j++});
      } else {
        ops.push_back({OpKind::kDelete, i++, j});
      }
    } else {
      ops.push_back({OpKind::kDelete, i++, j});
    }
  }
  return ops;
}

// Half-open unit ranges, [i0, i1) in the old text and [j0, j1) in the new one. Either may be
// empty.
struct Hunk {
  std::size_t i0, i1, j0, j1;
};

std::vector<Hunk> GroupHunks(const std::vector<Unit>& a, const std::vector<DiffOp>& ops) {
  std::vector<Hunk> hunks;
  std::vector<DiffOp> equals;
  bool open = false;
  for (const DiffOp& op : ops) {
    if (op.kind == OpKind::kEqual) {
      equals.push_back(op);
      continue;
    }
    // Changes with nothing or one white space unit between them share a hunk, so "foo bar" to
    // "fooo baz" is one change, [0, 3) on both sides.
    const bool join = open && (equals.empty() || (equals.size() == 1 && WhiteSpaceOnly(a[equals[0].i].text)));
    if (!join) {
      hunks.push_back({op.i, op.i, op.j, op.j});
      open = true;
    }
    Hunk& h = hunks.back();
    if (op.kind == OpKind::kDelete) h.i1 = op.i + 1;
    if (op.kind == OpKind::kInsert) h.j1 = op.j + 1;
    // Takes in the joined white space on the side this operation does not advance. In "foo bar" to
    // "fooo baz", inserting "baz" at i = 2 moves i1 from 1 to 2.
    h.i1 = std::max(h.i1, op.i);
    h.j1 = std::max(h.j1, op.j);
    equals.clear();
  }
  return hunks;
}

std::size_t Weight(const std::vector<Unit>& units, std::size_t k) { return ContentWeight(units[k].text); }

// Drops units without letters or digits from the ends, so that edge punctuation stays out of
// pairs. A side made of nothing else ends up empty.
Hunk TrimHunk(const std::vector<Unit>& a, const std::vector<Unit>& b, Hunk h) {
  while (h.i0 < h.i1 && Weight(a, h.i0) == 0) ++h.i0;
  while (h.i1 > h.i0 && Weight(a, h.i1 - 1) == 0) --h.i1;
  while (h.j0 < h.j1 && Weight(b, h.j0) == 0) ++h.j0;
  while (h.j1 > h.j0 && Weight(b, h.j1 - 1) == 0) --h.j1;
  return h;
}

std::string Join(const std::vector<Unit>& units, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to && k < units.size(); ++k) out += units[k].text;
  return out;
}

// Lets callers treat 三 to 四 or 12 to 13 as a changed value instead of a corrected word. Empty text
// gives false.
bool Numeric(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::u32string_view kNumeric = U"〇零一二三四五六七八九十百千万亿两.,:：";
  for (char32_t cp : Chars(text)) {
    if (!(support::IsDigit(cp) || support::IsWhiteSpace(cp) || kNumeric.find(cp) != std::u32string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool HasCJK(std::string_view text) {
  for (char32_t cp : Chars(text)) {
    if (support::IsHan(cp) || support::IsHiragana(cp) || support::IsKatakana(cp) || support::IsHangul(cp)) {
      return true;
    }
  }
  return false;
}

// True when texts of equal length differ only by characters that share a group, as 在来 and 再来 do.
// Equal texts give false.
bool ExemptChange(std::string_view a, std::string_view b) {
  static constexpr std::u32string_view kGroups[] = {U"他她它祂", U"的地得", U"在再", U"那哪",
                                                    U"做作",     U"以已",   U"即既", U"象像"};
  std::vector<char32_t> x = Chars(a);
  std::vector<char32_t> y = Chars(b);
  if (x.size() != y.size()) return false;
  bool differs = false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (x[k] == y[k]) continue;
    differs = true;
    bool grouped = false;
    for (std::u32string_view g : kGroups) {
      grouped = grouped || (g.find(x[k]) != std::u32string_view::npos && g.find(y[k]) != std::u32string_view::npos);
    }
    if (!grouped) return false;
  }
  return differs;
}

std::size_t UpperCount(std::string_view text) {
  std::size_t n = 0;
  for (char32_t cp : Chars(text)) n += support::IsUpper(cp) ? 1 : 0;
  return n;
}

struct Sides {
  std::string from;
  std::string to;
};

Sides SidesOf(const std::vector<Unit>& a, const std::vector<Unit>& b, const Hunk& h) {
  return {std::string(support::TrimSpace(Join(a, h.i0, h.i1))), std::string(support::TrimSpace(Join(b, h.j0, h.j1)))};
}

std::optional<Replacement> HunkPair(const std::vector<Unit>& a, const std::vector<Unit>& b, const Hunk& h) {
  Sides s = SidesOf(a, b, h);
  if (ContentWeight(s.from) == 0 || ContentWeight(s.to) == 0 || s.from == s.to) return std::nullopt;
  if (Numeric(s.from) && Numeric(s.to)) return std::nullopt;
  // A change of case alone has to add capitals: "api" to "API" goes from 0 to 3 and passes, the
  // way back is refused.
  if (support::ToLowerSimple(s.from) == support::ToLowerSimple(s.to) && UpperCount(s.from) >= UpperCount(s.to)) {
    return std::nullopt;
  }
  if (s.from.size() == 1 && IsAsciiAlnum(s.from, 0)) return std::nullopt;
  if (ExemptChange(s.from, s.to)) return std::nullopt;
  const std::size_t fromChars = support::CodePointCount(s.from);
  const std::size_t toChars = support::CodePointCount(s.to);
  if ((HasCJK(s.from) || HasCJK(s.to)) && (fromChars < 2 || toChars < 2)) return std::nullopt;
  if (fromChars > kMaxPairChars || toChars > kMaxPairChars) return std::nullopt;
  for (const std::string* t : {&s.from, &s.to}) {
    if (t->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  }
  return Replacement{std::move(s.from), std::move(s.to)};
}

// Spots a case-only change at the start of a sentence, which says nothing about the word itself.
// It walks back over white space to the nearest other unit; reaching the start of the text counts
// as well.
bool SentenceCase(const std::vector<Unit>& a, const std::vector<Unit>& b, const Hunk& h) {
  Sides s = SidesOf(a, b, h);
  if (s.from == s.to || support::ToLowerSimple(s.from) != support::ToLowerSimple(s.to)) return false;
  for (std::size_t k = h.i0; k-- > 0;) {
    const std::string& t = a[k].text;
    // Has to come before the white space skip, because a line break normally sits in a white space
    // unit.
    if (t.find('\n') != std::string::npos) return true;
    if (WhiteSpaceOnly(t)) continue;
    for (std::string_view mark : {".", "!", "?", "。", "！", "？"}) {
      if (t.find(mark) != std::string::npos) return true;
    }
    return false;
  }
  return true;
}

// Spans must be non-empty, in order, without overlap and inside the text, and there must be at
// least one. Gaps are allowed. CoveringWords relies on the order.
bool ValidWordSpans(const std::vector<WordSpan>& words, std::size_t chars) {
  if (words.empty()) return false;
  std::int64_t previous = 0;
  for (const WordSpan& w : words) {
    if (w.Start < 0 || w.Start >= w.End || w.End > static_cast<std::int64_t>(chars) || w.Start < previous) {
      return false;
    }
    previous = w.End;
  }
  return true;
}

struct UnitSpan {
  std::size_t start;
  std::size_t end;
};

// Word spans in characters turned into unit spans; words that cut a unit are dropped.
std::vector<UnitSpan> UnitWords(const std::vector<Unit>& units, const std::vector<WordSpan>& words) {
  // Offset in code points where each unit starts, with the total last. Units "use", " ", "好" give
  // 0, 3, 4, 5: word {4, 5} becomes unit span [2, 3), while {1, 3} finds no bound at 1 and is
  // dropped.
  std::vector<std::int64_t> bounds{0};
  for (const Unit& u : units) bounds.push_back(bounds.back() + static_cast<std::int64_t>(u.chars));
  auto at = [&](std::int64_t offset) -> std::optional<std::size_t> {
    auto it = std::lower_bound(bounds.begin(), bounds.end(), offset);
    if (it == bounds.end() || *it != offset) return std::nullopt;
    return static_cast<std::size_t>(it - bounds.begin());
  };
  std::vector<UnitSpan> out;
  for (const WordSpan& w : words) {
    auto s = at(w.Start);
    auto e = at(w.End);
    if (s && e) out.push_back({*s, *e});
  }
  return out;
}

// Reaches from the first word that overlaps [from, to) to the last one. Words may leave gaps, so
// the caller still has to test that the result covers the whole range.
std::optional<UnitSpan> CoveringWords(const std::vector<UnitSpan>& words, std::size_t from, std::size_t to) {
  std::optional<UnitSpan> cover;
  for (const UnitSpan& w : words) {
    if (!(w.start < to && from < w.end)) continue;
    if (!cover) {
      cover = w;
    } else {
      cover->end = w.end;
    }
  }
  return cover;
}

// True when pos lies strictly inside a word, where a hunk edge would cut it. The start and end of
// a word give false.
bool WordEdges(const std::vector<UnitSpan>& words, std::size_t pos) {
  for (const UnitSpan& w : words) {
    if (w.start < pos && pos < w.end) return true;
  }
  return false;
}

bool QuestionParticle(std::string_view text) {
  return text == "吗" || text == "呢" || text == "吧" || text == "啊" || text == "呀" || text == "嘛";
}

// The range that changed, h, and the unit ranges it has to grow to on each side.
struct Candidate {
  Hunk h;
  UnitSpan from;
  UnitSpan to;
};

// Widens hunks to whole words and drops those that do not fit. With 北经 and 北京 as words, 经 to 京 at
// [4, 5) in 我们去北经玩 grows back over the shared 北 to [3, 5).
std::vector<Hunk> AlignWordHunks(const std::vector<Unit>& a, const std::vector<Unit>& b,
                                 const std::vector<Hunk>& hunks, const std::vector<WordSpan>& oldWords,
                                 const std::vector<WordSpan>& newWords) {
  const std::vector<UnitSpan> ow = UnitWords(a, oldWords);
  const std::vector<UnitSpan> nw = UnitWords(b, newWords);
  std::vector<Candidate> candidates;
  for (const Hunk& raw : hunks) {
    Hunk h = TrimHunk(a, b, raw);
    Sides s = SidesOf(a, b, h);
    if (ContentWeight(s.from) == 0 || ContentWeight(s.to) == 0) continue;
    // Tested before widening: 三 to 四 inside a word 三个 would no longer look like a number
    // afterwards.
    if ((Numeric(s.from) && Numeric(s.to)) || ExemptChange(s.from, s.to)) continue;
    UnitSpan from{h.i0, h.i1};
    UnitSpan to{h.j0, h.j1};
    if (HasCJK(s.from) || HasCJK(s.to)) {
      auto cf = CoveringWords(ow, h.i0, h.i1);
      auto ct = CoveringWords(nw, h.j0, h.j1);
      if (!cf || !ct || cf->start > h.i0 || ct->start > h.j0 || cf->end < h.i1 || ct->end < h.j1) continue;
      from = *cf;
      to = *ct;
      if (from.end - from.start == 1 && to.end - to.start == 1) {
        // A single unit on each side passes only with a question particle after it in the new
        // text. For 是 to 事 before 吗, the target grows by one unit, and the forward loop then
        // requires 吗 in the old text too.
        if (to.end >= b.size() || !QuestionParticle(b[to.end].text) || !HasCJK(b[to.start].text)) continue;
        to.end += 1;
      }
    }
    if (candidates.empty() || (candidates.back().from.end <= from.start && candidates.back().to.end <= to.start)) {
      candidates.push_back({h, from, to});
    } else {
      // Word ranges that overlap the previous candidate on either side are merged into it, so one
      // word does not end up in two hunks.
      Candidate& prev = candidates.back();
      prev.h.i1 = h.i1;
      prev.h.j1 = h.j1;
      prev.from.end = std::max(prev.from.end, from.end);
      prev.to.end = std::max(prev.to.end, to.end);
    }
  }
  std::vector<Hunk> out;
  for (Candidate c : candidates) {
    // The indexes are unsigned, so a plain subtraction would wrap when x is below y.
    auto diff = [](std::size_t x, std::size_t y) { return x > y ? x - y : 0; };
    // Both sides grow by the same number of units, the larger of the two needs, and only over
    // units equal in both texts. A differing unit on the way drops the candidate.
    const std::size_t back = std::max(diff(c.h.i0, c.from.start), diff(c.h.j0, c.to.start));
    const std::size_t forward = std::max(diff(c.from.end, c.h.i1), diff(c.to.end, c.h.j1));
    bool ok = true;
    for (std::size_t k = 0; k < back && ok; ++k) {
      ok = c.h.i0 > 0 && c.h.j0 > 0 && a[c.h.i0 - 1].text == b[c.h.j0 - 1].text;
      if (ok) --c.h.i0, --c.h.j0;
    }
    for (std::size_t k = 0; k < forward && ok; ++k) {
      ok = c.h.i1 < a.size() && c.h.j1 < b.size() && a[c.h.i1].text == b[c.h.j1].text;
      if (ok) ++c.h.i1, ++c.h.j1;
    }
    // Growing to fit the words of one text can leave an edge inside a word of the other.
    if (!ok || WordEdges(ow, c.h.i0) || WordEdges(ow, c.h.i1) || WordEdges(nw, c.h.j0) || WordEdges(nw, c.h.j1)) {
      continue;
    }
    out.push_back(c.h);
  }
  return out;
}

// Common beginning and ending in bytes, compared character by character, not overlapping.
std::pair<std::size_t, std::size_t> CommonAffixes(std::string_view a, std::string_view b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size()) {
    Decoded x = DecodeAt(a, p);
    Decoded y = DecodeAt(b, p);
    if (x.size != y.size || a.substr(p, x.size) != b.substr(p, y.size)) break;
    p += x.size;
  }
  // Keeps the ending from reusing the beginning: "aa" and "aaa" give 2 and 0.
  const std::size_t limit = std::min(a.size(), b.size()) - p;
  std::size_t s = 0;
  while (s < limit) {
    Decoded x = internal::DecodeBefore(a, a.size() - s);
    Decoded y = internal::DecodeBefore(b, b.size() - s);
    if (x.size != y.size || s + x.size > limit ||
        a.substr(a.size() - s - x.size, x.size) != b.substr(b.size() - s - y.size, y.size)) {
      break;
    }
    s += x.size;
  }
  return {p, s};
}

EditOutcome Verdict(const EditVerdict& v) { return {v, {}}; }

}  // namespace

// The first test that fails picks the verdict. Lengths are limited before the diff, and the
// segmenter is asked last, when a CJK hunk needs it.
EditOutcome ExtractCorrections(std::string_view inserted, std::string_view before, std::string_view after,
                               const WordSegmenter* segmenter) {
  if (support::TrimSpace(after).empty()) return Verdict(EditVerdict::kCleared);
  if (after == before) return Verdict(EditVerdict::kUnchanged);
  if (support::TrimSpace(inserted).empty() || support::CodePointCount(inserted) > kMaxChars) {
    return Verdict(EditVerdict::kNotFound);
  }
  // If the text occurs more than once, the last occurrence is taken.
  const std::size_t index = before.rfind(inserted);
  if (index == std::string_view::npos) return Verdict(EditVerdict::kNotFound);

  auto [p, s] = CommonAffixes(before, after);
  // The common beginning must reach the insertion and the common ending must cover all that
  // follows it. The third test keeps the length computed below from wrapping.
  if (p < index || index + inserted.size() < before.size() - s || after.size() + inserted.size() < before.size()) {
    return Verdict(EditVerdict::kOutside);
  }
  // The surroundings are unchanged, so the new length is the old one plus the growth of the field.
  // A 19-byte insertion in a field that goes from 25 to 24 bytes leaves 24 + 19 - 25 = 18.
  const std::string_view edited = after.substr(index, after.size() + inserted.size() - before.size());
  if (before.size() == after.size() && edited == inserted) return Verdict(EditVerdict::kUnchanged);
  if (support::CodePointCount(edited) > kMaxChars) return Verdict(EditVerdict::kTooLarge);

  const std::vector<Unit> a = EditUnits(inserted);
  const std::vector<Unit> b = EditUnits(edited);
  const std::vector<DiffOp> ops = DiffUnits(a, b);
  std::size_t removed = 0;
  std::size_t added = 0;
  std::size_t total = 0;
  for (const Unit& u : a) total += ContentWeight(u.text);
  for (const DiffOp& op : ops) {
    if (op.kind == OpKind::kDelete) removed += ContentWeight(a[op.i].text);
    if (op.kind == OpKind::kInsert) added += ContentWeight(b[op.j].text);
  }
  // Refuses edits that remove more than two thirds of the letters and digits or add more than
  // twice their number. "the quick brown fox jumps" to "the cat" removes 18 of 21, and 42 < 54.
  if (support::TrimSpace(edited).empty() || 2 * total < 3 * removed || 2 * total < added) {
    return Verdict(EditVerdict::kTooLarge);
  }

  std::vector<Hunk> hunks = GroupHunks(a, ops);
  if (hunks.size() > kMaxHunks) return Verdict(EditVerdict::kRewrite);

  // Uses the same filters as AlignWordHunks, so edits of numbers or exempt characters need no
  // segmenter.
  const bool needsWords = std::any_of(hunks.begin(), hunks.end(), [&](const Hunk& raw) {
    Sides sd = SidesOf(a, b, TrimHunk(a, b, raw));
    return ContentWeight(sd.from) > 0 && ContentWeight(sd.to) > 0 && !(Numeric(sd.from) && Numeric(sd.to)) &&
           !ExemptChange(sd.from, sd.to) && (HasCJK(sd.from) || HasCJK(sd.to));
  });
  if (needsWords) {
    if (segmenter == nullptr) return Verdict(EditVerdict::kWordsUnavailable);
    auto oldWords = segmenter->Words(inserted);
    auto newWords = segmenter->Words(edited);
    // One failed or malformed result ends the whole edit, Latin hunks included.
    if (!oldWords || !newWords || !ValidWordSpans(*oldWords, support::CodePointCount(inserted)) ||
        !ValidWordSpans(*newWords, support::CodePointCount(edited))) {
      return Verdict(EditVerdict::kWordsUnavailable);
    }
    hunks = AlignWordHunks(a, b, hunks, *oldWords, *newWords);
  }

  EditOutcome out{EditVerdict::kNoPair, {}};
  for (const Hunk& raw : hunks) {
    Hunk h = TrimHunk(a, b, raw);
    if (SentenceCase(a, b, h)) continue;
    std::optional<Replacement> pair = HunkPair(a, b, h);
    if (pair && std::find(out.Pairs.begin(), out.Pairs.end(), *pair) == out.Pairs.end()) {
      out.Pairs.push_back(std::move(*pair));
    }
  }
  if (!out.Pairs.empty()) out.Verdict = EditVerdict::kLearned;
  return out;
}

}  // namespace tovami::domain
