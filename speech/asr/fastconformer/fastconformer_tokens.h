// FastConformer decodings made into what a transcription reports: text from SentencePiece-style
// pieces, one text and one frame span per token, and segments cut at the model's own marks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/model_file.h"

namespace speech {
namespace fastconformer {

// What a decoder yields: pieces (never the blank), the encoder frame each was emitted at, and
// for TDT each one's duration in encoder frames.
struct Decoding {
  std::vector<int32_t> tokens;
  std::vector<int64_t> frames;
  std::vector<int32_t> durations;
};

}  // namespace fastconformer

// Start and end (exclusive) encoder frames of one token.
struct TokenSpan {
  int64_t start = 0;
  int64_t end = 0;
};

struct Segment {
  uint64_t first = 0;
  uint64_t end = 0;
  int64_t start_frame = 0;
  int64_t end_frame = 0;
  std::string text;
};

class FastConformerTokenizer {
 public:
  explicit FastConformerTokenizer(const ModelFile& file);
  FastConformerTokenizer(std::vector<std::string> pieces, std::vector<std::string> punctuation, uint32_t unknown_id,
                         std::string unknown_surface, bool strip_leading_space);

  std::string piece_text(int64_t id, bool at_start) const;
  bool is_punctuation(int64_t id) const;
  bool is_mark(const std::string& text) const;
  const std::vector<std::string>& pieces() const noexcept { return pieces_; }
  uint32_t unknown_id() const noexcept { return unknown_id_; }
  const std::string& unknown_surface() const noexcept { return unknown_surface_; }
  const std::vector<std::string>& punctuation() const noexcept { return punctuation_; }

 private:
  std::vector<std::string> pieces_;
  std::vector<std::string> punctuation_;
  uint32_t unknown_id_;
  std::string unknown_surface_;
  bool strip_leading_space_;
};

std::vector<std::string> token_pieces(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding);
std::string detokenize(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding);
std::vector<bool> word_starts(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding);
std::vector<TokenSpan> token_timestamps(const fastconformer::Decoding& decoding, const FastConformerTokenizer& tokenizer);
// Seconds of an encoder frame: (hop / rate) x frame x factor, the quotient first.
double frame_time(int32_t hop, int32_t sample_rate, int64_t factor, int64_t frame);
std::vector<Segment> cut_segments(const std::vector<std::string>& texts, const std::vector<bool>& starts,
                                  const std::vector<TokenSpan>& spans, const std::vector<std::string>& separators,
                                  const std::vector<std::string>& breaks);

}  // namespace speech
