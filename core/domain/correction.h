// The one deterministic correction pass over a recognizer's final text, the joining of the
// texts a recognizer produces one after another, and the character classes the text rules
// share.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/text_value.h"
#include "core/domain/vocabulary.h"

namespace tovami::domain {

// The letter case a recognition model writes Latin text in; only "upper" matters here.
class LatinCase : public TextValue<LatinCase> {
 public:
  using TextValue::TextValue;
  static const LatinCase kUpper;
};
inline const LatinCase LatinCase::kUpper{"upper"};

inline constexpr std::string_view kRulesVersion = "tovami-rules-v4";

// Step names, in the order the steps run.
inline constexpr std::string_view kStepWhitespace = "whitespace";
inline constexpr std::string_view kStepLatinCase = "latin-case";
inline constexpr std::string_view kStepAcronyms = "acronyms";
inline constexpr std::string_view kStepVocabulary = "vocabulary";
inline constexpr std::string_view kStepCJKSpacing = "cjk-spacing";

struct CorrectionPolicy {
  domain::LatinCase LatinCase;
  std::vector<Replacement> Replacements;
  // When given, used as is and `Replacements` are ignored.
  std::shared_ptr<const domain::Vocabulary> Vocabulary;
};

struct CorrectionOutcome {
  std::string Raw;
  std::string Text;
  std::vector<std::string> Applied;  // names of the steps that changed the text
  std::string Version;
  std::vector<Replacement> Recalled;  // what the vocabulary step used
};

// Never fails.
CorrectionOutcome Correct(std::string_view text, const CorrectionPolicy& policy);

// Trimmed non-empty fragments, separated by one space except next to CJK text.
std::string JoinText(const std::vector<std::string>& fragments);

// Han, Hiragana, Katakana, Hangul, U+3000..U+303F and U+FF00..U+FFEF.
bool IsCJK(char32_t cp);
// ASCII letters and digits.
bool IsLatinOrDigit(char32_t cp);

// A quoted stretch of text in bytes, `End` exclusive.
struct QuotedSpan {
  std::size_t Start;
  std::size_t End;
};
// The quoted spans, left to right: curly, corner-bracket, straight and back quotes up to their
// closing mark or the end of the text; a straight apostrophe opens one only at the start or
// after a character that is neither a letter nor a number, and that character belongs to it.
std::vector<QuotedSpan> QuotedSpans(std::string_view text);

// Applies the transformation to every stretch outside quoted spans (also to empty ones) and
// copies the spans unchanged.
std::string TransformUnquoted(std::string_view text,
                              const std::function<std::string(std::string_view)>& transform);

}  // namespace tovami::domain
