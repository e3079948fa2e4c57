/*
 * Turns decoded token ids into text, finds where words start, gives tokens their spans in frames
 * and cuts the result into segments. token_pieces, word_starts and token_timestamps each return
 * one entry per token in the same order, and cut_segments depends on that: it takes the three
 * lists side by side and throws if their lengths differ. The text rules all go through piece_text,
 * which also rejects ids outside the vocabulary.
 */
#include "speech/asr/fastconformer/fastconformer_tokens.h"

#include <stdexcept>

namespace speech {
namespace {

// One character of three UTF-8 bytes, which piece_text shows as a space.
const std::string word_mark = "\xE2\x96\x81";

bool starts_with(const std::string& text, size_t at, const std::string& prefix) {
  // The first test keeps the unsigned subtraction from wrapping. `at` may equal the size, as when
  // token_pieces looks past the last byte; a non-empty prefix then simply does not match.
  return at <= text.size() && text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Expects the lead byte of a character: 0xE2 gives 3.
size_t utf8_length(unsigned char first) {
  if (first < 0x80) return 1;
  if (first < 0xE0) return 2;
  if (first < 0xF0) return 3;
  return 4;
}

}  // namespace

FastConformerTokenizer::FastConformerTokenizer(const ModelFile& file)
    : FastConformerTokenizer(file.get_string_array("fastconformer.tokenizer.tokens"),
                             file.get_string_array("fastconformer.tokenizer.punctuation"),
                             file.get_u32("fastconformer.tokenizer.unknown_id"),
                             file.get_string("fastconformer.tokenizer.unknown_surface"),
                             file.get_bool("fastconformer.tokenizer.strip_leading_space")) {}

FastConformerTokenizer::FastConformerTokenizer(std::vector<std::string> pieces, std::vector<std::string> punctuation,
                                               uint32_t unknown_id, std::string unknown_surface,
                                               bool strip_leading_space)
    : pieces_(std::move(pieces)),
      punctuation_(std::move(punctuation)),
      unknown_id_(unknown_id),
      unknown_surface_(std::move(unknown_surface)),
      strip_leading_space_(strip_leading_space) {}

std::string FastConformerTokenizer::piece_text(int64_t id, bool at_start) const {
  if (id < 0 || id >= static_cast<int64_t>(pieces_.size())) {
    throw std::runtime_error("token id " + std::to_string(id) + " is not in the vocabulary");
  }
  // Comes after the range check, so the unknown id must also be within the vocabulary. Its surface
  // is returned as it is, with no handling of word marks.
  if (id == unknown_id_) return unknown_surface_;
  std::string piece = pieces_[static_cast<size_t>(id)];
  // Drops just one leading mark; further marks in the piece still become spaces below.
  if (strip_leading_space_ && at_start && starts_with(piece, 0, word_mark)) piece.erase(0, word_mark.size());
  std::string out;
  for (size_t i = 0; i < piece.size();) {
    if (starts_with(piece, i, word_mark)) {
      out += ' ';
      i += word_mark.size();
    } else {
      // Copies byte by byte, so characters of several bytes pass through whole.
      out += piece[i++];
    }
  }
  return out;
}

bool FastConformerTokenizer::is_mark(const std::string& text) const {
  for (const std::string& mark : punctuation_) {
    if (mark == text) return true;
  }
  return false;
}

// Asks for the text as at the start, so when leading spaces are stripped, a piece made of a word
// mark and a comma still counts as a comma.
bool FastConformerTokenizer::is_punctuation(int64_t id) const { return is_mark(piece_text(id, true)); }

std::vector<std::string> token_pieces(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding) {
  std::vector<std::string> texts;
  std::string whole;
  std::vector<size_t> owner;
  for (size_t i = 0; i < decoding.tokens.size(); ++i) {
    // The start lasts until some token has produced text, not just for the first token.
    const std::string text = tokenizer.piece_text(decoding.tokens[i], whole.empty());
    whole += text;
    // One owner per byte, so that after the joined text is filtered each byte can go back to its
    // token.
    owner.insert(owner.end(), text.size(), i);
    texts.emplace_back();
  }
  for (size_t p = 0; p < whole.size(); ++p) {
    if (whole[p] == ' ') {
      bool dropped = false;
      // Looks at the joined text because the mark often belongs to the next token: "hello"
      // followed by " ," gives "hello" and ",". A token left without bytes keeps an empty entry.
      for (const std::string& mark : tokenizer.punctuation()) dropped = dropped || starts_with(whole, p + 1, mark);
      if (dropped) continue;
    }
    texts[owner[p]] += whole[p];
  }
  return texts;
}

std::string detokenize(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding) {
  std::string text;
  for (const std::string& piece : token_pieces(tokenizer, decoding)) text += piece;
  return text;
}

std::vector<bool> word_starts(const FastConformerTokenizer& tokenizer, const fastconformer::Decoding& decoding) {
  std::vector<bool> starts;
  for (int32_t id : decoding.tokens) {
    // Has to run before pieces() is indexed, since it throws for an id out of range.
    const std::string text = tokenizer.piece_text(id, true);
    const std::string& raw = tokenizer.pieces()[static_cast<size_t>(id)];
    // The text differs from the stored piece when a word mark was stripped or turned into a space,
    // or when the unknown surface took its place. Punctuation does not start a word even then.
    starts.push_back(text != raw && !tokenizer.is_mark(text));
  }
  return starts;
}

std::vector<TokenSpan> token_timestamps(const fastconformer::Decoding& decoding, const FastConformerTokenizer& tokenizer) {
  const size_t n = decoding.tokens.size();
  if (decoding.frames.size() != n || (!decoding.durations.empty() && decoding.durations.size() != n)) {
    throw std::runtime_error("a decoding does not have a frame and a duration for each token");
  }
  std::vector<TokenSpan> spans(n);
  for (size_t i = 0; i < n; ++i) {
    // Without durations a token lasts one frame.
    const int64_t length = decoding.durations.empty() ? 1 : decoding.durations[i];
    spans[i] = {decoding.frames[i], decoding.frames[i] + length};
    if (!decoding.durations.empty() && i >= 1 && tokenizer.is_punctuation(decoding.tokens[i])) {
      // Punctuation takes no time and sits at the end of the token before it: after a token over
      // frames 10 to 14, a comma decoded at 16 gets 14 to 14. Several marks in a row all land on
      // the same frame, because the previous span is already adjusted.
      spans[i] = {spans[i - 1].end, spans[i - 1].end};
    }
  }
  return spans;
}

double frame_time(int32_t hop, int32_t sample_rate, int64_t factor, int64_t frame) {
  // A hop of 160 at 16000 Hz with factor 8 puts frame 25 at 0.01 * 25 * 8 = 2 seconds.
  return (static_cast<double>(hop) / static_cast<double>(sample_rate)) * static_cast<double>(frame) *
         static_cast<double>(factor);
}

std::vector<Segment> cut_segments(const std::vector<std::string>& texts, const std::vector<bool>& starts,
                                  const std::vector<TokenSpan>& spans, const std::vector<std::string>& separators,
                                  const std::vector<std::string>& breaks) {
  const size_t n = texts.size();
  if (spans.size() != n || starts.size() != n) {
    throw std::runtime_error("segments need a span and a word start for each token's text");
  }
  for (const auto* list : {&separators, &breaks}) {
    for (const std::string& mark : *list) {
      // An empty mark would match the end of any text, and mark[0] is read below.
      if (mark.empty()) throw std::runtime_error("a mark that ends a segment is empty");
    }
  }
  std::vector<Segment> segments;
  // d is the first token of the open segment and w the first token of the current word.
  size_t d = 0;
  size_t w = 0;
  for (size_t k = 0; k < n; ++k) {
    // The last token closes whatever is open, so no token is left out.
    bool ends = k + 1 == n;
    for (const std::string& mark : breaks) ends = ends || ends_with(texts[k], mark);
    // Separators are tested only when the next token starts a word, as the word is complete then;
    // breaks are tested at every token.
    if (k + 1 < n && starts[k + 1]) {
      if (!ends) {
        std::string word;
        for (size_t i = w; i <= k; ++i) word += texts[i];
        // Leading spaces would spoil the comparison with a whole mark; a word of nothing but
        // spaces becomes empty.
        word.erase(0, word.find_first_not_of(' ') == std::string::npos ? word.size() : word.find_first_not_of(' '));
        for (const std::string& mark : separators) {
          // A mark of one character may also end a longer word, as "." ends "done.", while a
          // longer mark such as "..." has to be the whole word.
          const bool single = utf8_length(static_cast<unsigned char>(mark[0])) == mark.size();
          ends = ends || word == mark || (single && ends_with(word, mark));
        }
      }
      w = k + 1;
    }
    if (ends) {
      // The token range is half-open, and the text is joined untrimmed, so a leading space stays.
      Segment segment{d, k + 1, spans[d].start, spans[k].end, {}};
      for (size_t i = d; i <= k; ++i) segment.text += texts[i];
      segments.push_back(std::move(segment));
      d = k + 1;
    }
  }
  return segments;
}

}  // namespace speech
