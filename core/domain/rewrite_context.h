// The rewrite context with its sanitising and bounds, the applications whose
// context is never read, punctuation modes, translation languages and the delivery check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/text_value.h"
#include "core/support/error.h"

namespace tovami::domain {

// The text around the target that goes with a rewrite request. JSON keys are the field names.
struct RewriteContext {
  std::string Screen;
  std::string Before;
  std::string After;
  std::vector<std::string> History;

  // Sanitised, and bounded in code points: Before to its last 200, After to its first 200,
  // History items to their first 200 (empty ones dropped, the last 5 kept).
  RewriteContext Bounded() const;
  struct KeyboardBoundedResult;
  // Sanitised, and bounded in UTF-16 units for the text service: Before to its last 128,
  // After to its first 128, Screen to its last 1024, no History.
  KeyboardBoundedResult KeyboardBounded() const;
  // Screen, Before and After blank and no History items at all.
  bool Empty() const;
  // Screen, Before, After and every History item joined with line feeds.
  std::string Evidence() const;

  friend bool operator==(const RewriteContext&, const RewriteContext&) = default;
};

struct RewriteContext::KeyboardBoundedResult {
  RewriteContext context;
  bool screen_cut = false;  // the screen text lost something
};

// The 12 markup tags of the prompt builder that never appear inside context text.
const std::vector<std::string>& ContextTags();
// One context text made safe for the prompt: no "<|", "|>" or context tag (removed until none
// is left, so nested markup cannot reassemble), white space runs collapsed per line, blank
// lines dropped.
std::string SanitizeContext(std::string_view text);

// Whether the application's surrounding text is never read (password managers); exact match.
bool ContextDenied(std::string_view app);

// The user's punctuation mode: "full", "omit", "smart", "spaces".
class Punctuation : public TextValue<Punctuation> {
 public:
  using TextValue::TextValue;
  bool Known() const;
  static const Punctuation kFull;
  static const Punctuation kOmit;
  static const Punctuation kSmart;
  static const Punctuation kSpaces;
};
inline const Punctuation Punctuation::kFull{"full"};
inline const Punctuation Punctuation::kOmit{"omit"};
inline const Punctuation Punctuation::kSmart{"smart"};
inline const Punctuation Punctuation::kSpaces{"spaces"};

// A translation target: one of twelve language tags.
class TranslationLanguage : public TextValue<TranslationLanguage> {
 public:
  using TextValue::TextValue;
  bool Known() const;
};
// The twelve known targets in their order: en, zh-CN, zh-TW, ja, ko, es, fr, de, pt, it, ru, ar.
const std::vector<TranslationLanguage>& TranslationLanguages();

// "omit" strips sentence-final marks at the end (trailing white space kept); "spaces" turns
// punctuation into single spaces; other modes leave the text unchanged.
std::string ApplyPunctuation(const Punctuation& mode, std::string_view text);

class RewriteVerdict : public TextValue<RewriteVerdict> {
 public:
  using TextValue::TextValue;
  // Produced by ValidateRewriteDelivery.
  static const RewriteVerdict kAccepted;
  static const RewriteVerdict kTruncated;
  static const RewriteVerdict kEmpty;
  static const RewriteVerdict kMarkup;
  // Produced by the rewrite pipeline of other layers.
  static const RewriteVerdict kTimeout;
  static const RewriteVerdict kUnavailable;
};
inline const RewriteVerdict RewriteVerdict::kAccepted{"accepted"};
inline const RewriteVerdict RewriteVerdict::kTruncated{"truncated"};
inline const RewriteVerdict RewriteVerdict::kEmpty{"empty"};
inline const RewriteVerdict RewriteVerdict::kMarkup{"markup"};
inline const RewriteVerdict RewriteVerdict::kTimeout{"timeout"};
inline const RewriteVerdict RewriteVerdict::kUnavailable{"unavailable"};

// A rewrite's result as delivered. Only `Text` and `Truncated` decide the verdict.
struct RewriteDelivery {
  std::string Source;
  std::string Text;
  bool Truncated = false;
  std::vector<std::string> Terms;
  RewriteContext Context;
};

// The 26 lower-case fragments that mark a rewrite result as leaked markup.
const std::vector<std::string>& DeliveryMarkers();
RewriteVerdict ValidateRewriteDelivery(const RewriteDelivery& delivery);

// JSON with the keys "Screen", "Before", "After", "History"; reading is lenient (undeclared
// keys ignored, keys matched without regard to case, null taken as absent).
nlohmann::json ToJson(const RewriteContext& context);
support::Result<RewriteContext> RewriteContextFromJson(const nlohmann::json& json);

}  // namespace tovami::domain
