/*
 * Checks how Drama3Prompt turns texts and earlier turns into flat rows of four ids, and which
 * error bad input raises. A fixture writes a small keys file to a temporary directory and builds
 * the prompt from it. Expected rows are put together by hand from named pieces, text bytes and one
 * fixed two-frame turn. The refusal tests compare whole messages and parameter names, so a change
 * of wording or of check order shows up here.
 */
#include "speech/tts/drama3/drama3_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/testing/refusal.h"
#include "speech/tts/drama3/drama3_keys_test_util.h"

namespace speech {
namespace {

using namespace drama3_test;

// A text row carries its id in the first column and 0 in the three codebook columns, so one id
// grows the flat vector by four.
std::vector<int32_t> text_rows(const std::vector<int32_t>& ids) {
  std::vector<int32_t> rows;
  for (int32_t id : ids) rows.insert(rows.end(), {id, 0, 0, 0});
  return rows;
}
// Going through unsigned char keeps bytes from 0x80 up positive where char is signed. The expected
// ids equal the byte values, as in the test vocabulary.
std::vector<int32_t> bytes_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}
std::vector<int32_t> join(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<int32_t> piece(const std::string& name) { return text_rows({piece_id(name)}); }

// Two frames: codebook 0 codes 1 and 2, codebook 1 codes 3 and 4, codebook 2 codes 5 and 6.
Drama3Turn two_frames(const std::string& text) { return {text, {1, 2, 3, 4, 5, 6}, 2}; }
// Turns store codes by codebook, rows go by frame: frame 0 of {1, 2, 3, 4, 5, 6} is 1, 3, 5. The
// first column repeats the codebook 0 code as a token, kSemanticStart + 1.
std::vector<int32_t> two_frame_rows() {
  return {kSemanticStart + 1, 1, 3, 5, kSemanticStart + 2, 2, 4, 6};
}

class Drama3PromptTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // file is opened and goes after file and prompt.
  fixtures::TempDir dir;
  std::shared_ptr<ModelFile> file = open_keys(dir, keys_writer());
  Drama3Prompt prompt{*file};
};

struct CheckCase {
  const char* name;
  std::string text;
  std::string message;  // empty: passes
};

class Drama3PromptChecks : public Drama3PromptTest, public ::testing::WithParamInterface<CheckCase> {};

// The second argument of check_text becomes the error's parameter and the subject of the UTF-8
// message; the third is the subject of the other messages.
TEST_P(Drama3PromptChecks, InOrder) {
  const CheckCase& c = GetParam();
  if (c.message.empty()) {
    EXPECT_NO_THROW(prompt.check_text(c.text, "voice", "the words"));
    return;
  }
  EXPECT_TRUE(fixtures::raises_error([&] { prompt.check_text(c.text, "voice", "the words"); },
                                     ErrorCode::invalid_argument, "voice", c.message))
      << c.name;
}

const std::string kBadTag =
    "the words holds a speaker tag other than <|speaker:0|> to <|speaker:1|>; write each speaker as one of them";
// In reserved_in_list_order <|p6|> stands first in the text, yet <|p0|> is reported: the search
// follows the list of reserved pieces, not the position in the text.
const CheckCase kChecks[] = {
    {"plain", "Hello.", ""},
    {"speaker_one", "<|speaker:1|> Hello.", ""},
    {"zero_width_space_not_empty", "\u200b", ""},
    {"invalid_utf8", "ab\xFF", "the voice is not valid UTF-8; give UTF-8"},
    {"empty", "", "the words is empty; give it words to speak"},
    {"white_only", " \t\u3000 ", "the words is empty; give it words to speak"},
    // Invalid UTF-8 is found before emptiness, emptiness before reserved pieces.
    {"invalid_before_empty", " \xC3", "the voice is not valid UTF-8; give UTF-8"},
    {"reserved_in_list_order", "a <|p6|> b <|p0|>", "the words holds <|p0|>, which only the prompt writes; take it out"},
    {"reserved_before_tag", "<|speaker:9|><|speech|>", "the words holds <|speech|>, which only the prompt writes; take it out"},
    {"speaker_two", "<|speaker:2|> x", kBadTag},
    {"leading_zero", "<|speaker:01|> x", kBadTag},
    {"three_digits", "<|speaker:123|> x", kBadTag},
    {"no_digits", "<|speaker:|> x", kBadTag},
    {"no_closing_bar", "<|speaker:1> x", kBadTag},
    {"other_letter", "<|speakers|> x", kBadTag},
    {"second_tag_bad", "<|speaker:1|> a <|speaker:5|> b", kBadTag},
};

INSTANTIATE_TEST_SUITE_P(Drama3Prompt, Drama3PromptChecks, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Drama3Prompt, SpeakerTagHelpers) {
  // One space follows the added tag and the text's own two are kept, which makes three.
  EXPECT_EQ(with_speaker_tag("  hi"), "<|speaker:0|>   hi");
  EXPECT_EQ(with_speaker_tag("<|speaker:1|>hi"), "<|speaker:1|>hi");
  EXPECT_EQ(with_speaker_tag(" \u3000<|speaker:1|>hi"), " \u3000<|speaker:1|>hi");
  std::string digits;
  // Starts at byte 1 and counts the brackets: 10 bytes up to the colon, 2 digits, 2 to close. Two
  // digits pass here although check_text takes just speakers 0 and 1.
  EXPECT_EQ(speaker_tag_length("x<|speaker:12|>", 1, &digits), 14u);
  EXPECT_EQ(digits, "12");
  EXPECT_EQ(speaker_tag_length("<|speaker:1", 0), 0u);
  EXPECT_EQ(leading_space_bytes(" \u3000x"), 4u);
  // 0x1C is a separator, not white space.
  EXPECT_EQ(leading_space_bytes("\x1Cx"), 0u);
}

TEST_F(Drama3PromptTest, HeadWithoutReferences) {
  EXPECT_EQ(prompt.voice_rows({}), join({piece("system"), piece("instruction"), piece("end")}));
}

// Unlike with_speaker_tag, which leaves such a text as it is, the head puts the tag first and the
// two spaces after it.
TEST_F(Drama3PromptTest, HeadWithReferenceMovesTagBeforeSpaces) {
  const std::vector<int32_t> want =
      join({piece("system"), piece("reference_instruction"),
            text_rows(join({{piece_id("reference_open")}, bytes_of("1"), {piece_id("reference_text")},
                            bytes_of("<|speaker:1|>  hi"), {piece_id("reference_speech")}})),
            two_frame_rows(), piece("end")});
  EXPECT_EQ(prompt.voice_rows({two_frames("  <|speaker:1|>hi")}), want);
}

// The head must equal voice_rows for the same references, since synthesis computes those rows once
// and reuses them for later chunks. The last row opens the assistant's turn, where the speech
// follows.
TEST_F(Drama3PromptTest, ChunkRowsBeginWithHeadAndTagTheText) {
  const std::vector<Drama3Turn> refs{two_frames("ref")};
  const std::vector<Drama3Turn> before{two_frames("<|speaker:1|>old")};
  const std::vector<int32_t> rows = prompt.chunk_rows("  new", refs, before);
  const std::vector<int32_t> head = prompt.voice_rows(refs);
  const std::vector<int32_t> want =
      join({head, piece("user"), text_rows(bytes_of("<|speaker:1|>old")), piece("end"), piece("assistant"),
            two_frame_rows(), piece("end"), piece("user"), text_rows(bytes_of("<|speaker:0|>   new")), piece("end"),
            piece("assistant")});
  EXPECT_EQ(rows, want);
}

struct CodesCase {
  const char* name;
  Drama3Turn turn;
};

class Drama3PromptCodes : public Drama3PromptTest, public ::testing::WithParamInterface<CodesCase> {};

// The bad turn is tried as the second reference and as the first chunk spoken before. The
// parameter is voice in both places, while the number in the message counts within its own list.
TEST_P(Drama3PromptCodes, RefusedCountedFromOne) {
  const Drama3Turn& bad = GetParam().turn;
  try {
    prompt.chunk_rows("x", {two_frames("fine"), bad}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "voice");
    EXPECT_EQ(e.message(), "reference 2 holds codes that are not frames of 3 codes of the codec");
  }
  try {
    prompt.chunk_rows("x", {}, {bad});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "voice");
    EXPECT_EQ(e.message(), "chunk 1 spoken before holds codes that are not frames of 3 codes of the codec");
  }
}

// Each case breaks one condition: at least one frame, three codes a frame, and codes from 0 to
// kVocab - 1. Four codes for one frame are one too many.
INSTANTIATE_TEST_SUITE_P(Drama3Prompt, Drama3PromptCodes,
                         ::testing::Values(CodesCase{"no_frames", {"a", {}, 0}},
                                           CodesCase{"one_code_more", {"a", {1, 2, 3, 4}, 1}},
                                           CodesCase{"code_equal_to_vocab", {"a", {1, 2, kVocab}, 1}},
                                           CodesCase{"negative_code", {"a", {1, -1, 2}, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Drama3PromptTest, TextsCheckedInOrderWithTheirNames) {
  try {
    prompt.chunk_rows("ok", {two_frames("ok"), two_frames("")}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "voice");
    EXPECT_EQ(e.message(), "the transcript of reference 2 is empty; give it words to speak");
  }
  try {
    prompt.chunk_rows("ok", {}, {two_frames("ok"), two_frames("<|p0|>")});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "text");
    EXPECT_EQ(e.message(), "chunk 2 spoken before holds <|p0|>, which only the prompt writes; take it out");
  }
  try {
    // Both texts are empty here; the error names the chunk's text, so that is checked before the
    // references.
    prompt.chunk_rows(" ", {two_frames("")}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "text");
    EXPECT_EQ(e.message(), "the text is empty; give it words to speak");
  }
}

TEST(Drama3Prompt, MaxPromptRowsInclusive) {
  // No references, text "ab": system, instruction, end, user, 16 bytes of tagged text, end, assistant.
  fixtures::TempDir dir;
  const auto file = open_keys(dir, keys_writer(22));
  const Drama3Prompt prompt(*file);
  EXPECT_EQ(prompt.chunk_rows("ab", {}, {}).size(), 22u * 4);
  try {
    prompt.chunk_rows("abc", {}, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "text");
    EXPECT_EQ(e.message(), "the prompt takes 23 rows, more than the model's 22; give a shorter text or shorter references");
  }
}

TEST_F(Drama3PromptTest, TokenizeMatchesAddedTokensFirst) {
  EXPECT_EQ(prompt.tokenize("a<|p7|>b"), (std::vector<int32_t>{'a', piece_id("user"), 'b'}));
}

}  // namespace
}  // namespace speech
