#include "core/domain/speech_cleanup.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/domain/correction.h"
#include "core/domain/speech_text.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {

using internal::CharIn;
using internal::Decoded;
using internal::DecodeAt;
using internal::DecodeBefore;
using internal::MatchFoldAt;
using internal::SkipRun;
using internal::SkipSpaces;

namespace internal {

bool IsSpeechWordChar(char32_t cp) {
  return support::IsDigit(cp) || (support::IsLetter(cp) && !IsCJK(cp));
}

namespace {
constexpr std::u32string_view kClauseMarks = U"，,、。.!！?？;；";
}  // namespace

bool IsClauseMark(char32_t cp) { return kClauseMarks.find(cp) != std::u32string_view::npos; }

bool JoinsSpeechWords(std::string_view text, std::size_t start, std::size_t end) {
  if (start == 0 || end >= text.size()) return false;
  Decoded before = DecodeBefore(text, start);
  Decoded after = DecodeAt(text, end);
  return before.valid && after.valid && IsSpeechWordChar(before.cp) && IsSpeechWordChar(after.cp);
}

}  // namespace internal

namespace {

using internal::IsClauseMark;
using internal::JoinsSpeechWords;

constexpr std::u32string_view kCommas = U"，,、";

bool OverlapsQuoted(const std::vector<QuotedSpan>& quoted, std::size_t start, std::size_t end) {
  for (const QuotedSpan& q : quoted) {
    if (start < q.End && q.Start < end) return true;
  }
  return false;
}

bool IsSpace(std::string_view text, std::size_t pos) {
  Decoded d = DecodeAt(text, pos);
  return d.valid && support::IsWhiteSpace(d.cp);
}

bool IsAsciiLetterAt(std::string_view text, std::size_t pos) {
  return pos < text.size() && internal::IsAsciiLetterByte(text[pos]);
}

std::size_t AsciiRunEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && internal::IsAsciiLetterByte(text[pos])) ++pos;
  return pos;
}

// The state of one CleanSpeech call: which bytes are claimed, and the spans so far.
class Marker {
 public:
  explicit Marker(std::string_view text)
      : text_(text), quoted_(QuotedSpans(text)), marked_(text.size(), false) {}

  void Mark(std::size_t start, std::size_t end, const SpeechSpanKind& kind) {
    if (start >= end || end > text_.size()) return;
    if (JoinsSpeechWords(text_, start, end) || OverlapsQuoted(quoted_, start, end)) return;
    for (std::size_t i = start; i < end; ++i) {
      if (marked_[i]) return;
    }
    std::fill(marked_.begin() + static_cast<std::ptrdiff_t>(start),
              marked_.begin() + static_cast<std::ptrdiff_t>(end), true);
    spans_.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), kind});
  }

  // The unmarked text before `pos`, without trailing white space, is empty or ends with a
  // clause mark.
  bool ClauseLeading(std::size_t pos) const {
    std::string prefix;
    for (std::size_t i = 0; i < pos; ++i) {
      if (!marked_[i]) prefix.push_back(text_[i]);
    }
    std::string_view p = prefix;
    std::size_t end = internal::TrimRightPos(p, 0, p.size());
    if (end == 0) return true;
    Decoded last = DecodeBefore(p, end);
    return last.valid && IsClauseMark(last.cp);
  }

  std::vector<SpeechSpan>& Spans() { return spans_; }

 private:
  std::string_view text_;
  std::vector<QuotedSpan> quoted_;
  std::vector<bool> marked_;
  std::vector<SpeechSpan> spans_;
};

struct Match {
  std::size_t start;
  std::size_t end;
};

// All non-overlapping matches, leftmost first, of a matcher that answers the end of a match
// starting at a position.
template <typename F>
std::vector<Match> FindAll(std::string_view text, F&& at) {
  std::vector<Match> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::optional<std::size_t> end = at(i);
    if (end && *end > i) {
      out.push_back({i, *end});
      i = *end;
    } else {
      i += DecodeAt(text, i).size;
    }
  }
  return out;
}

// The first of `words` found at `pos` (letters folded); its end.
std::optional<std::size_t> AnyAt(std::string_view text, std::size_t pos,
                                 std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    std::size_t end = 0;
    if (MatchFoldAt(text, pos, w, &end)) return end;
  }
  return std::nullopt;
}

bool AsciiBoundary(std::string_view text, std::size_t pos) {
  const bool before = pos > 0 && internal::IsAsciiWordByte(text[pos - 1]);
  const bool after = pos < text.size() && internal::IsAsciiWordByte(text[pos]);
  return before != after;
}

// Pass 1.
bool StandaloneCJK(std::string_view text, std::size_t pos, std::size_t size, char32_t cp) {
  auto han = [](std::optional<Decoded> d) { return d && d->valid && support::IsHan(d->cp); };
  std::optional<Decoded> before;
  std::optional<Decoded> after;
  if (pos > 0) before = DecodeBefore(text, pos);
  if (pos + size < text.size()) after = DecodeAt(text, pos + size);
  if (cp == U'额') return !han(before) && !han(after);
  return !han(before) || !han(after);
}

std::vector<Match> HesitationSpans(std::string_view text) {
  std::vector<Match> out;
  auto trail = [&](std::size_t end) {
    std::size_t size = 0;
    return CharIn(text, end, kCommas, &size) ? end + size : end;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsAsciiLetterAt(text, i)) {
      std::size_t end = AsciiRunEnd(text, i);
      std::string word = internal::AsciiLower(text.substr(i, end - i));
      if (word == "um" || word == "uh" || word == "erm" || word == "uhm") {
        std::size_t stop = trail(end);
        out.push_back({i, stop});
        i = stop;
      } else {
        i = end;
      }
      continue;
    }
    Decoded d = DecodeAt(text, i);
    if (d.valid && (d.cp == U'嗯' || d.cp == U'呃' || d.cp == U'额') &&
        StandaloneCJK(text, i, d.size, d.cp)) {
      std::size_t stop = trail(i + d.size);
      out.push_back({i, stop});
      i = stop;
      continue;
    }
    i += d.size;
  }
  return out;
}

// Pass 2, first pattern.
std::optional<std::size_t> DiscourseAt(std::string_view text, std::size_t pos) {
  if (auto end = AnyAt(text, pos, {"那个就是说", "就是说", "我想说的是", "然后的话", "然后呢"})) {
    return SkipRun(text, *end, U"，,", true);
  }
  // Possible ends, the longest first, each optionally followed by " that".
  auto withThat = [&](std::size_t end, std::vector<std::size_t>& ends) {
    std::size_t t = 0;
    if (MatchFoldAt(text, end, " that", &t)) ends.push_back(t);
    ends.push_back(end);
  };
  std::vector<std::size_t> ends;
  std::size_t e = 0;
  if (MatchFoldAt(text, pos, "so basically", &e)) {
    std::size_t w = 0;
    if (MatchFoldAt(text, e, " what I wanted to say is", &w)) withThat(w, ends);
    withThat(e, ends);
  } else if (MatchFoldAt(text, pos, "what I wanted to say is", &e)) {
    withThat(e, ends);
  }
  for (std::size_t end : ends) {
    if (AsciiBoundary(text, end)) return SkipRun(text, end, U",", true);
  }
  return std::nullopt;
}

// Pass 2, second pattern.
std::optional<std::size_t> ForeignHesitationAt(std::string_view text, std::size_t pos) {
  if (auto end = AnyAt(text, pos, {"euh", "eh"})) {
    std::size_t size = 0;
    if (CharIn(text, *end, U",，", &size)) return SkipSpaces(text, *end + size);
    return std::nullopt;
  }
  if (auto end = AnyAt(text, pos, {"えーと", "えっと", "あの"})) {
    std::size_t size = 0;
    if (CharIn(text, *end, U"、", &size)) return *end + size;
  }
  return std::nullopt;
}

// Pass 2, third pattern.
std::optional<std::size_t> InterjectedLikeAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != ',') return std::nullopt;
  std::size_t i = SkipSpaces(text, pos + 1);
  std::size_t e = 0;
  if (!MatchFoldAt(text, i, "like", &e)) return std::nullopt;
  i = SkipSpaces(text, e);
  if (i < text.size() && text[i] == ',') return i + 1;
  return std::nullopt;
}

// Pass 3: the end of the whole match; the span to remove stops where the question starts.
std::optional<std::size_t> NageQuestionAt(std::string_view text, std::size_t pos) {
  std::size_t e = 0;
  if (!MatchFoldAt(text, pos, "那个", &e)) return std::nullopt;
  std::size_t size = 0;
  if (!CharIn(text, e, U"，,", &size)) return std::nullopt;
  std::size_t i = SkipSpaces(text, e + size);
  return AnyAt(text, i, {"我想问", "我想确认", "我想了解"});
}

// Pass 4.
std::optional<std::size_t> TopicDehuaAt(std::string_view text, std::size_t pos) {
  auto e = AnyAt(text, pos, {"这个", "那个"});
  if (!e) return std::nullopt;
  std::size_t i = SkipSpaces(text, *e);
  if (i >= text.size() || !(internal::IsAsciiLetterByte(text[i]) || text[i] == '_')) return std::nullopt;
  while (i < text.size() && internal::IsAsciiWordByte(text[i])) ++i;
  i = SkipSpaces(text, i);
  return AnyAt(text, i, {"的话"});
}

// Pass 6.
void MarkRepeatedEnglish(std::string_view text, Marker& marker) {
  std::vector<Match> words;
  for (std::size_t i = 0; i < text.size();) {
    if (IsAsciiLetterAt(text, i)) {
      std::size_t end = AsciiRunEnd(text, i);
      words.push_back({i, end});
      i = end;
    } else {
      ++i;
    }
  }
  auto identifierChar = [](Decoded d) {
    return d.valid && (support::IsLetter(d.cp) || support::IsDigit(d.cp) || d.cp == U'_');
  };
  for (std::size_t k = 1; k < words.size(); ++k) {
    const Match& prev = words[k - 1];
    const Match& cur = words[k];
    std::string_view a = text.substr(prev.start, prev.end - prev.start);
    std::string_view b = text.substr(cur.start, cur.end - cur.start);
    std::string lower = internal::AsciiLower(a);
    if (lower != "i" && lower != "the" && lower != "a" && lower != "we") continue;
    if (lower != internal::AsciiLower(b) || (a == "A" && b == "A")) continue;
    if (prev.start > 0 && identifierChar(DecodeBefore(text, prev.start))) continue;
    if (cur.end < text.size() && identifierChar(DecodeAt(text, cur.end))) continue;
    std::string_view between = text.substr(prev.end, cur.start - prev.end);
    if (between.find_first_not_of(" ,\t") != std::string_view::npos) continue;
    marker.Mark(prev.start, cur.start, SpeechSpanKind::kRepetition);
  }
}

// Pass 7 helpers.
std::optional<std::size_t> CueAt(std::string_view text, std::size_t pos) {
  std::size_t size = 0;
  if (!CharIn(text, pos, kCommas, &size)) return std::nullopt;
  std::size_t i = SkipSpaces(text, pos + size);
  static constexpr std::array<std::string_view, 12> kCues = {
      "啊不对", "不对", "哦不", "说错了", "no wait", "i mean", "sorry", "perdón", "non pardon",
      "pardon", "いや", "no"};
  for (std::string_view cue : kCues) {
    std::size_t e = 0;
    if (!MatchFoldAt(text, i, cue, &e)) continue;
    std::size_t end = SkipRun(text, e, kCommas, true);
    if (end > e) return end;
  }
  return std::nullopt;
}

bool IsClauseSeparator(Decoded d) { return d.valid && (IsClauseMark(d.cp) || d.cp == U'\n'); }

std::size_t ClauseStartBefore(std::string_view text, std::size_t pos) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < pos;) {
    Decoded d = DecodeAt(text, i);
    i += d.size;
    if (IsClauseSeparator(d) && i <= pos) start = i;
  }
  return start;
}

std::size_t ClauseEndFrom(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    if (IsClauseSeparator(d)) return i;
    i += d.size;
  }
  return text.size();
}

std::vector<std::string> LowerWords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : internal::SplitWhiteSpace(text)) out.push_back(support::ToLowerSimple(w));
  return out;
}

std::int64_t LastSpeechArticle(std::string_view text, std::string_view article) {
  std::vector<Match> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (IsAsciiLetterAt(text, i)) {
      std::size_t end = AsciiRunEnd(text, i);
      runs.push_back({i, end});
      i = end;
    } else {
      ++i;
    }
  }
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (internal::AsciiLower(text.substr(it->start, it->end - it->start)) == article &&
        it->end < text.size() && IsSpace(text, it->end)) {
      return static_cast<std::int64_t>(it->start);
    }
  }
  return -1;
}

std::vector<char32_t> Chars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    out.push_back(d.cp);
    i += d.size;
  }
  return out;
}

// Chinese number with a measure word, or a Spanish or French weekday.
std::optional<std::size_t> CueValueAt(int pattern, std::string_view text, std::size_t pos) {
  if (pattern == 0) {
    std::size_t e = SkipRun(text, pos, U"0123456789零〇一二两三四五六七八九十百千万");
    if (e == pos) return std::nullopt;
    std::size_t size = 0;
    if (CharIn(text, e, U"点时時个元块天号人张台件分秒", &size)) return e + size;
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 14> kDays = {
      "lunes", "martes", "miércoles", "jueves", "viernes", "sábado", "domingo",
      "lundi", "mardi", "mercredi",  "jeudi",  "vendredi", "samedi", "dimanche"};
  auto day = [&](std::size_t at) -> std::optional<std::size_t> {
    for (std::string_view d : kDays) {
      std::size_t e = 0;
      if (MatchFoldAt(text, at, d, &e)) return e;
    }
    return std::nullopt;
  };
  std::size_t e = 0;
  if (MatchFoldAt(text, pos, "el ", &e)) {
    if (auto end = day(e)) return end;
  }
  return day(pos);
}

bool LastCharEqual(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && DecodeBefore(a, a.size()).cp == DecodeBefore(b, b.size()).cp;
}

std::vector<std::string> LatinWords(std::string_view text) {
  std::string lower = support::ToLowerSimple(text);
  std::vector<std::string> out;
  std::string cur;
  for (char c : lower) {
    if (internal::IsAsciiLetterByte(c) || c == '\'') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::size_t Negations(std::string_view text) {
  std::size_t n = 0;
  for (std::string_view w : {"不要", "不能", "不用", "不会", "不该", "不必", "不可", "不准", "别", "没", "未", "勿"}) {
    n += internal::CountOf(text, w);
  }
  n += internal::CountOf(support::ToLowerSimple(text), "n't");
  for (const std::string& w : LatinWords(text)) {
    if (w == "not" || w == "never" || w == "nothing" || w == "nobody" || w == "cannot") ++n;
  }
  return n;
}

bool Uncertain(std::string_view text) {
  for (std::string_view w : {"可能", "也许", "或许", "大概", "似乎", "不确定", "不一定", "无法确定", "不能确定",
                             "确定不了", "确定不下来", "说不准", "说不定"}) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  for (const std::string& w : LatinWords(text)) {
    for (std::string_view h : {"may", "maybe", "might", "unsure", "perhaps", "possibly", "probably", "uncertain"}) {
      if (w == h) return true;
    }
  }
  return false;
}

constexpr std::u32string_view kRetractionStops = U"，,。.!！?？;；";

// A retraction ("大概明天，不对，我确定明天去") starting at the run that begins at `pos`: the
// match end and where its certainty statement starts.
std::optional<std::pair<std::size_t, std::size_t>> RetractionAt(std::string_view text,
                                                                std::size_t pos) {
  std::size_t run = pos;
  while (run < text.size()) {
    Decoded d = DecodeAt(text, run);
    if (d.valid && kRetractionStops.find(d.cp) != std::u32string_view::npos) break;
    run += d.size;
  }
  if (run == pos) return std::nullopt;
  std::size_t size = 0;
  if (!CharIn(text, run, U"，,", &size)) return std::nullopt;
  std::size_t i = SkipSpaces(text, run + size);
  auto cue = AnyAt(text, i, {"不对", "哦不", "说错了", "no wait", "sorry", "actually"});
  if (!cue) return std::nullopt;
  std::size_t statement = SkipRun(text, *cue, U"，,", true);
  std::optional<std::size_t> word;
  std::size_t e = 0;
  if (MatchFoldAt(text, statement, "我", &e)) word = AnyAt(text, e, {"确定", "肯定"});
  if (!word) word = AnyAt(text, statement, {"确定", "肯定"});
  if (!word) {
    for (std::string_view lead : {"i am ", "i'm ", ""}) {
      if (!MatchFoldAt(text, statement, lead, &e)) continue;
      if ((word = AnyAt(text, e, {"certain", "sure"}))) break;
    }
  }
  if (!word) word = AnyAt(text, statement, {"definitely"});
  if (!word) return std::nullopt;
  std::size_t end = *word;
  while (end < text.size()) {
    Decoded d = DecodeAt(text, end);
    if (d.valid && kRetractionStops.find(d.cp) != std::u32string_view::npos) break;
    end += d.size;
  }
  return std::make_pair(end, statement);
}

bool LosesUncertainty(std::string_view transcript, std::string_view candidate) {
  std::string reduced;
  std::size_t i = 0;
  std::size_t copied = 0;
  while (i < transcript.size()) {
    if (auto hit = RetractionAt(transcript, i)) {
      reduced.append(transcript.substr(copied, i - copied));
      reduced.append(transcript.substr(hit->second, hit->first - hit->second));
      i = copied = hit->first;
      continue;
    }
    i += DecodeAt(transcript, i).size;
  }
  reduced.append(transcript.substr(copied));
  return Uncertain(reduced) && !Uncertain(candidate);
}

void MarkCueRepairs(std::string_view text, Marker& marker) {
  for (const Match& m : FindAll(text, [&](std::size_t p) { return CueAt(text, p); })) {
    const std::size_t cs = ClauseStartBefore(text, m.start);
    const std::size_t v = internal::TrimLeftPos(text, cs, m.start);
    const std::size_t rejectedEnd = internal::TrimRightPos(text, v, m.start);
    const std::size_t ce = ClauseEndFrom(text, m.end);
    const std::size_t r0 = internal::TrimLeftPos(text, m.end, ce);
    const std::size_t r1 = internal::TrimRightPos(text, r0, ce);
    if (v >= rejectedEnd || r0 >= r1) continue;
    const std::string_view rejected = text.substr(v, rejectedEnd - v);
    const std::string_view replacement = text.substr(r0, r1 - r0);

    const std::string cue = support::ToLowerSimple(text.substr(m.start, m.end - m.start));
    const std::string_view trimmedCue = support::TrimSpace(cue);
    const bool english = cue.find("no wait") != std::string::npos || cue.find("i mean") != std::string::npos ||
                         cue.find("no,") != std::string::npos || cue.find("no ") != std::string::npos ||
                         trimmedCue.ends_with("no");
    const bool chinese = cue.find("不对") != std::string::npos || cue.find("说错") != std::string::npos ||
                         cue.find("哦不") != std::string::npos;

    std::optional<std::size_t> d;
    std::size_t end = m.end;
    if (english) {
      std::vector<std::string> a = LowerWords(rejected);
      std::vector<std::string> b = LowerWords(replacement);
      if (a.size() == b.size() && a.size() > 1) {
        std::size_t differ = 0;
        for (std::size_t k = 0; k < a.size(); ++k) differ += a[k] != b[k] ? 1 : 0;
        if (differ == 1) d = v;
      }
      if (!d && b.size() >= 3 && (b[0] == "the" || b[0] == "a") && a.size() >= b.size() &&
          a.back() == b.back()) {
        std::int64_t at = LastSpeechArticle(rejected, b[0]);
        if (at >= 0) d = v + static_cast<std::size_t>(at);
      }
    }
    if (!d && chinese) {
      std::vector<char32_t> a = Chars(rejected);
      std::vector<char32_t> b = Chars(replacement);
      std::size_t p = 0;
      while (p < a.size() && p < b.size() && a[p] == b[p] && IsCJK(a[p])) ++p;
      const std::size_t limit = std::min(a.size(), b.size()) - p;
      std::size_t s = 0;
      while (s < limit && a[a.size() - 1 - s] == b[b.size() - 1 - s] && IsCJK(a[a.size() - 1 - s])) ++s;
      if (p >= 2 || (p >= 1 && s >= 2)) d = v;
    }
    if (!d) {
      std::string_view value = replacement;
      std::size_t valueStart = r0;
      bool shiForm = false;
      if (chinese && replacement.size() >= 3 && replacement.starts_with("是")) {
        shiForm = true;
        valueStart = SkipSpaces(text, r0 + 3);
        value = text.substr(valueStart, r1 - std::min(valueStart, r1));
      }
      for (int pattern = 0; pattern < 2 && !d; ++pattern) {
        auto at = [&](std::string_view t) {
          return FindAll(t, [&](std::size_t p) { return CueValueAt(pattern, t, p); });
        };
        std::vector<Match> inRejected = at(rejected);
        std::vector<Match> inValue = at(value);
        if (inRejected.empty() || inValue.empty() || inValue.front().start != 0) continue;
        if (shiForm && inValue.front().end != value.size()) continue;
        const Match& last = inRejected.back();
        if (last.end != rejected.size()) continue;
        if (pattern == 0 && !LastCharEqual(rejected.substr(last.start, last.end - last.start),
                                           value.substr(0, inValue.front().end))) {
          continue;
        }
        d = v + last.start;
        if (shiForm) end = valueStart;
      }
    }
    if (!d) continue;

    std::string candidate(text.substr(0, *d));
    candidate.append(text.substr(end));
    if (Negations(candidate) < Negations(text) || LosesUncertainty(text, candidate)) continue;
    marker.Mark(*d, end, SpeechSpanKind::kRepair);
  }
}

bool HasContent(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    if (d.valid && (support::IsLetter(d.cp) || support::IsDigit(d.cp))) return true;
    i += d.size;
  }
  return false;
}

SpeechCleanup Unchanged(std::string_view transcript) {
  SpeechCleanup out;
  out.Text = std::string(transcript);
  return out;
}

}  // namespace

SpeechCleanup CleanSpeech(std::string_view text) {
  if (!support::IsValidUtf8(text)) return Unchanged(text);
  Marker marker(text);
  const SpeechMark mark = [&](std::size_t start, std::size_t end, const SpeechSpanKind& kind) {
    marker.Mark(start, end, kind);
  };

  for (const Match& m : HesitationSpans(text)) marker.Mark(m.start, m.end, SpeechSpanKind::kHesitation);

  for (const Match& m : FindAll(text, [&](std::size_t p) { return DiscourseAt(text, p); })) {
    if (marker.ClauseLeading(m.start)) marker.Mark(m.start, m.end, SpeechSpanKind::kHesitation);
  }
  for (const Match& m : FindAll(text, [&](std::size_t p) { return ForeignHesitationAt(text, p); })) {
    if (marker.ClauseLeading(m.start)) marker.Mark(m.start, m.end, SpeechSpanKind::kHesitation);
  }
  for (const Match& m : FindAll(text, [&](std::size_t p) { return InterjectedLikeAt(text, p); })) {
    marker.Mark(m.start, m.end, SpeechSpanKind::kHesitation);
  }

  for (const Match& m : FindAll(text, [&](std::size_t p) { return NageQuestionAt(text, p); })) {
    if (!marker.ClauseLeading(m.start)) continue;
    std::size_t end = SkipRun(text, m.start + std::string_view("那个").size(), U"，,", true);
    marker.Mark(m.start, end, SpeechSpanKind::kHesitation);
  }

  for (const Match& m : FindAll(text, [&](std::size_t p) { return TopicDehuaAt(text, p); })) {
    if (marker.ClauseLeading(m.start)) marker.Mark(m.end - 6, m.end, SpeechSpanKind::kHesitation);
  }

  for (std::string_view w : {"这个", "那个", "就是", "我"}) {
    const std::string twice = std::string(w) + std::string(w);
    for (std::size_t at = text.find(twice); at != std::string_view::npos; at = text.find(twice, at + w.size())) {
      marker.Mark(at, at + w.size(), SpeechSpanKind::kRepetition);
    }
  }

  MarkRepeatedEnglish(text, marker);
  MarkCueRepairs(text, marker);
  MarkSpokenRepairs(text, mark);

  return internal::FinishSpeechCleanup(text, marker.Spans());
}

namespace internal {

SpeechCleanup FinishSpeechCleanup(std::string_view text, std::vector<SpeechSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const SpeechSpan& a, const SpeechSpan& b) { return a.Start < b.Start; });
  support::Result<std::string> cleaned = ApplySpeechSpans(text, spans);
  if (!cleaned) {
    // The passes only mark what ApplySpeechSpans accepts; should they ever disagree, the
    // dictation keeps its words and the caller learns why.
    SpeechCleanup out = Unchanged(text);
    out.Fault = support::Wrap("invalid local speech annotations", cleaned.error());
    return out;
  }
  if (!HasContent(*cleaned)) return Unchanged(text);
  SpeechCleanup out;
  out.Text = std::move(*cleaned);
  out.Spans = std::move(spans);
  return out;
}

}  // namespace internal

support::Result<std::string> ApplySpeechSpans(std::string_view text, const std::vector<SpeechSpan>& spans) {
  const std::vector<QuotedSpan> quoted = QuotedSpans(text);
  std::string out;
  std::size_t c = 0;
  const auto size = static_cast<std::int64_t>(text.size());
  for (const SpeechSpan& span : spans) {
    if (span.Start < static_cast<std::int64_t>(c) || span.Start >= span.End || span.End > size) {
      return support::Fail(support::NewError("invalid speech span range"));
    }
    const auto start = static_cast<std::size_t>(span.Start);
    const auto end = static_cast<std::size_t>(span.End);
    if (!support::IsValidUtf8(text.substr(c, start - c)) || !support::IsValidUtf8(text.substr(start, end - start))) {
      return support::Fail(support::NewError("invalid speech span range"));
    }
    if (JoinsSpeechWords(text, start, end)) {
      return support::Fail(support::NewError("speech span joins separate words"));
    }
    if (span.Kind != SpeechSpanKind::kHesitation && span.Kind != SpeechSpanKind::kRepetition &&
        span.Kind != SpeechSpanKind::kRepair) {
      return support::Fail(support::NewError("invalid speech span kind"));
    }
    if (OverlapsQuoted(quoted, start, end)) {
      return support::Fail(support::NewError("speech span overlaps quoted content"));
    }
    out.append(text.substr(c, start - c));
    c = end;
  }
  out.append(text.substr(c));
  return std::string(support::TrimSpace(out));
}

nlohmann::ordered_json ToJson(const SpeechCleanup& cleanup) {
  nlohmann::ordered_json j;
  j["text"] = cleanup.Text;
  if (!cleanup.Spans.empty()) {
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (const SpeechSpan& s : cleanup.Spans) {
      nlohmann::ordered_json one;
      one["start"] = s.Start;
      one["end"] = s.End;
      one["kind"] = s.Kind.Text();
      spans.push_back(std::move(one));
    }
    j["spans"] = std::move(spans);
  }
  j["version"] = cleanup.Version;
  return j;
}

support::Result<SpeechCleanup> SpeechCleanupFromJson(const nlohmann::json& json) {
  SpeechCleanup c;
  c.Version.clear();
  support::ObjectReader r(json, support::Decoding::kLenient);
  r.Field("text", c.Text);
  r.Objects("spans", [&](support::ObjectReader& s) {
    SpeechSpan span;
    std::string kind;
    s.Field("start", span.Start);
    s.Field("end", span.End);
    s.Field("kind", kind);
    span.Kind = SpeechSpanKind(kind);
    c.Spans.push_back(std::move(span));
  });
  r.Field("version", c.Version);
  if (support::Err err = r.Finish()) return support::Fail(err);
  return c;
}

}  // namespace tovami::domain
