// Self-repairs recognised from values (三点，不对，四点; Monday, no, Tuesday) and from negated
// alternatives (不是 A，是 B; not A, B).
#include <algorithm>
#include <array>
#include <optional>

#include "core/domain/speech_cleanup.h"
#include "core/domain/speech_text.h"
#include "core/support/text.h"

namespace tovami::domain {

using internal::CharIn;
using internal::Decoded;
using internal::DecodeAt;
using internal::DecodeBefore;
using internal::RepairValue;
using internal::SkipRun;

namespace {

// Months use this shorter set; quantities and bare numbers use the next one, which adds 万 and 亿.
constexpr std::u32string_view kZhDigits = U"零〇一二两三四五六七八九十百千";
constexpr std::u32string_view kZhBigDigits = U"零〇一二两三四五六七八九十百千万亿";
constexpr std::u32string_view kZhUnits = U"个元块天号人张台件分秒";
// Characters that end a clause for these rules (white space and the end of text count too).
constexpr std::u32string_view kRepairMarks = U"，,、。.!！?？;；\n…";
// Holds the same characters as kRepairMarks but serves another purpose: these cut a gap into
// pieces, while the marks decide whether a clause ends after a value. A change to one does not
// reach the other.
constexpr std::u32string_view kRepairSeparators = U"，,、。.!！?？;；\n…";

// Returns `pos` itself when no digit stands there; callers compare the two to detect an empty run.
std::size_t DigitRun(std::string_view text, std::size_t pos) {
  while (pos < text.size() && internal::IsAsciiDigitByte(text[pos])) ++pos;
  return pos;
}

// A month is one or two ASCII digits, or a run of Han digits, followed by 月 or 个月. Both endings
// give the same kind, so 3月 and 3个月 can stand in one repair.
std::optional<std::pair<std::size_t, std::string>> ZhMonthAt(std::string_view text, std::size_t pos) {
  auto tail = [&](std::size_t at) -> std::optional<std::size_t> {
    std::size_t size = 0;
    if (CharIn(text, at, U"个", &size)) {
      std::size_t s2 = 0;
      if (CharIn(text, at + size, U"月", &s2)) return at + size + s2;
    }
    if (CharIn(text, at, U"月", &size)) return at + size;
    return std::nullopt;
  };
  std::size_t digits = DigitRun(text, pos);
  // Two digits are tried before one, so 12月 is read from its first digit. Without digits n starts
  // at 0 and the loop is skipped, which also keeps the unsigned counter from wrapping.
  for (std::size_t n = std::min<std::size_t>(2, digits - pos); n >= 1 && digits > pos; --n) {
    if (auto end = tail(pos + n)) return std::make_pair(*end, std::string("zh-month"));
  }
  std::size_t run = SkipRun(text, pos, kZhDigits);
  if (run > pos) {
    if (auto end = tail(run)) return std::make_pair(*end, std::string("zh-month"));
  }
  return std::nullopt;
}

// The unit becomes part of the kind: 三天 and 四天 are both "zhq:天" and can replace one another, while
// 三天 and 四个 cannot. A number without a unit is left to ZhNumberAt.
std::optional<std::pair<std::size_t, std::string>> ZhQuantityAt(std::string_view text, std::size_t pos) {
  std::size_t run = DigitRun(text, pos);
  if (run == pos) run = SkipRun(text, pos, kZhBigDigits);
  if (run == pos) return std::nullopt;
  auto unit = [&](std::size_t at) -> std::optional<std::pair<std::size_t, std::string>> {
    std::size_t size = 0;
    if (!CharIn(text, at, kZhUnits, &size)) return std::nullopt;
    return std::make_pair(at + size, "zhq:" + std::string(text.substr(at, size)));
  };
  std::size_t size = 0;
  // A decimal counts only with digits after 点 and a unit after those: 三点五元 is one value. For 三点五
  // the code falls through to unit(run), which looks at 点 itself, finds no unit there and gives
  // nothing.
  if (CharIn(text, run, U"点", &size)) {
    std::size_t frac = SkipRun(text, run + size, U"0123456789零〇一二三四五六七八九");
    if (frac > run + size) {
      if (auto hit = unit(frac)) return hit;
    }
  }
  return unit(run);
}

std::optional<std::pair<std::size_t, std::string>> ZhNumberAt(std::string_view text, std::size_t pos) {
  std::size_t run = DigitRun(text, pos);
  if (run == pos) run = SkipRun(text, pos, kZhBigDigits);
  if (run == pos) return std::nullopt;
  return std::make_pair(run, std::string("zh-num"));
}

// Six bytes are two Han characters, the length of each word listed. It is applied to bare numbers
// only, so in 三天，不是三，四天 the middle 三 is not a value of its own; it stays in the gap, where
// IsRepairRejection can read 不是三 as a rejection of 三天.
bool PrecededBy(std::string_view text, std::size_t pos) {
  if (pos < 6) return false;
  std::string_view before = text.substr(pos - 6, 6);
  return before == "什么" || before == "没有" || before == "哪有" || before == "不是";
}

// True when exactly one side of `pos` is an ASCII word byte; the start and end of the text count
// as non-word. Han text next to a Latin word therefore forms a boundary, without a space between
// them.
bool AsciiBoundary(std::string_view text, std::size_t pos) {
  const bool before = pos > 0 && internal::IsAsciiWordByte(text[pos - 1]);
  const bool after = pos < text.size() && internal::IsAsciiWordByte(text[pos]);
  return before != after;
}

// The ASCII word (letters, digits, underscore) starting at a word boundary at `pos`.
std::optional<std::size_t> WordAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !internal::IsAsciiWordByte(text[pos]) || !AsciiBoundary(text, pos)) {
    return std::nullopt;
  }
  std::size_t end = pos;
  while (end < text.size() && internal::IsAsciiWordByte(text[end])) ++end;
  return end;
}

// The comparison is case-sensitive, so the verb "may" is not taken for the month May. Number words
// and units, in contrast, are lowered before they are looked up.
template <std::size_t N>
std::optional<std::pair<std::size_t, std::string>> NameAt(std::string_view text, std::size_t pos,
                                                          const std::array<std::string_view, N>& names,
                                                          const char* kind) {
  auto end = WordAt(text, pos);
  if (!end) return std::nullopt;
  std::string_view word = text.substr(pos, *end - pos);
  for (std::string_view n : names) {
    if (word == n) return std::make_pair(*end, std::string(kind));
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 30> kEnglishNumbers = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",     "seven",
    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen", "fourteen", "fifteen",
    "sixteen", "seventeen", "eighteen", "nineteen", "twenty",  "thirty",  "forty",   "fifty",
    "sixty",   "seventy", "eighty",    "ninety",   "hundred",  "thousand"};
constexpr std::array<std::string_view, 7> kEnglishUnits = {"people", "seconds", "minutes", "hours",
                                                           "days",   "dollars", "percent"};

// Accepts a word made wholly of digits or one from the number list, so "3pm" is refused. A known
// unit after white space extends the value and its kind: "5 people" becomes "en-num:people",
// whereas "5 cats" stays "en-num" and ends after the 5.
std::optional<std::pair<std::size_t, std::string>> EnglishNumberAt(std::string_view text, std::size_t pos) {
  auto end = WordAt(text, pos);
  if (!end) return std::nullopt;
  std::string word = internal::AsciiLower(text.substr(pos, *end - pos));
  const bool digits = std::all_of(word.begin(), word.end(), internal::IsAsciiDigitByte);
  if (!digits && std::find(kEnglishNumbers.begin(), kEnglishNumbers.end(), word) == kEnglishNumbers.end()) {
    return std::nullopt;
  }
  std::size_t gap = internal::SkipSpaces(text, *end);
  if (gap > *end) {
    if (auto unitEnd = WordAt(text, gap)) {
      std::string unit = internal::AsciiLower(text.substr(gap, *unitEnd - gap));
      if (std::find(kEnglishUnits.begin(), kEnglishUnits.end(), unit) != kEnglishUnits.end()) {
        return std::make_pair(*unitEnd, "en-num:" + unit);
      }
    }
  }
  return std::make_pair(*end, std::string("en-num"));
}

// Tells whether a value stands at the end of its clause. In 三天后 the value 三天 is followed by 后 and
// so does not, which keeps it out of a repair. An invalid byte does not end a clause.
bool RepairClauseFinal(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  Decoded d = DecodeAt(text, pos);
  return d.valid && (support::IsWhiteSpace(d.cp) || kRepairMarks.find(d.cp) != std::u32string_view::npos);
}

// Pieces of a gap between repair separators.
std::vector<std::string_view> GapPieces(std::string_view gap) {
  // Neighbouring separators give empty pieces, and there is at least one piece even for an empty
  // gap: ，不对， yields an empty piece, 不对 and another empty piece. Callers have to pass over the
  // empty ones.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < gap.size();) {
    Decoded d = DecodeAt(gap, i);
    if (d.valid && kRepairSeparators.find(d.cp) != std::u32string_view::npos) {
      out.push_back(gap.substr(start, i - start));
      start = i + d.size;
    }
    i += d.size;
  }
  out.push_back(gap.substr(start));
  return out;
}

bool IsCopula(std::string_view piece) {
  std::string p = support::ToLowerSimple(support::TrimSpace(piece));
  return p == "是" || p == "it's" || p == "it is";
}

bool GapHasCopula(std::string_view gap) {
  for (std::string_view piece : GapPieces(gap)) {
    if (IsCopula(piece)) return true;
  }
  return false;
}

// A speaker may repeat a value without its unit, so the text is also compared with the value's
// core: 三 refers to 三天. Case is ignored.
bool RefersToRepairValue(std::string_view text, const std::vector<RepairValue>& values) {
  for (const RepairValue& v : values) {
    if (internal::EqualFold(text, v.text) || internal::EqualFold(text, internal::RepairCore(v.text))) {
      return true;
    }
  }
  return false;
}

// A piece rejects when it is one of the fixed phrases, or when it starts with a negation and the
// remainder names a value of the run. "no problem" is thus no rejection, since "problem" is not
// among the values. The caller trims the piece first, because the fixed phrases are compared
// whole.
bool IsRepairRejection(std::string_view piece, const std::vector<RepairValue>& values) {
  static constexpr std::array<std::string_view, 16> kExact = {
      "no",     "wait",  "sorry", "いや",    "不对",     "不是",   "i mean",     "pardon",
      "哦不",   "no wait", "perdón", "actually", "啊不对", "说错了", "non pardon", "scratch that"};
  std::string lower = support::ToLowerSimple(piece);
  if (std::find(kExact.begin(), kExact.end(), lower) != kExact.end()) return true;
  for (std::string_view prefix :
       {"什么", "没有", "哪有", "不是", "what ", "no ", "not ", "there's no ", "there is no "}) {
    std::size_t end = 0;
    if (!internal::MatchFoldAt(piece, 0, prefix, &end)) continue;
    std::string_view rest = support::TrimSpace(piece.substr(end));
    if (!rest.empty() && RefersToRepairValue(rest, values)) return true;
  }
  return false;
}

// A negation directly before the next value denies that value and does not introduce it: in
// 三天，不是四天 the 四天 is what is ruled out. Since 不是 is also a fixed rejection phrase, this test has to
// come first, or the gap would pass as a repair.
bool RepairGluedExclusion(std::string_view gap) {
  std::string_view g = gap.substr(0, internal::TrimRightPos(gap, 0, gap.size()));
  if (g.ends_with("不是")) return true;
  std::string lower = support::ToLowerSimple(g);
  if (!std::string_view(lower).ends_with("not")) return false;
  if (lower.size() == 3) return true;
  // A letter or digit before "not" means it is the tail of a longer word such as "cannot", which
  // is no exclusion by itself.
  Decoded before = DecodeBefore(lower, lower.size() - 3);
  return !(before.valid && (support::IsLetter(before.cp) || support::IsDigit(before.cp)));
}

// (allowed, has rejection)
std::pair<bool, bool> GapAllowsRepair(std::string_view gap, const std::vector<RepairValue>& values) {
  // Any piece that is neither empty, a copula nor a rejection forbids the repair, as "then" does
  // in "Monday, then Tuesday". A gap with mere punctuation is allowed but reports no rejection, so
  // the caller can tell a plain list from a correction.
  if (RepairGluedExclusion(gap)) return {false, false};
  bool rejection = false;
  for (std::string_view piece : GapPieces(gap)) {
    std::string_view p = support::TrimSpace(piece);
    if (p.empty() || IsCopula(p)) continue;
    if (!IsRepairRejection(p, values)) return {false, false};
    rejection = true;
  }
  return {true, rejection};
}

// Starting from each value, extends a run of neighbours of the same kind for as long as the gaps
// allow, and marks it if at least one gap held a rejection. In 三天，不对，四天 the values start at bytes
// 0 and 18, so the mark is 0 to 18 and stops right before 四天. "Monday, Tuesday" has no rejection
// and stays unmarked.
void MarkRejectedValueRuns(std::string_view text, const SpeechMark& mark) {
  const std::vector<RepairValue> values = internal::FindRepairValues(text);
  std::size_t i = 0;
  while (i < values.size()) {
    std::size_t j = i;
    bool rejection = false;
    for (std::size_t k = i + 1; k < values.size(); ++k) {
      if (values[k].kind != values[i].kind || !RepairClauseFinal(text, values[k - 1].end)) break;
      std::string_view gap = text.substr(values[k - 1].end, values[k].start - values[k - 1].end);
      // With 是 or "it's" in the gap, the new value may be the start of a longer statement, so it
      // must end its clause as well: 是四天 at the end of the text passes, 是四天的 does not.
      if (GapHasCopula(gap) && !RepairClauseFinal(text, values[k].end)) break;
      // The run includes the candidate k, hence the + 1 for the exclusive end, so a rejection may
      // name the new value too.
      std::vector<RepairValue> run(values.begin() + static_cast<std::ptrdiff_t>(i),
                                   values.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      auto [allowed, has] = GapAllowsRepair(gap, run);
      if (!allowed) break;
      rejection = rejection || has;
      j = k;
    }
    if (j > i && rejection) {
      // The span runs to the start of the last value, so earlier attempts and the words between
      // them are covered while the final value stays outside.
      mark(values[i].start, values[j].start, SpeechSpanKind::kRepair);
      // Marked values are not used again. Without a repair the scan moves by one value only, since
      // a later value may still open a run of its own.
      i = j + 1;
    } else {
      ++i;
    }
  }
}

// The newline is missing here because both users of this set also test for white space.
constexpr std::u32string_view kRepeatTrim = U"，,、。.!！?？;；…";

// Finds A spoken directly before its negation and returns where it began. For 去上海，不是上海，是北京 the
// prefix is 去上海，; without the comma it ends in 上海, so the result is byte 3 and 去 is kept out of
// the repair. The comparison is by exact bytes.
std::optional<std::size_t> RepeatedAttemptStart(std::string_view prefix, std::string_view a) {
  std::size_t end = prefix.size();
  while (end > 0) {
    Decoded d = DecodeBefore(prefix, end);
    if (!d.valid || !(support::IsWhiteSpace(d.cp) || kRepeatTrim.find(d.cp) != std::u32string_view::npos)) break;
    end -= d.size;
  }
  std::string_view rest = prefix.substr(0, end);
  if (a.empty() || !rest.ends_with(a)) return std::nullopt;
  const std::size_t p = rest.size() - a.size();
  if (p > 0) {
    Decoded before = DecodeBefore(rest, p);
    Decoded first = DecodeAt(a, 0);
    // For scripts written with spaces, A must not be the tail of a longer word: "art" is not a
    // repeat of "start". Han characters are exempt, because in 去上海 the word begins right after
    // another character.
    auto latinish = [](Decoded d) { return d.valid && support::IsLetter(d.cp) && !support::IsHan(d.cp); };
    if (latinish(before) && latinish(first)) return std::nullopt;
  }
  return p;
}

// A B that opens with a negation or a hedge does not state a definite replacement, so no contrast
// is built on it.
bool ReplacementBlocked(std::string_view b) {
  std::string lower = support::ToLowerSimple(support::TrimSpace(b));
  for (std::string_view start : {"不", "没", "别", "未", "也许", "可能", "大概", "或许", "maybe", "perhaps", "might"}) {
    if (std::string_view(lower).starts_with(start)) return true;
  }
  return false;
}

// Gives a kind only when a single value fills the whole text, so stray words or untrimmed spaces
// lead to no kind.
std::optional<std::string> WholeRepairKind(std::string_view text) {
  std::vector<RepairValue> v = internal::FindRepairValues(text);
  if (v.size() != 1 || v[0].start != 0 || v[0].end != text.size()) return std::nullopt;
  return v[0].kind;
}

// Moves the start of a repair back over a preceding value of the same kind that has just
// punctuation or white space after it. Otherwise returns `pos` unchanged, and the repair begins at
// the negation.
std::size_t ExtendSameKind(std::string_view text, std::size_t pos, const std::string& kind) {
  if (kind.empty()) return pos;
  std::size_t end = pos;
  while (end > 0) {
    Decoded d = DecodeBefore(text, end);
    if (!d.valid || !(support::IsWhiteSpace(d.cp) || kRepeatTrim.find(d.cp) != std::u32string_view::npos)) break;
    end -= d.size;
  }
  std::vector<RepairValue> values = internal::FindRepairValues(text.substr(0, end));
  if (!values.empty() && values.back().kind == kind && values.back().end == end) return values.back().start;
  return pos;
}

// White space other than a newline is allowed inside A and B; punctuation from the marks ends a
// side.
bool IsNotAIsBChar(Decoded d) { return d.valid && kRepairMarks.find(d.cp) == std::u32string_view::npos; }

// The two sides are views into the scanned text and are not yet trimmed. The end lets the scan
// resume behind the match, and bStart is where a mark stops so that B remains.
struct Contrast {
  std::size_t start;
  std::size_t end;  // of the whole match
  std::string_view a;
  std::string_view b;
  std::size_t bStart;  // first character of B after its leading white space
};

std::optional<Contrast> NotAIsBAt(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 6) != "不是") return std::nullopt;
  const std::size_t aStart = pos + 6;
  std::size_t aEnd = aStart;
  // A grows one character at a time, so the first 是 that follows it, directly or after commas, is
  // taken and A is as short as possible. It needs at least one character, and both sides stop at
  // 48. In 不是上海，然后是北京 the text after the comma is not 是, so the next step meets the comma as part
  // of A and gives up.
  for (int n = 1; n <= 48; ++n) {
    if (aEnd >= text.size()) return std::nullopt;
    Decoded d = DecodeAt(text, aEnd);
    if (!IsNotAIsBChar(d)) return std::nullopt;
    aEnd += d.size;
    std::size_t i = SkipRun(text, aEnd, U"，,、", true);
    if (text.substr(i, 3) != "是") continue;
    const std::size_t bStart = i + 3;
    std::size_t bEnd = bStart;
    for (int m = 0; m < 48 && bEnd < text.size(); ++m) {
      Decoded e = DecodeAt(text, bEnd);
      if (!IsNotAIsBChar(e)) break;
      bEnd += e.size;
    }
    // When nothing usable follows this 是, it is treated as part of A and the search goes on to a
    // later one.
    if (bEnd == bStart) continue;
    std::string_view b = text.substr(bStart, bEnd - bStart);
    return Contrast{pos, bEnd, text.substr(aStart, aEnd - aStart), b,
                    internal::TrimLeftPos(text, bStart, bEnd)};
  }
  return std::nullopt;
}

// Each contrast `find` gives from left to right, with its two sides trimmed, where neither side
// is empty and the replacement is not blocked.
template <typename Find, typename Each>
void ForEachContrast(std::string_view text, Find find, Each each) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<Contrast> c = find(text, i);
    if (!c) {
      i += DecodeAt(text, i).size;
      continue;
    }
    // Resumes behind the whole match even if the contrast is then dropped, so contrasts do not
    // overlap. Both finders return a B of at least one character, which keeps the loop moving
    // forward.
    i = c->end;
    std::string_view a = support::TrimSpace(c->a);
    std::string_view b = support::TrimSpace(c->b);
    if (a.empty() || b.empty() || ReplacementBlocked(b)) continue;
    each(*c, a, b);
  }
}

// A contrast alone is ordinary speech, so 不是上海，是北京 is left unmarked. It counts as a repair when A
// was said just before, or when A and B are values of one kind. In 三天，不是五天，是四天 A was not repeated,
// but both sides are "zhq:天", and ExtendSameKind takes in 三天: the mark is 0 to 27.
void MarkNotAIsB(std::string_view text, const SpeechMark& mark) {
  ForEachContrast(text, NotAIsBAt, [&](const Contrast& c, std::string_view a, std::string_view b) {
    if (auto p = RepeatedAttemptStart(text.substr(0, c.start), a)) {
      mark(*p, c.bStart, SpeechSpanKind::kRepair);
      return;
    }
    std::optional<std::string> ka = WholeRepairKind(a);
    std::optional<std::string> kb = WholeRepairKind(b);
    if (ka && kb && *ka == *kb) mark(ExtendSameKind(text, c.start, *kb), c.bStart, SpeechSpanKind::kRepair);
  });
}

bool IsAsciiAlnum(char c) { return internal::IsAsciiLetterByte(c) || internal::IsAsciiDigitByte(c); }

// One to four words of ASCII letters and digits separated by white space, as many as possible;
// the end of each possible length, longest first.
std::vector<std::size_t> WordGroupEnds(std::string_view text, std::size_t pos) {
  // For "the red car" the result is 11, 7, 3. It is empty when no letter or digit stands at `pos`.
  std::vector<std::size_t> ends;
  std::size_t i = pos;
  for (int n = 0; n < 4; ++n) {
    std::size_t start = i;
    if (n > 0) {
      start = internal::SkipSpaces(text, i);
      if (start == i) break;
    }
    std::size_t end = start;
    while (end < text.size() && IsAsciiAlnum(text[end])) ++end;
    if (end == start) break;
    ends.push_back(end);
    i = end;
  }
  std::reverse(ends.begin(), ends.end());
  return ends;
}

std::optional<Contrast> EnglishNotAt(std::string_view text, std::size_t pos) {
  std::size_t e = 0;
  if (!AsciiBoundary(text, pos) || !internal::MatchFoldAt(text, pos, "not", &e)) return std::nullopt;
  std::size_t aStart = internal::SkipSpaces(text, e);
  // White space must follow, so "nothing" and "note" do not start a contrast.
  if (aStart == e) return std::nullopt;
  for (std::size_t aEnd : WordGroupEnds(text, aStart)) {
    std::size_t i = internal::SkipSpaces(text, aEnd);
    if (i >= text.size()) continue;
    std::size_t size = 0;
    if (!CharIn(text, i, U"，,", &size)) continue;
    i = internal::SkipSpaces(text, i + size);
    // The position after "it's" or "it is" is tried before the plain one, so the lead-in falls
    // within the mark and not into B. In "Monday, not Monday, it's Tuesday" bStart is 25, the T of
    // Tuesday. The plain start is the fallback when no words follow the lead-in.
    std::vector<std::size_t> starts;
    for (std::string_view lead : {"it's", "it is"}) {
      std::size_t le = 0;
      if (internal::MatchFoldAt(text, i, lead, &le)) {
        std::size_t after = internal::SkipSpaces(text, le);
        if (after > le) starts.push_back(after);
      }
    }
    starts.push_back(i);
    for (std::size_t bStart : starts) {
      std::vector<std::size_t> bEnds = WordGroupEnds(text, bStart);
      if (bEnds.empty()) continue;
      return Contrast{pos, bEnds.front(), text.substr(aStart, aEnd - aStart),
                      text.substr(bStart, bEnds.front() - bStart), bStart};
    }
  }
  return std::nullopt;
}

void MarkEnglishNotRepair(std::string_view text, const SpeechMark& mark) {
  // Requires that A was repeated; equal kinds are not enough here as they are for 不是. "not Monday,
  // Tuesday" on its own is therefore left alone.
  ForEachContrast(text, EnglishNotAt, [&](const Contrast& c, std::string_view a, std::string_view) {
    if (auto p = RepeatedAttemptStart(text.substr(0, c.start), a)) mark(*p, c.bStart, SpeechSpanKind::kRepair);
  });
}

}  // namespace

namespace internal {

std::vector<RepairValue> FindRepairValues(std::string_view text) {
  using Finder = std::optional<std::pair<std::size_t, std::string>> (*)(std::string_view, std::size_t);
  // The order matters twice: the PrecededBy test below picks out ZhNumberAt by its index 2, and on
  // equal spans the earlier finder wins.
  const std::array<Finder, 6> finders = {
      ZhMonthAt,
      ZhQuantityAt,
      ZhNumberAt,
      [](std::string_view t, std::size_t p) { return NameAt(t, p, kMonths, "en-month"); },
      [](std::string_view t, std::size_t p) { return NameAt(t, p, kWeekdays, "en-weekday"); },
      EnglishNumberAt,
  };
  std::vector<RepairValue> all;
  for (std::size_t f = 0; f < finders.size(); ++f) {
    std::size_t i = 0;
    while (i < text.size()) {
      auto hit = finders[f](text, i);
      if (!hit || hit->first <= i) {
        i += DecodeAt(text, i).size;
        continue;
      }
      // The scan jumps over a skipped number as well. In 没有十二 stepping by one character would find
      // 二 again, no longer preceded by 没有, and record it.
      if (!(f == 2 && PrecededBy(text, i))) {
        all.push_back({i, hit->first, hit->second, std::string(text.substr(i, hit->first - i))});
      }
      i = hit->first;
    }
  }
  // At the same start the longer value comes first, and the loop below drops whatever overlaps it:
  // 3个月 as a month beats the quantity 3个 and the number 3. A bare 20 is found by two finders with
  // equal length; the stable sort keeps "zh-num" ahead of "en-num". The result is in text order
  // without overlaps, which the run search and ExtendSameKind depend on.
  std::stable_sort(all.begin(), all.end(), [](const RepairValue& a, const RepairValue& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end - a.start > b.end - b.start;
  });
  std::vector<RepairValue> kept;
  for (RepairValue& v : all) {
    bool overlaps = false;
    for (const RepairValue& k : kept) overlaps = overlaps || (v.start < k.end && k.start < v.end);
    if (!overlaps) kept.push_back(std::move(v));
  }
  return kept;
}

std::string RepairCore(std::string_view value) {
  const std::size_t chars = support::CodePointCount(value);
  // 个月 must precede 月, or 3个月 would be cut to 3个. A suffix is removed only if something remains,
  // so a lone 天 is returned whole. Values of several words keep their first: "5 people" gives "5".
  for (std::string_view suffix : {"个月", "月", "人", "秒", "分", "个", "天", "元", "块", "号"}) {
    if (value.ends_with(suffix) && chars > support::CodePointCount(suffix)) {
      return std::string(value.substr(0, value.size() - suffix.size()));
    }
  }
  std::vector<std::string_view> words = SplitWhiteSpace(value);
  if (words.size() >= 2) return std::string(words.front());
  return std::string(value);
}

}  // namespace internal

// The three rules read the same transcript independently, so the byte offsets they pass to `mark`
// all refer to that text, and no rule sees what another has marked.
void MarkSpokenRepairs(std::string_view transcript, const SpeechMark& mark) {
  MarkRejectedValueRuns(transcript, mark);
  MarkNotAIsB(transcript, mark);
  MarkEnglishNotRepair(transcript, mark);
}

}  // namespace tovami::domain
