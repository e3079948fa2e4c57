// Requests, their option checks, runs, results, cancellation and model lifetimes, through speech.h.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"

namespace {

using speech::fixtures::ModelHandle;
using speech::fixtures::RequestHandle;
using speech::fixtures::TempDir;
using speech::fixtures::TestFamilies;
using speech::fixtures::TestModel;

// Returns a copy, so a later call into the library cannot change the text under comparison.
std::string last_error() { return speech_last_error(); }
std::string param() {
  const char* p = speech_last_error_param();
  return p ? p : "<none>";
}

// Totals what the audio callback receives. The default of -1 for stop_after never matches, because
// calls is at least 1 when they are compared.
struct Collected {
  size_t samples = 0;
  int calls = 0;
  int stop_after = -1;
};

// Nonzero asks the run to stop. The count is raised first, so stop_after = 1 stops on the very
// first block, after its samples are counted.
int32_t collect(const float*, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->samples += count;
  ++c->calls;
  return c->calls == c->stop_after ? 1 : 0;
}

// Gives each test three models loaded on the CPU, one for each task: synthesis, recognition and
// detection. Text and prompt act as a script for the test engine, where words such as "refuse",
// "limit" or "nan" bring about a certain outcome.
class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    speaker_ = speech::fixtures::load_on_cpu(speech::fixtures::write_test_model(dir_.path(), {"irodori-tts"}, "s.gguf"));
    TestModel hear{"qwen3-asr"};
    // Makes decoding an option without which this model does not run. That is why hear() sets it,
    // and why RecognitionResult can test its absence.
    hear.requires_decoding = true;
    listener_ = speech::fixtures::load_on_cpu(speech::fixtures::write_test_model(dir_.path(), hear, "l.gguf"));
    detector_ = speech::fixtures::load_on_cpu(speech::fixtures::write_test_model(dir_.path(), {"silero-vad"}, "d.gguf"));
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // handles again.
    ASSERT_TRUE(speaker_ && listener_ && detector_) << last_error();
  }

  // Builds a request ready to run. Pass a null voice to leave out the required voice option. The
  // checks are EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  RequestHandle speak(const char* text = "hello", const char* voice = "alice") {
    RequestHandle r = speech::fixtures::request_of(speaker_.get());
    EXPECT_EQ(speech_request_set_text(r.get(), text), SPEECH_OK) << last_error();
    if (voice) {
      EXPECT_EQ(speech_request_set_string(r.get(), speech::option_voice, voice), SPEECH_OK) << last_error();
    }
    return r;
  }

  // The defaults make 0.1 s of audio: 1600 samples at 16000 Hz. The vector ends with this
  // function, so the helper also depends on the request copying its samples.
  RequestHandle hear(size_t samples = 1600, int32_t rate = 16000) {
    RequestHandle r = speech::fixtures::request_of(listener_.get());
    std::vector<float> audio(samples, 0.1f);
    EXPECT_EQ(speech_request_set_audio(r.get(), audio.data(), audio.size(), rate), SPEECH_OK) << last_error();
    EXPECT_EQ(speech_request_set_string(r.get(), speech::option_decoding, "beam"), SPEECH_OK) << last_error();
    return r;
  }

  // Members are destroyed in reverse order, so the model handles go first, then the directory with
  // their files, then the registered families. Keep the handles last.
  TestFamilies families_;
  TempDir dir_;
  ModelHandle speaker_, listener_, detector_;
};

TEST_F(ApiRequest, CreateAndInputChecks) {
  // A made-up pointer that is not NULL, so that the check below can see that the failed call
  // cleared it.
  speech_request* r = reinterpret_cast<speech_request*>(1);
  EXPECT_EQ(speech_request_create(nullptr, &r), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(last_error(), "model is NULL");
  EXPECT_EQ(speech_request_create(speaker_.get(), nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "request is NULL");

  RequestHandle s = speech::fixtures::request_of(speaker_.get());
  RequestHandle h = speech::fixtures::request_of(listener_.get());
  const float one = 0.5f;
  EXPECT_EQ(speech_request_set_text(h.get(), "x"), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model is a model of speech recognition and takes no text; give it audio");
  EXPECT_EQ(param(), "text");
  EXPECT_EQ(speech_request_set_text(s.get(), nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "text is NULL");
  EXPECT_EQ(speech_request_set_text(s.get(), ""), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the text is empty; give a text to speak");
  EXPECT_EQ(speech_request_set_audio(s.get(), &one, 1, 16000), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model speaks text and takes no audio; give it a text");
  EXPECT_EQ(param(), "audio");
  // The same NULL pointer with a count of 0 and then of 3 gives two different messages, which
  // fixes that the count is checked first.
  EXPECT_EQ(speech_request_set_audio(h.get(), nullptr, 0, 16000), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the audio has no samples; give at least one");
  EXPECT_EQ(speech_request_set_audio(h.get(), nullptr, 3, 16000), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "samples is NULL");
  EXPECT_EQ(param(), "audio");
  EXPECT_EQ(speech_request_set_audio(h.get(), &one, 1, 0), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "cannot resample from 0 Hz to 16000 Hz: a sample rate is a positive number of Hz; give the "
                          "rate the audio was recorded at");
  // 4097 and 16000 share no factor, so the ratio cannot be reduced and 4097 stays above 4096. The
  // rate is also below 8000 Hz, but the ratio is checked earlier and gives the message.
  EXPECT_EQ(speech_request_set_audio(h.get(), &one, 1, 4097), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "cannot resample from 4097 Hz to 16000 Hz: their ratio in lowest terms, 4097:16000, has a "
                          "term above 4096; convert the audio to a common rate such as 16000, 44100 or 48000 Hz first");
  EXPECT_EQ(param(), "audio");
  EXPECT_EQ(speech_request_set_progress(nullptr, nullptr, nullptr), SPEECH_INVALID_ARGUMENT);
  // Cancelling and freeing NULL must simply do nothing; there is no status to look at.
  speech_request_cancel(nullptr);
  speech_request_free(nullptr);
}

// One call of an option setter and what it should give. The type picks the setter: 0 string, 1
// integer, 2 float, 3 boolean. All but strings travel in number, a double, which is exact for
// integers up to 2^53.
struct OptionCase {
  const char* what;
  int model;  // 0 speaker, 1 listener
  int32_t id;
  int type;
  const char* text;
  double number;
  int32_t status;
  const char* message;
  const char* parameter;
};

// Audio of a few hertz would be resampled into thousands of times its size, and hours of audio
// take gigabytes of samples: both are refused before a sample is copied or resampled, the rest
// taken. A refused count past the buffer given shows that none of it was read.
TEST_F(ApiRequest, AudioBelowTheLeastRateOrPastTheLongestIsRefusedUnread) {
  struct Case {
    int32_t rate;
    size_t count;
    int32_t status;
    std::string message;
  };
  // At 4 Hz the ratio to 16000 Hz is 1:4000, which the resampler accepts, so the row does reach
  // the check of the lowest rate. The last row gives 2^40 / 48000, which is about 22906492 s.
  const Case cases[] = {
      {4, 1, SPEECH_INVALID_ARGUMENT,
       "audio at 4 Hz is below the 8000 Hz a recording of speech has at least; convert it to 8000 Hz or more"},
      {7000, 1, SPEECH_INVALID_ARGUMENT,
       "audio at 7000 Hz is below the 8000 Hz a recording of speech has at least; convert it to 8000 Hz or more"},
      {8000, 1, SPEECH_OK, ""},
      {16000, size_t{14400} * 16000, SPEECH_INVALID_ARGUMENT,
       "the audio lasts 14400 s, longer than the 14400 s (4 hours) one request takes; cut it into parts"},
      {48000, size_t{1} << 40, SPEECH_INVALID_ARGUMENT,
       "the audio lasts 22906492 s, longer than the 14400 s (4 hours) one request takes; cut it into parts"},
  };
  // One real sample serves all rows. Only the 8000 Hz row is accepted, and its count is 1, so the
  // copy stays within the buffer.
  std::vector<float> audio(1, 0.1f);
  for (const Case& c : cases) {
    RequestHandle h = speech::fixtures::request_of(listener_.get());
    EXPECT_EQ(speech_request_set_audio(h.get(), audio.data(), c.count, c.rate), c.status) << c.rate;
    // The error text is compared only for refusals, since an accepted call has none of its own to
    // show.
    if (c.status != SPEECH_OK) {
      EXPECT_EQ(last_error(), c.message);
      EXPECT_EQ(param(), "audio");
    }
  }
}

TEST_F(ApiRequest, OptionChecksInOrder) {
  // The rows follow the order of the checks in check_option_value. Ids are plain numbers, so
  // renumbering an option breaks the test: 3 is speed, 14 temperature, 20 instructions. Pairs of
  // rows stand on both sides of a limit, such as seeds 9007199254740991 and 9007199254740992.
  const OptionCase cases[] = {
      {"unknown id", 0, 47, 1, nullptr, 1, SPEECH_INVALID_ARGUMENT,
       "the option 47 is not one Vosquet knows; it knows 47 options, from 0", "<none>"},
      {"negative id", 0, -2, 1, nullptr, 1, SPEECH_INVALID_ARGUMENT,
       "the option -2 is not one Vosquet knows; it knows 47 options, from 0", "<none>"},
      {"wrong type", 0, 3, 1, nullptr, 2, SPEECH_INVALID_ARGUMENT,
       "the option speed takes a number, not an integer; set it with its own setter", "speed"},
      {"not finite", 0, 14, 2, nullptr, std::numeric_limits<double>::quiet_NaN(), SPEECH_INVALID_ARGUMENT,
       "the option temperature is not a finite number", "temperature"},
      {"neutral speed", 0, 3, 2, nullptr, 1.0, SPEECH_OK, "", ""},
      {"speed", 0, 3, 2, nullptr, 1.5, SPEECH_UNSUPPORTED,
       "Test Model does not take the option speed but at 1; leave it out", "speed"},
      {"neutral language", 1, 1, 0, "Auto", 0, SPEECH_OK, "", ""},
      {"refused whole", 0, 20, 0, "calm", 0, SPEECH_UNSUPPORTED,
       "this size of the model takes no instructions; leave them out", "instructions"},
      {"neutral instructions", 0, 20, 0, "", 0, SPEECH_OK, "", ""},
      {"not taken", 1, 8, 3, nullptr, 1, SPEECH_UNSUPPORTED,
       "Test Model does not take the option timestamps; leave it out", "timestamps"},
      {"neutral timestamps", 1, 8, 3, nullptr, 0, SPEECH_OK, "", ""},
      {"int above", 0, 6, 1, nullptr, 11, SPEECH_OUT_OF_RANGE, "the option steps is 11; Test Model takes it from 1 to 10",
       "steps"},
      {"exclusive", 0, 14, 2, nullptr, 0, SPEECH_OUT_OF_RANGE,
       "the option temperature is 0; Test Model takes it above 0", "temperature"},
      {"seed limit", 0, 2, 1, nullptr, 9007199254740992.0, SPEECH_OUT_OF_RANGE,
       "the option seed is 9007199254740992; Test Model takes it from 0 to 9007199254740991", "seed"},
      {"seed top", 0, 2, 1, nullptr, 9007199254740991.0, SPEECH_OK, "", ""},
      {"voice case", 0, 0, 0, "Alice", 0, SPEECH_OUT_OF_RANGE,
       "Test Model has no voice named \"Alice\"; its voices are alice, bob", "voice"},
      {"voice refused", 0, 0, 0, "Vivian", 0, SPEECH_OUT_OF_RANGE,
       "Vivian speaks only in the large files of this model; load one of them", "voice"},
      {"choices", 0, 10, 0, "slow", 0, SPEECH_OUT_OF_RANGE,
       "the option decoding is \"slow\"; Test Model takes one of fast, fine", "decoding"},
      {"region", 1, 1, 0, "EN-gb", 0, SPEECH_OK, "", ""},
      {"longer word", 1, 1, 0, "english", 0, SPEECH_OUT_OF_RANGE,
       "Test Model recognizes en, zh, not \"english\"; give one of them, a region or script of one, or auto",
       "language"},
      {"speaks", 0, 1, 0, "fr", 0, SPEECH_OUT_OF_RANGE,
       "Test Model speaks en, zh, not \"fr\"; give one of them, a region or script of one, or auto", "language"},
  };
  for (const OptionCase& c : cases) {
    // A new request for each row keeps a value accepted in one row from reaching the next.
    RequestHandle r = speech::fixtures::request_of(c.model == 0 ? speaker_.get() : listener_.get());
    int32_t status = 0;
    switch (c.type) {
      case 0: status = speech_request_set_string(r.get(), c.id, c.text); break;
      // The cast loses nothing here: the largest integer in the table is 2^53, which a double
      // holds exactly.
      case 1: status = speech_request_set_int(r.get(), c.id, static_cast<int64_t>(c.number)); break;
      case 2: status = speech_request_set_float(r.get(), c.id, c.number); break;
      default: status = speech_request_set_bool(r.get(), c.id, c.number != 0 ? 1 : 0); break;
    }
    EXPECT_EQ(status, c.status) << c.what << ": " << last_error();
    if (c.status != SPEECH_OK) {
      EXPECT_EQ(last_error(), c.message) << c.what;
      EXPECT_EQ(param(), c.parameter) << c.what;
    }
  }
}

TEST_F(ApiRequest, NullStringValueIsReportedFirst) {
  EXPECT_EQ(speech_request_set_string(nullptr, speech::option_prompt, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the value of prompt is NULL");
  EXPECT_EQ(param(), "prompt");
  // 99 is past the last option, so the library has no name for it and the error carries no
  // parameter.
  EXPECT_EQ(speech_request_set_string(nullptr, 99, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the value of the option is NULL");
  EXPECT_EQ(param(), "<none>");
  // With a real string the NULL request is the first thing wrong, so now it is the one reported.
  EXPECT_EQ(speech_request_set_string(nullptr, speech::option_prompt, "x"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "request is NULL");
}

TEST_F(ApiRequest, SynthesisRunsAndReportsItsSeed) {
  RequestHandle r = speak();
  ASSERT_EQ(speech_request_set_int(r.get(), speech::option_seed, 7), SPEECH_OK);
  ASSERT_EQ(speech_request_set_int(r.get(), speech::option_steps, 3), SPEECH_OK);
  ASSERT_EQ(speech_request_set_int(r.get(), speech::option_steps, 5), SPEECH_OK);  // the last value holds
  Collected c;
  ASSERT_EQ(speech_synthesize(r.get(), collect, &c), SPEECH_OK) << last_error();
  // The test engine hands out one block for each step: five steps give five calls and 800 samples,
  // 160 a block. Had the earlier value of 3 been kept, there would be three calls.
  EXPECT_EQ(c.calls, 5);
  EXPECT_EQ(c.samples, 800u);
  const speech_result* result = speech_request_result(r.get());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(speech_result_seed(result), 7);
  EXPECT_EQ(speech_result_stop(result), SPEECH_STOP_COMPLETE);
  // A synthesis result has no text, and the reader must say so with NULL rather than an empty
  // string.
  EXPECT_EQ(speech_result_text(result), nullptr);
  EXPECT_EQ(speech_result_segment_count(result), 0u);

  EXPECT_EQ(speech_synthesize(r.get(), collect, &c), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the request has run; make a new one for the next");
  // After the run, options and text are closed to change, while the progress callback may still be
  // replaced.
  EXPECT_EQ(speech_request_set_int(r.get(), speech::option_steps, 2), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(speech_request_set_text(r.get(), "again"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(speech_request_set_progress(r.get(), nullptr, nullptr), SPEECH_OK);

  // Drawn seeds: below 2^53 and different from run to run.
  RequestHandle a = speak(), b = speak();
  ASSERT_EQ(speech_synthesize(a.get(), collect, &c), SPEECH_OK);
  ASSERT_EQ(speech_synthesize(b.get(), collect, &c), SPEECH_OK);
  const int64_t sa = speech_result_seed(speech_request_result(a.get()));
  const int64_t sb = speech_result_seed(speech_request_result(b.get()));
  EXPECT_GE(sa, 0);
  EXPECT_LT(sa, int64_t{1} << 53);
  // Two draws from 2^53 values are practically never equal, so equal seeds would mean that they
  // are not drawn anew for each run.
  EXPECT_NE(sa, sb);

  // Here the engine reports that it reached its limit. The run still counts as a success, and only
  // the stop reason tells it from a complete one.
  RequestHandle limited = speak("limit");
  ASSERT_EQ(speech_synthesize(limited.get(), collect, &c), SPEECH_OK);
  EXPECT_EQ(speech_result_stop(speech_request_result(limited.get())), SPEECH_STOP_MODEL_LIMIT);
}

TEST_F(ApiRequest, SynthesisChecks) {
  Collected c;
  // Callback and request are both NULL, which shows that the callback is checked first.
  EXPECT_EQ(speech_synthesize(nullptr, nullptr, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "on_audio is NULL; give a callback that takes the audio");
  RequestHandle no_text = speech::fixtures::request_of(speaker_.get());
  EXPECT_EQ(speech_synthesize(no_text.get(), collect, &c), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the request has no text; set it with speech_request_set_text()");
  EXPECT_EQ(param(), "text");
  RequestHandle no_voice = speak("hello", nullptr);
  EXPECT_EQ(speech_synthesize(no_voice.get(), collect, &c), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "Test Model needs the option voice; set it");
  EXPECT_EQ(param(), "voice");
  // The refusal for the missing voice did not use up the request: once the option is set, the same
  // request runs.
  ASSERT_EQ(speech_request_set_string(no_voice.get(), speech::option_voice, "bob"), SPEECH_OK);
  EXPECT_EQ(speech_synthesize(no_voice.get(), collect, &c), SPEECH_OK);
  // The hint at the end of these messages comes from task_hint, which names the function that fits
  // the model's own task.
  RequestHandle hear_it = hear();
  EXPECT_EQ(speech_synthesize(hear_it.get(), collect, &c), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model is a model of speech recognition; use speech_transcribe() to recognize speech with it");
  RequestHandle s = speak();
  EXPECT_EQ(speech_transcribe(s.get()), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model is a model of speech synthesis; use speech_synthesize() to speak with it");

  RequestHandle bad = speak("nan");
  EXPECT_EQ(speech_synthesize(bad.get(), collect, &c), SPEECH_OUT_OF_RANGE);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its rest open.
  EXPECT_EQ(last_error().rfind("the speech came out as numbers that are not finite", 0), 0u);
  // A failed run leaves no result behind, unlike a cancelled one.
  EXPECT_EQ(speech_request_result(bad.get()), nullptr);
}

// A text far past the tokens the model takes (200 for the stand-in, 16 bytes a token) is refused
// as too long by its bytes, before the engine sees it, and the request stays runnable.
TEST_F(ApiRequest, ATextPastItsTokensIsRefusedByItsBytes) {
  Collected c;
  // 200 tokens of 16 bytes make 3200 bytes, the longest text taken. One more byte below must be
  // refused, so the two requests enclose the limit.
  const std::string most(3200, 'a');
  RequestHandle taken = speak(most.c_str());
  EXPECT_EQ(speech_synthesize(taken.get(), collect, &c), SPEECH_OK) << last_error();
  const std::string text = most + "a";
  RequestHandle refused = speak(text.c_str());
  EXPECT_EQ(speech_synthesize(refused.get(), collect, &c), SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(last_error(), "the text is 3201 bytes, more than the 3200 (16 a token) the model's 200 tokens take; shorten it");
  EXPECT_EQ(param(), "text");
  // A shorter text replaces the refused one and the same request runs, which proves that the
  // refusal did not mark it as run.
  ASSERT_EQ(speech_request_set_text(refused.get(), "hello"), SPEECH_OK);
  EXPECT_EQ(speech_synthesize(refused.get(), collect, &c), SPEECH_OK) << last_error();
}

TEST_F(ApiRequest, EngineRefusalKeepsTheRequestRunnableOnlyBeforeAnyOutput) {
  Collected c;
  // The engine refuses before it has produced anything, so the caller may correct the text and try
  // again with the same request.
  RequestHandle early = speak("refuse");
  EXPECT_EQ(speech_synthesize(early.get(), collect, &c), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the test engine refuses the text");
  EXPECT_EQ(param(), "text");
  ASSERT_EQ(speech_request_set_text(early.get(), "fine now"), SPEECH_OK);
  EXPECT_EQ(speech_synthesize(early.get(), collect, &c), SPEECH_OK);

  // This refusal comes after audio has gone to the callback. Running again would deliver audio
  // twice, so the request counts as run and takes no new text.
  RequestHandle late = speak("refuse-late");
  EXPECT_EQ(speech_synthesize(late.get(), collect, &c), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(speech_request_set_text(late.get(), "fine now"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the request has run; make a new one for the next");

  RequestHandle h = hear();
  // For recognition the prompt takes the part of the script, and an empty prompt afterwards
  // removes the refusal.
  ASSERT_EQ(speech_request_set_string(h.get(), speech::option_prompt, "refuse"), SPEECH_OK);
  EXPECT_EQ(speech_transcribe(h.get()), SPEECH_INVALID_ARGUMENT);
  ASSERT_EQ(speech_request_set_string(h.get(), speech::option_prompt, ""), SPEECH_OK);
  EXPECT_EQ(speech_transcribe(h.get()), SPEECH_OK);
}

TEST_F(ApiRequest, RecognitionResult) {
  RequestHandle missing = speech::fixtures::request_of(listener_.get());
  EXPECT_EQ(speech_transcribe(missing.get()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the request has no audio; set it with speech_request_set_audio()");
  EXPECT_EQ(param(), "audio");
  const float one = 0.f;
  // With audio in place the next thing missing is the decoding option. The two steps show that
  // input is checked before options are resolved.
  ASSERT_EQ(speech_request_set_audio(missing.get(), &one, 1, 16000), SPEECH_OK);
  EXPECT_EQ(speech_transcribe(missing.get()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "Test Model needs the option decoding; set it");
  EXPECT_EQ(param(), "decoding");

  RequestHandle r = hear(1600);
  ASSERT_EQ(speech_transcribe(r.get()), SPEECH_OK) << last_error();
  const speech_result* result = speech_request_result(r.get());
  EXPECT_STREQ(speech_result_text(result), "heard 1600 samples");
  // Recognition draws no seed in this model, so the result holds -1, the same value a NULL result
  // gives.
  EXPECT_EQ(speech_result_seed(result), -1);
  ASSERT_EQ(speech_result_language_count(result), 1u);
  EXPECT_STREQ(speech_result_language(result, 0), "en");
  // An index past the last language gives NULL and no error, whereas a token past the last one
  // gives an error status.
  EXPECT_EQ(speech_result_language(result, 1), nullptr);
  ASSERT_EQ(speech_result_token_count(result), 2u);
  double start = -1, end = -1;
  const char* text = nullptr;
  ASSERT_EQ(speech_result_token(result, 1, &start, &end, &text), SPEECH_OK);
  // The audio lasts 1600 / 16000 = 0.1 s, and the second of the two tokens covers its later half.
  EXPECT_DOUBLE_EQ(start, 0.05);
  EXPECT_DOUBLE_EQ(end, 0.1);
  EXPECT_STREQ(text, "1600");
  // The outputs are optional: a caller may pass NULL for all three and learn only whether the
  // segment exists.
  EXPECT_EQ(speech_result_segment(result, 0, nullptr, nullptr, nullptr), SPEECH_OK);
  EXPECT_EQ(speech_result_token(result, 2, &start, &end, &text), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "there is no token 2; the result has 2");

  // Audio at another rate reaches the engine at the model's rate.
  RequestHandle resampled = hear(4800, 48000);
  ASSERT_EQ(speech_transcribe(resampled.get()), SPEECH_OK) << last_error();
  EXPECT_STREQ(speech_result_text(speech_request_result(resampled.get())), "heard 1600 samples");

  RequestHandle limited = hear();
  ASSERT_EQ(speech_request_set_string(limited.get(), speech::option_prompt, "limit"), SPEECH_OK);
  ASSERT_EQ(speech_transcribe(limited.get()), SPEECH_OK);
  EXPECT_EQ(speech_result_stop(speech_request_result(limited.get())), SPEECH_STOP_MODEL_LIMIT);

  // The plain readers answer NULL with a neutral value, while the segment reader, which returns a
  // status, reports it as an error.
  EXPECT_EQ(speech_result_stop(nullptr), 0);
  EXPECT_EQ(speech_result_seed(nullptr), -1);
  EXPECT_EQ(speech_result_text(nullptr), nullptr);
  EXPECT_EQ(speech_result_segment_count(nullptr), 0u);
  EXPECT_EQ(speech_result_segment(nullptr, 0, nullptr, nullptr, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "result is NULL");
  EXPECT_EQ(speech_request_result(nullptr), nullptr);
}

TEST_F(ApiRequest, DetectionResult) {
  RequestHandle r = speech::fixtures::request_of(detector_.get());
  std::vector<float> audio(1600, 0.f);
  // Samples 400 to 799 are loud and the rest silent. At 16000 Hz that is 400 / 16000 = 0.025 s to
  // 800 / 16000 = 0.05 s, the bounds expected below.
  for (size_t i = 400; i < 800; ++i) audio[i] = 0.9f;
  ASSERT_EQ(speech_request_set_audio(r.get(), audio.data(), audio.size(), 16000), SPEECH_OK);
  ASSERT_EQ(speech_detect(r.get()), SPEECH_OK) << last_error();
  const speech_result* result = speech_request_result(r.get());
  ASSERT_EQ(speech_result_segment_count(result), 1u);
  double start = 0, end = 0;
  const char* text = nullptr;
  ASSERT_EQ(speech_result_segment(result, 0, &start, &end, &text), SPEECH_OK);
  EXPECT_DOUBLE_EQ(start, 0.025);
  EXPECT_DOUBLE_EQ(end, 0.05);
  // A detected segment has an empty text, not NULL, so callers can print it without a check. The
  // result as a whole has no text, which is NULL.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(speech_result_text(result), nullptr);
  RequestHandle wrong = hear();
  EXPECT_EQ(speech_detect(wrong.get()), SPEECH_UNSUPPORTED);
}

// Asks to stop at each report and counts the reports through user, so a test can see whether the
// run went on after the first.
int32_t stop_progress(double, void* user) {
  ++*static_cast<int*>(user);
  return 1;
}

// A callback that asks to stop ends the run as cancelled, never as an empty success.
TEST_F(ApiRequest, ProgressCallbackThatStopsReportsCancelled) {
  int reports = 0;
  RequestHandle h = hear();
  ASSERT_EQ(speech_request_set_progress(h.get(), stop_progress, &reports), SPEECH_OK);
  EXPECT_EQ(speech_transcribe(h.get()), SPEECH_CANCELLED);
  // Exactly one report means the run ended at the first request to stop.
  EXPECT_EQ(reports, 1);
  // A cancelled run still leaves a result, whose stop reason and empty text can be read.
  const speech_result* heard = speech_request_result(h.get());
  EXPECT_EQ(speech_result_stop(heard), SPEECH_STOP_CANCELLED);
  EXPECT_STREQ(speech_result_text(heard), "");

  RequestHandle s = speak();
  ASSERT_EQ(speech_request_set_progress(s.get(), stop_progress, &reports), SPEECH_OK);
  Collected c;
  EXPECT_EQ(speech_synthesize(s.get(), collect, &c), SPEECH_CANCELLED);
  // One block had already reached the audio callback when the progress callback stopped the run.
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(speech_result_stop(speech_request_result(s.get())), SPEECH_STOP_CANCELLED);

  RequestHandle d = speech::fixtures::request_of(detector_.get());
  std::vector<float> audio(1600, 0.9f);
  ASSERT_EQ(speech_request_set_audio(d.get(), audio.data(), audio.size(), 16000), SPEECH_OK);
  ASSERT_EQ(speech_request_set_progress(d.get(), stop_progress, &reports), SPEECH_OK);
  EXPECT_EQ(speech_detect(d.get()), SPEECH_CANCELLED);
  // Audio this loud throughout would count as speech, so the missing segments show that the
  // cancelled run reports nothing.
  EXPECT_EQ(speech_result_segment_count(speech_request_result(d.get())), 0u);
  EXPECT_EQ(speech_result_stop(speech_request_result(d.get())), SPEECH_STOP_CANCELLED);

  // The audio callback stops a synthesis the same way; what it had stays handed out.
  RequestHandle a = speak();
  Collected first;
  first.stop_after = 1;
  EXPECT_EQ(speech_synthesize(a.get(), collect, &first), SPEECH_CANCELLED);
  // 160 samples are the one block delivered before the callback's answer took effect.
  EXPECT_EQ(first.samples, 160u);
  EXPECT_EQ(speech_result_stop(speech_request_result(a.get())), SPEECH_STOP_CANCELLED);
}

TEST_F(ApiRequest, CancelledBeforeTheRunSkipsTheEngine) {
  RequestHandle h = hear();
  // The flag is set before the run starts and must not be reset by it, or this cancel would be
  // lost.
  speech_request_cancel(h.get());
  EXPECT_EQ(speech_transcribe(h.get()), SPEECH_CANCELLED);
  EXPECT_STREQ(speech_result_text(speech_request_result(h.get())), "");
  RequestHandle s = speak();
  ASSERT_EQ(speech_request_set_int(s.get(), speech::option_seed, 42), SPEECH_OK);
  speech_request_cancel(s.get());
  Collected c;
  EXPECT_EQ(speech_synthesize(s.get(), collect, &c), SPEECH_CANCELLED);
  // No audio arrived, so the engine was not asked to speak.
  EXPECT_EQ(c.calls, 0);
  // The seed is reported even though nothing was spoken, so the options must be resolved before
  // the run looks at the cancel flag.
  EXPECT_EQ(speech_result_seed(speech_request_result(s.get())), 42);
}

// What the audio callback needs to cancel its own request from a second thread. The request is
// only borrowed, so it must outlive the run.
struct CancelFromAnotherThread {
  speech_request* request;
  std::atomic<bool> first{false};
  std::thread canceller;
};

int32_t cancel_on_first(const float*, size_t, void* user) {
  auto* c = static_cast<CancelFromAnotherThread*>(user);
  // exchange returns the old value, so only the first block starts a thread and later blocks pass
  // through.
  if (!c->first.exchange(true)) {
    c->canceller = std::thread([c] { speech_request_cancel(c->request); });
    // Joining before the callback returns makes sure the flag is set by the time the engine goes
    // on, so the outcome does not hang on thread timing.
    c->canceller.join();
  }
  return 0;
}

TEST_F(ApiRequest, CancelFromAnotherThreadStopsTheRun) {
  RequestHandle s = speak();
  // Ten steps leave plenty of work after the first block, so the run cannot finish before it
  // notices the cancel.
  ASSERT_EQ(speech_request_set_int(s.get(), speech::option_steps, 10), SPEECH_OK);
  CancelFromAnotherThread c;
  c.request = s.get();
  EXPECT_EQ(speech_synthesize(s.get(), cancel_on_first, &c), SPEECH_CANCELLED);
  EXPECT_EQ(speech_result_stop(speech_request_result(s.get())), SPEECH_STOP_CANCELLED);
}

// Freeing a model while its requests live keeps it until the last of them goes.
TEST_F(ApiRequest, ModelLivesUntilItsLastRequestEnds) {
  RequestHandle h = hear();
  RequestHandle s = speak();
  // One engine for each of the fixture's three models. The count shows when a model is really
  // destroyed.
  ASSERT_EQ(TestFamilies::live_engines().load(), 3);
  listener_.reset();
  speaker_.reset();
  // The handles are gone, yet the listener and the speaker are held by their requests, and the
  // detector by the fixture.
  EXPECT_EQ(TestFamilies::live_engines().load(), 3);
  ASSERT_EQ(speech_transcribe(h.get()), SPEECH_OK) << last_error();
  EXPECT_STREQ(speech_result_text(speech_request_result(h.get())), "heard 1600 samples");
  Collected c;
  EXPECT_EQ(speech_synthesize(s.get(), collect, &c), SPEECH_OK);
  h.reset();
  // The listener ends with its only request, leaving the speaker and the detector. After the
  // second reset just the detector remains.
  EXPECT_EQ(TestFamilies::live_engines().load(), 2);
  s.reset();
  EXPECT_EQ(TestFamilies::live_engines().load(), 1);
}

// Lets a test hold a run at a known point: the run sets entered when it gets there and waits until
// the test sets release.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

// A progress callback that keeps the run, and so the model's run lock, until the gate opens. It
// returns 0 so that the run then goes on to its normal end.
int32_t hold_run(double, void* user) {
  auto* g = static_cast<Gate*>(user);
  g->entered = true;
  while (!g->release) std::this_thread::yield();
  return 0;
}

// One run at a time on a model; information reads go on meanwhile.
TEST_F(ApiRequest, RunLockSerialisesRunsButNotInformation) {
  Gate gate;
  RequestHandle first = hear();
  ASSERT_EQ(speech_request_set_progress(first.get(), hold_run, &gate), SPEECH_OK);
  std::thread running([&] { EXPECT_EQ(speech_transcribe(first.get()), SPEECH_OK); });
  while (!gate.entered) std::this_thread::yield();
  // Read while the first run is surely in progress, since entered is already set. If this needed
  // the run lock, the test would hang here.
  speech::fixtures::InfoHandle info = speech::fixtures::info_of(listener_.get());
  EXPECT_NE(info, nullptr);
  // Building a request and setting its audio and options must not wait for the run either.
  RequestHandle second = hear();
  std::atomic<bool> second_done{false};
  std::thread waiting([&] {
    EXPECT_EQ(speech_transcribe(second.get()), SPEECH_OK);
    second_done = true;
  });
  // Gives the second run time to finish if nothing held it back. While the gate is closed it
  // cannot finish properly, however long the wait, so a slow machine does not make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done.load());
  // The gate must open before the joins, because the first run waits for it and the second waits
  // for the first.
  gate.release = true;
  running.join();
  waiting.join();
  EXPECT_TRUE(second_done.load());
}

}  // namespace

namespace {

TEST_F(ApiRequest, EveryFailureKindBecomesItsStatus) {
  struct Case {
    const char* prompt;
    int32_t status;
    const char* message;
    const char* parameter;
  };
  // Each prompt makes the test engine fail in its own way: an error with an odd code, a standard
  // exception, or a thrown int. The table fixes what reaches the caller for each, including values
  // that are not exceptions at all.
  const Case cases[] = {
      {"code 6", SPEECH_INTERNAL, "an error of code 6", "prompt"},
      {"code -1", SPEECH_INTERNAL, "an error of code -1", "<none>"},
      {"memory", SPEECH_OUT_OF_MEMORY, "the memory of the host ran out", "<none>"},
      {"logic", SPEECH_INTERNAL, "the family's engine does not recognize speech, though the table of families says it does",
       "<none>"},
      {"no value", SPEECH_INTERNAL, "a request has no value of sway_coeff", "<none>"},
      {"thrown int", SPEECH_INTERNAL, "an exception of an unknown type was caught", "<none>"},
      {"device", SPEECH_DEVICE, "the test device failed", "device"},
  };
  for (const Case& c : cases) {
    RequestHandle r = hear();
    ASSERT_EQ(speech_request_set_string(r.get(), speech::option_prompt, c.prompt), SPEECH_OK);
    EXPECT_EQ(speech_transcribe(r.get()), c.status) << c.prompt;
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(param(), c.parameter) << c.prompt;
    // None of these failures may leave a result, not even a partial one.
    EXPECT_EQ(speech_request_result(r.get()), nullptr);
    // Failures other than a refusal of the input mark the request as run.
    EXPECT_EQ(speech_request_set_string(r.get(), speech::option_prompt, ""), SPEECH_INVALID_ARGUMENT) << c.prompt;
  }
}

}  // namespace

namespace {

// A value the caller set counts as set even when it equals the default; a default does not.
TEST(ApiRequestOptions, SetByTheCallerEvenAtTheDefault) {
  // Built here rather than by the fixture, and in the same order, so that the model is destroyed
  // before the directory and the families.
  TestFamilies families;
  TempDir dir;
  // Without requires_decoding the option has a default, so the run succeeds whether or not the
  // caller sets it.
  ModelHandle model = speech::fixtures::load_on_cpu(speech::fixtures::write_test_model(dir.path(), {"qwen3-asr"}));
  ASSERT_TRUE(model) << last_error();
  const float sample = 0.f;
  for (bool set : {true, false}) {
    RequestHandle r = speech::fixtures::request_of(model.get());
    ASSERT_EQ(speech_request_set_audio(r.get(), &sample, 1, 16000), SPEECH_OK);
    ASSERT_EQ(speech_request_set_string(r.get(), speech::option_prompt, "given"), SPEECH_OK);
    if (set) {
      // This value equals the default, so the two rounds run with the same decoding and differ
      // only in who chose it.
      ASSERT_EQ(speech_request_set_string(r.get(), speech::option_decoding, "greedy"), SPEECH_OK);
    }
    ASSERT_EQ(speech_transcribe(r.get()), SPEECH_OK) << last_error();
    // The engine's answer tells the two rounds apart, which it can do only through the
    // set_by_caller record kept by resolve_options.
    EXPECT_STREQ(speech_result_text(speech_request_result(r.get())), set ? "decoding given" : "decoding by default");
  }
}

}  // namespace
