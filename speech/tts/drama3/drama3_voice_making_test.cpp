/*
 * Runs voice making end to end on the CPU backend, with a fixture model and generated tones
 * written to a temporary folder. Successful voices are read back and their codes compared with a
 * direct run of the codec on the same recording, so no expected codes are written down here.
 * Refused calls go through one helper, which hands back the error for its code, parameter and
 * message to be checked and makes sure that no voice file was left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/core/wave.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_keys_test_util.h"
#include "speech/tts/drama3/drama3_voice.h"

#include "ggml-cpu.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

// A sine of amplitude 0.5 that advances f radians per sample. Zero samples give an empty vector,
// which the test for a recording without audio uses.
std::vector<float> tone(size_t n, float f) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(f * static_cast<float>(i));
  return s;
}

// GoogleTest builds a new fixture for each test, so a test may change model_path or leave files in
// dir without affecting the next.
class Drama3VoiceMaking : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.reset(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), 1);
    model_path = fixtures::drama3_writer(fx).write_to(dir.path(), "model.gguf");
  }
  // Written at the fixture's rate. The order test encodes the file's samples without resampling
  // and expects the same codes, so this rate has to be the codec's.
  std::string recording(const std::string& name, size_t samples, float f = 0.3f) {
    const std::string path = dir.file(name);
    drama3_test::write_wave(path, tone(samples, f), fx.sample_rate);
    return path;
  }
  // Expects the call to throw an Error and returns it. If the call succeeds, the failure is
  // recorded and a placeholder error is returned, so the calling test still runs on.
  Error refusal(const std::vector<Drama3ReferenceSource>& sources, const std::string& voice = "voice.gguf") {
    try {
      write_drama3_voice(model_path, sources, dir.file(voice), backend.get());
    } catch (const Error& e) {
      // Holds only while no earlier call has made a file of this name, so voices that are meant to
      // succeed in the same test need another one.
      EXPECT_FALSE(std::filesystem::exists(dir.file(voice)));
      return e;
    }
    ADD_FAILURE() << "no refusal";
    return Error(ErrorCode::invalid_argument, "");
  }

  fixtures::TempDir dir;
  fixtures::Drama3Fixture fx;
  fixtures::BackendHandle backend;
  std::string model_path;
};

TEST_F(Drama3VoiceMaking, RecordingsKeepTheirOrderAndCodes) {
  // 1 sample gives one frame, exactly 2 hops give two.
  const std::string a = recording("a.wav", 1);
  const std::string b = recording("b.wav", 8, 0.7f);
  const std::string voice = dir.file("voice.gguf");
  // The speakers are given as 1 and then 0, so a result sorted by speaker would fail the checks
  // below.
  write_drama3_voice(model_path, {{0, a, "first words", 1}, {0, b, "second", 0}}, voice, backend.get());

  const auto model = ModelFile::load(model_path, backend.get(), drama3_file_layout());
  Drama3Codec codec(*model, backend.get());
  // The frame counts below depend on this hop: 8 samples are exactly two frames only when it is 4.
  ASSERT_EQ(codec.hop_length(), 4);
  const auto read = read_drama3_voice(voice, *model);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].speaker, 1);
  EXPECT_EQ(read[0].transcript, "first words");
  EXPECT_EQ(read[0].frames, 1);
  EXPECT_EQ(read[0].codes, codec.encode(read_wave_file(a).mono()));
  EXPECT_EQ(read[1].speaker, 0);
  EXPECT_EQ(read[1].frames, 2);
  EXPECT_EQ(read[1].codes, codec.encode(read_wave_file(b).mono()));
  // read_drama3_voice does not return the device kind, so the key is looked up in the file itself.
  const auto keys = open_gguf(voice, false);
  EXPECT_STREQ(gguf_get_val_str(keys.keys.get(), gguf_find_key(keys.keys.get(), "drama3-voice.device_kind")), "cpu");

  // A voice file of one speaker gives that speaker to all its references; others keep theirs.
  const std::string one = dir.file("one.gguf");
  // Made as speaker 1, so the 0 given in the merge below shows as a change.
  write_drama3_voice(model_path, {{0, a, "x", 1}}, one, backend.get());
  const std::string merged = dir.file("merged.gguf");
  // The first source contributes one reference, renumbered from 1 to 0, and the second its own
  // two, 1 and 0, which gives 0, 1, 0 in the order of the sources.
  write_drama3_voice(model_path, {{1, one, std::nullopt, 0}, {1, voice, std::nullopt, std::nullopt}}, merged,
                     backend.get());
  const auto m = read_drama3_voice(merged, *model);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].speaker, 0);
  EXPECT_EQ(m[1].speaker, 1);
  EXPECT_EQ(m[2].speaker, 0);
  // Codes taken from a voice file arrive unchanged in the merged one.
  EXPECT_EQ(m[2].codes, read[1].codes);
}

TEST_F(Drama3VoiceMaking, RefusalsNameTheirParameter) {
  // At a hop of 4 this is 10 frames, short enough that even two such references leave the prompt
  // room.
  const std::string a = recording("a.wav", 40);
  const std::string missing = dir.file("missing.wav");
  {
    // Before anything is read: the file does not even exist.
    const Error e = refusal({{0, missing, std::nullopt, std::nullopt}});
    EXPECT_EQ(e.parameter(), "transcript");
    EXPECT_EQ(e.message(), missing + " has no transcript; give the words it speaks, which Drama 3 reads beside it");
  }
  {
    const Error e = refusal({{0, a, "hello <|speaker:1|> there", std::nullopt}});
    EXPECT_EQ(e.parameter(), "transcript");
    EXPECT_EQ(e.message(), "the transcript of " + a + " holds a speaker tag; give the recording's speaker as its number instead");
  }
  {
    const Error e = refusal({{0, a, "  ", std::nullopt}});
    EXPECT_EQ(e.parameter(), "transcript");
    EXPECT_EQ(e.message(), "the transcript of " + a + " is empty; give it words to speak");
  }
  {
    // The fixture has two speakers, so this is the first number out of range.
    const Error e = refusal({{0, a, "ok", static_cast<int32_t>(fx.speakers)}});
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "speaker");
    EXPECT_EQ(e.message(), "the speaker 2 is past the model's, 0 to 1");
  }
  {
    // With a valid transcript the same missing path now gets as far as reading, and the failure is
    // an io error.
    const Error e = refusal({{0, missing, "ok", std::nullopt}});
    EXPECT_EQ(e.code(), ErrorCode::io);
    EXPECT_EQ(e.parameter(), "references");
  }
  {
    const std::string empty = recording("empty.wav", 0);
    const Error e = refusal({{0, empty, "ok", std::nullopt}});
    EXPECT_EQ(e.parameter(), "references");
    EXPECT_EQ(e.message(), empty + " holds no audio; give a recording of the speaker");
  }
  {
    // Speakers 0 and 1 in one file, and a speaker given to it.
    const std::string two = dir.file("two.gguf");
    // This voice has to succeed, so it is made directly and not through refusal.
    write_drama3_voice(model_path, {{0, a, "x", 0}, {0, a, "y", 1}}, two, backend.get());
    const Error e = refusal({{1, two, std::nullopt, 1}});
    EXPECT_EQ(e.parameter(), "speaker");
    EXPECT_EQ(e.message(), two + " holds speakers 0 and 1, and a speaker is given to a voice file of one speaker "
                                 "alone; leave it out to keep its speakers");
  }
  {
    // Long references leave no room: refused before the codec encodes them.
    const std::string longer = recording("long.wav", 4 * fx.max_prompt_rows);
    // At a hop of 4 this recording has as many frames as the prompt may have rows, which leaves
    // nothing for a text.
    const Error e = refusal({{0, longer, "ok", std::nullopt}});
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "references");
    EXPECT_EQ(e.message(), "the references leave a prompt no room for a text; give shorter references");
  }
  {
    // Stays last, because each later call in this test would use the missing model.
    model_path = dir.file("nowhere.gguf");
    const Error e = refusal({{0, a, "ok", std::nullopt}});
    EXPECT_EQ(e.parameter(), "model_path");
  }
}

TEST_F(Drama3VoiceMaking, FailedWriteLeavesNothing) {
  const std::string a = recording("a.wav", 40);
  // The sources are valid, so the call gets through encoding and fails only when it writes into a
  // folder that does not exist.
  const Error e = refusal({{0, a, "ok", std::nullopt}}, "no/such/folder/voice.gguf");
  EXPECT_EQ(e.code(), ErrorCode::io);
  EXPECT_EQ(e.parameter(), "voice_path");
  // The helper looks only for the voice file; this also shows that no parent folder was created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

}  // namespace
}  // namespace speech
