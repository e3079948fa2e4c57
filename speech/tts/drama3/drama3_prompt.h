// The rows a DRAMA-3 text model runs: the model's fixed prompt pieces, a voice's reference
// recordings with their transcripts, the chunks spoken before and the chunk to speak, each text
// checked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/core/bpe_tokenizer.h"
#include "speech/core/text.h"

namespace speech {

class ModelFile;

// A text with the codec codes of its speech, codebook-major: codebook j of frame f at f + j * frames.
struct Drama3Turn {
  std::string text;
  std::vector<int32_t> codes;
  int64_t frames = 0;
};

class Drama3Prompt {
 public:
  explicit Drama3Prompt(const ModelFile& file);

  std::vector<int32_t> tokenize(std::string_view text) const;
  // Refuses a text that is not UTF-8, empty, holds a reserved piece or a speaker the model lacks.
  void check_text(std::string_view text, const std::string& parameter, const std::string& description) const;
  // The head every chunk's prompt begins with; depends only on the references.
  std::vector<int32_t> voice_rows(const std::vector<Drama3Turn>& references) const;
  std::vector<int32_t> chunk_rows(const std::string& text, const std::vector<Drama3Turn>& references,
                                  const std::vector<Drama3Turn>& before) const;

  void append_text(std::vector<int32_t>& rows, std::string_view text) const;
  void append_speech(std::vector<int32_t>& rows, const Drama3Turn& turn) const;

  int32_t codebooks() const noexcept { return codebooks_; }
  int32_t row_width() const noexcept { return codebooks_ + 1; }
  int32_t max_prompt_rows() const noexcept { return max_prompt_rows_; }
  int32_t speakers() const noexcept { return speakers_; }

 private:
  void check_codes(const Drama3Turn& turn, const std::string& what) const;

  BpeTokenizer tokenizer_;
  AddedTokens added_;
  std::string system_;
  std::string instruction_;
  std::string reference_instruction_;
  std::string reference_open_;
  std::string reference_text_;
  std::string reference_speech_;
  std::string end_;
  std::string user_;
  std::string assistant_;
  std::vector<std::string> reserved_;
  int32_t codebooks_ = 0;
  int32_t vocab_size_ = 0;
  int32_t speakers_ = 0;
  uint32_t semantic_start_ = 0;
  int32_t max_prompt_rows_ = 0;
};

// "<|speaker:0|> " in front unless a tag begins right after the leading white space.
std::string with_speaker_tag(std::string_view text);
// Bytes of the tag at the byte position, 0 when none; its digits when asked for.
size_t speaker_tag_length(std::string_view text, size_t position, std::string* digits = nullptr);
size_t leading_space_bytes(std::string_view text);
// Refuses text that is not UTF-8, naming the parameter.
CodePoints decode_named_text(std::string_view text, const std::string& name);

}  // namespace speech
