// UTF-8 text helpers shared by every layer. Unicode properties come from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovami::support {

// Go-style %q quoting: a double-quoted literal with printable characters kept, `"` and `\`
// escaped, \a \b \f \n \r \t \v for those controls, \xNN for other ASCII controls and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other characters that are not printable.
std::string Quote(std::string_view text);

// Decodes UTF-8, giving U+FFFD for each byte that does not start a valid sequence.
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view text);
// Invalid bytes become U+FFFD.
std::string ToValidUtf8(std::string_view text);
// Each invalid byte becomes `with`.
std::string ReplaceInvalidUtf8(std::string_view text, std::string_view with);

// Lengths in code points and in UTF-16 code units.
std::size_t CodePointCount(std::string_view text);
std::size_t Utf16Length(std::string_view text);
// The longest prefix of at most `limit` code points, or UTF-16 units (never splitting a
// surrogate pair).
std::string TruncateCodePoints(std::string_view text, std::size_t limit);
std::string TruncateUtf16(std::string_view text, std::size_t limit);

// Unicode properties.
bool IsWhiteSpace(char32_t cp);  // White_Space
bool IsLetter(char32_t cp);      // general category L*
bool IsDigit(char32_t cp);       // Nd
bool IsNumber(char32_t cp);      // N*
bool IsPunct(char32_t cp);       // P*
bool IsSymbol(char32_t cp);      // S*
bool IsMark(char32_t cp);        // M*
bool IsPrint(char32_t cp);       // L, M, N, P, S and U+0020
bool IsUpper(char32_t cp);
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);
std::string ToLowerSimple(std::string_view text);
std::string ToUpperSimple(std::string_view text);
// Script tests by the Script property.
bool IsHan(char32_t cp);
bool IsHiragana(char32_t cp);
bool IsKatakana(char32_t cp);
bool IsHangul(char32_t cp);
bool IsLatin(char32_t cp);

// White_Space trimmed from both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace tovami::support
