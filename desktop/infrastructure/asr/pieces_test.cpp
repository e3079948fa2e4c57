// The worker client's pure pieces: samples, the transcript envelope, the lines and the replies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/domain/errors.h"
#include "desktop/infrastructure/asr/echo.h"
#include "desktop/infrastructure/asr/pcm.h"
#include "desktop/infrastructure/asr/transcript.h"
#include "desktop/infrastructure/asr/wire.h"

namespace tovami::asr {
namespace {

// An error without a code gives a text that no expectation matches, so the failed comparison
// prints the real message.
std::string Detail(const support::Err& err) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr ? e->Detail() : "not a coded error: " + support::MessageOf(err);
}

TEST(PCM, ConvertsClampsAndRoundsHalfAwayFromZero) {
  // The last two scale to 1.5 and -1.5, the halves that must round to 2 and -2; 3.0 is clamped to
  // 1.0 first and ends at 32767.
  const std::vector<float> in{1.0f, -1.0f, 0.5f, 3.0f, -3.0f, 0.0f, 1.5f / 32768.0f, -1.5f / 32768.0f};
  auto out = ToPCM16(in);
  ASSERT_TRUE(out);
  std::vector<int> got;
  for (std::size_t i = 0; i < out->size(); i += 2) {
    // Each char goes through uint8_t first, since a negative char would spread its sign over the
    // high byte. The cast to int16_t then brings the sign back: 0xFFFE is -2.
    got.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>((*out)[i]) |
                                            (static_cast<std::uint8_t>((*out)[i + 1]) << 8)));
  }
  EXPECT_EQ(got, (std::vector<int>{32767, -32768, 16384, 32767, -32768, 0, 2, -2}));
  const std::vector<float> nan{0.1f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(Detail(ToPCM16(nan).error()), "invalid PCM");
}

TEST(PCM, ClassifiesFramesByTheirLoudness) {
  EXPECT_TRUE(ClassifyPCM({}).Valid);
  EXPECT_FALSE(ClassifyPCM({}).Speech);
  std::vector<float> frame(320, 0.0f);
  // The sample alone is above the 0.008 limit, so this shows that the mean counts and not the
  // peak.
  frame[10] = 0.02f;  // a root mean square of about 0.0011
  EXPECT_FALSE(ClassifyPCM(frame).Speech);
  std::vector<float> loud(640, 0.0f);
  // Only the second frame is loud, at 0.01. Over all 640 samples the root mean square would be
  // about 0.0071, below the limit, so frames must be judged one by one.
  for (std::size_t i = 320; i < 640; ++i) loud[i] = 0.01f;
  EXPECT_TRUE(ClassifyPCM(loud).Speech);
  // The 641st sample makes a third frame of one sample, which spoils the result although speech
  // was already found.
  loud.push_back(std::numeric_limits<float>::infinity());
  EXPECT_FALSE(ClassifyPCM(loud).Valid);
}

TEST(Transcript, UnwrapsTheLanguageEnvelope) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: the envelope error
  };
  // The tag is taken off after a language header or at the very start, and the rest is trimmed.
  // After another prefix the text stays whole, and a header that names no language is an error.
  for (const Case& c : std::vector<Case>{
           {"language English<asr_text> hello there ", "hello there"},
           {"<asr_text>  just text ", "just text"},
           {"  plain words  ", "plain words"},
           {"prefix<asr_text>rest", "prefix<asr_text>rest"},
           {"language   <asr_text>text", nullptr},
       }) {
    auto got = QwenTranscript(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(support::MessageOf(got.error()), "CONTRACT_UNSUPPORTED: invalid Qwen ASR language envelope");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(Wire, WritesLinesByteForByte) {
  // The length is given because the second byte is zero, where a plain C string would end.
  EXPECT_EQ(ChunkLine("1", std::string("\x01\x00\xff\x7f", 4)), R"({"id":"1","pcm":"AQD/fw==","seq":0,"type":"chunk"})" "\n");
  // An empty draft is left out of the line, while an empty prompt is still written.
  EXPECT_EQ(TranscribeLine("2", "", ""), R"({"id":"2","prompt":"","sample_rate":16000,"type":"transcribe"})" "\n");
  EXPECT_EQ(TranscribeLine("3", "a<b>&c", "x\u2028y\u2029\"\\\n"),
            R"({"draft":"a\u003cb\u003e\u0026c","id":"3","prompt":"x\u2028y\u2029\"\\\n","sample_rate":16000,"type":"transcribe"})"
            "\n");
  EXPECT_EQ(CancelLine("4"), R"({"id":"4","type":"cancel"})" "\n");
}

TEST(Wire, ReadsRepliesWithoutRegardToCase) {
  // Key names match in any case, the unknown key is passed over, and a reply without an id leaves
  // ID empty.
  auto m = DecodeMessage(R"({"TYPE":"ready","Protocol":3,"Model":{"OPTIONS":[{"Name":"prompt","type":"string","STEERS":true}]},"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "ready");
  EXPECT_EQ(m->Protocol, 3);
  ASSERT_EQ(m->Options.size(), 1u);
  EXPECT_TRUE(m->Options[0].Steers);
  EXPECT_FALSE(m->ID.has_value());
  // Values of the wrong type are refused just like text that is not a JSON object.
  for (const char* bad : {"", "[]", "not json", R"({"type":1})", R"({"id":7})"}) EXPECT_FALSE(DecodeMessage(bad)) << bad;
}

TEST(Echo, SpotsHotWordsRepeatedAtEitherEnd) {
  const std::vector<std::string> latin{"Alpha", "Beta", "Gamma"};
  const std::vector<std::string> cjk{"阿尔法", "贝塔"};
  struct Case {
    const std::vector<std::string>* words;
    const char* text;
    bool echo;
  };
  // An echo is at least two neighbouring hot words in list order, at the start or the end of the
  // text. Latin words need a break between them; the Chinese ones may touch, but what follows must
  // be set off.
  for (const Case& c : std::vector<Case>{
           {&latin, "Alpha Beta", true},
           {&latin, "alpha, BETA and then some", true},
           {&latin, "I said Beta Gamma.", true},
           {&latin, "气声：Alpha Beta", true},
           {&latin, "气声 : 气声: Alpha Beta", true},
           {&latin, "Alpha Gamma", false},
           {&latin, "Beta Alpha", false},
           {&latin, "AlphaBeta", false},
           {&latin, "Alpha is Beta", false},
           {&latin, "Alpha", false},
           {&latin, "   ", false},
           {&cjk, "阿尔法贝塔", true},
           {&cjk, "阿尔法贝塔，你好", true},
           {&cjk, "阿尔法贝塔你好", false},
       }) {
    EXPECT_EQ(HotwordEcho(c.text, *c.words), c.echo) << c.text;
  }
  // A list of one word has no neighbours to repeat, so saying it twice is no echo.
  EXPECT_FALSE(HotwordEcho("Alpha Alpha", {"Alpha"}));
  const std::vector<std::string> city{"New York", "Boston"};
  // The space inside a hot word matches a run of spaces, but neither nothing nor a hyphen.
  EXPECT_TRUE(HotwordEcho("new   york boston", city));
  EXPECT_FALSE(HotwordEcho("newyork boston", city));
  EXPECT_FALSE(HotwordEcho("new-york boston", city));
}

}  // namespace
}  // namespace tovami::asr
