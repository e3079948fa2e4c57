/*
 * Drives generated FastConformer models through the public C interface, from loading to
 * transcription, and checks what a caller sees: options, text, times, progress and errors. The
 * family is installed before each test, a fixture is written to a file and loaded on the CPU, and
 * run() makes one request and copies the outcome into a plain Result. Some models have rigged
 * scores, so that the exact amount of output can be worked out in advance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/core/devices.h"
#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"

namespace speech {
namespace {

using fixtures::FastConformerFixture;
using fixtures::TempDir;

// The interface may return null for the message, and a std::string must not be built from null, so
// null becomes an empty string.
std::string last_error() { return speech_last_error() ? speech_last_error() : ""; }

// Seeded noise over a slow sine; a given n and seed repeat the same audio within one build.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = normal(random) + 0.3f * std::sin(0.03f * static_cast<float>(i));
  return x;
}

// Tokens and segments hold start, end and text. After a failed run only status and progress carry
// anything.
struct Result {
  int32_t status = -1;
  std::string text;
  std::vector<std::tuple<double, double, std::string>> tokens;
  std::vector<std::tuple<double, double, std::string>> segments;
  std::vector<double> progress;
};

// The user pointer is the Result that run() registered with the request, so each reported fraction
// is kept in order of arrival.
int32_t record_progress(double fraction, void* user) {
  static_cast<Result*>(user)->progress.push_back(fraction);
  return 0;
}

Result run(speech_model* model, const std::vector<float>& audio, bool timestamps,
           const std::vector<std::pair<int32_t, std::string>>& strings = {}, int decode_on_cpu = -1) {
  Result out;
  fixtures::RequestHandle request = fixtures::request_of(model);
  EXPECT_EQ(speech_request_set_audio(request.get(), audio.data(), audio.size(), 16000), SPEECH_OK) << last_error();
  EXPECT_EQ(speech_request_set_bool(request.get(), option_timestamps, timestamps ? 1 : 0), SPEECH_OK) << last_error();
  // The default of -1 leaves the request on the model's own choice; 0 or 1 overrides it.
  if (decode_on_cpu >= 0) {
    EXPECT_EQ(speech_request_set_bool(request.get(), option_decode_on_cpu, decode_on_cpu), SPEECH_OK);
  }
  for (const auto& [id, value] : strings) {
    EXPECT_EQ(speech_request_set_string(request.get(), id, value.c_str()), SPEECH_OK) << last_error();
  }
  // The callback writes through this address during speech_transcribe, so out has to stay where it
  // is until that call returns.
  speech_request_set_progress(request.get(), record_progress, &out);
  out.status = speech_transcribe(request.get());
  if (out.status != SPEECH_OK) return out;
  // Texts are copied into out while the request is alive, because its handle is released when this
  // function returns. A null text is stored as an empty one.
  const speech_result* result = speech_request_result(request.get());
  out.text = speech_result_text(result) ? speech_result_text(result) : "";
  for (size_t i = 0; i < speech_result_token_count(result); ++i) {
    double start = 0, end = 0;
    const char* text = nullptr;
    speech_result_token(result, i, &start, &end, &text);
    out.tokens.emplace_back(start, end, text ? text : "");
  }
  for (size_t i = 0; i < speech_result_segment_count(result); ++i) {
    double start = 0, end = 0;
    const char* text = nullptr;
    speech_result_segment(result, i, &start, &end, &text);
    out.segments.emplace_back(start, end, text ? text : "");
  }
  return out;
}

class FastConformerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { install_fastconformer_family(); }
  // The counter gives each model its own file name, so a test can load several without overwriting
  // a file that an earlier model still uses.
  std::string write(const FastConformerFixture& f) {
    return fixtures::fastconformer_writer(f).write_to(dir_.path(), "m" + std::to_string(files_++) + ".gguf");
  }
  // A failed load is recorded with its message but does not stop the test, so callers that go on
  // to use the handle assert on it themselves.
  fixtures::ModelHandle load(const FastConformerFixture& f, bool warm_up = false) {
    fixtures::ModelHandle model = fixtures::load_on_cpu(write(f), warm_up);
    EXPECT_NE(model, nullptr) << last_error();
    return model;
  }
  TempDir dir_;
  int files_ = 0;
};

// A TDT model offers no choice of decoding, while an RNN-T model lists beam before greedy.
// Decoding on the CPU is the default only in the case with file type 7; the same widths with file
// type 1 leave it off.
TEST_F(FastConformerEngineTest, OptionsFollowTheDecoderKind) {
  struct Case {
    std::function<void(FastConformerFixture&)> change;
    std::vector<std::string> decodings;
    bool cpu_default;
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, {}, false},
      {[](auto& f) { f.kind = "rnnt"; }, {"beam", "greedy"}, false},
      {[](auto& f) {
         // File type 7 is the one called q8 further down. Widths of 32 let the rows of the
         // prediction and joint weights fill the 32-value blocks of ggml's Q8_0.
         f.file_type = 7;
         f.prediction_width = 32;
         f.joint = 32;
       },
       {},
       true},
      {[](auto& f) {
         f.file_type = 1;
         f.prediction_width = 32;
         f.joint = 32;
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    FastConformerFixture f;
    c.change(f);
    fixtures::ModelHandle model = load(f);
    ASSERT_NE(model, nullptr);
    fixtures::InfoHandle info = fixtures::info_of(model.get());
    EXPECT_EQ(speech_model_takes_option(info.get(), option_decoding), c.decodings.empty() ? 0 : 1);
    std::vector<std::string> choices;
    for (size_t i = 0; i < speech_model_info_option_choice_count(info.get(), option_decoding); ++i) {
      choices.emplace_back(speech_model_info_option_choice(info.get(), option_decoding, i));
    }
    EXPECT_EQ(choices, c.decodings);
    // Starting from -1 makes the check below fail if the call succeeds without writing a value.
    int32_t cpu = -1;
    ASSERT_EQ(speech_model_info_option_default_bool(info.get(), option_decode_on_cpu, &cpu), SPEECH_OK);
    EXPECT_EQ(cpu, c.cpu_default ? 1 : 0);
  }
}

TEST_F(FastConformerEngineTest, TranscribesWithEveryDecodingAndAttention) {
  const std::vector<float> audio = noise(4000, 5);
  struct Case {
    const char* name;
    std::function<void(FastConformerFixture&)> change;
    std::vector<std::pair<int32_t, std::string>> options;
  };
  const std::vector<Case> cases = {
      {"tdt", [](auto&) {}, {}},
      {"rnnt beam", [](auto& f) { f.kind = "rnnt"; }, {}},
      {"rnnt greedy", [](auto& f) { f.kind = "rnnt"; }, {{option_decoding, "greedy"}}},
      {"local attention", [](auto& f) { f.attention = "rel_pos_local_attn"; }, {}},
      {"no biases, factor 8", [](auto& f) { f.use_bias = false; f.subsampling = 8; }, {}},
      {"q8", [](auto& f) { f.file_type = 7; f.prediction_width = 32; f.joint = 32; }, {}},
  };
  for (const Case& c : cases) {
    FastConformerFixture f;
    c.change(f);
    // One warm-up is enough to show it runs; each costs a second of audio.
    fixtures::ModelHandle model = load(f, c.name == std::string("q8"));
    ASSERT_NE(model, nullptr) << c.name;
    const Result r = run(model.get(), audio, true, c.options);
    ASSERT_EQ(r.status, SPEECH_OK) << c.name << ": " << last_error();
    std::string joined;
    for (const auto& [start, end, text] : r.tokens) {
      EXPECT_LE(start, end) << c.name;
      // A TDT token's duration may reach past the audio.
      EXPECT_LE(end, 0.35) << c.name;
      joined += text;
    }
    // Tokens and segments are two ways of cutting up one text: joined without separators, each
    // must give it back exactly, spaces included.
    EXPECT_EQ(joined, r.text) << c.name;
    std::string segments;
    for (const auto& [start, end, text] : r.segments) segments += text;
    EXPECT_EQ(segments, r.text) << c.name;
    // The first two reports are one third and two thirds and the last is exactly 1. More reports
    // may come in between, as long as none goes backwards.
    ASSERT_GE(r.progress.size(), 3u) << c.name;
    EXPECT_NEAR(r.progress[0], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(r.progress[1], 2.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(r.progress.back(), 1.0);
    for (size_t i = 1; i < r.progress.size(); ++i) EXPECT_LE(r.progress[i - 1], r.progress[i]) << c.name;
  }
}

TEST_F(FastConformerEngineTest, RiggedJointsAndShortAudio) {
  const std::vector<float> audio = noise(8000, 2);
  const int32_t blank = 12;
  // Only the blank: nothing is said.
  FastConformerFixture silent;
  // With the output weights scaled to zero, the scores no longer depend on the audio, and the
  // rigged index wins on every step.
  silent.joint_out_scale = 0;
  silent.rigged = {{blank, 50.0f}};
  // The handle is a temporary that lives until the end of the full expression, so the model
  // outlasts the run.
  EXPECT_EQ(run(load(silent).get(), audio, false).text, "");
  // One piece always (duration 0): max_symbols of it on every frame.
  FastConformerFixture chatter;
  chatter.joint_out_scale = 0;
  // Outputs after the blank are the durations, so blank + 1 picks the first of them. Rigging only
  // the piece would leave the duration undecided.
  chatter.rigged = {{1, 50.0f}, {blank + 1, 50.0f}};
  const Result r = run(load(chatter).get(), audio, true);
  ASSERT_EQ(r.status, SPEECH_OK) << last_error();
  // 8000 samples are 500 feature frames, halved to 250 and then 125. With 3 symbols on each, 375
  // tokens are expected.
  const size_t frames = static_cast<size_t>(((8000 / 16) - 1) / 2 + 1 - 1) / 2 + 1;
  EXPECT_EQ(r.tokens.size(), frames * 3);
  // RNN-T greedy: the same bound.
  FastConformerFixture rnnt = chatter;
  rnnt.kind = "rnnt";
  rnnt.rigged = {{1, 50.0f}};
  // 375 pieces of 6 characters are 2250; the text is one shorter because the space at one end is
  // dropped.
  EXPECT_EQ(run(load(rnnt).get(), audio, false, {{option_decoding, "greedy"}}).text.size(),
            frames * 3 * std::string("hello ").size() - 1);
  // Below two frames of audio.
  std::vector<float> short_audio(31, 0.1f);
  // Two frames of 16 samples are the least that is accepted, so 31 is the longest audio that must
  // be refused.
  const Result refused = run(load(FastConformerFixture{}).get(), short_audio, false);
  EXPECT_NE(refused.status, SPEECH_OK);
  EXPECT_NE(last_error().find("the audio has 31 samples at 16000 Hz; recognition needs at least 32"), std::string::npos)
      << last_error();
}

// The smallest shapes the file checks let through transcribe, with every decoding.
TEST_F(FastConformerEngineTest, TranscribesOnTheSmallestShapes) {
  // A d_model of 2 is the smallest even width, and a kernel of 1 the smallest odd one, as the
  // layout's checks demand.
  FastConformerFixture f;
  f.d_model = 2;
  f.heads = 1;
  f.kernel = 1;
  f.ff = 1;
  f.layers = 1;
  f.channels = 1;
  f.prediction_width = 1;
  f.prediction_layers = 1;
  f.joint = 1;
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (const char* attention : {"rel_pos", "rel_pos_local_attn"}) {
    f.attention = attention;
    // The fixture is reused, and the round before left its kind at rnnt, so it has to be set again
    // here.
    f.kind = "tdt";
    fixtures::ModelHandle tdt = load(f, true);
    ASSERT_NE(tdt, nullptr) << last_error();
    EXPECT_EQ(run(tdt.get(), audio, true).status, SPEECH_OK) << attention << ": " << last_error();
    f.kind = "rnnt";
    fixtures::ModelHandle rnnt = load(f, true);
    ASSERT_NE(rnnt, nullptr) << last_error();
    for (const char* decoding : {"greedy", "beam"}) {
      const Result r = run(rnnt.get(), audio, true, {{option_decoding, decoding}});
      EXPECT_EQ(r.status, SPEECH_OK) << attention << " " << decoding << ": " << last_error();
    }
  }
}

}  // namespace
}  // namespace speech
