/*
 * Drives the Qwen3-ASR engine through the C interface, from loading a small generated model to
 * reading the text, languages and stop reason of a result. Fixture chains fix which token follows
 * which, so the expected text is known without trained weights. The family has to be installed
 * before a model loads, which the test class does in its set-up. Helpers build a request, set its
 * options and copy the results out; the tests cover language names, refusals, the audio bound,
 * cancelling and very small shapes.
 */
#include "speech/asr/qwen3/qwen3_asr_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/core/text.h"
#include "speech/core/wave.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/test_family.h"

namespace speech {
namespace {

using fixtures::Qwen3AsrFixture;
using fixtures::qwen3_asr_byte_token;
using fixtures::TempDir;

// Used as a chain's first token: with no language set, the model's answer starts right after a
// newline.
const std::string nl = qwen3_asr_byte_token('\n');

// The library may return null when there is no error, and a std::string must not be built from
// null.
std::string last_error() { return speech_last_error() ? speech_last_error() : ""; }

// A plain sine without noise, about 127 Hz at 16000 samples a second. The chains decide the text,
// so the sound only has to have the right length.
std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

struct Transcribed {
  int32_t status;
  int32_t stop;
  std::string text;
  std::vector<std::string> languages;
};

// Setting audio and options is expected to succeed, but the status of the run is returned
// unchecked, so tests can also ask for a refusal. On failure the stop stays -1 and the text empty.
// Text and languages are copied because the request handle is released on return.
Transcribed transcribe(speech_model* model, const std::vector<float>& audio, int32_t rate,
                       const std::vector<std::pair<int32_t, std::string>>& options = {}) {
  fixtures::RequestHandle request = fixtures::request_of(model);
  EXPECT_EQ(speech_request_set_audio(request.get(), audio.data(), audio.size(), rate), SPEECH_OK) << last_error();
  for (const auto& [id, value] : options) {
    EXPECT_EQ(speech_request_set_string(request.get(), id, value.c_str()), SPEECH_OK) << last_error();
  }
  Transcribed out{speech_transcribe(request.get()), -1, "", {}};
  if (out.status != SPEECH_OK) return out;
  const speech_result* result = speech_request_result(request.get());
  out.stop = speech_result_stop(result);
  out.text = speech_result_text(result) ? speech_result_text(result) : "";
  for (size_t i = 0; i < speech_result_language_count(result); ++i) out.languages.push_back(speech_result_language(result, i));
  return out;
}

class Qwen3AsrEngineTest : public ::testing::Test {
 protected:
  // Runs before each test of the class; repeated calls are harmless because the install takes
  // effect once.
  void SetUp() override { install_qwen3_asr_family(); }

  // The counter gives each model of a test its own file, m0.gguf, then m1.gguf, so a second load
  // does not overwrite the first. A failed load is only recorded here, since ASSERT cannot be used
  // in a function that returns a value; callers must check for null before they go on.
  fixtures::ModelHandle load(Qwen3AsrFixture f, bool warm_up = false) {
    const std::string path = fixtures::write_qwen3_asr_model(dir_.path(), f, "m" + std::to_string(files_++) + ".gguf");
    fixtures::ModelHandle model = fixtures::load_on_cpu(path, warm_up);
    EXPECT_NE(model, nullptr) << last_error();
    return model;
  }

  TempDir dir_;
  int files_ = 0;
};

TEST(Qwen3AsrLanguage, MatchesTheFirstNamedLanguage) {
  const std::vector<std::string> langs = {"zh", "en"};
  EXPECT_EQ(qwen3_asr_language("AUTO", langs), std::nullopt);
  EXPECT_EQ(qwen3_asr_language("Auto", langs), std::nullopt);
  EXPECT_EQ(qwen3_asr_language("EN", langs), 1);
  EXPECT_EQ(qwen3_asr_language("en-GB", langs), 1);
  EXPECT_EQ(qwen3_asr_language("zh-Hant", langs), 0);
  // After "en" comes 'g' and not '-', so the prefix alone is not enough.
  EXPECT_THROW(qwen3_asr_language("english", langs), std::logic_error);
  // Six characters long, so it is not taken for "auto", and it names no language either.
  EXPECT_THROW(qwen3_asr_language("auto-x", langs), std::logic_error);
}

TEST_F(Qwen3AsrEngineTest, DescribesItsOptions) {
  fixtures::ModelHandle model = load(Qwen3AsrFixture{});
  ASSERT_NE(model, nullptr);
  fixtures::InfoHandle info = fixtures::info_of(model.get());
  EXPECT_EQ(speech_model_task(info.get()), SPEECH_TASK_RECOGNITION);
  EXPECT_EQ(speech_model_sample_rate(info.get()), 16000);
  for (const char* name : {"language", "prompt", "draft"}) {
    // The id is looked up by name instead of taken from the constants, so the test also covers the
    // family's option names. A name that is not found leaves -1.
    int32_t id = -1;
    for (int32_t i = 0; i < speech_option_count(); ++i) {
      if (std::string(speech_option_name(i)) == name) id = i;
    }
    ASSERT_EQ(speech_model_takes_option(info.get(), id), 1) << name;
    const char* value = nullptr;
    ASSERT_EQ(speech_model_info_option_default_string(info.get(), id, &value), SPEECH_OK) << name;
    EXPECT_STREQ(value, std::string(name) == "language" ? "auto" : "") << name;
    // Only the draft is expected not to steer.
    EXPECT_EQ(speech_model_info_option_steers(info.get(), id), std::string(name) == "draft" ? 0 : 1) << name;
  }
}

TEST_F(Qwen3AsrEngineTest, TranscribesWithLanguagesAndStops) {
  Qwen3AsrFixture f;
  // Each token leads to the next one in its chain. With a language given, the answer starts after
  // <asr_text> and runs to <|im_end|>; without one it starts after the newline and takes the
  // second chain. "Ġ" marks a leading space in byte-level vocabularies.
  f.chains = {{"<asr_text>", "Ġhello", "Ġworld", "<|im_end|>"},
              {nl, "language", "ĠChinese", "ĠNone"}};
  // Without "ĠNone" going anywhere the preamble repeats until the length limit.
  fixtures::ModelHandle model = load(f, true);
  ASSERT_NE(model, nullptr);
  Transcribed t = transcribe(model.get(), tone(16000), 16000, {{option_language, "EN"}});
  ASSERT_EQ(t.status, SPEECH_OK) << last_error();
  EXPECT_EQ(t.text, "hello world");
  EXPECT_EQ(t.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(t.stop, SPEECH_STOP_COMPLETE);
  // One second at a rate other than the model's 16000, with a draft equal to the answer; neither
  // may change the text. The result names the language as the model lists it, "zh", and not as the
  // request wrote it.
  t = transcribe(model.get(), tone(22050), 22050, {{option_language, "zh-Hant"}, {option_draft, "hello world"}});
  ASSERT_EQ(t.status, SPEECH_OK) << last_error();
  EXPECT_EQ(t.text, "hello world");
  EXPECT_EQ(t.languages, std::vector<std::string>{"zh"});
  t = transcribe(model.get(), tone(16000), 16000, {{option_language, "Auto"}});
  ASSERT_EQ(t.status, SPEECH_OK) << last_error();
  EXPECT_EQ(t.stop, SPEECH_STOP_MODEL_LIMIT);
  EXPECT_EQ(t.text, "language Chinese None");
  // The second chain never reaches <asr_text>, so the preamble comes back as plain text and no
  // language is reported.
  EXPECT_TRUE(t.languages.empty());
  // A language the model does not have is refused before the engine sees it.
  fixtures::RequestHandle request = fixtures::request_of(model.get());
  EXPECT_EQ(speech_request_set_string(request.get(), option_language, "fr"), SPEECH_OUT_OF_RANGE);
}

TEST_F(Qwen3AsrEngineTest, HelloWorldFixtureHearsHelloWorld) {
  fixtures::ModelHandle model = load(fixtures::qwen3_asr_hello_world());
  ASSERT_NE(model, nullptr);
  // With "auto" the language has to come from the model's own answer, with "en" from the request;
  // both must report the same.
  for (const char* language : {"auto", "en"}) {
    const Transcribed t = transcribe(model.get(), tone(24000), 16000, {{option_language, language}});
    ASSERT_EQ(t.status, SPEECH_OK) << last_error();
    EXPECT_EQ(t.text, "hello world") << language;
    EXPECT_EQ(t.languages, std::vector<std::string>{"en"}) << language;
  }
}

// A prompt far past what the decoder's positions hold is refused by its bytes when it is set, with
// the message a run gives, so a server refuses it before any audio arrives.
TEST_F(Qwen3AsrEngineTest, APromptPastThePositionsIsRefusedWhenSet) {
  Qwen3AsrFixture f;
  f.max_positions = 200;
  fixtures::ModelHandle model = load(f);
  ASSERT_NE(model, nullptr);
  fixtures::RequestHandle request = fixtures::request_of(model.get());
  // Exactly 200 * 16 = 3200 bytes still passes. The check when the option is set counts bytes, not
  // tokens, so passing it does not promise that the prompt fits a run.
  EXPECT_EQ(speech_request_set_string(request.get(), option_prompt, std::string(3200, 'x').c_str()), SPEECH_OK)
      << last_error();
  EXPECT_EQ(speech_request_set_string(request.get(), option_prompt, std::string(5000000, 'x').c_str()),
            SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(last_error(), "the prompt is 5000000 bytes, more than the 3200 (16 a position) the model's 200 positions "
                          "take; shorten it");
  // The error also names the option at fault, apart from the message.
  EXPECT_EQ(std::string(speech_last_error_param()), "prompt");
}

uint64_t max_audio(speech_model* model, const std::vector<std::pair<int32_t, std::string>>& options) {
  fixtures::RequestHandle request = fixtures::request_of(model);
  for (const auto& [id, value] : options) {
    EXPECT_EQ(speech_request_set_string(request.get(), id, value.c_str()), SPEECH_OK) << last_error();
  }
  // Starts at a value no test expects, so a call that left it untouched could not pass for 0,
  // which means no bound.
  uint64_t samples = 7;
  EXPECT_EQ(speech_request_max_audio(request.get(), &samples), SPEECH_OK) << last_error();
  return samples;
}

// The bound a model gives is the longest audio it transcribes: one sample more is refused for
// the positions, whatever the prompt and language add; a model whose longest piece fits has none.
TEST_F(Qwen3AsrEngineTest, TheAudioBoundIsTheLongestAudioThatTranscribes) {
  Qwen3AsrFixture f;
  // The longest piece is 30 seconds, 480000 samples, which 400 positions cannot hold. The
  // positions therefore set the bound, which the check against max_samples below confirms.
  f.max_positions = 400;
  f.max_samples = 16000 * 30;
  f.chains = {{"<asr_text>", "Ġla"}};
  fixtures::ModelHandle model = load(f);
  ASSERT_NE(model, nullptr);
  const std::vector<std::vector<std::pair<int32_t, std::string>>> cases = {
      {}, {{option_prompt, "a much longer prompt of several words"}}, {{option_language, "en"}}};
  uint64_t plain = 0;
  for (const auto& options : cases) {
    const uint64_t most = max_audio(model.get(), options);
    ASSERT_GT(most, 16000u);
    ASSERT_LT(most, f.max_samples);
    EXPECT_EQ(transcribe(model.get(), tone(most), 16000, options).status, SPEECH_OK) << last_error();
    // Together with the line above this pins the bound from both sides: the given length runs, and
    // a single sample more does not.
    EXPECT_EQ(transcribe(model.get(), tone(most + 1), 16000, options).status, SPEECH_OUT_OF_RANGE);
    EXPECT_NE(last_error().find("positions"), std::string::npos) << last_error();
    // A prompt or a language takes positions the audio then lacks.
    if (plain == 0) {
      // The first case has no options, so its bound is the one the others are compared with.
      plain = most;
    } else {
      EXPECT_LT(most, plain);
    }
  }
  Qwen3AsrFixture roomy;
  fixtures::ModelHandle unbounded = load(roomy);
  ASSERT_NE(unbounded, nullptr);
  EXPECT_EQ(max_audio(unbounded.get(), {}), 0u);
}

// Cancels through the request while it is running and still returns 0, so the test covers
// speech_request_cancel and not the callback's return value.
int32_t cancel_at_half(double fraction, void* request) {
  if (fraction > 0.5) speech_request_cancel(static_cast<speech_request*>(request));
  return 0;
}

TEST_F(Qwen3AsrEngineTest, CancelledRunKeepsNothing) {
  Qwen3AsrFixture f;
  f.chains = {{"<asr_text>", "Ġla"}};
  fixtures::ModelHandle model = load(f);
  ASSERT_NE(model, nullptr);
  fixtures::RequestHandle request = fixtures::request_of(model.get());
  const std::vector<float> audio = tone(16000);
  speech_request_set_audio(request.get(), audio.data(), audio.size(), 16000);
  speech_request_set_string(request.get(), option_language, "en");
  // The request is passed as the callback's own data, so that it can cancel itself.
  speech_request_set_progress(request.get(), cancel_at_half, request.get());
  EXPECT_EQ(speech_transcribe(request.get()), SPEECH_CANCELLED);
  const speech_result* result = speech_request_result(request.get());
  // Either no result or an empty one marked as cancelled is accepted; what must not appear is
  // partial text.
  if (result != nullptr) {
    EXPECT_EQ(speech_result_stop(result), SPEECH_STOP_CANCELLED);
    EXPECT_TRUE(speech_result_text(result) == nullptr || std::string(speech_result_text(result)).empty());
  }
}

// Real speech through the function interface: the random model writes something, validly.
TEST_F(Qwen3AsrEngineTest, SmokeTestOnSpokenWords) {
  // Both programs are needed: espeak-ng speaks the sentence, and sox brings it to 16000 Hz, one
  // channel and 16 bits. Without them the test is skipped, not failed.
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
    GTEST_SKIP() << "espeak-ng and sox are needed; run scripts/bootstrap";
  }
  const std::string raw = dir_.file("said.wav");
  const std::string wav = dir_.file("said16k.wav");
  const std::string command = "espeak-ng -w '" + raw + "' 'the quick brown fox jumps over the lazy dog' && sox '" +
                              raw + "' -r 16000 -c 1 -b 16 '" + wav + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const WaveAudio audio = read_wave_file(wav);
  ASSERT_EQ(audio.sample_rate, 16000);
  Qwen3AsrFixture f;
  f.seed = 11;
  // Limits a piece to one second, so that longer speech has to be split.
  f.max_samples = 16000;
  fixtures::ModelHandle model = load(f, true);
  ASSERT_NE(model, nullptr);
  const Transcribed t = transcribe(model.get(), audio.mono(), 16000, {{option_prompt, "a fox"}});
  ASSERT_EQ(t.status, SPEECH_OK) << last_error();
  // Random weights give no predictable words, so only the form is checked: one of two stop reasons
  // and valid UTF-8.
  EXPECT_TRUE(t.stop == SPEECH_STOP_COMPLETE || t.stop == SPEECH_STOP_MODEL_LIMIT);
  EXPECT_TRUE(decode_utf8(t.text).has_value());
}

// The smallest shapes the file checks let through transcribe: one block, one head, narrow widths.
TEST_F(Qwen3AsrEngineTest, TranscribesOnTheSmallestShapes) {
  Qwen3AsrFixture f;
  // The position table, as the encoder test's reference computes it, divides by d_model / 2 - 1.
  // That is 1 for a width of 4 and would be 0 for 2.
  f.d_model = 4;
  f.num_heads = 1;
  f.ffn_dim = 1;
  f.num_layers = 1;
  f.channels = 1;
  f.hidden = 2;
  f.intermediate = 1;
  f.decoder_layers = 1;
  f.heads = 1;
  f.kv_heads = 1;
  f.head_dim = 2;
  // Keeps the run short, since random weights need not ever produce the end token.
  f.max_new_tokens = 4;
  fixtures::ModelHandle model = load(f, true);
  ASSERT_NE(model, nullptr);
  const Transcribed t = transcribe(model.get(), tone(16000), 16000);
  EXPECT_EQ(t.status, SPEECH_OK) << last_error();
}

}  // namespace
}  // namespace speech
