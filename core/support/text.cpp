/*
 * Converts between UTF-8 and code points, and answers Unicode questions through ICU. The functions
 * that walk UTF-8 share Next, which moves an index past one code point or one bad byte, so they
 * agree on what is invalid and their loops end. Case mapping decodes, maps one code point at a
 * time and encodes again.
 */
#include "core/support/text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace tovami::support {
namespace {

// Reads one code point at `i`; returns -1 and advances one byte on an invalid sequence.
int32_t Next(std::string_view s, std::size_t& i) {
  // The caller must pass i below s.size(): U8_NEXT reads the byte at pos before it compares with
  // len.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, pos, len, c);
  if (c < 0) {
    // U8_NEXT may swallow a valid-looking prefix; step one byte so each bad byte counts once.
    i += 1;
    return -1;
  }
  i = static_cast<std::size_t>(pos);
  return c;
}

// Gives a single bit for the general category, so one AND against a group mask tests several
// categories at once.
uint32_t Mask(char32_t cp) { return U_GET_GC_MASK(static_cast<UChar32>(cp)); }

// Compares the one Script value of the character, not its script extensions. Characters shared
// between scripts are Common, so the ideographic full stop is not Han.
bool HasScript(char32_t cp, UScriptCode script) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(cp), &status) == script && U_SUCCESS(status);
}

// digits is a minimum width, padded with zeros. The longest result here, \U with 8 digits and the
// terminator, takes 11 of the 16 bytes.
void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  // A surrogate or a value above U+10FFFF is written as U+FFFD.
  UChar32 c = cp > 0x10FFFF || U_IS_SURROGATE(cp) ? 0xFFFD : static_cast<UChar32>(cp);
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  // The unchecked macro relies on the replacement above: c is a scalar value by now and fits in
  // four bytes.
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since each step consumes at least one byte and adds one code
  // point.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int32_t c = Next(text, i);
    out += c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AppendUtf8(out, c);
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (Next(text, i) < 0) return false;
  }
  return true;
}

// Valid input comes back byte for byte, while each bad byte grows to the three bytes of U+FFFD.
std::string ToValidUtf8(std::string_view text) { return EncodeUtf8(DecodeUtf8(text)); }

// Valid sequences are copied as raw bytes. An empty replacement drops the bad bytes.
std::string ReplaceInvalidUtf8(std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (Next(text, i) < 0) out += with;
    else out.append(text.substr(at, i - at));
  }
  return out;
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) Next(text, i);
  return n;
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    int32_t c = Next(text, i);
    // A bad byte gives -1 and counts as one unit, the same as the U+FFFD that ToValidUtf8 would
    // write for it.
    n += c >= 0x10000 ? 2 : 1;
  }
  return n;
}

// Bad bytes count as one code point each and stay in the result unchanged.
std::string TruncateCodePoints(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) Next(text, i);
  return std::string(text.substr(0, i));
}

std::string TruncateUtf16(std::string_view text, std::size_t limit) {
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    std::size_t j = i;
    int32_t c = Next(text, j);
    std::size_t w = c >= 0x10000 ? 2 : 1;
    // Tested before i moves, so a pair that does not fit is left out whole: at limit 2, "a" uses 1
    // unit, the emoji needs 2 more, and 3 > 2 stops the loop after "a".
    if (units + w > limit) break;
    units += w;
    i = j;
  }
  return std::string(text.substr(0, i));
}

bool IsWhiteSpace(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool IsLetter(char32_t cp) { return (Mask(cp) & U_GC_L_MASK) != 0; }
bool IsDigit(char32_t cp) { return (Mask(cp) & U_GC_ND_MASK) != 0; }
bool IsNumber(char32_t cp) { return (Mask(cp) & U_GC_N_MASK) != 0; }
bool IsPunct(char32_t cp) { return (Mask(cp) & U_GC_P_MASK) != 0; }
bool IsSymbol(char32_t cp) { return (Mask(cp) & U_GC_S_MASK) != 0; }
bool IsMark(char32_t cp) { return (Mask(cp) & U_GC_M_MASK) != 0; }
// Spaces other than U+0020 are separators and not printable, which makes Quote write U+3000 as an
// escape.
bool IsPrint(char32_t cp) {
  return cp == U' ' || (Mask(cp) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}
// Titlecase letters (Lt) do not count as upper case.
bool IsUpper(char32_t cp) { return (Mask(cp) & U_GC_LU_MASK) != 0; }
// The simple mappings are one to one and ignore the locale, so the number of code points stays the
// same.
char32_t SimpleLower(char32_t cp) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }
char32_t SimpleUpper(char32_t cp) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))); }

std::string ToLowerSimple(std::string_view text) {
  std::u32string cps = DecodeUtf8(text);
  for (auto& c : cps) c = SimpleLower(c);
  return EncodeUtf8(cps);
}

std::string ToUpperSimple(std::string_view text) {
  std::u32string cps = DecodeUtf8(text);
  for (auto& c : cps) c = SimpleUpper(c);
  return EncodeUtf8(cps);
}

bool IsHan(char32_t cp) { return HasScript(cp, USCRIPT_HAN); }
bool IsHiragana(char32_t cp) { return HasScript(cp, USCRIPT_HIRAGANA); }
bool IsKatakana(char32_t cp) { return HasScript(cp, USCRIPT_KATAKANA); }
bool IsHangul(char32_t cp) { return HasScript(cp, USCRIPT_HANGUL); }
bool IsLatin(char32_t cp) { return HasScript(cp, USCRIPT_LATIN); }

// The result is a view into the caller's text and must not outlive it. An invalid byte stops the
// trimming at either end.
std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t j = start;
    int32_t c = Next(text, j);
    if (c < 0 || !IsWhiteSpace(static_cast<char32_t>(c))) break;
    start = j;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    int32_t c = Next(text, j);
    // j != end means that the code point at k stops short of the end and stray continuation bytes
    // follow. For 'a', a space and 0x80, k is 1, j is 2 and end is 3, so trimming stops and keeps
    // the stray byte.
    if (c < 0 || j != end || !IsWhiteSpace(static_cast<char32_t>(c))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    int32_t c = Next(text, i);
    if (c < 0) {
      // Next reports just -1, so the byte itself is read again from the text.
      AppendHex(out, "\\x", static_cast<uint8_t>(text[start]), 2);
      continue;
    }
    // The continue statements go on with the for loop. The quote and the backslash are printable,
    // so they must be handled before IsPrint would copy them raw.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    auto cp = static_cast<char32_t>(c);
    if (IsPrint(cp)) {
      out.append(text.substr(start, i - start));
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, "\\x", static_cast<uint32_t>(c), 2);
    } else if (c < 0x10000) {
      AppendHex(out, "\\u", static_cast<uint32_t>(c), 4);
    } else {
      AppendHex(out, "\\U", static_cast<uint32_t>(c), 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace tovami::support
