// Speech cleanup: the hesitations, stutters and spoken self-repairs a listener would drop,
// removed from a transcript with the byte spans they covered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/text_value.h"
#include "core/support/error.h"

namespace tovami::domain {

class SpeechSpanKind : public TextValue<SpeechSpanKind> {
 public:
  using TextValue::TextValue;
  static const SpeechSpanKind kHesitation;
  static const SpeechSpanKind kRepetition;
  static const SpeechSpanKind kRepair;
};
inline const SpeechSpanKind SpeechSpanKind::kHesitation{"hesitation"};
inline const SpeechSpanKind SpeechSpanKind::kRepetition{"repetition"};
inline const SpeechSpanKind SpeechSpanKind::kRepair{"repair"};

inline constexpr std::string_view kSpeechSpansVersion = "speech-spans-v3";

// Byte offsets into the input transcript, `End` exclusive.
struct SpeechSpan {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  SpeechSpanKind Kind;
  friend bool operator==(const SpeechSpan&, const SpeechSpan&) = default;
};

struct SpeechCleanup {
  std::string Text;
  std::vector<SpeechSpan> Spans;  // ascending, never overlapping; offsets into the input
  std::string Version{kSpeechSpansVersion};
  // Not part of the record: set when the rules contradicted themselves and the transcript was
  // returned unchanged, so that the caller can put it in its diagnostics.
  support::Err Fault;
};

// Never fails: on an internal inconsistency (or text that is not UTF-8) the transcript comes
// back unchanged, without spans.
SpeechCleanup CleanSpeech(std::string_view transcript);

// The text without the spans, trimmed. Fails with "invalid speech span range", "speech span
// joins separate words", "invalid speech span kind" or "speech span overlaps quoted content"
// for the first bad span.
support::Result<std::string> ApplySpeechSpans(std::string_view text,
                                              const std::vector<SpeechSpan>& spans);

// Members in the order text, spans (left out when empty), version.
nlohmann::ordered_json ToJson(const SpeechCleanup& cleanup);
support::Result<SpeechCleanup> SpeechCleanupFromJson(const nlohmann::json& json);

// The marking operation: records the span or silently ignores it.
using SpeechMark = std::function<void(std::size_t start, std::size_t end, const SpeechSpanKind&)>;

// The value and negated-alternative self-repairs (the last marking pass of CleanSpeech).
void MarkSpokenRepairs(std::string_view transcript, const SpeechMark& mark);

namespace internal {

// A value a self-repair can replace: a number, a month, a weekday, a quantity.
struct RepairValue {
  std::size_t start;
  std::size_t end;
  std::string kind;
  std::string text;
};
std::vector<RepairValue> FindRepairValues(std::string_view text);
std::string RepairCore(std::string_view value);

// Character classes shared by the cleanup rules.
bool IsSpeechWordChar(char32_t cp);
bool IsClauseMark(char32_t cp);
bool JoinsSpeechWords(std::string_view text, std::size_t start, std::size_t end);

// The last step of CleanSpeech: sorts the marked spans and applies them.
SpeechCleanup FinishSpeechCleanup(std::string_view text, std::vector<SpeechSpan> spans);

}  // namespace internal
}  // namespace tovami::domain
