/*
 * Holds the request checks to tables of cases and hand-worked numbers, and the noise to a second
 * implementation. A table row has to pass or to throw an Error with the given parameter and code,
 * and with the exact message where one is written out. The schedules and the ends of a linspace
 * are compared as exact floats. The noise test runs a Python script as a child process, so it
 * needs the interpreter and the source tree at run time. The tests share no state, as defaults()
 * and bounds() build a fresh value on each call.
 */
#include "speech/tts/irodori/irodori_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

// The defaults of an rf_velocity file: text 3, speaker 5, window 0.2..1, 12 blocks.
IrodoriGuidance defaults() {
  // Fields not set here keep the struct's initial values: independent mode, no sway, no rescaling,
  // masked speaker rows and a speaker_kv_scale of 1. The table's rows are judged by how they
  // differ from this set, so a change here can turn a passing row into a refused one.
  IrodoriGuidance g;
  g.cfg_scale_text = 3;
  g.cfg_scale_speaker = 5;
  g.cfg_scale_instructions = 2;
  g.cfg_min_t = 0.2;
  g.cfg_max_t = 1;
  g.speaker_kv_min_t = 0.9f;
  g.speaker_kv_max_layers = 12;
  return g;
}

// One row of the guidance table: a change to the defaults, what the request carries, and the
// refusal expected, if one is.
struct GuidanceCase {
  const char* what;
  // A plain function pointer is enough because the rows' lambdas capture nothing.
  void (*change)(IrodoriGuidance&);
  bool reference;
  bool caption;
  // Empty: passes.
  std::string parameter;
  // Empty: only the parameter and the code are compared, not the wording.
  std::string message;
  // Rows leave this out unless the refusal is about a range, as the sway's is.
  ErrorCode code = ErrorCode::invalid_argument;
};

// Each row checks a changed copy of the defaults against the untouched defaults, which is how the
// check tells an option that was asked for from one that merely came with the model. That is why
// the model's speaker scale of 5 passes without a reference while a scale of 7 is refused.
TEST(IrodoriChecks, GuidanceTable) {
  // Rows that break several rules at once also pin which parameter gets the blame, so the order of
  // the checks matters as well as their conditions.
  const std::vector<GuidanceCase> cases = {
      {"the defaults", [](IrodoriGuidance&) {}, true, true, "", ""},
      {"the file's speaker scale without a reference", [](IrodoriGuidance&) {}, false, false, "", ""},
      {"instructions scale without a caption", [](IrodoriGuidance& g) { g.cfg_scale_instructions = 4; }, true, false,
       "cfg_scale_instructions",
       "a request without instructions has no caption to guide by, so cfg_scale_instructions has no effect; leave it "
       "out"},
      {"instructions scale 0 without a caption", [](IrodoriGuidance& g) { g.cfg_scale_instructions = 0; }, true, false,
       "", ""},
      {"a NaN instructions scale differs", [](IrodoriGuidance& g) { g.cfg_scale_instructions = NAN; }, true, false,
       "cfg_scale_instructions", ""},
      {"speaker scale without a reference", [](IrodoriGuidance& g) { g.cfg_scale_speaker = 7; }, false, true,
       "cfg_scale_speaker",
       "a request without a reference has no speaker condition, so cfg_scale_speaker has no effect; leave it out"},
      {"speaker noise without a reference", [](IrodoriGuidance& g) { g.speaker_noise = true; }, false, true,
       "speaker_uncond_mode", ""},
      {"speaker kv scale without a reference", [](IrodoriGuidance& g) { g.speaker_kv_scale = 2; }, false, true,
       "speaker_kv_scale", ""},
      {"speaker kv min_t at scale 1", [](IrodoriGuidance& g) { g.speaker_kv_min_t = 0.5f; }, true, true,
       "speaker_kv_min_t",
       "with speaker_kv_scale at 1 nothing is scaled, so speaker_kv_min_t has no effect; leave it out"},
      {"speaker kv layers at scale 1", [](IrodoriGuidance& g) { g.speaker_kv_max_layers = 3; }, true, true,
       "speaker_kv_max_layers", ""},
      {"speaker kv layers with a scale", [](IrodoriGuidance& g) { g.speaker_kv_scale = 2, g.speaker_kv_max_layers = 3; },
       true, true, "", ""},
      {"rescale_k alone", [](IrodoriGuidance& g) { g.rescale_k = 2; }, true, true, "rescale_sigma",
       "the rescaling takes rescale_k and rescale_sigma together; give rescale_sigma as well"},
      {"rescale_sigma alone", [](IrodoriGuidance& g) { g.rescale_sigma = 2; }, true, true, "rescale_k", ""},
      {"both rescale options", [](IrodoriGuidance& g) { g.rescale_k = 2, g.rescale_sigma = 1; }, true, true, "", ""},
      {"an empty window", [](IrodoriGuidance& g) { g.cfg_min_t = 0.8, g.cfg_max_t = 0.2; }, true, true, "cfg_min_t",
       "cfg_min_t is 0.8 and cfg_max_t 0.2, so the guidance runs at no step; give a cfg_min_t no greater than "
       "cfg_max_t"},
      {"no scale, default mode and window",
       [](IrodoriGuidance& g) { g.cfg_scale_text = 0, g.cfg_scale_speaker = 0, g.cfg_scale_instructions = 0; }, true,
       true, "", ""},
      {"no scale with joint guidance",
       [](IrodoriGuidance& g) { g.cfg_scale_text = 0, g.cfg_scale_speaker = 0, g.cfg_scale_instructions = 0, g.mode = 1; },
       true, true, "cfg_guidance_mode",
       "with no scale above 0 for a condition of the request no guidance runs, so cfg_guidance_mode has no effect; "
       "leave it out"},
      {"no scale with a window", [](IrodoriGuidance& g) { g.cfg_scale_text = 0, g.cfg_max_t = 0.9; }, false, false,
       "cfg_max_t", ""},
      {"no scale with speaker noise",
       [](IrodoriGuidance& g) {
         // Independent guidance with every scale at 0 runs no extra branch, so there is none for
         // the noise to fill.
         g.cfg_scale_text = 0, g.cfg_scale_speaker = 0, g.cfg_scale_instructions = 0, g.speaker_noise = true;
       },
       true, true, "speaker_uncond_mode", ""},
      {"joint with equal scales",
       [](IrodoriGuidance& g) { g.mode = 1, g.cfg_scale_text = 3, g.cfg_scale_speaker = 3, g.cfg_scale_instructions = 0; },
       true, true, "", ""},
      {"joint with differing scales", [](IrodoriGuidance& g) { g.mode = 1, g.cfg_scale_instructions = 0; }, true, true,
       "cfg_guidance_mode",
       "the joint guidance leaves out every condition together and takes one scale, and the scales above 0 differ "
       "(cfg_scale_text 3, cfg_scale_speaker 5); give them the same value, or another cfg_guidance_mode"},
      {"joint counts the caption only with one", [](IrodoriGuidance& g) { g.mode = 1, g.cfg_scale_speaker = 3; }, true,
       false, "", ""},
      {"speaker noise without a speaker scale",
       [](IrodoriGuidance& g) { g.speaker_noise = true, g.cfg_scale_speaker = 0; }, true, true, "speaker_uncond_mode",
       "speaker_uncond_mode noise fills the branch without the speaker, which the guidance runs only with "
       "cfg_scale_speaker above 0 or the joint guidance; leave it out or give a cfg_scale_speaker"},
      {"speaker noise with joint guidance",
       [](IrodoriGuidance& g) {
         // Passes although the speaker scale is 0: the joint branch leaves out the speaker too, so
         // the noise has a place. Only the text scale of 3 stays above 0, which gives the joint
         // mode its one value.
         g.speaker_noise = true, g.cfg_scale_speaker = 0, g.mode = 1, g.cfg_scale_instructions = 0;
       },
       true, true, "", ""},
      {"a sway that clamps two times", [](IrodoriGuidance& g) { g.sway_coeff = 50; }, true, true, "sway_coeff",
       "a sway_coeff of 50 leaves steps 1 and 2 of 8 at the same time; give a coefficient nearer to 0",
       ErrorCode::out_of_range},
  };
  for (const GuidanceCase& c : cases) {
    // A fresh copy for each row, so that one row's change does not reach the next.
    IrodoriGuidance g = defaults();
    c.change(g);
    if (c.parameter.empty()) {
      // The 8 steps are part of the table: the sway message names steps 1 and 2 of 8.
      EXPECT_NO_THROW(check_irodori_guidance(defaults(), false, g, 8, c.reference, c.caption)) << c.what;
      continue;
    }
    try {
      check_irodori_guidance(defaults(), false, g, 8, c.reference, c.caption);
      // Reached only when the check returned without throwing. It records a failure and lets the
      // remaining rows run.
      ADD_FAILURE() << c.what << ": passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), c.parameter) << c.what;
      EXPECT_EQ(e.code(), c.code) << c.what;
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message) << c.what;
      }
    }
  }
}

// A condition the request lacks comes back with scale 0, even though the model's default is above
// 0, so the sampler can go by the scales alone. The text scale stays at 3 in either case.
TEST(IrodoriChecks, GuidanceResultDropsAbsentConditions) {
  const IrodoriGuidance r = check_irodori_guidance(defaults(), false, defaults(), 4, false, false);
  EXPECT_EQ(r.cfg_scale_speaker, 0.0f);
  EXPECT_EQ(r.cfg_scale_instructions, 0.0f);
  EXPECT_EQ(r.cfg_scale_text, 3.0f);
  const IrodoriGuidance kept = check_irodori_guidance(defaults(), false, defaults(), 4, true, true);
  EXPECT_EQ(kept.cfg_scale_speaker, 5.0f);
  EXPECT_EQ(kept.cfg_scale_instructions, 2.0f);
  // A MeanFlow schedule never clamps, whatever the sway.
  IrodoriGuidance sway = defaults();
  // The guidance table refuses this same sway of 50 at 8 steps for a file that is not MeanFlow.
  sway.sway_coeff = 50;
  EXPECT_NO_THROW(check_irodori_guidance(defaults(), true, sway, 8, true, true));
}

// A schedule of n steps has n + 1 times, since a step runs from one time to the next.
TEST(IrodoriChecks, Schedules) {
  // Quarters are exact in binary, so these can be compared without a tolerance.
  EXPECT_EQ(irodori_schedule(true, 4, 0), (std::vector<float>{1, 0.75f, 0.5f, 0.25f, 0}));
  EXPECT_EQ(irodori_schedule(false, 1, 0), (std::vector<float>{0.999f, 0}));
  const std::vector<float> even = irodori_schedule(false, 4, 0);
  ASSERT_EQ(even.size(), 5u);
  // Without sway the times are evenly spaced and scaled by 0.999; the second is 0.75 * 0.999 =
  // 0.74925.
  for (size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(even[i], (1 - 0.25f * static_cast<float>(i)) * 0.999f) << i;
  // A negative sway keeps the early times higher.
  const std::vector<float> swayed = irodori_schedule(false, 4, -0.5f);
  EXPECT_EQ(swayed.front(), 0.999f);
  EXPECT_EQ(swayed.back(), 0.0f);
  // Two equal times would make a step of length 0, so the order has to be strict.
  for (size_t i = 0; i + 1 < swayed.size(); ++i) EXPECT_GT(swayed[i], swayed[i + 1]);
  EXPECT_GT(swayed[1], even[1]);
  // Both ends of a linspace are exact, the halves meeting in the middle.
  const std::vector<float> l = irodori_linspace(0.1f, 0.7f, 7);
  EXPECT_EQ(l.front(), 0.1f);
  EXPECT_EQ(l.back(), 0.7f);
  // Seven values have six gaps of about 0.1. Indexes 0 to 2 are counted up from the first end and
  // 3 to 6 down from the last, so index 3 is the end minus three gaps. The comparison is exact, so
  // summing in another order could fail it by the last bit.
  EXPECT_EQ(l[2], 0.1f + 2 * ((0.7f - 0.1f) / 6));
  EXPECT_EQ(l[3], 0.7f - 3 * ((0.7f - 0.1f) / 6));
}

// 24 kHz, 240 samples a frame (100 frames a second), 1 to 20 s, speeds 0.5 to 2.
IrodoriLengthBounds bounds() {
  IrodoriLengthBounds b;
  b.sample_rate = 24000;
  b.hop_length = 240;
  b.min_seconds = 1;
  b.max_seconds = 20;
  b.min_speed = 0.5;
  b.max_speed = 2;
  // Has to come last, as it derives the frame bounds from the fields above: 1 s * 24000 / 240 =
  // 100 frames and 20 s gives 2000.
  set_irodori_frame_bounds(b);
  return b;
}

// Rows with seconds 0 go by the predicted frames, the others by the fixed length.
TEST(IrodoriChecks, LengthTable) {
  EXPECT_EQ(bounds().min_frames, 100);
  EXPECT_EQ(bounds().max_frames, 2000);
  // An empty parameter means the row passes; then frames and samples are compared and the code is
  // not read.
  struct Case {
    double seconds, scale, speed;
    float predicted;
    std::string parameter;
    ErrorCode code;
    int32_t frames;
    int64_t samples;
    std::string message;
  };
  const ErrorCode range = ErrorCode::out_of_range;
  // Predicted lengths are in frames: 300 at scale 2 give 600 frames and 600 * 240 = 144000
  // samples. A prediction below the minimum, such as 40 or -3, is raised to 100 frames, but one
  // that a scale shrinks to 0.2 s is refused. The blame follows the cause: 1500 frames fit until
  // speed 0.5 makes them 30 s, so speed is named, while 2500 are too long by themselves, so text
  // is. A fixed 2.5078125 s is 60187.5 samples, cut to 60187, and takes 251 frames.
  const std::vector<Case> cases = {
      {0, 1, 1, 150.0f, "", range, 150, 36000, ""},
      {0, 1, 1, 40.0f, "", range, 100, 24000, ""},
      {0, 1, 1, -3.0f, "", range, 100, 24000, ""},
      {0, 0.5, 1, 40.0f, "duration_scale", range, 0, 0,
       "the predicted length of 0.4 s, times the duration scale and over the speed, is 0.2 s, outside the 1 to 20 s "
       "that Irodori-TTS speaks; ask for a length within them"},
      {0, 1, 0.5, 1500.0f, "speed", range, 0, 0, ""},
      {0, 2, 1, 300.0f, "", range, 600, 144000, ""},
      {0, 1, 1, 2500.0f, "text", range, 0, 0,
       "the text's speech is predicted to last 25 s, and Irodori-TTS speaks at most 20 s in a request; split the text "
       "into shorter ones, such as its sentences"},
      {0, 1, 0.5, 2500.0f, "text", range, 0, 0,
       "the text's speech is predicted to last 25 s, 50 s at the speed and duration scale given, and Irodori-TTS "
       "speaks at most 20 s in a request; split the text into shorter ones, such as its sentences"},
      {2.5, 1, 1, 0, "", range, 250, 60000, ""},
      {2.5078125, 1, 1, 0, "", range, 251, 60187, ""},
      {20, 1, 2, 0, "", range, 1000, 240000, ""},
      {1, 1, 2, 0, "seconds", range, 0, 0,
       "a length of 0.5 s (seconds divided by speed) is outside the 1 to 20 s that Irodori-TTS speaks; ask for a "
       "length within them"},
      {3, 1.5, 1, 0, "seconds", ErrorCode::invalid_argument, 0, 0,
       "a request fixes the length in seconds or scales the predicted one, not both; leave out seconds or the "
       "duration scale"},
      {25, 1, 1, 0, "seconds", range, 0, 0, "the length is 25 s; Irodori-TTS speaks from 1 to 20 s"},
      {-1, 1, 1, 0, "seconds", range, 0, 0, ""},
      {NAN, 1, 1, 0, "seconds", range, 0, 0, ""},
      {0, 1, 3, 100, "speed", range, 0, 0, "the speed is 3; Irodori-TTS takes a speed from 0.5 to 2, 1 being its own rate"},
      {0, 1, NAN, 100, "speed", range, 0, 0, ""},
      {0, 0, 1, 100, "duration_scale", range, 0, 0,
       "the duration scale is 0; give a factor above 0, 1 for the predicted length"},
      {0, INFINITY, 1, 100, "duration_scale", range, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The rows have no name, so a failure is labelled with its inputs.
    const std::string what = std::to_string(c.seconds) + " s, scale " + std::to_string(c.scale) + ", speed " +
                             std::to_string(c.speed) + ", predicted " + std::to_string(c.predicted);
    if (c.parameter.empty()) {
      const IrodoriLength l = decide_irodori_length(bounds(), c.seconds, c.scale, c.speed, c.predicted);
      EXPECT_EQ(l.frames, c.frames) << what;
      EXPECT_EQ(l.samples, c.samples) << what;
      continue;
    }
    try {
      decide_irodori_length(bounds(), c.seconds, c.scale, c.speed, c.predicted);
      // Records the failure without ending the test, so one wrong row does not hide the rest.
      ADD_FAILURE() << what << ": passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), c.parameter) << what;
      EXPECT_EQ(e.code(), c.code) << what;
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message) << what;
      }
    }
  }
}

// A fixed length ends inside its last frame.
TEST(IrodoriChecks, FixedLengthsRoundUpToFrames) {
  IrodoriLengthBounds b = bounds();
  // Lowers the minimum to 1/1024 s, which is exact in binary, so that the short lengths below are
  // not raised to 100 frames.
  b.min_seconds = 0.0009765625;
  set_irodori_frame_bounds(b);
  EXPECT_EQ(b.min_frames, 1);
  const IrodoriLength l = decide_irodori_length(b, 0.0009765625, 1, 1, 0);
  // 24000 / 1024 is 23.4375, cut to 23 samples; they fill only part of one frame of 240.
  EXPECT_EQ(l.samples, 23);
  EXPECT_EQ(l.frames, 1);
  // Predictions round halves to even.
  EXPECT_EQ(decide_irodori_length(b, 0, 1, 1, 10.5f).frames, 10);
  EXPECT_EQ(decide_irodori_length(b, 0, 1, 1, 11.5f).frames, 12);
  // A predicted length is whole frames: 10 * 240 samples.
  EXPECT_EQ(decide_irodori_length(b, 0, 1, 1, 10.5f).samples, 2400);
}

// Runs the reference script through the shell and returns the values it wrote to a temporary file
// as raw 32-bit floats in the machine's byte order.
std::vector<float> python_noise(uint64_t seed, size_t count) {
  fixtures::TempDir dir;
  const std::string out = dir.file("noise.f32");
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/irodori/irodori_noise_reference.py' " + std::to_string(seed) + " " +
                              std::to_string(count) + " '" + out + "'";
  // A non-zero status is a failed run; the command is printed so that it can be repeated by hand.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> bytes = fixtures::read_file(out);
  // Sized from the file and not from count, so a short or long output shows up in the caller's
  // size check.
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(IrodoriChecks, NoiseMatchesItsPythonTranscription) {
  // The seeds reach from 0 to 2^53 - 1, the end of the range in which a double holds every
  // integer. The odd counts 777 and 3 cover a last pair that is only half used.
  for (const auto& [seed, count] : {std::pair<uint64_t, size_t>{0, 1000}, {9007199254740991ull, 777}, {42, 3}}) {
    const std::vector<float> want = python_noise(seed, count);
    const std::vector<float> got = make_irodori_noise(seed, count);
    // Stops the test here on a mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(got.size(), want.size());
    // Both sides compute in double and round once, so only libm's last bit may differ.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6f * (1 + std::fabs(want[i]))) << i;
  }
  // The latent noise of a seed does not change with what follows it.
  const std::vector<float> longer = make_irodori_noise(7, 20);
  const std::vector<float> shorter = make_irodori_noise(7, 12);
  // The first 12 of 20 values equal the 12 drawn alone, so count must not affect how values are
  // paired.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  // An odd count draws its last pair whole and drops the sine.
  EXPECT_EQ(make_irodori_noise(7, 3)[2], make_irodori_noise(7, 4)[2]);
  double sum = 0, squares = 0;
  const std::vector<float> many = make_irodori_noise(1, 20000);
  for (float v : many) sum += v, squares += static_cast<double>(v) * v;
  // The mean of 20000 standard normal values has a standard error of about 0.007 and their mean
  // square one of 0.01, so the tolerances are roughly four and five of these. The seed is fixed,
  // so the outcome does not vary between runs.
  EXPECT_NEAR(sum / 20000, 0, 0.03);
  EXPECT_NEAR(squares / 20000, 1, 0.05);
}

TEST(IrodoriChecks, SpeakerNoiseTakesTheSpreadOfTheRows) {
  // The mean is 4 and the squared deviations are 9, 1, 1 and 9, which sum to 20; dividing by 3 and
  // not 4 gives the variance.
  const std::vector<float> rows = {1, 3, 5, 7};
  // Sample variance 20/3.
  const std::vector<float> scaled = scale_irodori_speaker_noise({1, -2, 0.5f, 0}, rows);
  const float s = std::sqrt(20.0f / 3);
  EXPECT_FLOAT_EQ(scaled[0], s);
  EXPECT_FLOAT_EQ(scaled[1], -2 * s);
  EXPECT_FLOAT_EQ(scaled[2], 0.5f * s);
  // Equal rows have no spread, and the noise is then scaled by 1e-6 instead of vanishing. The
  // noise and the rows may differ in length.
  const std::vector<float> flat = scale_irodori_speaker_noise({1, 2}, {4, 4, 4});
  EXPECT_EQ(flat[0], 1e-6f);
  EXPECT_EQ(flat[1], 2e-6f);
}

}  // namespace
}  // namespace speech
