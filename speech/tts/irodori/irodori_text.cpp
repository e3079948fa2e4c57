/*
 * Turns raw text into token ids in two stages. Normalization works on code points from start to
 * end and returns to UTF-8 in its last step, because its rules compare whole characters. The
 * tokenizer works on bytes: its constructor builds the lookup tables from the model file and
 * refuses inconsistent ones, and encode then cuts the text at added tokens and hands the stretches
 * between them to either the byte-pair or the unigram method. Both methods fall back to byte
 * tokens for characters the vocabulary lacks, and the tables are not changed after construction.
 */
#include "speech/tts/irodori/irodori_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>

#include "speech/core/error.h"

namespace speech {
namespace {

const std::string k = "irodori-tts.";
const std::string space_piece = "\xE2\x96\x81";  // U+2581

CodePoints code_points_of(std::string_view literal) { return decode_utf8(literal).value(); }

struct Replacement {
  CodePoints from;
  CodePoints to;
};

// Applied from top to bottom, one full pass over the text per entry. The two bracketed spellings
// do not interfere: in the second a backslash stands between the n and the closing bracket, so the
// first entry does not match inside it.
const std::vector<Replacement>& replacements() {
  static const std::vector<Replacement> table = {
      {{0x09}, {}},
      {code_points_of("[n]"), {}},
      {code_points_of("\\[n\\]"), {}},
      {{0x3000}, {}},
      {{0xFF1F}, {'?'}},
      {{0xFF01}, {'!'}},
      {{0x2665}, {0x2661}},
      {{0x25CF}, {0x25CB}},
      {{0x25EF}, {0x25CB}},
      {{0x3007}, {0x25CB}},
  };
  return table;
}

const CodePoints& removed_symbols() {
  static const CodePoints symbols = code_points_of(";▼♀♂《》≪≫①②③④⑤⑥");
  return symbols;
}

const std::vector<std::pair<uint32_t, uint32_t>>& bracket_pairs() {
  static const std::vector<std::pair<uint32_t, uint32_t>> pairs = {
      {0x300C, 0x300D}, {0x300E, 0x300F}, {0xFF08, 0xFF09}, {0x3010, 0x3011}, {'(', ')'}};
  return pairs;
}

// Bytes of the UTF-8 character whose lead byte this is, cut at the end of the text.
size_t character_length(const std::string& text, size_t at) {
  // A lead byte that fits none of the three tests counts as four bytes, even a stray continuation
  // byte. For a position inside the text the result is at least 1, so the loops that advance by it
  // come to an end.
  const auto lead = static_cast<uint8_t>(text[at]);
  size_t length = 4;
  if (lead < 0x80) length = 1;
  else if ((lead & 0xE0) == 0xC0) length = 2;
  else if ((lead & 0xF0) == 0xE0) length = 3;
  return std::min(length, text.size() - at);
}

[[noreturn]] void refuse(const ModelFile& file, const std::string& what) {
  throw Error(ErrorCode::model_file, file.path() + ": " + what);
}

}  // namespace

// One pass from left to right: matches do not overlap and inserted text is not searched again.
// Replacing three full stops by an ellipsis in a run of four therefore leaves an ellipsis and one
// full stop. An empty pattern returns a copy.
CodePoints replace_all(const CodePoints& text, const CodePoints& from, const CodePoints& to) {
  CodePoints out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!from.empty() && text.size() - i >= from.size() && std::equal(from.begin(), from.end(), text.begin() + i)) {
      out.insert(out.end(), to.begin(), to.end());
      i += from.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

// The ASCII hyphen-minus and the long vowel mark U+30FC are not among these, so both survive the
// removal in normalize_irodori_text.
bool is_dash_character(uint32_t c) {
  return c == 0x02D7 || (c >= 0x2010 && c <= 0x2015) || c == 0x2043 || c == 0x2212 || c == 0x23AF || c == 0x23E4 ||
         c == 0x2500 || c == 0x2501 || c == 0x2E3A || c == 0x2E3B;
}

void strip_enclosing_brackets(CodePoints& text) {
  // Peels one pair per round, so nested pairs of different kinds all come off, and a lone pair
  // leaves an empty text. Depth counts just the kind of bracket that opens the text: (a)(b)
  // reaches 0 at the third character and stays as it is.
  while (text.size() >= 2) {
    const auto& pairs = bracket_pairs();
    const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == text.front(); });
    if (pair == pairs.end() || text.back() != pair->second) return;
    int64_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == pair->first) ++depth;
      else if (text[i] == pair->second) --depth;
      // The first bracket closes before the end: it does not enclose the whole text.
      if (depth == 0 && i + 1 < text.size()) return;
    }
    if (depth != 0) return;
    text = CodePoints(text.begin() + 1, text.end() - 1);
  }
}

std::string trim_to_utf8(const CodePoints& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space_code_point(text[begin])) ++begin;
  while (end > begin && is_space_code_point(text[end - 1])) --end;
  return encode_utf8(CodePoints(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                text.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::string normalize_irodori_text(std::string_view text) {
  std::optional<CodePoints> decoded = decode_utf8(text);
  if (!decoded) throw Error(ErrorCode::invalid_argument, "the text is not valid UTF-8", "text");
  CodePoints t = std::move(*decoded);
  // Removal comes before the later steps, so characters that a dropped symbol kept apart become
  // neighbours: two ellipses with a tab between them count as one run below.
  for (const Replacement& r : replacements()) t = replace_all(t, r.from, r.to);
  const CodePoints& removed = removed_symbols();
  std::erase_if(t, [&](uint32_t c) {
    return is_dash_character(c) || std::find(removed.begin(), removed.end(), c) != removed.end();
  });
  // These two wave dashes become the long vowel mark instead of being dropped.
  for (uint32_t& c : t) {
    if (c == 0xFF5E || c == 0x301C) c = 0x30FC;
  }
  // Runs of three or more ellipses become two.
  CodePoints shortened;
  for (size_t i = 0; i < t.size();) {
    if (t[i] != 0x2026) {
      shortened.push_back(t[i++]);
      continue;
    }
    size_t run = 0;
    while (i < t.size() && t[i] == 0x2026) ++run, ++i;
    shortened.insert(shortened.end(), run >= 3 ? 2 : run, 0x2026);
  }
  t = std::move(shortened);
  // Must come before NFKC, which turns full-width parentheses into ASCII ones and could so change
  // which brackets pair up.
  strip_enclosing_brackets(t);
  t = normalize_nfkc(t, UnicodeVersion::v13);
  // NFKC spells an ellipsis as three full stops; bring it back.
  t = replace_all(t, {'.', '.', '.'}, {0x2026});
  // The order matters: replacing pairs first would turn three full stops into an ellipsis and a
  // stray full stop. Two full stops typed by the user also end up as one ellipsis.
  t = replace_all(t, {'.', '.'}, {0x2026});
  return trim_to_utf8(t);
}

std::string check_instructions(std::string_view instructions) {
  std::optional<CodePoints> decoded = decode_utf8(instructions);
  if (!decoded) throw Error(ErrorCode::invalid_argument, "the instructions are not valid UTF-8", "instructions");
  return trim_to_utf8(*decoded);
}

// --- tokenizer ------------------------------------------------------------------------------

IrodoriTokenizer::IrodoriTokenizer(const ModelFile& file) {
  is_bpe_ = file.get_choice(k + "tokenizer.model", {"unigram", "bpe"}) == "bpe";
  pieces_ = file.get_string_array(k + "tokenizer.tokens");
  const std::vector<int32_t> added = file.get_i32_array(k + "tokenizer.added_ids");
  bos_id_ = file.get_u32(k + "tokenizer.bos_id");
  unknown_id_ = file.get_u32(k + "tokenizer.unknown_id");
  const int64_t count = static_cast<int64_t>(pieces_.size());
  // The model check keeps ids inside the list; a file that skipped it still stops here.
  auto piece = [&](int64_t id) -> const std::string& {
    if (id < 0 || id >= count) refuse(file, "the tokenizer names a piece it does not hold");
    return pieces_[static_cast<size_t>(id)];
  };
  for (int64_t i = 0; i < count; ++i) {
    // emplace keeps the entry already there, so a piece that occurs twice resolves to its lowest
    // id.
    piece_ids_.emplace(pieces_[static_cast<size_t>(i)], static_cast<int32_t>(i));
    // Measured in bytes; it bounds the substrings that encode_unigram looks up at a position.
    longest_piece_ = std::max(longest_piece_, pieces_[static_cast<size_t>(i)].size());
  }
  if (is_bpe_) {
    const std::vector<int32_t> left = file.get_i32_array(k + "tokenizer.merges_left");
    const std::vector<int32_t> right = file.get_i32_array(k + "tokenizer.merges_right");
    if (left.size() != right.size()) refuse(file, "the tokenizer's merges do not each have two pieces");
    for (size_t m = 0; m < left.size(); ++m) {
      // The file gives just the two halves of a merge; its result is found by joining their text
      // and looking that up. The index m becomes the rank, so earlier merges win.
      const auto joined = piece_ids_.find(piece(left[m]) + piece(right[m]));
      if (joined == piece_ids_.end()) refuse(file, "a merge of the tokenizer gives no piece");
      // Left id 5 and right id 7 give 5 * 2^32 + 7. The cast through uint32_t prevents sign
      // extension, which for a negative right id would overwrite the left half; merge() must build
      // its key the same way.
      const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(left[m])) << 32) |
                           static_cast<uint32_t>(right[m]);
      merges_.emplace(key, std::make_pair(static_cast<int64_t>(m), joined->second));
    }
  } else {
    scores_ = file.get_f64_array(k + "tokenizer.scores");
    if (static_cast<int64_t>(scores_.size()) != count) refuse(file, "the tokenizer does not have a score for each token");
    // Starting from 0 puts the unknown score at -10 or lower: a lowest score of -12.5 gives -22.5.
    // NaN scores are passed over so that they cannot spoil the minimum.
    double lowest = 0.0;
    for (double s : scores_) {
      if (!std::isnan(s)) lowest = std::min(lowest, s);
    }
    unknown_score_ = lowest - 10.0;
  }
  for (int32_t id : added) {
    const std::string& p = piece(id);
    if (p.empty()) refuse(file, "an added token of the tokenizer is empty");
    // char may be signed, so the cast is needed to keep bytes from 0x80 up inside the 256 entries.
    added_by_first_byte_[static_cast<uint8_t>(p[0])].push_back(id);
  }
  // All 256 byte tokens are required here, so the encoders can index byte_ids_ without checking
  // for a gap.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    const auto found = piece_ids_.find(name);
    if (found == piece_ids_.end()) refuse(file, std::string("the tokenizer has no byte token ") + name);
    byte_ids_[static_cast<size_t>(b)] = found->second;
  }
}

int32_t IrodoriTokenizer::piece_id(std::string_view piece) const {
  const auto found = piece_ids_.find(std::string(piece));
  return found == piece_ids_.end() ? -1 : found->second;
}

std::pair<int64_t, int32_t> IrodoriTokenizer::merge(int32_t left, int32_t right) const {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
  const auto found = merges_.find(key);
  return found == merges_.end() ? std::make_pair(int64_t{-1}, int32_t{-1}) : found->second;
}

std::vector<int32_t> IrodoriTokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids = {static_cast<int32_t>(bos_id_)};
  std::string pending;
  size_t p = 0;
  while (p < text.size()) {
    int32_t best = -1;
    size_t best_length = 0;
    // The longest added token at this position wins, and among equal lengths the first in file
    // order. The comparison is with the raw text, before spaces are replaced, so an added token
    // containing a space matches a plain space.
    for (int32_t id : added_by_first_byte_[static_cast<uint8_t>(text[p])]) {
      const std::string& piece = pieces_[static_cast<size_t>(id)];
      if (piece.size() > best_length && text.size() - p >= piece.size() && text.compare(p, piece.size(), piece) == 0) {
        best = id;
        best_length = piece.size();
      }
    }
    if (best >= 0) {
      // The text gathered so far has to be encoded first, or its ids would land after the added
      // token's. It also means that no merge or piece reaches across an added token.
      if (!pending.empty()) {
        encode_segment(pending, ids);
        pending.clear();
      }
      ids.push_back(best);
      p += best_length;
    } else {
      if (text[p] == ' ') pending += space_piece;
      else pending += text[p];
      ++p;
    }
  }
  if (!pending.empty()) encode_segment(pending, ids);
  return ids;
}

void IrodoriTokenizer::encode_segment(const std::string& segment, std::vector<int32_t>& ids) const {
  if (is_bpe_) encode_bpe(segment, ids);
  else encode_unigram(segment, ids);
}

void IrodoriTokenizer::encode_bpe(const std::string& segment, std::vector<int32_t>& ids) const {
  // The symbols form a linked list inside the vector, with -1 for no neighbour. A merged-away
  // symbol is marked dead and stays in place, so the positions held in the queue remain valid.
  struct Symbol {
    int32_t id;
    int64_t previous;
    int64_t next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  for (size_t at = 0; at < segment.size();) {
    const size_t length = character_length(segment, at);
    const auto whole = piece_ids_.find(segment.substr(at, length));
    if (whole != piece_ids_.end()) {
      symbols.push_back({whole->second, 0, 0, true});
    } else {
      for (size_t b = 0; b < length; ++b) {
        symbols.push_back({byte_ids_[static_cast<uint8_t>(segment[at + b])], 0, 0, true});
      }
    }
    at += length;
  }
  const int64_t n = static_cast<int64_t>(symbols.size());
  for (int64_t i = 0; i < n; ++i) {
    symbols[static_cast<size_t>(i)].previous = i - 1;
    symbols[static_cast<size_t>(i)].next = i + 1 < n ? i + 1 : -1;
  }
  // (rank, left position, merged id), smallest rank first, then leftmost.
  using Entry = std::tuple<int64_t, int64_t, int32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  auto push = [&](int64_t left) {
    if (left < 0) return;
    const int64_t right = symbols[static_cast<size_t>(left)].next;
    if (right < 0) return;
    const auto [rank, merged] = merge(symbols[static_cast<size_t>(left)].id, symbols[static_cast<size_t>(right)].id);
    if (rank >= 0) queue.emplace(rank, left, merged);
  };
  for (int64_t i = 0; i + 1 < n; ++i) push(i);
  while (!queue.empty()) {
    const auto [rank, left, merged] = queue.top();
    queue.pop();
    Symbol& l = symbols[static_cast<size_t>(left)];
    // Queue entries are not withdrawn when a neighbour changes, so each is tested when it comes
    // out: the left symbol must be alive with a right neighbour, and the present pair must still
    // give the same merged id.
    if (!l.alive || l.next < 0) continue;
    Symbol& r = symbols[static_cast<size_t>(l.next)];
    if (merge(l.id, r.id).second != merged || merge(l.id, r.id).first < 0) continue;
    l.id = merged;
    r.alive = false;
    l.next = r.next;
    if (r.next >= 0) symbols[static_cast<size_t>(r.next)].previous = left;
    // The merged symbol forms new pairs on both sides. With b+c ranked 0 and a+bc ranked 1, the
    // text abc first joins b and c, and this push then finds a+bc.
    push(l.previous);
    push(left);
  }
  // A merge keeps the left symbol's slot, so vector order is still text order.
  for (const Symbol& s : symbols) {
    if (s.alive) ids.push_back(s.id);
  }
}

void IrodoriTokenizer::encode_unigram(const std::string& segment, std::vector<int32_t>& ids) const {
  struct Best {
    bool set = false;
    double score = 0;
    int32_t id = -1;
    size_t start = 0;
  };
  const size_t n = segment.size();
  // best[i] holds the highest-scoring way found to cover the first i bytes: its last piece, where
  // that piece starts and the total score.
  std::vector<Best> best(n + 1);
  best[0].set = true;
  auto offer = [&](size_t at, double score, int32_t id, size_t start) {
    Best& b = best[at];
    // On equal scores the first offer stays, which is the one with the earlier start and so the
    // longer last piece.
    if (!b.set || b.score < score) b = {true, score, id, start};
  };
  for (size_t pos = 0; pos < n;) {
    const size_t c = character_length(segment, pos);
    const double d = best[pos].score;
    bool whole_character = false;
    for (size_t i = 1; i <= longest_piece_ && pos + i <= n; ++i) {
      const auto found = piece_ids_.find(segment.substr(pos, i));
      if (found == piece_ids_.end()) continue;
      offer(pos + i, d + scores_[static_cast<size_t>(found->second)], found->second, pos);
      if (i == c) whole_character = true;
    }
    // Without a piece for exactly this character, the unknown token covers it, even if longer
    // pieces begin here. This guarantees that the next character start, and finally n, can be
    // reached.
    if (!whole_character) offer(pos + c, d + unknown_score_, static_cast<int32_t>(unknown_id_), pos);
    pos += c;
  }
  // Back from the end along the pieces' starts.
  std::vector<std::pair<size_t, size_t>> spans;  // (start, end)
  std::vector<int32_t> span_ids;
  for (size_t at = n; at > 0;) {
    const Best& b = best[at];
    spans.emplace_back(b.start, at);
    span_ids.push_back(b.id);
    at = b.start;
  }
  std::reverse(spans.begin(), spans.end());
  std::reverse(span_ids.begin(), span_ids.end());
  const auto unknown = static_cast<int32_t>(unknown_id_);
  for (size_t i = 0; i < spans.size();) {
    if (span_ids[i] != unknown) {
      ids.push_back(span_ids[i++]);
      continue;
    }
    // Neighbouring unknown spans are joined before they are written out. Two unknown three-byte
    // characters become six byte ids, unless the joined text is itself a piece.
    const size_t start = spans[i].first;
    size_t end = spans[i].second;
    while (++i < spans.size() && span_ids[i] == unknown) end = spans[i].second;
    const std::string bytes = segment.substr(start, end - start);
    const auto whole = piece_ids_.find(bytes);
    if (whole != piece_ids_.end()) {
      ids.push_back(whole->second);
    } else {
      for (char byte : bytes) ids.push_back(byte_ids_[static_cast<uint8_t>(byte)]);
    }
  }
}

}  // namespace speech
