/*
 * Cleans and bounds the text that surrounds a rewrite, and checks the text that comes back.
 * Context passes through SanitizeContext first and is cut to length afterwards, in code points for
 * Bounded and in UTF-16 units for KeyboardBounded. ContextTags feeds both ends: the tags are
 * removed from incoming context and, as part of DeliveryMarkers, cause a result to be rejected.
 * The rest covers the punctuation modes, the known translation targets, the denied applications
 * and the JSON form of a context.
 */
#include "core/domain/rewrite_context.h"

#include <algorithm>
#include <array>

#include "core/domain/scene.h"
#include "core/domain/utf8_chars.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {

namespace {

using internal::Utf8Char;
using internal::Utf8Chars;

constexpr std::size_t kContextCodePoints = 200;
constexpr std::size_t kHistoryItems = 5;
constexpr std::size_t kKeyboardSideUnits = 128;
constexpr std::size_t kKeyboardScreenUnits = 1024;

// An invalid byte is never white space, so trimming stops at it and keeps it.
bool IsSpace(const Utf8Char& c) { return c.valid && support::IsWhiteSpace(c.cp); }

// Removes every occurrence of `needle` (exact bytes), also those that a removal joins together;
// true when any went. One pass: a piece is dropped as soon as the kept text ends with it, so
// deep nesting costs no more than flat text (the screen text has no length bound).
bool RemoveAll(std::string& text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out.push_back(ch);
    // Traced for "<|" in "a<<||b": at the first bar the kept text shrinks to "a<", the second bar
    // completes another "<|" and leaves "a", and the result is "ab".
    if (std::string_view(out).ends_with(needle)) out.resize(out.size() - needle.size());
  }
  bool changed = out.size() != text.size();
  text = std::move(out);
  return changed;
}

// The same for an ASCII tag, each character of the text compared after simple lower-casing.
bool RemoveTag(std::string& text, std::string_view tag) {
  std::string out;
  out.reserve(text.size());
  // `starts` and `lowered` hold one entry per character kept in `out` and must shrink together
  // with it. Matching by character matters because İ takes two bytes but lower-cases to a single
  // i.
  std::vector<std::size_t> starts;  // byte offset in `out` of each kept character
  std::u32string lowered;           // each kept character, lower-cased; U+FFFD for a bad byte
  bool changed = false;
  for (const Utf8Char& c : Utf8Chars(text)) {
    starts.push_back(out.size());
    lowered.push_back(c.valid ? support::SimpleLower(c.cp) : U'\uFFFD');
    out.append(text, c.pos, c.size);
    std::size_t n = lowered.size();
    if (n >= tag.size() &&
        std::equal(tag.begin(), tag.end(), lowered.end() - static_cast<std::ptrdiff_t>(tag.size()),
                   [](char t, char32_t l) { return static_cast<char32_t>(t) == l; })) {
      // `n` becomes the index of the tag's first character. For "a<hİstory>" it is 10 - 9 = 1, and
      // starts[1] = 1 cuts `out` back to "a". The offset has to be read before `starts` is
      // shortened.
      n -= tag.size();
      out.resize(starts[n]);
      starts.resize(n);
      lowered.resize(n);
      changed = true;
    }
  }
  text = std::move(out);
  return changed;
}

std::string_view TrimLeftSpace(std::string_view text) {
  for (const Utf8Char& c : Utf8Chars(text)) {
    // The result is a view into the caller's text, which must outlive it.
    if (!IsSpace(c)) return text.substr(c.pos);
  }
  return {};
}

std::string_view TrimRightSpace(std::string_view text) {
  auto chars = Utf8Chars(text);
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    if (!IsSpace(*it)) return text.substr(0, it->pos + it->size);
  }
  return {};
}

// The last `limit` characters, white space at the new start removed; unchanged when short.
std::string LastCodePoints(const std::string& text, std::size_t limit) {
  std::size_t count = support::CodePointCount(text);
  if (count <= limit) return text;
  // The length in bytes of the part to drop is the offset where the rest begins. With 250
  // characters and a limit of 200, the first 50 are measured and skipped.
  std::size_t start = support::TruncateCodePoints(text, count - limit).size();
  return std::string(TrimLeftSpace(std::string_view(text).substr(start)));
}

std::string FirstCodePoints(const std::string& text, std::size_t limit) {
  if (support::CodePointCount(text) <= limit) return text;
  std::string cut = support::TruncateCodePoints(text, limit);
  // The view points into `cut`, so it is copied into a string before `cut` goes out of scope.
  return std::string(TrimRightSpace(cut));
}

std::string EndingUtf16(const std::string& text, std::size_t limit) {
  auto chars = Utf8Chars(text);
  std::size_t units = 0, start = text.size();
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    std::size_t w = internal::Utf16Units(*it);
    // Stops at the first character that does not fit, even if a narrower one before it would; the
    // result is thus one unbroken ending, and no surrogate pair is split.
    if (units + w > limit) break;
    units += w;
    start = it->pos;
  }
  return text.substr(start);
}

bool Blank(std::string_view text) { return support::TrimSpace(text).empty(); }

}  // namespace

const std::vector<std::string>& ContextTags() {
  // Entries must be lower-case ASCII: RemoveTag and ValidateRewriteDelivery lower-case only the
  // text they search, not the tag.
  static const std::vector<std::string> tags = {
      "<context>",       "</context>",       "<screen>",       "</screen>",
      "<before_cursor>", "</before_cursor>", "<after_cursor>", "</after_cursor>",
      "<history>",       "</history>",       "<dictation>",    "</dictation>"};
  return tags;
}

std::string SanitizeContext(std::string_view input) {
  std::string text(input);
  // Removing one piece of markup can join the text around it into another ("<<||>>",
  // "<<context>|"), so the removals repeat until a whole round changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    changed |= RemoveAll(text, "<|");
    changed |= RemoveAll(text, "|>");
    for (const std::string& tag : ContextTags()) changed |= RemoveTag(text, tag);
  }
  std::string out;
  std::size_t start = 0;
  // The test includes the end of the text; `nl` is then the size, and `start` moves one past it,
  // which ends the loop after the last line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(start, nl - start);
    std::string cleaned;
    bool pending_space = false;
    for (const Utf8Char& c : Utf8Chars(line)) {
      if (IsSpace(c)) {
        // A space is only remembered here and written before the next visible character. Leading
        // white space is dropped because `cleaned` is still empty, trailing white space because
        // nothing follows; this also removes the carriage return of a CRLF.
        pending_space = !cleaned.empty();
        continue;
      }
      if (pending_space) cleaned.push_back(' ');
      pending_space = false;
      cleaned.append(line.substr(c.pos, c.size));
    }
    if (!cleaned.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += cleaned;
    }
    start = nl + 1;
  }
  return out;
}

RewriteContext RewriteContext::Bounded() const {
  RewriteContext out;
  out.Screen = SanitizeContext(Screen);
  // Cleaning comes before cutting, so removed markup does not use up the limit and a tag cannot be
  // cut in half and slip through.
  out.Before = LastCodePoints(SanitizeContext(Before), kContextCodePoints);
  out.After = FirstCodePoints(SanitizeContext(After), kContextCodePoints);
  std::vector<std::string> kept;
  for (const std::string& item : History) {
    std::string cleaned = FirstCodePoints(SanitizeContext(item), kContextCodePoints);
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  // Blank items are already gone, so they do not take one of the five places. With 8 items left,
  // the first 3 are skipped and the order stays.
  std::size_t skip = kept.size() > kHistoryItems ? kept.size() - kHistoryItems : 0;
  out.History.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(skip)),
                     std::make_move_iterator(kept.end()));
  return out;
}

RewriteContext::KeyboardBoundedResult RewriteContext::KeyboardBounded() const {
  KeyboardBoundedResult out;
  out.context.Before = EndingUtf16(SanitizeContext(Before), kKeyboardSideUnits);
  out.context.After = support::TruncateUtf16(SanitizeContext(After), kKeyboardSideUnits);
  std::string screen = SanitizeContext(Screen);
  out.context.Screen = EndingUtf16(screen, kKeyboardScreenUnits);
  // Compared with the cleaned text, so markup or white space lost in cleaning does not count as a
  // cut. The bounded text is an ending of `screen`, hence equal sizes mean equal texts.
  out.screen_cut = out.context.Screen.size() != screen.size();
  return out;
}

bool RewriteContext::Empty() const {
  // The history is judged by its item count alone: one empty string in it makes the context
  // non-empty.
  return Blank(Screen) && Blank(Before) && Blank(After) && History.empty();
}

std::string RewriteContext::Evidence() const {
  std::string out = Screen + "\n" + Before + "\n" + After;
  for (const std::string& item : History) {
    // The separator is written for empty parts too, so they leave empty lines.
    out += "\n";
    out += item;
  }
  return out;
}

bool ContextDenied(std::string_view app) {
  static constexpr std::array<std::string_view, 8> denied = {
      "com.apple.keychainaccess", "com.apple.Passwords",      "com.1password.1password",
      "com.agilebits.onepassword7", "com.bitwarden.desktop",  "org.keepassxc.keepassxc",
      "com.lastpass.LastPass",    "com.dashlane.dashlanephonefinal"};
  return std::find(denied.begin(), denied.end(), app) != denied.end();
}

bool Punctuation::Known() const {
  return *this == kFull || *this == kOmit || *this == kSmart || *this == kSpaces;
}

const std::vector<TranslationLanguage>& TranslationLanguages() {
  static const std::vector<TranslationLanguage> all = [] {
    std::vector<TranslationLanguage> v;
    for (const char* tag : {"en", "zh-CN", "zh-TW", "ja", "ko", "es", "fr", "de", "pt", "it",
                            "ru", "ar"}) {
      v.emplace_back(tag);
    }
    return v;
  }();
  return all;
}

bool TranslationLanguage::Known() const {
  // The comparison is exact, including case: "zh-TW" is known, "zh-tw" is not.
  const auto& all = TranslationLanguages();
  return std::find(all.begin(), all.end(), *this) != all.end();
}

std::string ApplyPunctuation(const Punctuation& mode, std::string_view text) {
  if (mode == Punctuation::kOmit) {
    // The marks are looked for in front of the trailing white space, which is put back afterwards:
    // "Done!?  " becomes "Done  ".
    std::string_view core = TrimRightSpace(text);
    std::string_view trailing = text.substr(core.size());
    static const std::u32string_view marks = U"\u3002\uFF01\uFF1F\u2026.!?";
    auto chars = Utf8Chars(core);
    std::size_t cut = core.size();
    for (auto it = chars.rbegin();
         it != chars.rend() && it->valid && marks.find(it->cp) != std::u32string_view::npos;
         ++it) {
      cut = it->pos;
    }
    if (cut == core.size()) return std::string(text);
    return std::string(core.substr(0, cut)) + std::string(trailing);
  }
  if (mode == Punctuation::kSpaces) {
    std::string out;
    for (const Utf8Char& c : Utf8Chars(text)) {
      bool space = c.cp == U' ' || (c.valid && support::IsPunct(c.cp));
      if (space) {
        // A mark and the space after it give one space: "Hello, world." becomes "Hello world ".
        // Other white space, such as a line feed, is copied as it is.
        if (out.empty() || out.back() != ' ') out.push_back(' ');
      } else {
        out.append(text.substr(c.pos, c.size));
      }
    }
    return out;
  }
  return std::string(text);
}

const std::vector<std::string>& DeliveryMarkers() {
  static const std::vector<std::string> markers = [] {
    // Several fragments are left open on purpose of matching longer forms: "<think" also finds
    // "<think>", and "[terms" finds "[terms: a]".
    std::vector<std::string> m = {"<think", "</think", "<source>", "</source>",
                                  "<|",     "|>",      "[terms",   "\"transcript\""};
    for (const std::string& tag : ContextTags()) m.push_back(tag);
    for (const Scene& scene : AllScenes()) m.push_back("[" + scene.Text() + "]");
    return m;
  }();
  return markers;
}

RewriteVerdict ValidateRewriteDelivery(const RewriteDelivery& delivery) {
  // The order decides which verdict wins: a truncated result is reported as truncated even when it
  // is also blank or full of markup. Invalid UTF-8 counts as markup.
  if (delivery.Truncated) return RewriteVerdict::kTruncated;
  std::string_view trimmed = support::TrimSpace(delivery.Text);
  if (trimmed.empty()) return RewriteVerdict::kEmpty;
  if (!support::IsValidUtf8(trimmed)) return RewriteVerdict::kMarkup;
  std::string lower = support::ToLowerSimple(trimmed);
  for (const std::string& marker : DeliveryMarkers()) {
    if (lower.find(marker) != std::string::npos) return RewriteVerdict::kMarkup;
  }
  return RewriteVerdict::kAccepted;
}

nlohmann::json ToJson(const RewriteContext& context) {
  return nlohmann::json{{"Screen", context.Screen},
                        {"Before", context.Before},
                        {"After", context.After},
                        {"History", context.History}};
}

support::Result<RewriteContext> RewriteContextFromJson(const nlohmann::json& json) {
  RewriteContext c;
  support::ObjectReader r(json, support::Decoding::kLenient);
  r.Field("Screen", c.Screen);
  r.Field("Before", c.Before);
  r.Field("After", c.After);
  r.Field("History", c.History);
  // A field of the wrong type, such as a number for "Screen", surfaces here, so a half-read
  // context is never returned.
  if (support::Err err = r.Finish()) return support::Fail(err);
  return c;
}

}  // namespace tovami::domain
