// Cutting a DRAMA-3 text into the chunks a synthesis speaks one after another: within a byte
// budget and a number of speakers, at sentence ends before clause marks before spaces, never
// inside markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/core/text.h"
#include "speech/core/unicode_tables.h"

namespace speech {

namespace drama3_tables {
// Generated from Unicode 15.0 at build time: code points of numeric type decimal or digit, and
// letters, numbers and "_".
extern const std::span<const unicode::CodePointRange> digits;
extern const std::span<const unicode::CodePointRange> words;
}  // namespace drama3_tables

bool is_drama3_digit(uint32_t code_point);
bool is_drama3_word_char(uint32_t code_point);

struct SpeakerSegment {
  // As written: "01" and "1" are two speakers.
  std::string speaker;
  CodePoints text;
};

struct SpeakerTag {
  size_t length = 0;
  std::string digits;
};

// May be empty for a text of white space only; the caller then speaks the whole text.
std::vector<std::string> split_drama3_text(const std::string& text, uint64_t chunk_bytes, uint64_t chunk_speakers);

std::vector<CodePoints> split_text_pieces(const CodePoints& text, uint64_t budget);
std::vector<CodePoints> split_text_units(const CodePoints& text, uint64_t budget, int level);
// None when the text holds no speaker tag.
std::optional<std::vector<SpeakerSegment>> split_speaker_segments(const CodePoints& text);
SpeakerTag read_speaker_tag(const CodePoints& text, size_t position);
// The position itself when no markup span starts there.
size_t markup_end(const CodePoints& text, size_t position);

}  // namespace speech
