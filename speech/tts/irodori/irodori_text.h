// Irodori-TTS text: the normalization its model was trained on, and its tokenizer (a unigram
// or a byte-pair model over "▁"-spaced text, with added tokens and byte pieces).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/core/model_file.h"
#include "speech/core/text.h"

namespace speech {

// Markup and layout characters go, look-alike symbols become one form, dashes go, long runs of
// ellipses shrink to two, enclosing brackets come off; then NFKC and trimming. May be empty.
// Invalid UTF-8 is an Error naming "text".
std::string normalize_irodori_text(std::string_view text);
// The instructions trimmed of white space; invalid UTF-8 is an Error naming "instructions".
std::string check_instructions(std::string_view instructions);

// Supporting steps of the normalization.
CodePoints replace_all(const CodePoints& text, const CodePoints& from, const CodePoints& to);
void strip_enclosing_brackets(CodePoints& text);
bool is_dash_character(uint32_t code_point);
std::string trim_to_utf8(const CodePoints& text);

class IrodoriTokenizer {
 public:
  // From the tokenizer keys of a file that has passed the model check; refuses what encoding
  // cannot work with (Error, model file).
  explicit IrodoriTokenizer(const ModelFile& file);

  // The ids of a UTF-8 text, beginning with bos_id; no end token.
  std::vector<int32_t> encode(std::string_view text) const;

  bool is_bpe() const noexcept { return is_bpe_; }
  const std::vector<std::string>& pieces() const noexcept { return pieces_; }
  double unknown_score() const noexcept { return unknown_score_; }
  size_t longest_piece() const noexcept { return longest_piece_; }
  uint32_t bos_id() const noexcept { return bos_id_; }
  uint32_t unknown_id() const noexcept { return unknown_id_; }
  int32_t byte_id(uint8_t byte) const noexcept { return byte_ids_[byte]; }
  // The first id of a piece, or -1.
  int32_t piece_id(std::string_view piece) const;
  // The rank of the merge of two ids and the id it gives; rank -1 when they do not merge.
  std::pair<int64_t, int32_t> merge(int32_t left, int32_t right) const;
  // The added tokens whose piece begins with the byte, in file order.
  const std::vector<int32_t>& added_for(uint8_t byte) const noexcept { return added_by_first_byte_[byte]; }

 private:
  void encode_segment(const std::string& segment, std::vector<int32_t>& ids) const;
  void encode_bpe(const std::string& segment, std::vector<int32_t>& ids) const;
  void encode_unigram(const std::string& segment, std::vector<int32_t>& ids) const;

  bool is_bpe_ = false;
  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  // (left id << 32 | right id) to (rank, merged id).
  std::unordered_map<uint64_t, std::pair<int64_t, int32_t>> merges_;
  std::unordered_map<std::string, int32_t> piece_ids_;
  std::array<std::vector<int32_t>, 256> added_by_first_byte_;
  size_t longest_piece_ = 0;
  double unknown_score_ = 0;
  uint32_t bos_id_ = 0;
  uint32_t unknown_id_ = 0;
  std::array<int32_t, 256> byte_ids_{};
};

}  // namespace speech
