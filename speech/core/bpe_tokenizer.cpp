/*
 * Turns text into token ids by byte-level BPE, and ids back into text. The constructors fill the
 * lookup tables once through build(), and the const methods then only read them. encode()
 * normalises the text, cuts it into pieces and merges each piece by itself, so no token spans two
 * pieces. With added tokens, the markers are first cut out of the raw text and just the stretches
 * between them reach encode(). decode() undoes the byte mapping token by token and repairs the
 * UTF-8 at the very end.
 */
#include "speech/core/bpe_tokenizer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/model_file.h"

namespace speech {
namespace {

// These strings are only compared, never run as regular expressions: pretoken_length() follows
// them by hand. A change to a pattern needs the matching change there.
constexpr std::string_view letters_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view letters_and_marks_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

bool is_line_break(uint32_t cp) { return cp == '\r' || cp == '\n'; }

uint32_t lower_ascii(uint32_t cp) { return cp < 128 && cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }

}  // namespace

// Compares the whole text, so a pattern that means the same but is written differently is not
// known. On false, kind keeps its old value.
bool known_pretokenizer(std::string_view pattern, PretokenizerKind& kind) {
  if (pattern == letters_pattern) {
    kind = PretokenizerKind::letters;
    return true;
  }
  if (pattern == letters_and_marks_pattern) {
    kind = PretokenizerKind::letters_and_marks;
    return true;
  }
  return false;
}

BpeTokenizer::BpeTokenizer(const ModelFile& file, const std::string& prefix, PretokenizerKind kind)
    : kind_(kind), tokens_(file.get_string_array(prefix + ".tokens")) {
  build(file.get_string_array(prefix + ".merges"));
}

BpeTokenizer::BpeTokenizer(std::vector<std::string> tokens, const std::vector<std::string>& merges,
                           PretokenizerKind kind)
    : kind_(kind), tokens_(std::move(tokens)) {
  build(merges);
}

// Both constructors end here, with tokens_ already filled. If a text occurs twice, the later id
// wins the lookup; empty texts keep their id but can't be looked up.
void BpeTokenizer::build(const std::vector<std::string>& merges) {
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (!tokens_[i].empty()) ids_by_text_[tokens_[i]] = static_cast<int32_t>(i);
  }
  for (size_t i = 0; i < merges.size(); ++i) {
    const size_t space = merges[i].find(' ');
    if (space == std::string::npos) continue;
    // The rank is the position in the list, and a lower rank merges earlier. Entries without a
    // space are skipped but still use up their number. Splitting at the first space works because
    // no byte symbol is a space.
    merge_ranks_[{merges[i].substr(0, space), merges[i].substr(space + 1)}] = static_cast<int32_t>(i);
  }
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    // Printable bytes stand for themselves; the other 68 take code points from 256 up, in byte
    // order. Bytes 0 to 32 come first, so a space becomes 256 + 32 = 288 (U+0120) and byte 127
    // becomes 289. Each byte thus has its own symbol, which decode() relies on.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    const uint32_t cp = printable ? b : next++;
    byte_symbols_[b].clear();
    append_utf8(byte_symbols_[b], cp);
    bytes_by_symbol_[cp] = static_cast<uint8_t>(b);
  }
}

bool BpeTokenizer::is_word(uint32_t cp) const {
  return is_letter_code_point(cp) || (kind_ == PretokenizerKind::letters_and_marks && is_mark_code_point(cp));
}

// Which group a mark falls into depends on the kind: with letters it counts as other, with
// letters_and_marks as part of a word.
bool BpeTokenizer::is_other(uint32_t cp) const {
  return !is_space_code_point(cp) && !is_number_code_point(cp) && !is_word(cp);
}

// Needs s < cp.size(). The branches stand in the order of the pattern's alternatives and the first
// match wins, so they can't be reordered. The result is at least 1, without which the loop in
// pretokenize() would not move on.
size_t BpeTokenizer::pretoken_length(const CodePoints& cp, size_t s) const {
  const size_t n = cp.size();
  // Contractions.
  if (cp[s] == '\'' && s + 1 < n) {
    const uint32_t a = lower_ascii(cp[s + 1]);
    const uint32_t c = s + 2 < n ? lower_ascii(cp[s + 2]) : 0;
    // The contraction is taken whatever follows it: "'sun" gives "'s" and then "un".
    if (a == 'd' || a == 'm' || a == 's' || a == 't') return 2;
    if ((a == 'l' && c == 'l') || ((a == 'r' || a == 'v') && c == 'e')) return 3;
  }
  // A word, with at most one leading character of another kind.
  size_t b = s;
  if (!is_letter_code_point(cp[s]) && !is_line_break(cp[s]) && !is_number_code_point(cp[s]) && s + 1 < n &&
      is_word(cp[s + 1])) {
    b = s + 1;
  }
  if (is_word(cp[b])) {
    size_t e = b;
    while (e < n && is_word(cp[e])) ++e;
    return e - s;
  }
  // Digits one at a time.
  if (is_number_code_point(cp[s])) return 1;
  // Punctuation, with an optional leading space and the line breaks after it.
  size_t i = s;
  // Only a plain space may lead punctuation; a tab or a no-break space before it becomes a piece
  // of its own.
  if (cp[s] == ' ' && s + 1 < n && is_other(cp[s + 1])) i = s + 1;
  if (is_other(cp[i])) {
    while (i < n && is_other(cp[i])) ++i;
    while (i < n && is_line_break(cp[i])) ++i;
    return i - s;
  }
  // White space.
  size_t j = s;
  // Just past the last line break in the run, or 0 for none. For " \n  x" it is 2, so the piece is
  // " \n" and the two spaces after it are left for the next calls.
  size_t after_break = 0;
  while (j < n && is_space_code_point(cp[j])) {
    if (is_line_break(cp[j])) after_break = j + 1;
    ++j;
  }
  if (after_break != 0) return after_break - s;
  if (j == s) return 1;
  // Leaves the last white space to the piece that follows: "  hello" gives " " and then " hello".
  // At the end of the text the whole run is one piece.
  if (j < n && j - s > 1) return j - s - 1;
  return j - s;
}

std::vector<std::string> BpeTokenizer::pretokenize(std::string_view text) const {
  const std::optional<CodePoints> decoded = decode_utf8(text);
  if (!decoded) throw Error(ErrorCode::invalid_argument, "the text to tokenize is not valid UTF-8; give UTF-8");
  // Normalised before the split, because a composed letter and a letter with a separate mark can
  // split differently. The pieces joined together may therefore differ from the input's bytes.
  const CodePoints cps = normalize_nfc(*decoded, UnicodeVersion::v9);
  std::vector<std::string> pieces;
  for (size_t s = 0; s < cps.size();) {
    const size_t length = pretoken_length(cps, s);
    pieces.push_back(encode_utf8(CodePoints(cps.begin() + static_cast<std::ptrdiff_t>(s),
                                            cps.begin() + static_cast<std::ptrdiff_t>(s + length))));
    s += length;
  }
  return pieces;
}

// Starts with one symbol per byte and makes one merge per round, always the pair of lowest rank,
// until no neighbours have a rank. With "b c" at rank 0 and "a b" at rank 1, "abc" becomes "a",
// "bc" and stops there.
std::vector<int32_t> BpeTokenizer::encode_word(std::string_view piece) const {
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  for (char c : piece) symbols.push_back(byte_symbols_[static_cast<uint8_t>(c)]);
  while (symbols.size() >= 2) {
    int32_t best = std::numeric_limits<int32_t>::max();
    size_t at = symbols.size();
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto it = merge_ranks_.find({symbols[i], symbols[i + 1]});
      // The strict comparison lets the leftmost of equal pairs win.
      if (it != merge_ranks_.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (at == symbols.size()) break;
    symbols[at] += symbols[at + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at + 1));
  }
  std::vector<int32_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    const auto it = ids_by_text_.find(symbol);
    // Reached when a byte's symbol or the result of a merge is not in the vocabulary.
    if (it == ids_by_text_.end()) throw std::runtime_error("the tokenizer has no token for a byte sequence");
    ids.push_back(it->second);
  }
  return ids;
}

std::vector<int32_t> BpeTokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids;
  for (const std::string& piece : pretokenize(text)) {
    const std::vector<int32_t> word = encode_word(piece);
    ids.insert(ids.end(), word.begin(), word.end());
  }
  return ids;
}

std::string BpeTokenizer::decode(const std::vector<int32_t>& ids) const {
  std::string bytes;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size()) continue;
    const std::string& text = tokens_[static_cast<size_t>(id)];
    const std::optional<CodePoints> cps = decode_utf8(text);
    std::string mapped;
    bool all_symbols = cps.has_value();
    if (cps) {
      for (uint32_t cp : *cps) {
        const auto it = bytes_by_symbol_.find(cp);
        if (it == bytes_by_symbol_.end()) {
          all_symbols = false;
          break;
        }
        mapped.push_back(static_cast<char>(it->second));
      }
    }
    // A token with any code point outside the byte symbols, such as a marker containing a real
    // space, is added as it stands, and its partly mapped bytes are dropped.
    bytes += all_symbols ? mapped : text;
  }
  // Repaired only after joining, since the bytes of one character may be spread over several
  // tokens.
  return sanitize_utf8(bytes);
}

AddedTokens make_added_tokens(const std::vector<std::string>& tokens, const std::vector<int32_t>& ids) {
  AddedTokens added;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    const std::string& text = tokens[static_cast<size_t>(id)];
    if (text.empty()) continue;
    added.by_first_byte[static_cast<uint8_t>(text[0])].emplace_back(text, id);
  }
  for (auto& list : added.by_first_byte) {
    // Longest first, so that the first match in encode_with_added_tokens() is also the longest.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  return added;
}

AddedTokens read_added_tokens(const ModelFile& file, const std::string& prefix) {
  return make_added_tokens(file.get_string_array(prefix + ".tokens"), file.get_i32_array(prefix + ".added_ids"));
}

std::vector<int32_t> encode_with_added_tokens(const AddedTokens& added, std::string_view text,
                                              const BpeTokenizer& tokenizer) {
  std::vector<int32_t> ids;
  // Start of the text not yet encoded. Everything from here to the next marker goes to the
  // tokenizer as one stretch.
  size_t pending = 0;
  auto flush = [&](size_t end) {
    if (end > pending) {
      const std::vector<int32_t> part = tokenizer.encode(text.substr(pending, end - pending));
      ids.insert(ids.end(), part.begin(), part.end());
    }
  };
  for (size_t i = 0; i < text.size();) {
    const auto& candidates = added.by_first_byte[static_cast<uint8_t>(text[i])];
    const std::pair<std::string, int32_t>* match = nullptr;
    for (const auto& candidate : candidates) {
      if (text.substr(i, candidate.first.size()) == candidate.first) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) {
      ++i;
      continue;
    }
    // The text before the marker must be encoded first, or the ids would come out of order. In
    // "hello<|a|>" this encodes bytes 0 to 5, then pending moves to 10.
    flush(i);
    ids.push_back(match->second);
    i += match->first.size();
    pending = i;
  }
  flush(text.size());
  return ids;
}

int32_t added_token_id(const AddedTokens& added, std::string_view text) {
  // An empty text has no first byte to look up, so it goes straight to the error.
  if (!text.empty()) {
    for (const auto& [token, id] : added.by_first_byte[static_cast<uint8_t>(text[0])]) {
      if (token == text) return id;
    }
  }
  throw std::logic_error(std::string(text) + " is not an added token of the tokenizer, which the layout checks");
}

std::vector<int32_t> tokenize(const BpeTokenizer& tokenizer, const AddedTokens& added, std::string_view text) {
  return encode_with_added_tokens(added, text, tokenizer);
}

}  // namespace speech
