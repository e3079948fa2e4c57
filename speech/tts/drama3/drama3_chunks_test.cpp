/*
 * Checks the chunk splitter from outside through a table of texts with their expected chunks, and
 * its building blocks through direct calls. The table runs as one parameterized test, so a new
 * case needs only a new row. Separate tests cover the error for invalid UTF-8, the generated
 * character tables, and the positions that the markup and tag readers return.
 */
#include "speech/tts/drama3/drama3_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/core/error.h"

namespace speech {
namespace {

using Chunks = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct ChunkCase {
  const char* name;
  std::string text;
  uint64_t bytes;
  uint64_t speakers;
  Chunks want;
};

class Drama3ChunksCases : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Drama3ChunksCases, Split) {
  const ChunkCase& c = GetParam();
  EXPECT_EQ(split_drama3_text(c.text, c.bytes, c.speakers), c.want) << c.name;
}

// The budgets are chosen close to the cuts. In "sentences_first" the first sentence takes 8 bytes
// and the rest 22, which is over 12, so the rest is cut at its comma into 12 and 10 bytes. In
// "speakers_budget" bytes are plentiful, and the third speaker alone opens the second chunk.
const ChunkCase kChunkCases[] = {
    {"fits_untrimmed", "  Hello there.  ", 100, 2, {"  Hello there.  "}},
    {"sentences_first", "One two. Three four, five six.", 12, 2, {"One two.", "Three four,", "five six."}},
    {"packs_sentences", "A. B. C. D.", 6, 2, {"A. B.", "C. D."}},
    {"decimal_point_no_end", "Version 3.14 is out. Next", 21, 2, {"Version 3.14 is out.", "Next"}},
    {"final_period_after_digit", "It is 3. Then 4.", 9, 2, {"It is 3.", "Then 4."}},
    {"arabic_indic_digits", "x \u0663.\u0664 y. z", 10, 2, {"x \u0663.\u0664 y.", "z"}},
    {"clauses_then_spaces", "alpha, beta gamma delta", 10, 2, {"alpha,", "beta", "gamma", "delta"}},
    {"bytes_cjk", "\u4e00\u4e8c\u4e09\u56db\u4e94", 6, 2, {"\u4e00\u4e8c", "\u4e09\u56db", "\u4e94"}},
    {"cjk_sentence_marks", "\u4e00\u4e8c\u3002\u4e09\u56db\u3002", 9, 2, {"\u4e00\u4e8c\u3002", "\u4e09\u56db\u3002"}},
    {"bracket_whole", "say [laughs loudly] now", 8, 2, {"say", "[laughs loudly]", "now"}},
    {"bar_markup_whole", "ab <|breath here|> cd", 6, 2, {"ab", "<|breath here|>", "cd"}},
    {"element_whole", "x <em>a long phrase</em> y", 6, 2, {"x", "<em>a long phrase</em>", "y"}},
    {"element_attributes", "x <em a=1>b c</em> y", 6, 2, {"x", "<em a=1>b c</em>", "y"}},
    {"element_unclosed_plain", "x <em>a long phrase", 6, 2, {"x", "<em>a", "long", "phrase"}},
    {"lt_digit_plain", "x <3 hi> yes", 6, 2, {"x <3", "hi>", "yes"}},
    {"white_only", " \t\u3000 ", 10, 2, {}},
    {"speakers_budget", "Hi. <|speaker:1|>Yes. <|speaker:2|>No.", 1000, 2,
     {"<|speaker:0|> Hi. \n<|speaker:1|> Yes. ", "<|speaker:2|> No."}},
    {"leading_tag_skips_empty", "<|speaker:1|>Yes.<|speaker:0|>No.", 1000, 2, {"<|speaker:1|> Yes.\n<|speaker:0|> No."}},
    {"speaker_back_counts_once", "<|speaker:1|>a<|speaker:2|>b<|speaker:1|>c", 1000, 2,
     {"<|speaker:1|> a\n<|speaker:2|> b\n<|speaker:1|> c"}},
    {"speakers_as_written", "<|speaker:1|>a<|speaker:01|>b", 1000, 1, {"<|speaker:1|> a", "<|speaker:01|> b"}},
    {"byte_budget_closes", "<|speaker:1|>aaaa<|speaker:1|>bbbb", 20, 5, {"<|speaker:1|> aaaa", "<|speaker:1|> bbbb"}},
    {"bad_tags_plain", "<|speaker:|>a <|speaker:1x|>b", 1000, 2, {"<|speaker:|>a <|speaker:1x|>b"}},
};

INSTANTIATE_TEST_SUITE_P(Drama3Chunks, Drama3ChunksCases, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Drama3Chunks, RefusesInvalidUtf8) {
  try {
    // The last byte opens a two-byte sequence that never gets its second byte.
    split_drama3_text("ok \xC3", 100, 2);
    // Without this line the test would pass when nothing is thrown.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.parameter(), "text");
    // The exact wording is pinned, so a change to the message must be made here too.
    EXPECT_STREQ(e.what(), "the text is not valid UTF-8; give UTF-8");
  }
}

TEST(Drama3Chunks, GeneratedTables) {
  // Digits: ASCII, superscripts, other scripts, circled digits; word characters: letters,
  // numbers and the underscore, not the hyphen.
  for (uint32_t cp : {0x30u, 0x39u, 0xB2u, 0xB9u, 0x663u, 0x966u, 0x2460u, 0xFF10u, 0x1D7CEu}) {
    EXPECT_TRUE(is_drama3_digit(cp)) << cp;
  }
  // The first two stand just outside '0' to '9'. The fraction 0xBC and the Roman numeral 0x2160
  // are numbers but not digits, and the next line expects both as word characters.
  for (uint32_t cp : {0x2Fu, 0x3Au, 0x41u, 0xBCu, 0x2160u}) EXPECT_FALSE(is_drama3_digit(cp)) << cp;
  for (uint32_t cp : {0x41u, 0x5Fu, 0x7Au, 0x30u, 0x4E00u, 0x2160u, 0xBCu}) EXPECT_TRUE(is_drama3_word_char(cp)) << cp;
  for (uint32_t cp : {0x2Du, 0x20u, 0x3Eu, 0x300u}) EXPECT_FALSE(is_drama3_word_char(cp)) << cp;
  // These count ranges, not code points, so tables from another Unicode version, or the same
  // characters grouped differently, can change them.
  EXPECT_EQ(drama3_tables::digits.size(), 83u);
  EXPECT_EQ(drama3_tables::words.size(), 748u);
}

TEST(Drama3Chunks, MarkupAndTags) {
  // Dereferencing the result directly relies on the literal being valid UTF-8.
  const CodePoints t = *decode_utf8("<|speaker:12|>x");
  const SpeakerTag tag = read_speaker_tag(t, 0);
  EXPECT_EQ(tag.length, 14u);
  EXPECT_EQ(tag.digits, "12");
  // The digits are there but the closing mark is missing, so nothing is read.
  EXPECT_EQ(read_speaker_tag(*decode_utf8("<|speaker:12"), 0).length, 0u);
  const CodePoints bracket = *decode_utf8("[a[b]");
  // The second '[' stops the scan from 0, while the inner pair is found from 2.
  EXPECT_EQ(markup_end(bracket, 0), 0u);
  EXPECT_EQ(markup_end(bracket, 2), 5u);
  const CodePoints name = *decode_utf8("<my-tag>x</my-tag>");
  EXPECT_EQ(markup_end(name, 0), name.size());
  // The shorter name "my" closes when the whole run has no closing tag.
  const CodePoints shorter = *decode_utf8("<my-tag>x</my>");
  EXPECT_EQ(markup_end(shorter, 0), shorter.size());
  const auto segments = split_speaker_segments(*decode_utf8("a<|speaker:3|>b"));
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].speaker, "0");
  EXPECT_EQ(encode_utf8((*segments)[0].text), "a");
  EXPECT_EQ((*segments)[1].speaker, "3");
  EXPECT_EQ(encode_utf8((*segments)[1].text), "b");
  EXPECT_FALSE(split_speaker_segments(*decode_utf8("plain")).has_value());
}

}  // namespace
}  // namespace speech
