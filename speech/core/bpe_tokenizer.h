// Byte-level BPE: text split by one of two fixed patterns, each piece's bytes mapped to
// printable symbols, merged by rank and looked up in the vocabulary; added tokens (a prompt's
// special markers) are matched by their exact text first.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/core/text.h"

namespace speech {

class ModelFile;

enum class PretokenizerKind : int32_t {
  letters = 0,
  // Marks join words as letters do.
  letters_and_marks = 1,
};

// Whether a file's split pattern is one of the two this tokenizer follows, and which.
bool known_pretokenizer(std::string_view pattern, PretokenizerKind& kind);

class BpeTokenizer {
 public:
  // Reads prefix + ".tokens" and prefix + ".merges".
  BpeTokenizer(const ModelFile& file, const std::string& prefix, PretokenizerKind kind);
  BpeTokenizer(std::vector<std::string> tokens, const std::vector<std::string>& merges, PretokenizerKind kind);

  // Refuses text that is not UTF-8 (invalid argument).
  std::vector<int32_t> encode(std::string_view text) const;
  // Always valid UTF-8: ids out of range are skipped, broken characters become U+FFFD.
  std::string decode(const std::vector<int32_t>& ids) const;

  // The pieces the text splits into before merging (after NFC), as UTF-8.
  std::vector<std::string> pretokenize(std::string_view text) const;
  // Length in code points of the piece that starts at the position.
  size_t pretoken_length(const CodePoints& cps, size_t start) const;
  std::vector<int32_t> encode_word(std::string_view piece) const;

  size_t token_count() const noexcept { return tokens_.size(); }
  const std::string& token(int32_t id) const { return tokens_.at(static_cast<size_t>(id)); }
  PretokenizerKind kind() const noexcept { return kind_; }
  // The symbol text byte b stands for.
  const std::string& byte_symbol(uint8_t b) const { return byte_symbols_[b]; }

 private:
  void build(const std::vector<std::string>& merges);
  bool is_word(uint32_t cp) const;
  bool is_other(uint32_t cp) const;

  PretokenizerKind kind_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, int32_t> ids_by_text_;
  std::map<std::pair<std::string, std::string>, int32_t> merge_ranks_;
  std::array<std::string, 256> byte_symbols_;
  std::unordered_map<uint32_t, uint8_t> bytes_by_symbol_;
};

// Added tokens by the first byte of their text, longest first; equal lengths keep the file's order.
struct AddedTokens {
  std::array<std::vector<std::pair<std::string, int32_t>>, 256> by_first_byte;
};

// Reads prefix + ".tokens" and prefix + ".added_ids". Tokens with an empty text are left out,
// since they would match everywhere without moving on.
AddedTokens read_added_tokens(const ModelFile& file, const std::string& prefix);
AddedTokens make_added_tokens(const std::vector<std::string>& tokens, const std::vector<int32_t>& ids);
std::vector<int32_t> encode_with_added_tokens(const AddedTokens& added, std::string_view text,
                                              const BpeTokenizer& tokenizer);
// A logic error for a text that is no added token.
int32_t added_token_id(const AddedTokens& added, std::string_view text);
// The ids of a text, added tokens matched first.
std::vector<int32_t> tokenize(const BpeTokenizer& tokenizer, const AddedTokens& added, std::string_view text);

}  // namespace speech
