#include "speech/worker/text_synthesis.h"

#include <gtest/gtest.h>

#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"
#include "speech/worker/failure.h"

namespace speech::worker {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitText, CutsAtSentencesCommasAndSpaces) {
  EXPECT_EQ(split_text("One. Two! Three?", 0), (Pieces{"One.", "Two!", "Three?"}));
  EXPECT_EQ(split_text("3.14 is pi.", 0), (Pieces{"3.14 is pi."}));
  EXPECT_EQ(split_text("Hi.There", 0), (Pieces{"Hi.There"}));
  EXPECT_EQ(split_text("Hi. There", 0), (Pieces{"Hi.", "There"}));
  EXPECT_EQ(split_text("你好。再见。", 0), (Pieces{"你好。", "再见。"}));
  EXPECT_EQ(split_text("He said \"Go.\" Then left", 0), (Pieces{"He said \"Go.\"", "Then left"}));
  EXPECT_EQ(split_text("a\nb", 0), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text("a\nb", 1), (Pieces{"a\nb"}));
  EXPECT_EQ(split_text("a\nb", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text("1,000 and 2,000", 1), (Pieces{"1,000 and 2,000"}));
  EXPECT_EQ(split_text("first, second；third", 1), (Pieces{"first,", "second；", "third"}));
  EXPECT_EQ(split_text("a  b", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(split_text(" \t ", 0), Pieces{});
}

TEST(SplitText, CharactersAndShortening) {
  EXPECT_EQ(utf8_char_at("\xA0", 0), std::make_pair(uint32_t{0xA0}, size_t{1}));
  EXPECT_EQ(utf8_char_at("\xC3", 0), std::make_pair(uint32_t{0xC3}, size_t{1}));
  EXPECT_EQ(utf8_char_at("\xE2\x80\xA6", 0), std::make_pair(uint32_t{0x2026}, size_t{3}));
  EXPECT_EQ(split_text("a\xA0" "b", 2), (Pieces{"a", "b"}));
  EXPECT_EQ(shorten_for_message(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(shorten_for_message(std::string(25, 'x')), std::string(24, 'x') + "\xE2\x80\xA6");
}

// Speaking through the stand-in speaker: 160 samples of 0.25 per step, two steps per request;
// with a text limit it takes max_seconds up to 30 (so it is short-winded) and refuses longer texts.
class SpeakText : public ::testing::Test {
 protected:
  fixtures::ModelHandle load(uint32_t text_limit) {
    fixtures::TestModel m;
    m.architecture = "irodori-tts";
    m.text_limit = text_limit;
    return fixtures::load_on_cpu(fixtures::write_test_model(dir_.path(), m, "tts" + std::to_string(text_limit) + ".gguf"));
  }
  std::optional<SynthesisOutcome> speak(speech_model* model, const std::string& text, bool whole_first) {
    samples_.clear();
    const OptionSettings options = {{option_by_name("voice").value(), std::string("alice")},
                                  {option_by_name("steps").value(), int64_t{2}}};
    return synthesize_text(model, text, options, whole_first, collect, nullptr, this, cancellation_);
  }
  static int32_t collect(const float* samples, size_t count, void* self) {
    auto& out = static_cast<SpeakText*>(self)->samples_;
    out.insert(out.end(), samples, samples + count);
    return 0;
  }

  fixtures::TestFamilies families_;
  fixtures::TempDir dir_;
  Cancellation cancellation_;
  std::vector<float> samples_;
};

TEST_F(SpeakText, ShortWindedModelsSpeakSentencesApartWithPauses) {
  const auto model = load(20);
  ASSERT_TRUE(model) << speech_last_error();
  auto outcome = speak(model.get(), "One. Two! Three?", false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->requests, 3u);
  // 0.9 s of silence (14400 samples at 16 kHz) before the second and the third sentence.
  EXPECT_EQ(outcome->samples, 3u * 320 + 2 * 14400);
  EXPECT_EQ(samples_.size(), outcome->samples);
  EXPECT_EQ(samples_[320], 0.0f);
  EXPECT_EQ(samples_[320 + 14400], 0.25f);
  // Tried whole first: it fits, so one request and no pauses.
  outcome = speak(model.get(), "One. Two! Three?", true);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->requests, 1u);
  EXPECT_EQ(outcome->samples, 320u);
  // Too long whole: cut at the sentences, then the first (no comma) at its four words, the
  // second at its comma.
  outcome = speak(model.get(), "A first sentence here. And another, rather longer one.", true);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->requests, 6u);
  EXPECT_EQ(outcome->samples, 6u * 320 + 14400);
  EXPECT_EQ(outcome->stop, SPEECH_STOP_COMPLETE);
}

TEST_F(SpeakText, APieceThatCannotBeCutIsRefusedWithItsBeginning) {
  const auto model = load(20);
  ASSERT_TRUE(model) << speech_last_error();
  try {
    speak(model.get(), std::string(30, 'x'), true);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), "out_of_range");
    EXPECT_EQ(f.option(), "text");
    EXPECT_EQ(std::string(f.what()), "\"" + std::string(24, 'x') +
                                         "\xE2\x80\xA6\" has no comma or space to cut it at, and is too long for one "
                                         "request: the test engine speaks at most 20 bytes at once");
  }
  // Without the limit the model is not short-winded and speaks the text whole; a cancelled
  // synthesis gives no outcome.
  const auto whole = load(0);
  ASSERT_TRUE(whole);
  const auto outcome = speak(whole.get(), std::string(30, 'x'), true);
  EXPECT_TRUE(outcome);
  Cancellation cancelled;
  cancelled.cancel();
  EXPECT_FALSE(synthesize_text(whole.get(), "hi", {{option_by_name("voice").value(), std::string("alice")}}, true, collect,
                               nullptr, this, cancelled));
}

}  // namespace
}  // namespace speech::worker
