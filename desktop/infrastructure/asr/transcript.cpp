/*
 * Takes the worker's envelope off a transcript and gives the trimmed text behind the first marker,
 * or the whole trimmed text when there is no envelope.
 */
#include "desktop/infrastructure/asr/transcript.h"

#include "core/domain/errors.h"
#include "core/support/text.h"

namespace tovami::asr {

support::Result<std::string> QwenTranscript(std::string_view text) {
  constexpr std::string_view kMarker = "<asr_text>";
  const std::string_view trimmed = support::TrimSpace(text);
  const auto at = trimmed.find(kMarker);
  if (at == std::string_view::npos) return std::string(trimmed);
  const std::string_view before = trimmed.substr(0, at);
  const std::string after(support::TrimSpace(trimmed.substr(at + kMarker.size())));
  if (before.empty()) return after;
  constexpr std::string_view kLanguage = "language ";
  // Other words before the marker make it ordinary text, so "say <asr_text> hi" comes back whole.
  if (before.substr(0, kLanguage.size()) != kLanguage) return std::string(trimmed);
  // "language en<asr_text>hi" gives "hi"; "language <asr_text>hi" names none and fails.
  if (support::TrimSpace(before.substr(kLanguage.size())).empty()) {
    return support::Fail(domain::Fail(domain::ErrorCode::kContractUnsupported, "invalid Qwen ASR language envelope"));
  }
  return after;
}

}  // namespace tovami::asr
