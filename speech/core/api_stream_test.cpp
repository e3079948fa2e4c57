// Detection streams, voice parameters and making voice files, through speech.h.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"
#include "testsupport/files.h"

namespace {

using speech::fixtures::DetectionHandle;
using speech::fixtures::ModelHandle;
using speech::fixtures::RequestHandle;
using speech::fixtures::TempDir;
using speech::fixtures::TestFamilies;
using speech::fixtures::TestModel;
using speech::fixtures::VoiceParamsHandle;

// Exercises the C interface as a caller would, with small test models in a temporary directory.
// ApiStream loads a detector and pushes audio of known length, so region times can be worked out
// from sample counts; ApiVoice makes a short recording and builds voice files from it. Most checks
// pair a status with the last error's message or parameter, read through two helpers, so they have
// to follow the failing call before another one replaces the error.
std::string last_error() { return speech_last_error(); }
// The parameter is null when an error names none. The placeholder avoids building a string from
// null and makes a mismatch readable.
std::string param() {
  const char* p = speech_last_error_param();
  return p ? p : "<none>";
}

class ApiStream : public ::testing::Test {
 protected:
  // Each test writes and loads a detector of its own. A failed ASSERT here keeps the test body
  // from running without a model.
  void SetUp() override {
    detector_path_ = speech::fixtures::write_test_model(dir_.path(), {"silero-vad"}, "d.gguf");
    detector_ = speech::fixtures::load_on_cpu(detector_path_);
    ASSERT_TRUE(detector_) << last_error();
  }

  DetectionHandle stream(int32_t rate = 16000) {
    RequestHandle r = speech::fixtures::request_of(detector_.get());
    speech_detection* d = nullptr;
    // EXPECT is used because a gtest ASSERT returns from the function without a value and so can't
    // stand in one that returns a handle.
    EXPECT_EQ(speech_detection_create(r.get(), rate, &d), SPEECH_OK) << last_error();
    return DetectionHandle(d);  // the request may go at once
  }

  // Members are destroyed in reverse order, so the model handle goes before the directory holding
  // its file, and both go before families_.
  TestFamilies families_;
  TempDir dir_;
  std::string detector_path_;
  ModelHandle detector_;
};

TEST_F(ApiStream, FindsRegionsAcrossPushes) {
  DetectionHandle d = stream();
  // At 16000 Hz, 800 samples last 0.05 s, so each full buffer moves the expected times by that
  // much.
  std::vector<float> quiet(800, 0.f), loud(800, 0.9f);
  ASSERT_EQ(speech_detection_push(d.get(), quiet.data(), quiet.size()), SPEECH_OK);
  // The first 100 loud samples open a region at 800 / 16000 = 0.05 s, but are too few for it to be
  // confirmed.
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), 100), SPEECH_OK);
  double start = -1;
  int32_t confirmed = -1;
  EXPECT_EQ(speech_detection_open_region(d.get(), &start, &confirmed), 1);
  EXPECT_DOUBLE_EQ(start, 0.05);
  EXPECT_EQ(confirmed, 0);
  EXPECT_EQ(speech_detection_open_region(d.get(), nullptr, nullptr), 1);
  // These 700 samples complete the 800 loud ones, so the first region must end at 1600 / 16000 =
  // 0.1 s although it was pushed in two pieces.
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), 700), SPEECH_OK);
  ASSERT_EQ(speech_detection_push(d.get(), quiet.data(), quiet.size()), SPEECH_OK);
  // Null with a count of 0 is a valid push and must not disturb the stream.
  ASSERT_EQ(speech_detection_push(d.get(), nullptr, 0), SPEECH_OK);
  // A second loud part with no quiet after it, so finish has to close it for the count to reach 2.
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), 160), SPEECH_OK);
  ASSERT_EQ(speech_detection_finish(d.get()), SPEECH_OK);
  ASSERT_EQ(speech_detection_region_count(d.get()), 2u);
  double end = 0;
  ASSERT_EQ(speech_detection_region(d.get(), 0, &start, &end), SPEECH_OK);
  EXPECT_DOUBLE_EQ(start, 0.05);
  EXPECT_DOUBLE_EQ(end, 0.1);
  // With two regions the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(speech_detection_region(d.get(), 2, &start, &end), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "there is no region 2; the detection has given 2");
  // Finishing leaves no region open.
  EXPECT_EQ(speech_detection_open_region(d.get(), &start, &confirmed), 0);

  // An ended stream refuses both more audio and a second finish, with a message that differs from
  // a failed stream's.
  EXPECT_EQ(speech_detection_push(d.get(), loud.data(), 1), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the detection has ended; start a new one for more audio");
  EXPECT_EQ(speech_detection_finish(d.get()), SPEECH_INVALID_ARGUMENT);
  // Null handles are accepted here: no regions, none open, and nothing to free.
  EXPECT_EQ(speech_detection_region_count(nullptr), 0u);
  EXPECT_EQ(speech_detection_open_region(nullptr, nullptr, nullptr), 0);
  speech_detection_free(nullptr);
}

TEST_F(ApiStream, ConvertsTheCallersRate) {
  DetectionHandle d = stream(48000);
  std::vector<float> loud(4800, 0.9f), quiet(4800, 0.f);
  // Three pushes of 1600 samples make 4800, which at 48000 Hz is 0.1 s of quiet. The 4800 loud
  // samples that follow last another 0.1 s, so the region should run from 0.1 to 0.2 s.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(speech_detection_push(d.get(), quiet.data(), 1600), SPEECH_OK);
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), loud.size()), SPEECH_OK);
  ASSERT_EQ(speech_detection_push(d.get(), quiet.data(), quiet.size()), SPEECH_OK);
  ASSERT_EQ(speech_detection_finish(d.get()), SPEECH_OK);
  ASSERT_EQ(speech_detection_region_count(d.get()), 1u);
  double start = 0, end = 0;
  ASSERT_EQ(speech_detection_region(d.get(), 0, &start, &end), SPEECH_OK);
  // Resampling softens the edges of the loud part, so the times may be off by 0.002 s, which is 32
  // samples at 16000 Hz.
  EXPECT_NEAR(start, 0.1, 0.002);
  EXPECT_NEAR(end, 0.2, 0.002);
}

// Everything pushed reaches the detector: at an equal rate in the same push, at another rate as
// the converted length once the stream finishes.
TEST_F(ApiStream, EveryPushedSampleReachesTheDetector) {
  RequestHandle r = speech::fixtures::request_of(detector_.get());
  // A low threshold keeps the softened ends of the converted audio counted as loud, so the
  // region's end shows the full converted length.
  ASSERT_EQ(speech_request_set_float(r.get(), speech::option_threshold, 0.1), SPEECH_OK);
  speech_detection* raw = nullptr;
  ASSERT_EQ(speech_detection_create(r.get(), 48000, &raw), SPEECH_OK) << last_error();
  DetectionHandle d(raw);
  // 48000 to 16000 Hz divides the length by 3, and 4801 / 3 is 1600.33, so the expected 1601
  // samples show that the remainder is rounded up, not dropped.
  std::vector<float> loud(4801, 0.9f);
  // Neither 2000 nor 2801 is a multiple of 3, so the converter has to carry its position from one
  // push to the next.
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), 2000), SPEECH_OK);
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), 2801), SPEECH_OK);
  ASSERT_EQ(speech_detection_finish(d.get()), SPEECH_OK);
  double start = -1, end = -1;
  ASSERT_EQ(speech_detection_region(d.get(), 0, &start, &end), SPEECH_OK);
  EXPECT_EQ(start, 0.0);
  EXPECT_DOUBLE_EQ(end, 1601.0 / 16000.0);

  DetectionHandle same = stream();
  // 500 loud samples and 100 quiet ones go in one push. The region must be closed before any
  // finish, at 500 / 16000 = 0.03125 s, which shows that nothing is held back when the rates are
  // equal.
  std::vector<float> mixed(500, 0.9f);
  mixed.resize(600, 0.f);
  ASSERT_EQ(speech_detection_push(same.get(), mixed.data(), mixed.size()), SPEECH_OK);
  ASSERT_EQ(speech_detection_region_count(same.get()), 1u);
  ASSERT_EQ(speech_detection_region(same.get(), 0, &start, &end), SPEECH_OK);
  EXPECT_DOUBLE_EQ(end, 500.0 / 16000.0);
}

// A stream of audio at a few hertz is refused as a request's audio is: each piece pushed would be
// resampled into thousands of times its size.
TEST_F(ApiStream, AStreamBelowTheLeastRateIsRefused) {
  // 8000 is the bound itself and is accepted; 4 and 7000 lie below it.
  for (const int32_t rate : {4, 7000, 8000}) {
    RequestHandle r = speech::fixtures::request_of(detector_.get());
    speech_detection* d = nullptr;
    const int32_t status = speech_detection_create(r.get(), rate, &d);
    // Frees the stream in the accepted case; after a refusal d is null and this does nothing.
    speech_detection_free(d);
    if (rate >= 8000) {
      EXPECT_EQ(status, SPEECH_OK) << last_error();
      continue;
    }
    EXPECT_EQ(status, SPEECH_INVALID_ARGUMENT) << rate;
    EXPECT_EQ(last_error(), "audio at " + std::to_string(rate) + " Hz is below the 8000 Hz a recording of speech has at "
                            "least; convert it to 8000 Hz or more");
    EXPECT_EQ(param(), "audio");
  }
}

TEST_F(ApiStream, CreateChecksAndFailedStreams) {
  // An invalid pointer that is not null, to show that create clears the output even when the
  // request is refused. It must not be dereferenced or freed.
  speech_detection* d = reinterpret_cast<speech_detection*>(1);
  EXPECT_EQ(speech_detection_create(nullptr, 16000, &d), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(last_error(), "request is NULL");
  RequestHandle r = speech::fixtures::request_of(detector_.get());
  EXPECT_EQ(speech_detection_create(r.get(), 16000, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "detection is NULL");
  EXPECT_EQ(speech_detection_create(r.get(), 0, &d), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "audio");
  const float one = 0.f;
  // One sample is enough for the request to count as having audio, which a stream refuses.
  ASSERT_EQ(speech_request_set_audio(r.get(), &one, 1, 16000), SPEECH_OK);
  EXPECT_EQ(speech_detection_create(r.get(), 16000, &d), SPEECH_INVALID_ARGUMENT);
  // rfind with position 0 finds the text only at the start, so a result of 0 means the message
  // begins with it.
  EXPECT_EQ(last_error().rfind("the request has audio, which a detection of audio given a piece at a time leaves "
                               "unused",
                               0),
            0u);

  // A recognition model can't start a detection, and the error points to the function that suits
  // the model.
  ModelHandle listener = speech::fixtures::load_on_cpu(speech::fixtures::write_test_model(dir_.path(), {"qwen3-asr"}));
  RequestHandle wrong = speech::fixtures::request_of(listener.get());
  EXPECT_EQ(speech_detection_create(wrong.get(), 16000, &d), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model is a model of speech recognition and detects no speech; use speech_transcribe() to "
                          "recognize speech with it");

  DetectionHandle s = stream();
  const float nan = NAN;
  // A null pointer with a count above 0 is refused before the stream is touched. The next push
  // still gets as far as its sample's value, which shows that the stream stayed open.
  EXPECT_EQ(speech_detection_push(s.get(), nullptr, 2), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "samples is NULL");
  // The NaN is refused while the piece is being processed, and that marks the stream failed.
  EXPECT_EQ(speech_detection_push(s.get(), &nan, 1), SPEECH_OUT_OF_RANGE);
  // The sample is valid this time; the refusal comes from the failure before it, and finish is
  // refused in the same way.
  EXPECT_EQ(speech_detection_push(s.get(), &one, 1), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the detection failed in an earlier call and takes no more audio; free it and start a new one");
  EXPECT_EQ(speech_detection_finish(s.get()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the detection failed in an earlier call and takes no more audio; free it and start a new one");
}

TEST_F(ApiStream, StreamKeepsItsModelAlive) {
  DetectionHandle d = stream();
  // Drops the test's own handle. The engine count stays at 1 because the stream holds the model,
  // and the pushes below must still work.
  detector_.reset();
  EXPECT_EQ(TestFamilies::live_engines().load(), 1);
  std::vector<float> loud(400, 0.9f);
  ASSERT_EQ(speech_detection_push(d.get(), loud.data(), loud.size()), SPEECH_OK);
  ASSERT_EQ(speech_detection_finish(d.get()), SPEECH_OK);
  EXPECT_EQ(speech_detection_region_count(d.get()), 1u);
  // The stream was the last holder, so freeing it must bring the count to 0. The count belongs to
  // TestFamilies as a whole, so another live engine would break this check.
  d.reset();
  EXPECT_EQ(TestFamilies::live_engines().load(), 0);
}

// Gives each test a synthesis model, a recording and empty voice parameters.
class ApiVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    model_path_ = speech::fixtures::write_test_model(dir_.path(), {"irodori-tts"}, "s.gguf");
    wave_ = dir_.file("ref.wav");
    // Needs sox on the path. 0.05 s at 16000 Hz is 800 samples, the number that appears in the
    // voice file checked further down.
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + wave_ + " synth 0.05 sine 300 2>/dev/null").c_str()), 0);
    speech_voice_params* p = nullptr;
    ASSERT_EQ(speech_voice_params_create(&p), SPEECH_OK);
    params_.reset(p);
  }
  TestFamilies families_;
  TempDir dir_;
  std::string model_path_, wave_;
  VoiceParamsHandle params_;
};

// The setters depend on what was added before them, so the order of these calls is part of the
// test.
TEST_F(ApiVoice, ParameterSetters) {
  speech_voice_params* p = params_.get();
  EXPECT_EQ(speech_voice_params_set_transcript(p, "hi"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "a transcript belongs to the reference added last, and none was; add the reference first");
  EXPECT_EQ(param(), "transcript");
  EXPECT_EQ(speech_voice_params_set_speaker(p, 0), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "speaker");
  ASSERT_EQ(speech_voice_params_add_voice_file(p, "v.gguf"), SPEECH_OK);
  // A voice file is no reference, so a transcript still has nothing to belong to, while a speaker
  // can now be set.
  EXPECT_EQ(speech_voice_params_set_transcript(p, "hi"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(speech_voice_params_set_speaker(p, 0), SPEECH_OK);
  EXPECT_EQ(speech_voice_params_set_speaker(p, -1), SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(last_error(), "the speaker is -1; speakers are numbered from 0");
  ASSERT_EQ(speech_voice_params_add_reference(p, wave_.c_str()), SPEECH_OK);
  EXPECT_EQ(speech_voice_params_set_transcript(p, "hi"), SPEECH_OK);
  // A transcript can be set again for the same reference.
  EXPECT_EQ(speech_voice_params_set_transcript(p, "hello"), SPEECH_OK);
  EXPECT_EQ(speech_voice_params_add_reference(p, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "path is NULL");
  EXPECT_EQ(param(), "references");
  EXPECT_EQ(speech_voice_params_set_loudness(p, INFINITY), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the loudness is not a finite number of LUFS");
  EXPECT_EQ(speech_voice_params_set_loudness(nullptr, -23), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "params is NULL");

  std::vector<float> values(8, 0.5f);
  // The last two arguments are the number of tokens and the values in each; 0 tokens is refused
  // though the pointer is good.
  EXPECT_EQ(speech_voice_params_set_embedding(p, values.data(), 0, 8), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the embedding has no tokens or no values in a token");
  // The message counts through the flat array: in 2 tokens of 4 values, value 5 is the second
  // value of the second token.
  values[5] = NAN;
  EXPECT_EQ(speech_voice_params_set_embedding(p, values.data(), 2, 4), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "value 5 of the embedding is not a finite number");
  EXPECT_EQ(param(), "embedding");
  // A size whose product wraps around is refused instead of read past the values.
  EXPECT_EQ(speech_voice_params_set_embedding(p, values.data(), SIZE_MAX / 2 + 2, 2), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "embedding");
  // The NaN is replaced so that the same 2 by 4 shape is now accepted.
  values[5] = 1.0f;
  EXPECT_EQ(speech_voice_params_set_embedding(p, values.data(), 2, 4), SPEECH_OK);
  speech_voice_params_free(nullptr);
}

// Each call repairs the fault found before it or brings in a new one, and the reported parameter
// shows which check answered.
TEST_F(ApiVoice, MakeChecksInOrder) {
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), nullptr, "v", nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "voice is NULL");
  // Parameters with neither references nor an embedding are reported under references.
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), params_.get(), "v", nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "references");
  std::vector<float> values(4, 0.5f);
  ASSERT_EQ(speech_voice_params_set_embedding(params_.get(), values.data(), 1, 4), SPEECH_OK);
  // Asking to keep the loudness counts as a loudness setting, which conflicts with a voice made
  // from an embedding.
  ASSERT_EQ(speech_voice_params_keep_loudness(params_.get()), SPEECH_OK);
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), params_.get(), "v", nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "a voice of an embedding has no references and no loudness; make it of the embedding alone or "
                          "of references alone");

  // New parameters are needed because params_ now holds an embedding, which can't be combined with
  // references.
  VoiceParamsHandle refs;
  speech_voice_params* p = nullptr;
  ASSERT_EQ(speech_voice_params_create(&p), SPEECH_OK);
  refs.reset(p);
  ASSERT_EQ(speech_voice_params_add_reference(p, wave_.c_str()), SPEECH_OK);
  EXPECT_EQ(speech_voice_make(nullptr, p, "v", nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "model_path");
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), p, nullptr, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "voice_path");
  const std::string listener = speech::fixtures::write_test_model(dir_.path(), {"qwen3-asr"}, "l.gguf");
  // The model file can be read but its family takes no recordings, so the status is unsupported;
  // the model file that doesn't exist, below, gives an IO error instead.
  EXPECT_EQ(speech_voice_make(listener.c_str(), p, dir_.file("v").c_str(), nullptr), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), listener + " is a model of qwen3-asr, which takes no voices made from recordings");
  EXPECT_EQ(param(), "model_path");
  EXPECT_EQ(speech_voice_make(dir_.file("none.gguf").c_str(), p, dir_.file("v").c_str(), nullptr), SPEECH_IO);
  EXPECT_EQ(param(), "model_path");
}

// A failed voice file leaves nothing under its name, and an earlier file there stays whole.
TEST_F(ApiVoice, VoiceFileAppearsOnlyWhenWhole) {
  speech_voice_params* p = params_.get();
  ASSERT_EQ(speech_voice_params_add_reference(p, wave_.c_str()), SPEECH_OK);
  const std::string voice = dir_.file("voice.bin");
  // A good file is made first, so that later failures have something they could damage.
  ASSERT_EQ(speech_voice_make(model_path_.c_str(), p, voice.c_str(), nullptr), SPEECH_OK) << last_error();
  const std::string good = tovami::testsupport::ReadFile(voice);
  EXPECT_EQ(good, "test voice\n800\n0\n");

  // This transcript makes the test model fail while the voice is being made. The same run is tried
  // over the good file and under a new name.
  ASSERT_EQ(speech_voice_params_set_transcript(p, "fail"), SPEECH_OK);
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), p, voice.c_str(), nullptr), SPEECH_MODEL_FILE);
  EXPECT_EQ(tovami::testsupport::ReadFile(voice), good);
  const std::string fresh = dir_.file("fresh.bin");
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), p, fresh.c_str(), nullptr), SPEECH_MODEL_FILE);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // Counting the regular files also catches a temporary file left behind under some other name.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u);  // the model, the recording and the one good voice

  // This transcript brings the failure on at the voice path, so the status is IO and the error
  // names voice_path instead of reporting a model fault.
  ASSERT_EQ(speech_voice_params_set_transcript(p, "fail at the path"), SPEECH_OK);
  EXPECT_EQ(speech_voice_make(model_path_.c_str(), p, fresh.c_str(), nullptr), SPEECH_IO);
  EXPECT_EQ(last_error(), "cannot finish " + fresh + "; try again");
  EXPECT_EQ(param(), "voice_path");
  EXPECT_FALSE(std::filesystem::exists(fresh));

  const std::string no_folder = dir_.file("missing/voice.bin");
  // Replaces the failing transcript, so that the refusal comes from the folder that doesn't exist.
  speech_voice_params_set_transcript(p, "ok");
  EXPECT_NE(speech_voice_make(model_path_.c_str(), p, no_folder.c_str(), nullptr), SPEECH_OK);
}

}  // namespace
