/*
 * Finds places in a source text whose spelling may be wrong, judged against words in the
 * surrounding context, and applies the decisions made about them. PrepareWith collects hypotheses
 * from joined English words, from Chinese characters with shared readings and, in contextual mode,
 * from an earlier source, then keeps a set that does not overlap, ordered by start and numbered.
 * ApplySpellingChoices takes a JSON answer keyed by those ids and edits the source from the end
 * backwards. Offsets are byte offsets into the source, so a preparation is only good for the exact
 * text it was made from.
 */
#include "core/domain/spelling.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/domain/errors.h"
#include "core/domain/speech_text.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {

using internal::ByteSpan;
using internal::Decoded;
using internal::DecodeAt;

namespace {

// Bounds the product of pronunciations in Phones, which multiplies with each word: six words with
// four pronunciations each give exactly 4096, which is still accepted.
constexpr std::size_t kMaxCombinations = 4096;
constexpr std::size_t kMaxWindowWords = 6;
constexpr std::size_t kMaxWindowChars = 6;

bool InHanRange(char32_t cp) { return cp >= 0x3400 && cp <= 0x9FFF; }

// Sorting is what lets std::unique drop all duplicates, and it also fixes the order, so candidate
// lists do not depend on where a word was found.
std::vector<std::string> Unique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Spans are half-open, so touching ones such as 0 to 3 and 3 to 6 do not overlap.
bool Overlap(std::size_t s1, std::size_t e1, std::size_t s2, std::size_t e2) { return s1 < e2 && s2 < e1; }

bool Blocked(const std::vector<ByteSpan>& spans, std::size_t start, std::size_t end) {
  for (const ByteSpan& s : spans) {
    if (Overlap(start, end, s.start, s.end)) return true;
  }
  return false;
}

struct Identifier {
  std::size_t start;
  std::size_t end;
  std::string_view text;
};

// Maximal runs of ASCII letters, digits and underscores that begin with a letter or underscore.
std::vector<Identifier> Identifiers(std::string_view text) {
  std::vector<Identifier> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!internal::IsAsciiWordByte(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && internal::IsAsciiWordByte(text[i])) ++i;
    // A run that starts with a digit is dropped whole: "3abc" does not yield "abc".
    if (!internal::IsAsciiDigitByte(text[start])) out.push_back({start, i, text.substr(start, i - start)});
  }
  return out;
}

struct Window {
  std::size_t start;
  std::size_t end;
  std::vector<std::string_view> words;
};

// Runs of two or more ASCII words separated by spaces or tabs; windows of 2 to 6 words, by
// size, then from the left.
std::vector<Window> PhraseWindows(std::string_view text) {
  std::vector<Window> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!internal::IsAsciiLetterByte(text[i])) {
      ++i;
      continue;
    }
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t j = i;
    while (true) {
      std::size_t start = j;
      while (j < text.size() && internal::IsAsciiLetterByte(text[j])) ++j;
      words.emplace_back(start, j);
      std::size_t k = j;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      // `j` stays at the end of the last word, so trailing blanks never join the run. Punctuation,
      // digits, underscores and line breaks end it too.
      if (k == j || k >= text.size() || !internal::IsAsciiLetterByte(text[k])) break;
      j = k;
    }
    i = j;
    if (words.size() < 2) continue;
    // For "a b c" this gives "a b", "b c" and then "a b c".
    for (std::size_t n = 2; n <= std::min(kMaxWindowWords, words.size()); ++n) {
      for (std::size_t first = 0; first + n <= words.size(); ++first) {
        Window w{words[first].first, words[first + n - 1].second, {}};
        for (std::size_t k = first; k < first + n; ++k) {
          w.words.push_back(text.substr(words[k].first, words[k].second - words[k].first));
        }
        out.push_back(std::move(w));
      }
    }
  }
  return out;
}

// PhraseWindows looks only at letters, so in "my_big cat" it offers "big cat". The underscore
// before it fails this test, which keeps a piece of an identifier from being treated as a phrase.
bool CompoundBoundary(std::string_view text, std::size_t start, std::size_t end) {
  return (start == 0 || !internal::IsAsciiWordByte(text[start - 1])) &&
         (end >= text.size() || !internal::IsAsciiWordByte(text[end]));
}

// Whole ASCII words of a lower-cased text.
std::set<std::string_view> WholeWords(std::string_view text) {
  std::set<std::string_view> out;
  for (const Identifier& id : Identifiers(text)) out.insert(id.text);
  for (std::size_t i = 0; i < text.size();) {  // words that start with a digit
    if (!internal::IsAsciiWordByte(text[i])) {
      ++i;
      continue;
    }
    std::size_t s = i;
    while (i < text.size() && internal::IsAsciiWordByte(text[i])) ++i;
    out.insert(text.substr(s, i - s));
  }
  return out;
}

bool AnyWord(const std::set<std::string_view>& words, std::initializer_list<std::string_view> wanted) {
  for (std::string_view w : wanted) {
    if (words.count(w) != 0) return true;
  }
  return false;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> wanted) {
  for (std::string_view w : wanted) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Tells whether the sentence around the span talks about wording or spelling itself, in which case
// the words may be meant as written and must not be joined. With "keep the space in data base",
// "keep" and "space" together give true. Chinese cues match as substrings, English ones only as
// whole words, so "spacecraft" does not count as "space".
bool SourceIntent(std::string_view text, std::size_t start, std::size_t end, bool contextual) {
  static constexpr std::u32string_view kEnds = U"。.!?！？\n";
  std::size_t from = 0;
  for (std::size_t i = 0; i < start;) {
    Decoded d = DecodeAt(text, i);
    i += d.size;
    // `from` ends up just after the last sentence mark before the span, or at 0 if there is none.
    if (d.valid && kEnds.find(d.cp) != std::u32string_view::npos && i <= start) from = i;
  }
  std::size_t to = text.size();
  for (std::size_t i = end; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    if (d.valid && kEnds.find(d.cp) != std::u32string_view::npos) {
      to = i;
      break;
    }
    i += d.size;
  }
  const std::string sentence = support::ToLowerSimple(text.substr(from, to - std::min(from, to)));
  // The set holds views into `sentence`, which must therefore outlive it.
  const std::set<std::string_view> words = WholeWords(sentence);
  if (ContainsAny(sentence, {"拼写", "短语", "字面", "单词", "空格", "写法", "新名称"})) return true;
  if (AnyWord(words, {"spelling", "spellings", "phrase", "phrases", "literal", "literals", "intentional",
                      "intentionally"})) {
    return true;
  }
  if (AnyWord(words, {"word", "words", "space", "spaces"}) &&
      AnyWord(words, {"preserve", "keep", "separate", "separated", "exact", "exactly", "between", "two", "three",
                      "internal"})) {
    return true;
  }
  // Complaints about recognition count only for callers that pass `contextual`; PrepareWith passes
  // false even in its own contextual mode, and EarlierSourceHypotheses passes true.
  if (!contextual) return false;
  if (sentence.find("识别") != std::string::npos && ContainsAny(sentence, {"错", "不对"})) return true;
  return AnyWord(words, {"recognition", "transcript"}) && AnyWord(words, {"wrong", "mistaken"});
}

// Turns a reading such as "hao3" into "hao", so that readings can be compared without their tone.
std::string StripTone(std::string_view reading) {
  while (!reading.empty() && reading.back() >= '0' && reading.back() <= '5') reading.remove_suffix(1);
  return std::string(reading);
}

std::vector<std::string> CharTexts(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    out.emplace_back(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

const std::vector<std::string>* ReadingsOf(const SpellingLexicon& lex, const std::string& ch) {
  auto it = lex.Readings.find(ch);
  return it == lex.Readings.end() ? nullptr : &it->second;
}

// Compares position by position: both texts need the same number of characters, and each pair must
// share at least one reading. A character without readings fails the match, even against itself.
bool Matches(const SpellingLexicon& lex, std::string_view a, std::string_view b, bool tones) {
  std::vector<std::string> x = CharTexts(a);
  std::vector<std::string> y = CharTexts(b);
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const std::vector<std::string>* ra = ReadingsOf(lex, x[k]);
    const std::vector<std::string>* rb = ReadingsOf(lex, y[k]);
    if (ra == nullptr || rb == nullptr) return false;
    bool any = false;
    for (const std::string& p : *ra) {
      for (const std::string& q : *rb) any = any || (tones ? p == q : StripTone(p) == StripTone(q));
    }
    if (!any) return false;
  }
  return true;
}

// All combinations of one pronunciation per word, phones joined by spaces; none when a word
// has no pronunciation or there would be too many.
std::optional<std::set<std::string>> Phones(const SpellingLexicon& lex, const std::vector<std::string_view>& words) {
  // Starting with one empty string lets the first word go through the same multiplication as the
  // others. Words with two and three pronunciations give six strings.
  std::vector<std::string> combos{""};
  for (std::string_view word : words) {
    auto it = lex.English.find(internal::AsciiLower(word));
    if (it == lex.English.end() || it->second.empty()) return std::nullopt;
    // Checked before the product is built, so an oversized list is never allocated.
    if (combos.size() * it->second.size() > kMaxCombinations) return std::nullopt;
    std::vector<std::string> next;
    for (const std::string& c : combos) {
      for (const std::vector<std::string>& pron : it->second) {
        std::string s = c;
        for (const std::string& ph : pron) {
          // The same separator stands between phones and between words, so word borders vanish and
          // two words can equal an identifier that is split elsewhere.
          if (!s.empty()) s += ' ';
          s += ph;
        }
        next.push_back(std::move(s));
      }
    }
    combos = std::move(next);
  }
  return std::set<std::string>(combos.begin(), combos.end());
}

SpellingHypothesis Hypothesis(std::string_view source, std::size_t start, std::size_t end,
                              std::vector<std::string> candidates, std::string_view kind) {
  SpellingHypothesis h;
  h.Start = static_cast<std::int64_t>(start);
  h.End = static_cast<std::int64_t>(end);
  h.Source = std::string(source.substr(start, end - start));
  h.Candidates = Unique(std::move(candidates));
  h.Kind = std::string(kind);
  return h;
}

// Windows of 2 to 6 characters inside runs of U+3400..U+9FFF: run by run, by size, by start.
std::vector<ByteSpan> HanWindows(std::string_view text) {
  std::vector<ByteSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<std::size_t> starts;  // character starts of the run, then its end
    while (i < text.size()) {
      Decoded d = DecodeAt(text, i);
      if (!d.valid || !InHanRange(d.cp)) break;
      starts.push_back(i);
      i += d.size;
    }
    if (starts.empty()) {
      i += DecodeAt(text, i).size;
      continue;
    }
    const std::size_t count = starts.size();
    // The end of the run is added as a sentinel, so that starts[s + n] is valid for a window
    // reaching the last character. A run of three characters gives the byte spans 0 to 6, 3 to 9
    // and 0 to 9.
    starts.push_back(i);
    for (std::size_t n = 2; n <= kMaxWindowChars; ++n) {
      for (std::size_t s = 0; s + n <= count; ++s) out.push_back({starts[s], starts[s + n]});
    }
  }
  return out;
}

// Marks numbers directly followed by a unit, so that PrepareWith leaves them alone: 十五分钟 gives one
// span from 0 to 12. A number without a listed unit is not marked.
std::vector<ByteSpan> AmountSpans(std::string_view text) {
  static constexpr std::u32string_view kDigits = U"0123456789零〇一二三四五六七八九十百千万亿两点";
  std::vector<ByteSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = internal::SkipRun(text, i, kDigits);
    if (run > i) {
      std::size_t end = 0;
      bool unit = false;
      for (std::string_view u : {"元", "块", "秒", "天", "小时", "分钟", "米", "户", "个", "次", "年", "月", "日"}) {
        if (text.substr(run, u.size()) == u) {
          end = run + u.size();
          unit = true;
          break;
        }
      }
      if (unit) {
        out.push_back({i, end});
        i = end;
        continue;
      }
      i = run;
      continue;
    }
    i += DecodeAt(text, i).size;
  }
  return out;
}

// Shared body of Prepare and PrepareContextual. The contextual mode accepts single-word
// identifiers too, filters phrases more strictly, and consults the earlier source.
SpellingPreparation PrepareWith(const SpellingLexicon& lex, std::string_view source, const SpellingContext& context,
                                std::string_view scene, bool contextual) {
  SpellingPreparation prep;
  prep.Source = std::string(source);
  prep.Context = context;
  prep.Scene = std::string(scene);

  std::string contextText;
  bool first = true;
  for (const auto& [key, value] : context) {
    // In contextual mode the earlier source is not evidence by itself; only
    // EarlierSourceHypotheses reads it, under stricter conditions. The line break between values
    // keeps an identifier or a run of Chinese characters from spanning two of them.
    if (contextual && key == "EarlierSource") continue;
    if (!first) contextText += '\n';
    contextText += value;
    first = false;
  }

  const std::vector<ByteSpan> quoted = internal::SpellingQuoted(source);
  // Amounts go into a copy because `quoted` alone is handed to EarlierSourceHypotheses further
  // down.
  std::vector<ByteSpan> protectedSpans = quoted;
  for (const ByteSpan& s : AmountSpans(source)) protectedSpans.push_back(s);

  std::vector<SpellingHypothesis> all;
  const bool workScene = scene == "work" || scene == "prompt";
  if (workScene || contextual) {
    std::map<std::string, std::vector<std::set<std::string>>> sounds;
    std::vector<std::string> taken;
    for (const Identifier& id : Identifiers(contextText)) {
      std::vector<std::string> parts = internal::SpellingParts(id.text);
      // Outside contextual mode only identifiers made of several parts are of interest, since a
      // plain word has no inner border at which a speaker's words could have been split.
      if (!contextual && parts.size() < 2) continue;
      taken.emplace_back(id.text);
      // Pronunciations are gathered only for the work and prompt scenes. In other scenes `sounds`
      // stays empty, and a phrase can match an identifier by its letters alone.
      if (workScene && parts.size() >= 2) {
        std::vector<std::string_view> views(parts.begin(), parts.end());
        if (auto set = Phones(lex, views)) sounds[std::string(id.text)].push_back(std::move(*set));
      }
    }
    taken = Unique(std::move(taken));
    for (const Window& w : PhraseWindows(source)) {
      if (Blocked(protectedSpans, w.start, w.end)) continue;
      if (contextual && (!CompoundBoundary(source, w.start, w.end) || SourceIntent(source, w.start, w.end, false))) {
        continue;
      }
      std::string glued;
      for (std::string_view word : w.words) glued += word;
      std::vector<std::string> exact;
      for (const std::string& id : taken) {
        // "data base" is glued to "database" and matches "DataBase"; the context's own casing is
        // what gets offered. If the context holds two casings, both are offered and the hypothesis
        // becomes ambiguous.
        if (internal::AsciiLower(id) == internal::AsciiLower(glued)) exact.push_back(id);
      }
      std::vector<std::string> offered = exact;
      // Sound is tried only when no identifier has the same letters, so a similar-sounding name
      // cannot compete with an exact one.
      if (offered.empty()) {
        if (auto mine = Phones(lex, w.words)) {
          for (const std::string& id : taken) {
            auto it = sounds.find(id);
            if (it == sounds.end()) continue;
            bool hit = false;
            for (const std::set<std::string>& set : it->second) {
              // One shared pronunciation is enough, but it must agree over the whole phrase.
              for (const std::string& p : *mine) hit = hit || set.count(p) != 0;
            }
            if (hit) offered.push_back(id);
          }
        }
      }
      if (!offered.empty()) all.push_back(Hypothesis(source, w.start, w.end, std::move(offered), kSpellingEnglishIdentifier));
    }
  }

  // Reading hypotheses.
  std::map<std::pair<std::size_t, std::string>, std::vector<std::string>> index;
  {
    std::vector<std::string> windows;
    for (const ByteSpan& s : HanWindows(contextText)) windows.emplace_back(contextText.substr(s.start, s.end - s.start));
    for (const std::string& w : Unique(std::move(windows))) {
      std::vector<std::string> chars = CharTexts(w);
      if (const std::vector<std::string>* readings = ReadingsOf(lex, chars.front())) {
        // The key is the number of characters and the toneless first reading, which narrows the
        // search before the costlier comparison in Matches. Readings that differ only in tone
        // store the same window twice; Unique removes the repeats after lookup.
        for (const std::string& r : *readings) index[{chars.size(), StripTone(r)}].push_back(w);
      }
    }
  }
  for (const ByteSpan& s : HanWindows(source)) {
    if (Blocked(protectedSpans, s.start, s.end)) continue;
    std::string_view text = source.substr(s.start, s.end - s.start);
    // Text that occurs in the context as it stands is taken as confirmed and gets no hypothesis.
    if (contextText.find(text) != std::string::npos) continue;
    std::vector<std::string> chars = CharTexts(text);
    std::vector<std::string> found;
    if (const std::vector<std::string>* readings = ReadingsOf(lex, chars.front())) {
      for (const std::string& r : *readings) {
        auto it = index.find({chars.size(), StripTone(r)});
        if (it != index.end()) found.insert(found.end(), it->second.begin(), it->second.end());
      }
    }
    std::vector<std::string> kept;
    for (const std::string& c : Unique(std::move(found))) {
      // The index only vouches for the first character, so all positions are compared here,
      // without tones.
      if (Matches(lex, text, c, false)) kept.push_back(c);
    }
    if (kept.empty()) continue;
    // The tonal kind needs every kept candidate to agree in tone at each character; one that
    // agrees only without tones moves the whole hypothesis to the segmental kind. This must be
    // settled before `kept` is moved away on the next line.
    const bool tonal = std::all_of(kept.begin(), kept.end(), [&](const std::string& c) { return Matches(lex, text, c, true); });
    all.push_back(Hypothesis(source, s.start, s.end, std::move(kept),
                             tonal ? kSpellingCharacterReadings : kSpellingSegmentalReadings));
  }

  if (contextual) {
    for (SpellingHypothesis& h : internal::EarlierSourceHypotheses(source, context, quoted)) all.push_back(std::move(h));
  }

  // Longer spans come first, so the loop below prefers them over shorter ones they overlap. The
  // sort has to be stable: for an equal span the order of insertion decides, which puts an
  // identifier match before one from the earlier source.
  std::stable_sort(all.begin(), all.end(), [](const SpellingHypothesis& a, const SpellingHypothesis& b) {
    if (a.End - a.Start != b.End - b.Start) return a.End - a.Start > b.End - b.Start;
    return a.Start < b.Start;
  });
  for (SpellingHypothesis& h : all) {
    bool overlaps = false;
    // A hypothesis is taken only if it is clear of those already taken. ApplySpellingChoices
    // depends on this, since overlapping edits would spoil each other's offsets.
    for (const SpellingHypothesis& k : prep.Hypotheses) overlaps = overlaps || (h.Start < k.End && k.Start < h.End);
    if (!overlaps) prep.Hypotheses.push_back(std::move(h));
  }
  std::sort(prep.Hypotheses.begin(), prep.Hypotheses.end(),
            [](const SpellingHypothesis& a, const SpellingHypothesis& b) { return a.Start < b.Start; });
  for (std::size_t i = 0; i < prep.Hypotheses.size(); ++i) {
    SpellingHypothesis& h = prep.Hypotheses[i];
    // Ids follow the final order by start, so they can be given only after this last sort: the
    // leftmost hypothesis is "e0".
    h.ID = "e" + std::to_string(i);
    h.Status = h.Candidates.size() == 1 ? "unique" : "ambiguous";
  }

  std::vector<std::string> unknown;
  // Covers source and context alike, because a character without readings on either side cannot be
  // matched by sound.
  const std::string both = prep.Source + contextText;
  for (std::size_t i = 0; i < both.size();) {
    Decoded d = DecodeAt(both, i);
    if (d.valid && InHanRange(d.cp)) {
      std::string ch = both.substr(i, d.size);
      if (ReadingsOf(lex, ch) == nullptr) unknown.push_back(std::move(ch));
    }
    i += d.size;
  }
  prep.Unknown = Unique(std::move(unknown));
  return prep;
}

support::Err Rejected(const char* reason, const char* message) {
  return WithDiagnostic(ErrorCode::kRewriteRejected, "selection", reason, support::NewError(message));
}

// Clause lead-in before a position.
std::string_view LocalFrame(std::string_view text, std::size_t pos) {
  static constexpr std::u32string_view kBoundary = U",，。.!?！？;；\n";
  std::size_t from = 0;
  for (std::size_t i = 0; i < pos;) {
    Decoded d = DecodeAt(text, i);
    i += d.size;
    if (d.valid && kBoundary.find(d.cp) != std::u32string_view::npos && i <= pos) from = i;
  }
  return support::TrimSpace(text.substr(from, pos - from));
}

// One ASCII letter or two Chinese characters are enough. An empty frame or a single character such
// as 打 would agree between unrelated clauses too easily.
bool MeaningfulFrame(std::string_view frame) {
  std::size_t han = 0;
  for (std::size_t i = 0; i < frame.size();) {
    Decoded d = DecodeAt(frame, i);
    if (d.valid && support::IsHan(d.cp)) ++han;
    if (internal::IsAsciiLetterByte(frame[i])) return true;
    i += d.size;
  }
  return han >= 2;
}

bool LocalRepair(std::string_view text, std::size_t start, std::size_t end) {
  static constexpr std::u32string_view kBoundary = U",，。.!?！？;；\n";
  std::size_t from = 0;
  for (std::size_t i = 0; i < start;) {
    Decoded d = DecodeAt(text, i);
    i += d.size;
    if (d.valid && kBoundary.find(d.cp) != std::u32string_view::npos && i <= start) from = i;
  }
  std::size_t to = text.size();
  int seen = 0;
  for (std::size_t i = end; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    // The window runs to the second clause mark after the span, because a correction tends to
    // follow in the next clause. In "打开 data base，不对，" it ends at the second comma and so includes
    // 不对. `seen` grows only on clause marks, as the tests before it short-circuit.
    if (d.valid && kBoundary.find(d.cp) != std::u32string_view::npos && ++seen == 2) {
      to = i;
      break;
    }
    i += d.size;
  }
  const std::string window = support::ToLowerSimple(text.substr(from, to - from));
  return ContainsAny(window, {"不对", "改用", "换成", "不是", "而是", "说错", "更正", "no wait", "rather", "instead",
                              "i mean", "correction"});
}

bool LatinLetters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), internal::IsAsciiLetterByte);
}

}  // namespace

namespace internal {

std::vector<ByteSpan> SpellingQuoted(std::string_view text) {
  std::vector<ByteSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = DecodeAt(text, i);
    char32_t closer = 0;
    if (d.valid) {
      switch (d.cp) {
        case U'\u201C': closer = U'\u201D'; break;
        case U'\u300C': closer = U'\u300D'; break;
        case U'\u300E': closer = U'\u300F'; break;
        case U'\u2018': closer = U'\u2019'; break;
        case U'"': closer = U'"'; break;
        case U'`': closer = U'`'; break;
        case U'\'': closer = U'\''; break;
        default: break;
      }
    }
    if (closer == 0) {
      i += d.size;
      continue;
    }
    // The span includes both marks. If the closing mark is missing, it runs to the end of the
    // text, and other quote marks inside it open nothing.
    std::size_t end = i + d.size;
    while (end < text.size()) {
      Decoded e = DecodeAt(text, end);
      end += e.size;
      if (e.valid && e.cp == closer) break;
    }
    bool drop = false;
    if (d.cp == U'\'' && i > 0) {
      Decoded before = internal::DecodeBefore(text, i);
      // An apostrophe straight after a letter, number or underscore, as in "don't", adds no span.
      drop = before.valid && (support::IsLetter(before.cp) || support::IsNumber(before.cp) || before.cp == U'_');
    }
    if (!drop) out.push_back({i, end});
    i = end;
  }
  return out;
}

// Splits at case changes and digits: "HTTPServer2" gives "HTTP", "Server" and "2". An identifier
// with an underscore gives no parts, so callers asking for two or more pass over it.
std::vector<std::string> SpellingParts(std::string_view id) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (char c : id) {
    if (!IsAsciiLetterByte(c) && !IsAsciiDigitByte(c)) return {};
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < id.size()) {
    std::size_t j = i;
    if (IsAsciiDigitByte(id[i])) {
      while (j < id.size() && IsAsciiDigitByte(id[j])) ++j;
    } else if (lower(id[i])) {
      while (j < id.size() && lower(id[j])) ++j;
    } else {
      while (j < id.size() && upper(id[j])) ++j;
      if (j < id.size() && lower(id[j])) {
        if (j - i >= 2) {
          --j;  // the last capital starts the next part
        } else {
          while (j < id.size() && lower(id[j])) ++j;
        }
      }
    }
    parts.emplace_back(id.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Rough likeness test for a misheard word. "datebase" and "database" share "dat" in front and
// "base" at the end, so they pass.
bool SpellingSharedEdges(std::string_view a, std::string_view b) {
  const std::size_t m = std::min(a.size(), b.size());
  const std::size_t big = std::max(a.size(), b.size());
  // The shorter word needs seven letters and 65 percent of the longer one's length: 7 against 10
  // passes, 7 against 11 does not.
  if (m < 7 || 100 * m < 65 * big) return false;
  std::size_t p = 0;
  while (p < m && a[p] == b[p]) ++p;
  std::size_t s = 0;
  while (s < m - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return p > 2 && s > 2;
}

// Offers a context word for a phrase that nearly spells it, provided the earlier source used that
// word after the same lead-in. With "open the date base", an earlier "open the database" and
// "database" among the terms, the frame "open the" agrees and "database" is offered. Without an
// earlier source the result is empty.
std::vector<SpellingHypothesis> EarlierSourceHypotheses(std::string_view source, const SpellingContext& context,
                                                        const std::vector<ByteSpan>& quoted) {
  std::vector<SpellingHypothesis> out;
  auto earlierIt = context.find("EarlierSource");
  if (earlierIt == context.end() || earlierIt->second.empty()) return out;
  const std::string_view earlier = earlierIt->second;

  std::set<std::string> known;
  std::vector<std::string> longWords;
  for (const char* key : {"Screen", "Terms", "Before", "After"}) {
    auto it = context.find(key);
    if (it == context.end()) continue;
    for (const Identifier& id : Identifiers(it->second)) {
      if (!LatinLetters(id.text)) continue;
      known.insert(AsciiLower(id.text));
      if (id.text.size() >= 7) longWords.emplace_back(id.text);
    }
  }
  longWords = Unique(std::move(longWords));
  const std::vector<Identifier> earlierIds = Identifiers(earlier);

  for (const Window& w : PhraseWindows(source)) {
    // Phrases in a clause where the speaker is correcting something, or in a sentence about
    // wording, are left as they are.
    if (!CompoundBoundary(source, w.start, w.end) || Blocked(quoted, w.start, w.end) ||
        LocalRepair(source, w.start, w.end) || SourceIntent(source, w.start, w.end, true)) {
      continue;
    }
    std::string glued;
    for (std::string_view word : w.words) glued += AsciiLower(word);
    // The length limit agrees with the minimum of seven in SpellingSharedEdges. A phrase that
    // glues to a known word is not a near miss and is left to the identifier pass.
    if (glued.size() <= 6 || known.count(glued) != 0) continue;
    const std::string_view frame = LocalFrame(source, w.start);
    if (!MeaningfulFrame(frame)) continue;
    std::vector<std::string> candidates;
    for (const std::string& u : longWords) {
      if (!SpellingSharedEdges(glued, AsciiLower(u))) continue;
      for (const Identifier& e : earlierIds) {
        // The word may differ in case, but the frames must be equal byte for byte.
        if (EqualFold(e.text, u) && CompoundBoundary(earlier, e.start, e.end) && LocalFrame(earlier, e.start) == frame) {
          candidates.push_back(u);
          break;
        }
      }
    }
    if (!candidates.empty()) out.push_back(Hypothesis(source, w.start, w.end, std::move(candidates), kSpellingEarlierSource));
  }
  return out;
}

}  // namespace internal

SpellingPreparation Prepare(const SpellingLexicon& lexicon, std::string_view source, const SpellingContext& context,
                            std::string_view scene) {
  return PrepareWith(lexicon, source, context, scene, false);
}

SpellingPreparation PrepareContextual(const SpellingLexicon& lexicon, std::string_view source,
                                      const SpellingContext& context, std::string_view scene) {
  return PrepareWith(lexicon, source, context, scene, true);
}

// Accepts the answer only as a whole: the first violation returns an error, and the partly edited
// copy is discarded. Each hypothesis needs "keep" or "replace".
support::Result<std::string> ApplySpellingChoices(std::string_view answer, const SpellingPreparation& prep) {
  auto coverage = [] { return support::Fail(Rejected("spelling_coverage_invalid", "invalid spelling-choice coverage")); };
  if (!support::IsValidUtf8(answer)) return coverage();
  support::Result<support::Json> parsed = support::ParseJson(answer);
  // Equal counts leave no room for extra keys: if a foreign id stands in the answer, one of the
  // expected ids is missing, and its lookup below is then rejected as an invalid choice.
  if (!parsed || !parsed->is_object() || parsed->size() != prep.Hypotheses.size()) return coverage();
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return coverage();
  }
  std::string text = prep.Source;
  // Going from the last span to the first keeps the offsets of those still to come valid, whatever
  // the length of a replacement.
  for (auto it = prep.Hypotheses.rbegin(); it != prep.Hypotheses.rend(); ++it) {
    const SpellingHypothesis& h = *it;
    auto found = parsed->find(h.ID);
    const std::string choice = found == parsed->end() ? "" : found->get<std::string>();
    // "replace" is allowed only with a single candidate, because the answer has no way to say
    // which of several is meant.
    if (!(choice == "keep" || (choice == "replace" && h.Candidates.size() == 1))) {
      return support::Fail(Rejected("spelling_choice_invalid", "invalid spelling-choice value"));
    }
    // The bounds are tested first, so that compare gets a valid position. Comparing with the
    // stored source text then catches a preparation whose offsets do not fit its text.
    if (h.Start < 0 || h.Start > h.End || h.End > static_cast<std::int64_t>(text.size()) ||
        text.compare(static_cast<std::size_t>(h.Start), static_cast<std::size_t>(h.End - h.Start), h.Source) != 0) {
      return support::Fail(Rejected("spelling_span_mismatch", "spelling source identity mismatch"));
    }
    if (choice == "replace") {
      text.replace(static_cast<std::size_t>(h.Start), static_cast<std::size_t>(h.End - h.Start), h.Candidates.front());
    }
  }
  return text;
}

nlohmann::ordered_json ToJson(const SpellingPreparation& prep) {
  // ordered_json keeps the keys in the order they are inserted, so moving these assignments
  // changes the output.
  nlohmann::ordered_json j;
  j["source"] = prep.Source;
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  for (const auto& [k, v] : prep.Context) context[k] = v;
  j["context"] = std::move(context);
  j["scene"] = prep.Scene;
  nlohmann::ordered_json hyps = nlohmann::ordered_json::array();
  for (const SpellingHypothesis& h : prep.Hypotheses) {
    nlohmann::ordered_json one;
    one["id"] = h.ID;
    one["startUtf8"] = h.Start;
    one["endUtf8"] = h.End;
    one["sourceSpan"] = h.Source;
    one["candidateSpellings"] = h.Candidates;
    one["status"] = h.Status;
    one["kind"] = h.Kind;
    hyps.push_back(std::move(one));
  }
  j["hypotheses"] = std::move(hyps);
  j["unknownChineseCharacters"] = prep.Unknown;
  return j;
}

}  // namespace tovami::domain
