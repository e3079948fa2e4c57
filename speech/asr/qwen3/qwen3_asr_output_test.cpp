/*
 * Pins how raw generated text becomes a transcript: the collapsing of repeats, the split between
 * preamble and transcript with its language lookup, and the refusal of broken UTF-8. Expected
 * strings are written as UTF-8, while the collapsing and trimming helpers work on code points.
 */
#include "speech/asr/qwen3/qwen3_asr_output.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace speech {
namespace {

// Dereferences the decoded result unchecked, so the argument must be valid UTF-8.
CodePoints cps(const std::string& s) { return *decode_utf8(s); }
std::string text(const CodePoints& c) { return encode_utf8(c); }

// A language's number is its place in this list: English is 0, Swedish 3. Repeats are cut with
// threshold 3 and periods of up to 4.
Qwen3AsrOutput output(const std::string& prefix = "language ") {
  return Qwen3AsrOutput("<asr_text>", prefix, {"English", "Chinese", "Italian", "Swedish"}, 3, 4);
}

TEST(Qwen3AsrOutput, CollapsesRunsAndPeriods) {
  // A run must exceed the threshold: at 3, four a's shrink to one but three stay.
  EXPECT_EQ(text(collapse_runs(cps("aaaab"), 3)), "ab");
  EXPECT_EQ(text(collapse_runs(cps("aaab"), 3)), "aaab");
  EXPECT_EQ(text(collapse_runs(cps("aabbbc"), 1)), "abc");
  struct Case {
    const char* in;
    const char* out;
  };
  // Here reaching the threshold is enough: ab three times leaves one ab. The three a's ending
  // xyzaaa stay, though the same three at the start collapse.
  for (const Case& c : {Case{"aaaxyz", "axyz"}, Case{"xyzaaa", "xyzaaa"}, Case{"ababab", "ab"}, Case{"abababc", "abc"},
                        Case{"qababab", "qab"}, Case{"abcd", "abcd"}, Case{"", ""}}) {
    EXPECT_EQ(text(collapse_periods(cps(c.in), 3, 4)), c.out) << c.in;
  }
  EXPECT_EQ(text(collapse_periods(cps("abab"), 1, 4)), "abab");
  EXPECT_EQ(text(collapse_periods(cps("aabb"), 1, 4)), "ab");
  // Takes both kinds of collapse: xxxx is a run, while the repeated space and é form a period.
  EXPECT_EQ(output().cut_repetitions("xxxx é é é é!"), "x é!");
}

struct ParseCase {
  const char* raw;
  std::optional<int64_t> requested;
  const char* text;
  std::optional<int64_t> language;
  const char* unlisted;
};

TEST(Qwen3AsrOutput, ParsesTranscriptAndLanguage) {
  const Qwen3AsrOutput out = output();
  for (const ParseCase& c : {
           ParseCase{" \n\t ", std::nullopt, "", std::nullopt, ""},
           ParseCase{"language English<asr_text> Hello there. ", std::nullopt, "Hello there.", 0, ""},
           ParseCase{"LANGUAGE chinese<asr_text>你好", std::nullopt, "你好", 1, ""},
           ParseCase{"language \xC4\xB1talian<asr_text>ciao", std::nullopt, "ciao", 2, ""},
           ParseCase{"language \xC5\xBFwedish<asr_text>hej", std::nullopt, "hej", 3, ""},
           ParseCase{"Language None<asr_text>hm", std::nullopt, "hm", std::nullopt, ""},
           ParseCase{"x\nlanguage English and language NONE<asr_text>hm", std::nullopt, "hm", std::nullopt, ""},
           ParseCase{"language Klingon<asr_text> Qapla'", std::nullopt, "Qapla'", std::nullopt, "Klingon"},
           ParseCase{"language <asr_text>text", std::nullopt, "text", std::nullopt, ""},
           ParseCase{"noise\n  language English \r\n<asr_text>ok", std::nullopt, "ok", 0, ""},
           ParseCase{"just words ", std::nullopt, "just words", std::nullopt, ""},
           ParseCase{"language English<asr_text>kept", 1, "language English<asr_text>kept", 1, ""},
           ParseCase{"<asr_text>", std::nullopt, "", std::nullopt, ""},
       }) {
    const Qwen3AsrText r = out.parse(c.raw, c.requested);
    EXPECT_EQ(r.text, c.text) << c.raw;
    EXPECT_EQ(r.language, c.language) << c.raw;
    EXPECT_EQ(r.unlisted_language, c.unlisted) << c.raw;
  }
}

TEST(Qwen3AsrOutput, PrefixWithACapitalNeverMatches) {
  // The prefix has to be lower case: even an identical capital finds no language, yet the text
  // after the tag is still returned.
  const Qwen3AsrText r = output("Language ").parse("Language English<asr_text>hi", std::nullopt);
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.language, std::nullopt);
  EXPECT_EQ(r.unlisted_language, "");
}

TEST(Qwen3AsrOutput, RefusesTextThatIsNotUtf8) {
  try {
    // The last two bytes start a three-byte sequence that never ends.
    output().parse("abc\xE4\xB8", std::nullopt);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "the decoded text is not UTF-8");
  }
  EXPECT_EQ(text(trim_code_points(cps("  a b "), 0)), "a b");
  // Start 2 drops xy before the spaces are trimmed.
  EXPECT_EQ(text(trim_code_points(cps("xy  a"), 2)), "a");
}

}  // namespace
}  // namespace speech
