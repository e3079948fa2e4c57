/*
 * Turns recognized text into its final form in a fixed series of steps, each working on the result
 * of the one before. `Correct` drives them: white space, letter case, spelled-out acronyms,
 * vocabulary, then spaces around CJK text, noting the steps that changed something. The helpers
 * walk lists of `Utf8Char`, whose `pos` and `size` point back into the text, so bytes that are not
 * valid UTF-8 belong to no character class and are copied as they are. `JoinText` stands apart and
 * glues successive fragments together. Nothing is kept between calls.
 */
#include "core/domain/correction.h"

#include "core/domain/utf8_chars.h"
#include "core/support/text.h"

namespace tovami::domain {
namespace {

using internal::Utf8Char;

bool IsSpace(const Utf8Char& c) { return c.valid && support::IsWhiteSpace(c.cp); }
bool IsCJKChar(const Utf8Char& c) { return c.valid && IsCJK(c.cp); }

// The second range also holds full-width letters and digits, so these count as punctuation in the
// spacing rules too.
bool IsCJKPunct(char32_t cp) {
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

// Marks that take no space before them. The opening brackets have to be listed because the default
// would accept them, and "see 「" would then lose its space.
bool IsClosingPunct(char32_t cp) {
  switch (cp) {
    case U',': case U'.': case U'!': case U'?': case U';':
    case U':': case U'%': case U')': case U']': case U'}':
      return true;
    // Opening brackets: 「 『 （ 【 《 〈
    case U'\u300C': case U'\u300E': case U'\uFF08': case U'\u3010': case U'\u300A':
    case U'\u3008':
      return false;
    default:
      return IsCJKPunct(cp);
  }
}

bool IsAsciiLetter(char32_t cp) { return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z'); }

// `c` must come from this same `text`, since its position is an offset into it; the view lasts
// only as long as that text.
std::string_view Bytes(std::string_view text, const Utf8Char& c) { return text.substr(c.pos, c.size); }

// Runs of white space become one ASCII space; none at the ends.
std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (const Utf8Char& c : internal::Utf8Chars(text)) {
    if (IsSpace(c)) {
      // A space is only owed, not written, until a visible character follows, and none is owed
      // before the first one. So " a \n b " gives "a b", with nothing to trim at either end.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(Bytes(text, c));
  }
  return out;
}

std::string NaturalLatinCase(std::string_view text) {
  std::string out(text);
  const std::vector<Utf8Char> chars = internal::Utf8Chars(text);
  bool sentence_start = true;
  for (std::size_t i = 0; i < chars.size();) {
    const Utf8Char& c = chars[i];
    if (!c.valid || !IsAsciiLetter(c.cp)) {
      if (c.valid) {
        switch (c.cp) {
          case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F':
            sentence_start = true;
            break;
          // Quotes leave the flag as it was, so a word quoted right after a full stop still gets
          // its capital.
          case U'"': case U'\'':
            break;
          default:
            // Digits, commas and the like count as sentence content: "3 CATS" becomes "3 cats".
            // White space changes nothing.
            if (!support::IsWhiteSpace(c.cp)) sentence_start = false;
        }
      } else {
        sentence_start = false;
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    bool has_lower = false;
    // Apostrophes inside a word keep it whole, so "DON'T" is one run. The run begins with a
    // letter, which the capitalizing of `word[0]` below relies on.
    while (end < chars.size() && chars[end].valid &&
           (IsAsciiLetter(chars[end].cp) || chars[end].cp == U'\'')) {
      if (chars[end].cp >= U'a' && chars[end].cp <= U'z') has_lower = true;
      ++end;
    }
    // A word with a lowercase letter already has a deliberate case, such as "iPhone", and stays as
    // it is.
    if (!has_lower) {
      // Every character of the run is one ASCII byte, so the word is rewritten in place.
      std::string word(text.substr(c.pos, end - i));
      for (char& ch : word) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      if (sentence_start || word == "i" || word.starts_with("i'")) {
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
      }
      // The replacement has the same length, so the positions in `chars`, taken from the original
      // text, still fit `out`.
      out.replace(c.pos, word.size(), word);
    }
    sentence_start = false;
    i = end;
  }
  return out;
}

bool SingleCapital(std::string_view token) {
  return token.size() == 1 && token[0] >= 'A' && token[0] <= 'Z';
}

// Joins spelled-out letters: "use G P U now" becomes "use GPU now". A lone capital stays a word.
std::string JoinAcronyms(std::string_view stretch) {
  const std::vector<std::string_view> tokens = internal::SplitSpaces(stretch);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t run = 0;
    bool all_i = true;
    while (i + run < tokens.size() && SingleCapital(tokens[i + run])) {
      all_i = all_i && tokens[i + run] == "I";
      ++run;
    }
    if (run >= 2 && !all_i) {
      std::string joined;
      for (std::size_t k = 0; k < run; ++k) joined.append(tokens[i + k]);
      out.push_back(std::move(joined));
      i += run;
    } else {
      out.emplace_back(tokens[i]);
      ++i;
    }
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined.push_back(' ');
    joined.append(out[k]);
  }
  return joined;
}

std::string RemoveCJKSpaces(std::string_view input) {
  // Vocabulary replacements may have brought in new white space. Collapsing again also ensures
  // that a space has a visible neighbour on each side, so looking one character each way is
  // enough.
  const std::string text = CollapseWhitespace(input);
  const std::vector<Utf8Char> chars = internal::Utf8Chars(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Utf8Char& c = chars[i];
    if (c.valid && c.cp == U' ' && i > 0 && i + 1 < chars.size()) {
      const Utf8Char& before = chars[i - 1];
      const Utf8Char& after = chars[i + 1];
      // "你 好" becomes "你好" and "ok ," becomes "ok,", while "用 GPU" keeps its space because only
      // one side is CJK and neither is punctuation.
      if ((IsCJKChar(before) && IsCJKChar(after)) || (after.valid && IsClosingPunct(after.cp)) ||
          (before.valid && IsCJKPunct(before.cp))) {
        continue;
      }
    }
    out.append(Bytes(text, c));
  }
  return out;
}

// Zero means that the character opens nothing. The straight apostrophe is missing here because
// whether it opens depends on the character before it, which `QuotedSpans` checks.
char32_t Closer(char32_t cp) {
  switch (cp) {
    case U'\u201C': return U'\u201D';  // “ ”
    case U'\u300C': return U'\u300D';  // 「 」
    case U'\u300E': return U'\u300F';  // 『 』
    case U'\u2018': return U'\u2019';  // ‘ ’
    case U'"': return U'"';
    case U'`': return U'`';
    default: return 0;
  }
}

}  // namespace

bool IsCJK(char32_t cp) {
  return IsCJKPunct(cp) || support::IsHan(cp) || support::IsHiragana(cp) ||
         support::IsKatakana(cp) || support::IsHangul(cp);
}

bool IsLatinOrDigit(char32_t cp) { return IsAsciiLetter(cp) || (cp >= U'0' && cp <= U'9'); }

std::vector<QuotedSpan> QuotedSpans(std::string_view text) {
  const std::vector<Utf8Char> chars = internal::Utf8Chars(text);
  // An index one past the last character maps to the end of the text, which gives an unclosed span
  // its end.
  auto offset = [&](std::size_t i) { return i < chars.size() ? chars[i].pos : text.size(); };
  std::vector<QuotedSpan> spans;
  std::size_t stretch = 0;  // first character after the last span
  for (std::size_t i = 0; i < chars.size();) {
    const Utf8Char& c = chars[i];
    char32_t closer = c.valid ? Closer(c.cp) : 0;
    std::size_t start = i;
    if (c.valid && c.cp == U'\'') {
      // In "don't" a letter comes before the apostrophe, so it opens nothing; in "say 'hi'" the
      // space lets it open.
      const bool opens = i == 0 || !chars[i - 1].valid ||
                         !(support::IsLetter(chars[i - 1].cp) || support::IsNumber(chars[i - 1].cp));
      if (opens) {
        closer = U'\'';
        // The character before belongs to the span unless an earlier span holds it.
        if (i > stretch) start = i - 1;
      }
    }
    if (closer == 0) {
      ++i;
      continue;
    }
    // Starts past the opening mark, as a straight quote would otherwise close itself. Other quote
    // marks met on the way are plain content, so spans do not nest.
    std::size_t end = i + 1;
    while (end < chars.size() && !(chars[end].valid && chars[end].cp == closer)) ++end;
    if (end < chars.size()) ++end;  // the closing mark belongs to the span
    spans.push_back({offset(start), offset(end)});
    stretch = end;
    // Going on behind the span keeps the spans in order and free of overlap, which
    // `TransformUnquoted` needs to cut the text between them.
    i = end;
  }
  return spans;
}

std::string TransformUnquoted(std::string_view text,
                              const std::function<std::string(std::string_view)>& transform) {
  std::string out;
  std::size_t stretch = 0;  // first byte not yet written
  for (const QuotedSpan& span : QuotedSpans(text)) {
    // Stretches are cut from the original text, so a transformation may change their length
    // without shifting the spans that follow.
    out.append(transform(text.substr(stretch, span.Start - stretch)));
    out.append(text.substr(span.Start, span.End - span.Start));
    stretch = span.End;
  }
  out.append(transform(text.substr(stretch)));
  return out;
}

CorrectionOutcome Correct(std::string_view text, const CorrectionPolicy& policy) {
  CorrectionOutcome out;
  out.Raw = std::string(text);
  out.Version = std::string(kRulesVersion);
  std::string current(text);
  // An unchanged candidate leaves no trace, so `Applied` names only the steps that had an effect.
  auto step = [&](std::string_view name, std::string candidate) {
    if (candidate == current) return;
    out.Applied.emplace_back(name);
    current = std::move(candidate);
  };

  step(kStepWhitespace, CollapseWhitespace(current));
  if (policy.LatinCase == LatinCase::kUpper) step(kStepLatinCase, NaturalLatinCase(current));
  step(kStepAcronyms, TransformUnquoted(current, JoinAcronyms));

  std::shared_ptr<const Vocabulary> vocabulary = policy.Vocabulary;
  // Built anew on each call, so a caller with many texts saves that work by passing a ready
  // vocabulary.
  if (!vocabulary && !policy.Replacements.empty()) vocabulary = NewVocabulary(policy.Replacements);
  // `vocabulary` is still null here when the policy gives neither a vocabulary nor replacements.
  if (Len(vocabulary) > 0) {
    VocabularyApplied applied = vocabulary->Apply(current);
    // Filled even when the text comes back unchanged; `Applied` then has no vocabulary entry.
    out.Recalled = std::move(applied.Used);
    step(kStepVocabulary, std::move(applied.Text));
  }

  // Runs last so that it also sees the characters and spaces the vocabulary step put in.
  step(kStepCJKSpacing, RemoveCJKSpaces(current));
  out.Text = std::move(current);
  return out;
}

std::string JoinText(const std::vector<std::string>& fragments) {
  std::string out;
  bool last_cjk = false;
  for (const std::string& raw : fragments) {
    const std::string_view fragment = support::TrimSpace(raw);
    // Skipping empty fragments keeps `front` and `back` below valid, and leaves `last_cjk`
    // describing the last text really written.
    if (fragment.empty()) continue;
    const std::vector<Utf8Char> chars = internal::Utf8Chars(fragment);
    // A space needs non-CJK text on both sides: "hello" and "world" give "hello world", but "你好"
    // and "world" give "你好world".
    if (!out.empty() && !last_cjk && !IsCJKChar(chars.front())) out.push_back(' ');
    out.append(fragment);
    last_cjk = IsCJKChar(chars.back());
  }
  return out;
}

}  // namespace tovami::domain
