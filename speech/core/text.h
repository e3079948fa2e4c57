// UTF-8 decoding and encoding, Unicode normal forms and white space, for the engine's
// tokenizers, text normalisers and terminal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

using CodePoints = std::vector<uint32_t>;

struct Utf8Sequence {
  // For an ill-formed sequence, its maximal subpart (at least 1 byte).
  size_t length;
  bool well_formed;
};

// The sequence starting at the position, which must lie inside the text.
Utf8Sequence utf8_sequence_length(std::string_view text, size_t position);
// Nothing when any sequence is ill-formed.
std::optional<CodePoints> decode_utf8(std::string_view text);
// Every ill-formed subpart becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Callers pass Unicode scalar values.
std::string encode_utf8(const CodePoints& code_points);
void append_utf8(std::string& out, uint32_t code_point);

// The normalisation data of Unicode 13.0; a version of 9 uses only what Unicode 9.0 had.
enum class UnicodeVersion : int { v9 = 9, v13 = 13 };

CodePoints normalize_nfc(const CodePoints& code_points, UnicodeVersion version);
CodePoints normalize_nfkc(const CodePoints& code_points, UnicodeVersion version);
// 0 for code points in no range, or in a range newer than the version.
int combining_class(uint32_t code_point, UnicodeVersion version);

bool is_space_code_point(uint32_t code_point);
// General categories of Unicode 15.0: L*, M*, N*.
bool is_letter_code_point(uint32_t code_point);
bool is_mark_code_point(uint32_t code_point);
bool is_number_code_point(uint32_t code_point);

}  // namespace speech
