/*
 * Tests the detection family through the library's C interface with a real model file on the CPU.
 * Speech comes from espeak-ng and sox, which must be installed, and its known silences give the
 * expected region times. The fixture installs the family once, loads the model for each test and
 * offers a helper that runs a whole detection. The tests compare that with streams, and check the
 * options, a refused padding and cancellation.
 */
#include "speech/asr/silero/silero_vad_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/testing/test_family.h"

namespace speech {
namespace {

using fixtures::DetectionHandle;
using fixtures::TempDir;
using fixtures::read_floats;

// The defaulted comparison is exact on both doubles, which the 16000 Hz stream test relies on.
struct Region {
  double start;
  double end;
  bool operator==(const Region&) const = default;
};

// ASSERT_EQ needs a void function and leaves only this one on failure, so the caller goes on with
// its next command while the test is already marked as failed.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Two spoken phrases with a second of silence between them, over faint noise, at `rate`.
std::vector<float> two_phrases(const TempDir& dir, int rate) {
  const std::string raw = " -e floating-point -b 32 -t raw ";
  const std::string first = dir.file("first.wav"), second = dir.file("second.wav");
  run("espeak-ng -w '" + first + "' 'Open the window please.'");
  run("espeak-ng -w '" + second + "' 'Then close the door behind you.'");
  // Each phrase trimmed to its speech: 0.8 s of silence, the first, 1 s, the second, 1 s.
  const std::string trim = " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse";
  // The sox silence effect strips from the front, so the audio is reversed to trim its tail and
  // reversed back. The padding follows the trimming, which puts the first phrase at 0.8 s whatever
  // silence espeak-ng produced.
  run("sox -q '" + first + "' -r 16000 -c 1 '" + dir.file("a.wav") + "'" + trim + " pad 0.8 1.0");
  run("sox -q '" + second + "' -r 16000 -c 1 '" + dir.file("b.wav") + "'" + trim + " pad 0 1.0");
  const std::string joined = dir.file("joined.wav");
  run("sox -q '" + dir.file("a.wav") + "' '" + dir.file("b.wav") + "' '" + joined + "'");
  const std::string clean = dir.file("clean.raw"), noise = dir.file("noise.raw"), mixed = dir.file("mixed.raw");
  // Only the finished recording is converted to the asked rate, so the phrases fall at the same
  // times for every rate.
  run("sox -q '" + joined + "' -r " + std::to_string(rate) + raw + "'" + clean + "'");
  // The noise is made with exactly this many samples, so that it covers the speech from end to end
  // and does not lengthen the mix.
  const size_t n = read_floats(clean).size();
  run("sox -q -n -r " + std::to_string(rate) + " -c 1" + raw + "'" + noise + "' synth " + std::to_string(n) +
      "s whitenoise vol 0.003");
  // Raw files have no header, so rate, channels and sample format must be spelled out before each
  // input.
  const std::string as_raw = " -r " + std::to_string(rate) + " -c 1" + raw;
  run("sox -q -m" + as_raw + "'" + clean + "'" + as_raw + "'" + noise + "'" + raw + "'" + mixed + "'");
  return read_floats(mixed);
}

class SileroVadEngineTest : public ::testing::Test {
 protected:
  // The family has to be in the table before SetUp loads a file that belongs to it.
  static void SetUpTestSuite() { install_silero_vad_family(); }

  void SetUp() override {
    model_ = fixtures::load_on_cpu(SPEECH_SILERO_GGUF, true);
    ASSERT_TRUE(model_) << speech_last_error();
  }

  // Runs a whole detection and copies its regions out before the request is released. The set
  // callback comes just before the run, so a test can change options there. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::vector<Region> detect(const std::vector<float>& audio, int rate, const std::function<void(speech_request*)>& set = {}) {
    auto request = fixtures::request_of(model_.get());
    EXPECT_EQ(speech_request_set_audio(request.get(), audio.data(), audio.size(), rate), 0);
    if (set) set(request.get());
    EXPECT_EQ(speech_detect(request.get()), 0) << speech_last_error();
    const speech_result* result = speech_request_result(request.get());
    std::vector<Region> regions;
    for (size_t i = 0; i < speech_result_segment_count(result); ++i) {
      Region r{};
      const char* text = nullptr;
      EXPECT_EQ(speech_result_segment(result, i, &r.start, &r.end, &text), 0);
      EXPECT_STREQ(text, "");
      regions.push_back(r);
    }
    return regions;
  }

  TempDir dir_;
  fixtures::ModelHandle model_;
};

TEST_F(SileroVadEngineTest, DescribesItsOptionsWithTheFilesDefaults) {
  auto info = fixtures::info_of(model_.get());
  EXPECT_EQ(speech_model_task(info.get()), SPEECH_TASK_DETECTION);
  ASSERT_EQ(speech_model_info_option_count(info.get()), 5u);
  // Ids and names are parallel arrays in the order in which describe_silero_vad lists the options;
  // reordering that list means reordering both.
  const int32_t ids[] = {option_threshold, option_min_speech_duration_ms, option_min_silence_duration_ms,
                         option_speech_pad_ms, option_max_speech_duration_s};
  const char* names[] = {"threshold", "min_speech_duration_ms", "min_silence_duration_ms", "speech_pad_ms",
                         "max_speech_duration_s"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(speech_model_info_option(info.get(), i), ids[i]);
    EXPECT_STREQ(speech_option_name(ids[i]), names[i]);
    EXPECT_EQ(speech_model_info_option_required(info.get(), ids[i]), 0);
    EXPECT_EQ(speech_model_info_option_steers(info.get(), ids[i]), 1);
  }
  double threshold = 0;
  EXPECT_EQ(speech_model_info_option_default_float(info.get(), option_threshold, &threshold), 0);
  // These defaults come from the model file, so a file with other values would fail here.
  EXPECT_EQ(threshold, 0.5);
  int64_t value = 0;
  EXPECT_EQ(speech_model_info_option_default_int(info.get(), option_min_speech_duration_ms, &value), 0);
  EXPECT_EQ(value, 250);
  EXPECT_EQ(speech_model_info_option_default_int(info.get(), option_min_silence_duration_ms, &value), 0);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(speech_model_info_option_default_int(info.get(), option_speech_pad_ms, &value), 0);
  EXPECT_EQ(value, 30);
  // Having no default is what makes region_options ask whether the request set this one.
  EXPECT_EQ(speech_model_info_option_has_default(info.get(), option_max_speech_duration_s), 0);

  // max_speech_duration_s excludes 0; threshold takes both ends.
  auto request = fixtures::request_of(model_.get());
  EXPECT_EQ(speech_request_set_float(request.get(), option_max_speech_duration_s, 0.0), SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(speech_request_set_float(request.get(), option_max_speech_duration_s, 0.5), 0);
  EXPECT_EQ(speech_request_set_float(request.get(), option_threshold, 0.0), 0);
  EXPECT_EQ(speech_request_set_float(request.get(), option_threshold, 1.0), 0);
}

// Regions in seconds; the stream, fed in pieces and at another rate, gives the whole run's.
TEST_F(SileroVadEngineTest, WholeAndStreamedDetectionAgree) {
  const std::vector<float> audio = two_phrases(dir_, 16000);
  const std::vector<Region> whole = detect(audio, 16000);
  // Fatal, because the lines below index both regions.
  ASSERT_EQ(whole.size(), 2u);
  // The first phrase starts after 0.8 s of padding. The tolerance of 0.13 s is about four windows
  // of 512 samples, 32 ms each.
  EXPECT_NEAR(whole[0].start, 0.8, 0.13);
  std::printf("regions %.3f-%.3f, %.3f-%.3f of %.3f s\n", whole[0].start, whole[0].end, whole[1].start, whole[1].end,
              static_cast<double>(audio.size()) / 16000);
  // The phrases lie 1 s apart; half of that must remain after both regions have been padded and
  // rounded to windows.
  EXPECT_LT(whole[0].end + 0.5, whole[1].start);
  // The recording ends with 1 s of padding after the second phrase.
  EXPECT_NEAR(whole[1].end, static_cast<double>(audio.size()) / 16000 - 1.0, 0.13);

  for (int rate : {16000, 48000}) {
    const std::vector<float> input = rate == 16000 ? audio : two_phrases(dir_, rate);
    auto request = fixtures::request_of(model_.get());
    speech_detection* made = nullptr;
    ASSERT_EQ(speech_detection_create(request.get(), rate, &made), 0) << speech_last_error();
    DetectionHandle stream(made);
    // Released before the first push to show that the stream does not depend on the request that
    // made it.
    request.reset();
    bool saw_open = false, saw_unconfirmed = false;
    // Pieces of 1001 samples do not line up with windows of 512. At 48000 Hz a piece is about 334
    // samples of 16000 Hz audio, less than a window, so some pushes complete none.
    for (size_t at = 0; at < input.size(); at += 1001) {
      const size_t n = std::min<size_t>(1001, input.size() - at);
      ASSERT_EQ(speech_detection_push(stream.get(), input.data() + at, n), 0) << speech_last_error();
      double start = -1;
      int32_t confirmed = -1;
      if (speech_detection_open_region(stream.get(), &start, &confirmed) == 1) {
        saw_open = true;
        saw_unconfirmed = saw_unconfirmed || confirmed == 0;
        // The number of closed regions tells which phrase is open: none closed means the first,
        // otherwise the second. The start must already be near its final value, even while
        // unconfirmed.
        EXPECT_NEAR(start, speech_detection_region_count(stream.get()) == 0 ? whole[0].start : whole[1].start, 0.05);
      }
    }
    EXPECT_TRUE(saw_open);
    EXPECT_TRUE(saw_unconfirmed);
    ASSERT_EQ(speech_detection_finish(stream.get()), 0);
    // Finishing closes or drops the open region, so none is left to report.
    EXPECT_EQ(speech_detection_open_region(stream.get(), nullptr, nullptr), 0);
    std::vector<Region> streamed(speech_detection_region_count(stream.get()));
    for (size_t i = 0; i < streamed.size(); ++i) {
      ASSERT_EQ(speech_detection_region(stream.get(), i, &streamed[i].start, &streamed[i].end), 0);
    }
    if (rate == 16000) {
      // The same samples at the model's own rate must give identical regions, however they are cut
      // into pieces.
      EXPECT_EQ(streamed, whole);
    } else {
      ASSERT_EQ(streamed.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        // Resampled audio differs slightly, so an edge may move by a little more than one 32 ms
        // window.
        EXPECT_NEAR(streamed[i].start, whole[i].start, 0.04);
        EXPECT_NEAR(streamed[i].end, whole[i].end, 0.04);
      }
    }
  }
}

// Each option is changed alone against the same recording. The 0.8 s limit still passes the
// padding check with the default 30 ms: 12800 - 512 = 12288 samples of room against 2 * 480.
TEST_F(SileroVadEngineTest, RequestOptionsSteerTheRegions) {
  const std::vector<float> audio = two_phrases(dir_, 16000);
  const std::vector<Region> unpadded =
      detect(audio, 16000, [](speech_request* r) { speech_request_set_int(r, option_speech_pad_ms, 0); });
  const std::vector<Region> padded =
      detect(audio, 16000, [](speech_request* r) { speech_request_set_int(r, option_speech_pad_ms, 200); });
  ASSERT_EQ(unpadded.size(), 2u);
  ASSERT_EQ(padded.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // 200 ms is exactly 3200 samples, so each edge moves by 0.2 s with only floating-point error.
    // The 0.8 s lead and the 1 s gaps leave room for it, so nothing is clipped or shared between
    // neighbours.
    EXPECT_NEAR(unpadded[i].start - padded[i].start, 0.2, 1e-9);
    EXPECT_NEAR(padded[i].end - unpadded[i].end, 0.2, 1e-9);
  }
  // A short limit cuts the longer phrase; an unreachable threshold finds nothing.
  EXPECT_GT(
      detect(audio, 16000, [](speech_request* r) { speech_request_set_float(r, option_max_speech_duration_s, 0.8); })
          .size(),
      2u);
  EXPECT_TRUE(
      detect(audio, 16000, [](speech_request* r) { speech_request_set_float(r, option_threshold, 1.0); }).empty());
  // A minimum speech longer than both phrases drops them.
  EXPECT_TRUE(detect(audio, 16000, [](speech_request* r) {
                speech_request_set_int(r, option_min_speech_duration_ms, 5000);
              }).empty());
}

// A padding that with a window fills the longest region is refused, by a whole detection and by
// a stream alike, with the largest padding taken (4983 ms: 16000 Hz, windows of 512 samples).
TEST_F(SileroVadEngineTest, APaddingThatLeavesTheLongestRegionNoRoomIsRefused) {
  struct Case {
    int64_t pad_ms;
    bool taken;
  };
  // Silence is enough, since the refusal depends on the options and not on the audio.
  const std::vector<float> audio(16000, 0.0f);
  // The limit leaves 160000 - 512 = 159488 samples. Twice 4983 ms is 159456, which leaves 32;
  // twice 4984 ms is 159488, which leaves none. INT64_MAX checks that a huge padding is refused
  // without overflowing.
  for (const Case& c : {Case{4983, true}, Case{4984, false}, Case{INT64_MAX, false}}) {
    for (const bool stream : {false, true}) {
      auto request = fixtures::request_of(model_.get());
      // The request takes even INT64_MAX, because the option has no upper bound of its own. The
      // conflict involves two options and shows only when detection starts.
      ASSERT_EQ(speech_request_set_int(request.get(), option_speech_pad_ms, c.pad_ms), 0) << speech_last_error();
      ASSERT_EQ(speech_request_set_float(request.get(), option_max_speech_duration_s, 10.0), 0) << speech_last_error();
      int32_t status;
      speech_detection* detection = nullptr;
      if (stream) {
        status = speech_detection_create(request.get(), 16000, &detection);
        speech_detection_free(detection);
      } else {
        ASSERT_EQ(speech_request_set_audio(request.get(), audio.data(), audio.size(), 16000), 0);
        status = speech_detect(request.get());
      }
      EXPECT_EQ(status, c.taken ? SPEECH_OK : SPEECH_INVALID_ARGUMENT) << c.pad_ms << " " << stream;
      if (!c.taken) {
        // The whole text is compared, including the limit printed as 10 without decimals and the
        // suggested value, which is the one the first case accepts.
        EXPECT_EQ(std::string(speech_last_error()),
                  "speech_pad_ms is " + std::to_string(c.pad_ms) +
                      ", which twice with a window of 512 samples leaves no room in a region of max_speech_duration_s "
                      "10; give it at most 4983");
        EXPECT_EQ(std::string(speech_last_error_param()), "speech_pad_ms");
      }
    }
  }
}

TEST_F(SileroVadEngineTest, AStoppedDetectionHoldsNoRegion) {
  const std::vector<float> audio = two_phrases(dir_, 16000);
  auto request = fixtures::request_of(model_.get());
  ASSERT_EQ(speech_request_set_audio(request.get(), audio.data(), audio.size(), 16000), 0);
  // A nonzero answer asks to stop, so the run ends at its first progress report. The lambda
  // captures nothing and can therefore serve as a plain C function pointer.
  ASSERT_EQ(speech_request_set_progress(request.get(), [](double, void*) -> int32_t { return 1; }, nullptr), 0);
  EXPECT_EQ(speech_detect(request.get()), SPEECH_CANCELLED);
  // The result can still be read after a cancelled run: it gives the reason for stopping and holds
  // no segments, although some probabilities may have been computed.
  const speech_result* result = speech_request_result(request.get());
  EXPECT_EQ(speech_result_stop(result), SPEECH_STOP_CANCELLED);
  EXPECT_EQ(speech_result_segment_count(result), 0u);
}

}  // namespace
}  // namespace speech
