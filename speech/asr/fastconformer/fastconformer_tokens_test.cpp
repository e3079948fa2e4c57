/*
 * Checks how token ids become texts, word starts, frame spans and segments, using a small
 * vocabulary held in memory so that no model file is read. One helper builds the tokenizer,
 * another a decoding whose token i is emitted at frame i. The first test compares the text
 * functions with each other on the same decodings, the second checks spans and seconds, and the
 * third feeds texts and spans straight to the segment cutter, without a tokenizer.
 */
#include "speech/asr/fastconformer/fastconformer_tokens.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace speech {
namespace {

using fastconformer::Decoding;

const std::string mark = "\xE2\x96\x81";

// A piece's id is its position in this list: 0 is the unknown piece, 3 the bare mark, 5 the marked
// comma, 10 the last. The cases below use these numbers, and the range check needs 11 to stay one
// past the end, so adding or reordering pieces changes both.
FastConformerTokenizer tokenizer(bool strip, std::vector<std::string> punctuation = {",", "."}) {
  return FastConformerTokenizer({"<unk>", mark + "Hello", mark + "world", mark, ",", mark + ",", ".", mark + "Hi",
                                 "\xE3\x80\x82", "x", "..."},
                                std::move(punctuation), 0, "??", strip);
}

// The durations stay empty, as in a decoding that is not TDT.
Decoding of(std::vector<int32_t> tokens) {
  Decoding d;
  d.tokens = std::move(tokens);
  for (size_t i = 0; i < d.tokens.size(); ++i) d.frames.push_back(static_cast<int64_t>(i));
  return d;
}

TEST(FastConformerTokens, PiecesAndText) {
  struct Case {
    bool strip;
    std::vector<int32_t> tokens;
    std::vector<std::string> pieces;
    std::vector<bool> starts;
  };
  const std::vector<Case> cases = {
      {true, {1, 2}, {"Hello", " world"}, {true, true}},
      {false, {1, 2}, {" Hello", " world"}, {true, true}},
      // A first text left empty keeps the next token at the start.
      {true, {3, 1}, {"", "Hello"}, {true, true}},
      {true, {7, 3, 4}, {"Hi", "", ","}, {true, true, false}},
      // The space before a punctuation mark belongs to no token.
      {false, {1, 5}, {" Hello", ","}, {true, true}},
      {true, {0, 9}, {"??", "x"}, {true, false}},
  };
  for (const Case& c : cases) {
    const FastConformerTokenizer t = tokenizer(c.strip);
    const Decoding d = of(c.tokens);
    EXPECT_EQ(token_pieces(t, d), c.pieces);
    std::string whole;
    // The texts per token must join to exactly the whole text, so a space dropped or added by one
    // function and not by the other fails here.
    for (const std::string& p : c.pieces) whole += p;
    EXPECT_EQ(detokenize(t, d), whole);
    EXPECT_EQ(word_starts(t, d), c.starts);
  }
  // ▁, is punctuation only when the mark is stripped at the start.
  EXPECT_TRUE(tokenizer(true).is_punctuation(5));
  EXPECT_FALSE(tokenizer(false).is_punctuation(5));
  // An empty mark drops every space and makes an empty text punctuation.
  const FastConformerTokenizer empty = tokenizer(false, {""});
  EXPECT_EQ(detokenize(empty, of({1, 2})), "Helloworld");
  EXPECT_TRUE(tokenizer(true, {""}).is_punctuation(3));
  // Both ends of the range must throw: 11 is one past the last piece and -1 lies below the first.
  EXPECT_THROW(tokenizer(true).piece_text(11, true), std::runtime_error);
  EXPECT_THROW(tokenizer(true).piece_text(-1, true), std::runtime_error);
}

TEST(FastConformerTokens, SpansAndTimes) {
  const FastConformerTokenizer t = tokenizer(true);
  Decoding tdt;
  tdt.tokens = {1, 2, 6};
  tdt.frames = {0, 2, 5};
  tdt.durations = {2, 3, 1};
  const std::vector<TokenSpan> spans = token_timestamps(tdt, t);
  ASSERT_EQ(spans.size(), 3u);
  // A span ends at its start plus the duration: 0 + 2 = 2 here, 2 + 3 = 5 for the next token.
  EXPECT_EQ(std::make_pair(spans[0].start, spans[0].end), std::make_pair(int64_t{0}, int64_t{2}));
  EXPECT_EQ(std::make_pair(spans[1].start, spans[1].end), std::make_pair(int64_t{2}, int64_t{5}));
  // Id 6 is a punctuation piece: its span is empty at frame 5, although its duration of 1 would
  // give an end of 6.
  EXPECT_EQ(std::make_pair(spans[2].start, spans[2].end), std::make_pair(int64_t{5}, int64_t{5}));
  Decoding rnnt = tdt;
  rnnt.durations.clear();
  // Without durations each token spans one frame, the punctuation piece too.
  for (const TokenSpan& s : token_timestamps(rnnt, t)) EXPECT_EQ(s.end - s.start, 1);
  // Three tokens with two frames is a malformed decoding, which must throw.
  rnnt.frames.pop_back();
  EXPECT_THROW(token_timestamps(rnnt, t), std::runtime_error);
  // 160 / 16000 is 0.01 s a hop, times frame 25 and factor 8 gives 2.0 s.
  EXPECT_DOUBLE_EQ(frame_time(160, 16000, 8, 25), 2.0);
}

TEST(FastConformerTokens, Segments) {
  auto cut = [](std::vector<std::string> texts, std::vector<bool> starts) {
    std::vector<TokenSpan> spans;
    for (size_t i = 0; i < texts.size(); ++i) spans.push_back({static_cast<int64_t>(i), static_cast<int64_t>(i + 1)});
    std::vector<std::string> out;
    for (const Segment& s : cut_segments(texts, starts, spans, {".", "..."}, {"\xE3\x80\x82"})) out.push_back(s.text);
    return out;
  };
  using V = std::vector<std::string>;
  // A break ends a segment even inside a word.
  EXPECT_EQ(cut({"a\xE3\x80\x82", "b"}, {true, false}), (V{"a\xE3\x80\x82", "b"}));
  // A one-character separator at a word's end, when the next token starts a word.
  EXPECT_EQ(cut({"Hi", ".", " so"}, {true, false, true}), (V{"Hi.", " so"}));
  // Same separator as above, but the next token continues the word, so nothing is cut.
  EXPECT_EQ(cut({"Hi", ".", "x"}, {true, false, false}), (V{"Hi.x"}));
  // A longer separator only as the whole word.
  const std::vector<TokenSpan> two = {{0, 1}, {1, 2}};
  // The text ends in the separator but is more than the separator, so one segment remains; in the
  // next check the leading space does not count and the cut is made.
  EXPECT_EQ(cut_segments({"wait...", " no"}, {true, true}, two, {"..."}, {}).size(), 1u);
  EXPECT_EQ(cut_segments({" ...", " no"}, {true, true}, two, {"..."}, {}).size(), 2u);
  EXPECT_EQ(cut({" ...", " no"}, {true, true}), (V{" ...", " no"}));
  EXPECT_TRUE(cut({}, {}).empty());
  const std::vector<Segment> one =
      cut_segments({" a", "b"}, {true, false}, {{0, 2}, {3, 4}}, {"."}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, " ab");
  EXPECT_EQ(one[0].start_frame, 0);
  // The segment runs from its first token's start to its last token's end, across the gap between
  // frames 2 and 3.
  EXPECT_EQ(one[0].end_frame, 4);
  EXPECT_THROW(cut_segments({"a"}, {true}, {}, {}, {}), std::runtime_error);
  EXPECT_THROW(cut_segments({"a"}, {true}, {{0, 1}}, {""}, {}), std::runtime_error);
}

}  // namespace
}  // namespace speech
