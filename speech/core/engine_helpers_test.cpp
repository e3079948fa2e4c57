// The text writers, number conversions, option readers, token counter, rate converter and the
// table of families.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "speech/core/api_error.h"
#include "speech/core/engine.h"
#include "speech/core/json_text.h"
#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/core/synthesis.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"

namespace speech {
namespace {

TEST(JsonText, QuoteNumberAndTaskName) {
  EXPECT_EQ(json_quote("a\tb\nc\rd\"e\\f\x01\x1f g"), "\"a\\tb\\nc\\rd\\\"e\\\\f\\u0001\\u001f g\"");
  EXPECT_EQ(json_quote("中文"), "\"中文\"");
  // JSON has no form for NaN or infinity, so both become null.
  EXPECT_EQ(json_number(NAN), "null");
  EXPECT_EQ(json_number(INFINITY), "null");
  EXPECT_EQ(json_number(0.1), "0.1");
  // The switch to an exponent lies between 1e16 and 1e17 at the upper end, and between 0.00015 and
  // 0.000015 at the lower.
  EXPECT_EQ(json_number(1e16), "10000000000000000");
  EXPECT_EQ(json_number(1e17), "1e+17");
  EXPECT_EQ(json_number(0.000015), "1.5e-05");
  EXPECT_EQ(json_number(0.00015), "0.00015");
  EXPECT_EQ(json_number(1.5e-5 / 10), "1.5e-06");
  EXPECT_EQ(json_number(-2), "-2");
  // This is 2^53 - 1, the end of the range in which a double holds every whole number exactly; no
  // digit may be lost.
  EXPECT_EQ(json_number(9007199254740991.0), "9007199254740991");
  EXPECT_EQ(task_name(0), "synthesis");
  EXPECT_EQ(task_name(1), "recognition");
  EXPECT_EQ(task_name(2), "detection");
  EXPECT_THROW(task_name(3), std::logic_error);
}

TEST(SynthesisHelpers, FloatConversions) {
  EXPECT_EQ(json_float(1000000.0f), "1000000");
  EXPECT_EQ(json_float(0.000015f), "1.5e-05");
  // Widened to double, 0.1f is about 0.100000001; the writer must use the float's own shortest
  // digits.
  EXPECT_EQ(json_float(0.1f), "0.1");
  EXPECT_EQ(json_float(NAN), "null");
  EXPECT_EQ(json_float(-INFINITY), "null");
  // The result is the double nearest to the float's decimal text, so it equals 0.1, which a plain
  // cast to double would not.
  EXPECT_EQ(float_decimal(0.1f), 0.1);
  EXPECT_EQ(float_decimal(NAN), 0.0);
  EXPECT_EQ(float_shortest_g(0.1f), 0.1);
  // Large whole floats: the shortest form keeps only the digits that still read back.
  EXPECT_EQ(float_decimal(1073741824.0f), 1073741824.0);
  // The value is 2^30, where neighbouring floats lie 64 below and 128 above. 1073741800 is only 24
  // away, so it reads back as the same float with fewer digits.
  EXPECT_EQ(float_shortest_g(1073741824.0f), 1073741800.0);
}

TEST(SynthesisHelpers, OptionReaders) {
  OptionValues values;
  // Values are keyed by option number; the reads below show 14 as temperature, 13 as top_p and 9
  // as prompt. As a float, 1e-50 would become 0, since the smallest positive float is about
  // 1.4e-45, so the reader must refuse it.
  values.values[14] = 1e-50;
  values.values[13] = 0.7;
  values.values[9] = std::string("text");
  try {
    sampler_float_option(values, option_temperature);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "temperature");
    EXPECT_EQ(std::string(e.what()), "the option temperature is 1e-50, beyond what the sampler's float holds; give a "
                                     "value nearer 1");
  }
  values.values[14] = 1e300;
  // The other end: 1e300 is beyond the largest float, about 3.4e38.
  EXPECT_THROW(sampler_float_option(values, option_temperature), Error);
  // Ordinary rounding to the nearest float is accepted; only values outside the float's range are
  // refused.
  EXPECT_EQ(sampler_float_option(values, option_top_p), 0.7f);
  EXPECT_EQ(string_option(values, option_prompt), "text");
  try {
    // Speed was never set. A missing value is a fault in the program, not in the request, so it
    // raises logic_error and not Error.
    double_option(values, option_speed);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "a request has no value of speed");
  }
  // The prompt is set, but holds a string; reading it as a number is a logic error too.
  EXPECT_THROW(double_option(values, option_prompt), std::logic_error);
  const auto head = synthesis_head_options(true);
  // An assertion, because the lines after it index three entries.
  ASSERT_EQ(head.size(), 3u);
  EXPECT_TRUE(head[0].required);
  EXPECT_TRUE(head[1].steers);
  EXPECT_EQ(head[2].maximum, 9007199254740991.0);
  EXPECT_FALSE(head[2].default_value);
}

// Valid ids run from 0 to one below the size, so size 0 allows none. -1 means unset and passes
// only in the "or unset" check, whatever the size; -2 passes in neither. An empty list is valid.
TEST(SynthesisHelpers, IdLists) {
  EXPECT_TRUE(ids_valid_or_unset({-1, 0, 2}, 3));
  EXPECT_FALSE(ids_valid_or_unset({-2}, 3));
  EXPECT_FALSE(ids_valid({-1}, 3));
  EXPECT_TRUE(ids_valid({}, 0));
  EXPECT_FALSE(ids_valid({0}, 0));
  EXPECT_TRUE(ids_valid_or_unset({-1, -1}, 0));
}

// Empty because the test only cares how often one is built; the count itself is simply the text's
// length.
struct Counter {};

TEST(SynthesisHelpers, TokenCounterBuildsOnceAndRetriesAFailedBuild) {
  fixtures::TestFamilies families;
  fixtures::TempDir dir;
  const std::string path = fixtures::write_test_model(dir.path(), {"irodori-tts"});
  std::shared_ptr<const ModelFile> file = ModelFile::open(path, find_family(path).layout);
  std::atomic<int> builds{0};
  std::atomic<bool> fail{true};
  TokenCounter count = make_token_counter<Counter>(
      file,
      [&](const ModelFile&) {
        // Counted before the possible throw, so that failed attempts show in the total as well.
        ++builds;
        if (fail) throw Error(ErrorCode::model_file, "the tokenizer is broken");
        return std::make_unique<Counter>();
      },
      [](const Counter&, const std::string& text) { return text.size(); });
  // The failure appears at the first count, not when the counter was made: building waits until it
  // is needed.
  EXPECT_THROW(count("abc"), Error);
  fail = false;
  std::vector<std::thread> threads;
  // Four threads race for the build after the failed one. One of them may build, and the others
  // must wait for its result or find it ready.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(count("abcd"), 4u); });
  for (auto& t : threads) t.join();
  // One failed build and one good one. A total of 5 would mean that each thread built its own.
  EXPECT_EQ(builds.load(), 2);
}

TEST(FamilyTable, SixRowsInOrder) {
  const std::vector<FamilyRow> rows = family_table();
  // The loop below reads six rows by index, so a wrong size must stop the test here.
  ASSERT_EQ(rows.size(), 6u);
  const char* names[] = {"qwen3-tts", "irodori-tts", "drama3", "fastconformer", "qwen3-asr", "silero-vad"};
  const int32_t tasks[] = {0, 0, 0, 1, 1, 2};
  const uint32_t layouts[] = {1, 3, 1, 2, 1, 1};
  const bool older[] = {false, true, false, true, false, false};
  const bool voices[] = {false, true, true, false, false, false};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i].layout.architecture, names[i]);
    EXPECT_EQ(rows[i].task, tasks[i]);
    EXPECT_EQ(rows[i].layout.number, layouts[i]);
    // Only the presence of the functions is tested. Calling them on a row that isn't built would
    // throw.
    EXPECT_EQ(static_cast<bool>(rows[i].layout.accept_older), older[i]) << names[i];
    EXPECT_EQ(rows[i].takes_voice_files(), voices[i]) << names[i];
  }
  EXPECT_EQ(rows[0].layout.advice,
            "convert it again with reference/qwen3-tts/convert.py, or download it again from its Hugging Face repository");
}

TEST(FamilyTable, LayoutNumbersAgainstTheRow) {
  fixtures::TempDir dir;
  // Writes a test model with the given architecture and layout number, opens it through the C
  // interface, which must fail, and returns the last error without the path at its front, since
  // the temporary folder's name isn't fixed.
  auto message = [&](const std::string& architecture, uint32_t layout) {
    fixtures::GgufWriter w = fixtures::test_model_writer({"qwen3-asr"});
    w.set("general.architecture", architecture).set("speech.layout", layout);
    const std::string path = w.write_to(dir.path(), "m.gguf");
    speech_model_info* info = nullptr;
    EXPECT_NE(speech_model_file_info(path.c_str(), &info), SPEECH_OK);
    return std::string(speech_last_error()).substr(path.size());
  };
  EXPECT_EQ(message("qwen3-asr", 2), " has layout 2 of qwen3-asr, which Vosquet 0.8.0 and later read; this is 0.8.11");
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the rest open.
  EXPECT_EQ(message("qwen3-asr", 0).rfind(" has layout 0 of qwen3-asr, which no release of Vosquet writes; ", 0), 0u);
  // An older irodori-tts file reaches the older-layout function, which this build does not have yet.
  message("irodori-tts", 2);
  // Read directly because this message doesn't begin with the path; the helper would have cut off
  // part of its text.
  EXPECT_EQ(std::string(speech_last_error()),
            "this build of the speech engine does not run irodori-tts models yet; use a build that includes the "
            "irodori-tts family");
}

// warm_up is Engine's only pure virtual method, so this is the smallest engine that can be
// created, and all its other methods are the defaults under test.
struct Bare final : Engine {
  void warm_up() override {}
};

TEST(FamilyTable, EngineDefaultsRaiseLogicErrors) {
  Bare engine;
  OptionValues values;
  // Lets everything go on, so no stop or cancellation can explain the outcome.
  struct NoRun final : Run {
    bool audio(const float*, size_t) override { return true; }
    bool progress(double) override { return true; }
    bool cancelled() override { return false; }
  } run;
  // Catches only logic_error; an exception of another type escapes and fails the test. The last
  // return gives a call that throws nothing a text matching none of the expected ones.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { engine.synthesize("x", values, run); }),
            "the family's engine does not speak, though the table of families says it does");
  const std::string detects = "the family's engine does not detect speech, though the table of families says it does";
  EXPECT_EQ(message([&] { engine.detect({}, values, run); }), detects);
  EXPECT_EQ(message([&] { engine.start_detection(values); }), detects);
  EXPECT_EQ(message([&] { engine.make_voice("a", "b"); }),
            "the family's engine takes no voice files, though the table of families says it does");
  EXPECT_FALSE(engine.uses_cpu_threads());
}

}  // namespace
}  // namespace speech
