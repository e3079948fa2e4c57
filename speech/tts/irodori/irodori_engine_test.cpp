// Irodori-TTS through the flat interface: loading with warm-up, the options a file offers, the
// voice none, and a voice made by speech_voice_make of an espeak-ng recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/error.h"
#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/test_family.h"
#include "speech/tts/irodori/irodori_model.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;

// A std::string cannot be built from a null pointer, so a null from speech_last_error becomes the
// empty string and the result can be streamed or searched at once.
std::string last_error() { return speech_last_error() ? speech_last_error() : ""; }

// One Heard serves one run: speak passes its address as the user pointer of both callbacks, so it
// has to outlive the synthesis.
struct Heard {
  size_t samples = 0;
  std::vector<double> progress;
  // How many progress reports pass before on_progress asks to stop. A negative value never asks.
  int stop_at_progress = -1;
};

// Adds up the sizes and ignores the samples, so the total is the same whether the audio comes in
// one piece or in several.
int32_t on_audio(const float*, size_t n, void* user) {
  static_cast<Heard*>(user)->samples += n;
  return 0;
}

// Records the report before deciding, so the count compared includes the current one. With
// stop_at_progress 1 the first report gives 1 > 1 and returns 0, and the second gives 2 > 1 and
// returns 1.
int32_t on_progress(double fraction, void* user) {
  Heard* h = static_cast<Heard*>(user);
  h->progress.push_back(fraction);
  return h->stop_at_progress >= 0 && static_cast<int>(h->progress.size()) > h->stop_at_progress ? 1 : 0;
}

// Synthesizes a fixed half second with the voice; the samples heard, or the status.
int32_t speak(speech_model* model, const char* voice, Heard& heard, double seconds = 0.5) {
  fixtures::RequestHandle request = fixtures::request_of(model);
  speech_request_set_text(request.get(), "abc");
  // A voice refused here ends the run before synthesis. The caller gets one status and cannot tell
  // from it which of the two steps failed.
  if (const int32_t set = speech_request_set_string(request.get(), option_voice, voice); set != SPEECH_OK) return set;
  // At the fixture's 16000 samples a second, the default of 0.5 s makes the 8000 samples that the
  // tests compare exactly.
  speech_request_set_float(request.get(), option_seconds, seconds);
  speech_request_set_bool(request.get(), option_keep_tail, 1);
  speech_request_set_progress(request.get(), on_progress, &heard);
  const int32_t status = speech_synthesize(request.get(), on_audio, &heard);
  // The stop reason is looked up on success alone, so a cancelled or refused run reports just its
  // status. The result belongs to the request, so it is read while the handle still lives.
  if (status == SPEECH_OK) {
    EXPECT_EQ(speech_result_stop(speech_request_result(request.get())), SPEECH_STOP_COMPLETE);
  }
  return status;
}

TEST(IrodoriEngine, SpeaksWithTheVoiceNone) {
  // The tests that load through the speech_ functions install the family first. VoiceFilesAndNames
  // builds the engine itself and goes without.
  install_irodori_tts_family();
  TempDir dir;
  IrodoriFixture f;
  // This flag is what gives the file the voice none; OptionsFollowTheFile loads a file without it
  // and counts 0 voices.
  f.null_speaker = true;
  // Patches longer than warm-up's 25 frames still warm up.
  f.patch_size = 30;
  const std::string path = fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf");
  fixtures::ModelHandle model = fixtures::load_on_cpu(path, true);
  ASSERT_NE(model, nullptr) << last_error();
  fixtures::InfoHandle info = fixtures::info_of(model.get());
  ASSERT_EQ(speech_model_info_voice_count(info.get()), 1u);
  EXPECT_STREQ(speech_model_info_voice_name(info.get(), 0), "none");
  EXPECT_STREQ(speech_model_info_voice_description(info.get(), 0), "speaks without a reference recording");
  EXPECT_EQ(speech_model_info_incremental(info.get()), 0);
  EXPECT_EQ(speech_model_info_voice_recordings(info.get()), 1);
  EXPECT_STREQ(speech_model_info_voice_codec(info.get()), f.codec_sha256.c_str());
  EXPECT_EQ(speech_model_info_max_text_tokens(info.get()), 64u);
  size_t tokens = 0;
  ASSERT_EQ(speech_count_tokens(info.get(), "abc", &tokens), SPEECH_OK);
  // A lower bound is enough here: the exact count depends on the pieces in the fixture's
  // tokenizer.
  EXPECT_GE(tokens, 2u);
  Heard heard;
  ASSERT_EQ(speak(model.get(), "none", heard), SPEECH_OK) << last_error();
  EXPECT_EQ(heard.samples, 8000u);
  // Both ends are compared without tolerance, so a run has to report exactly 0 first and exactly 1
  // last.
  EXPECT_EQ(heard.progress.front(), 0.0);
  EXPECT_EQ(heard.progress.back(), 1.0);
  // A progress callback that asks to stop cancels the run.
  Heard stopped;
  // The first report passes and the second asks to stop. The zero samples checked below show that
  // no audio is handed over before the cancellation takes hold.
  stopped.stop_at_progress = 1;
  EXPECT_EQ(speak(model.get(), "none", stopped), SPEECH_CANCELLED);
  EXPECT_EQ(stopped.samples, 0u);
}

// Loads two files and compares what they offer. The first keeps the fixture's guidance options and
// has neither captions nor a null speaker; the second is a meanflow file with both.
TEST(IrodoriEngine, OptionsFollowTheFile) {
  install_irodori_tts_family();
  TempDir dir;
  IrodoriFixture f;
  const std::string path = fixtures::irodori_writer(f).write_to(dir.path(), "rf.gguf");
  fixtures::ModelHandle model = fixtures::load_on_cpu(path);
  ASSERT_NE(model, nullptr) << last_error();
  fixtures::InfoHandle info = fixtures::info_of(model.get());
  double lo = 0, hi = 0;
  int32_t exclusive = 0;
  ASSERT_EQ(speech_model_info_option_range(info.get(), option_cfg_scale_text, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(lo, 0);
  // The largest finite float, written as a double. Each float has an exact double, so plain
  // equality works here and for the smallest normal float below.
  EXPECT_EQ(hi, 3.4028234663852886e38);
  ASSERT_EQ(speech_model_info_option_range(info.get(), option_truncation_factor, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(lo, 1.1754943508222875e-38);
  EXPECT_EQ(exclusive, 0);
  ASSERT_EQ(speech_model_info_option_range(info.get(), option_duration_scale, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(lo, 0);
  // Here the limit is 0 itself with the exclusive flag set, while the truncation factor above has
  // a tiny positive limit and the flag clear.
  EXPECT_EQ(exclusive, 1);
  EXPECT_EQ(hi, std::numeric_limits<double>::infinity());
  // 16000 x 4 s over 64 samples a frame.
  ASSERT_EQ(speech_model_info_option_range(info.get(), option_tail_window_size, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(hi, 1000);
  ASSERT_EQ(speech_model_info_option_range(info.get(), option_speaker_kv_max_layers, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(hi, 2);
  double cfg = 0;
  ASSERT_EQ(speech_model_info_option_default_float(info.get(), option_cfg_scale_text, &cfg), SPEECH_OK);
  EXPECT_EQ(cfg, 3.0);
  int64_t steps = 0;
  ASSERT_EQ(speech_model_info_option_default_int(info.get(), option_steps, &steps), SPEECH_OK);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(speech_model_info_option_choice_count(info.get(), option_cfg_guidance_mode), 3u);
  // The choice is fetched by index, so this also pins the order in which the choices are listed.
  EXPECT_STREQ(speech_model_info_option_choice(info.get(), option_speaker_uncond_mode, 1), "noise");
  // Neither option for instructions is taken by this file. The meanflow file below sets caption
  // and does take option_instructions.
  EXPECT_EQ(speech_model_takes_option(info.get(), option_instructions), 0);
  EXPECT_EQ(speech_model_takes_option(info.get(), option_cfg_scale_instructions), 0);
  // Without the null speaker there is no voice none.
  EXPECT_EQ(speech_model_info_voice_count(info.get()), 0u);
  Heard heard;
  EXPECT_NE(speak(model.get(), "none", heard), SPEECH_OK);
  EXPECT_NE(last_error().find("which lacks the null speaker that the voice none speaks with without a reference"),
            std::string::npos)
      << last_error();

  IrodoriFixture mf;
  mf.flow = "meanflow";
  mf.caption = true;
  mf.null_speaker = true;
  fixtures::ModelHandle meanflow = fixtures::load_on_cpu(fixtures::irodori_writer(mf).write_to(dir.path(), "mf.gguf"));
  ASSERT_NE(meanflow, nullptr) << last_error();
  fixtures::InfoHandle mi = fixtures::info_of(meanflow.get());
  // Walks the option ids as integers, so it depends on their order in the enumeration. Of this
  // run, only the ids from option_keep_tail to option_tail_mean_threshold are taken by a meanflow
  // file; an id added inside either range is tested too.
  for (int32_t id = option_cfg_scale_text; id <= option_cfg_scale_instructions; ++id) {
    const bool kept = id >= option_keep_tail && id <= option_tail_mean_threshold;
    EXPECT_EQ(speech_model_takes_option(mi.get(), id), kept ? 1 : 0) << id;
  }
  EXPECT_EQ(speech_model_takes_option(mi.get(), option_instructions), 1);
  Heard spoken;
  ASSERT_EQ(speak(meanflow.get(), "none", spoken), SPEECH_OK) << last_error();
  EXPECT_EQ(spoken.samples, 8000u);
}

// The shell's command -v exits with 0 when it finds the program, and the path it prints is thrown
// away.
bool has(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0; }

TEST(IrodoriEngine, SpeaksWithAVoiceMadeOfARecording) {
  // Without either tool there is no recording to test with, so the test is skipped and not failed.
  if (!has("espeak-ng") || !has("sox")) GTEST_SKIP() << "espeak-ng and sox make the recording; run scripts/bootstrap";
  install_irodori_tts_family();
  TempDir dir;
  IrodoriFixture f;
  const std::string path = fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf");
  const std::string raw = dir.file("raw.wav");
  const std::string recording = dir.file("me.wav");
  // sox turns the speech into 44100 Hz stereo, which differs from the model's 16000 Hz, so making
  // the voice has to cope with another rate and a second channel. The && keeps sox from running
  // when espeak-ng fails, and the exit status covers both.
  const std::string command = "espeak-ng -w '" + raw + "' 'Good morning, this is my voice.' && sox '" + raw +
                              "' -r 44100 -c 2 '" + recording + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fixtures::VoiceParamsHandle params;
  {
    // The create call writes to a plain pointer, and the handle then takes it over and frees it.
    // The block keeps that pointer from being used afterwards.
    speech_voice_params* p = nullptr;
    ASSERT_EQ(speech_voice_params_create(&p), SPEECH_OK);
    params.reset(p);
  }
  ASSERT_EQ(speech_voice_params_add_reference(params.get(), recording.c_str()), SPEECH_OK);
  // Both calls of speech_voice_make use these parameters, so they are freed by hand after the
  // second.
  speech_model_params* cpu = nullptr;
  speech_model_params_create(&cpu);
  speech_model_params_set_device(cpu, "cpu");
  speech_model_params_set_threads(cpu, 2);
  const std::string voice = dir.file("me.gguf");
  ASSERT_EQ(speech_voice_make(path.c_str(), params.get(), voice.c_str(), cpu), SPEECH_OK) << last_error();
  // Transcripts belong to other families.
  fixtures::VoiceParamsHandle with_text;
  {
    speech_voice_params* p = nullptr;
    speech_voice_params_create(&p);
    with_text.reset(p);
  }
  speech_voice_params_add_reference(with_text.get(), recording.c_str());
  speech_voice_params_set_transcript(with_text.get(), "Good morning");
  EXPECT_NE(speech_voice_make(path.c_str(), with_text.get(), dir.file("t.gguf").c_str(), cpu), SPEECH_OK);
  // The message is read straight after the refused call, before another call could replace it.
  EXPECT_EQ(last_error(), "Irodori-TTS makes a voice of WAVE files alone, without transcripts; give it the recordings");
  speech_model_params_free(cpu);

  fixtures::ModelHandle model = fixtures::load_on_cpu(path);
  ASSERT_NE(model, nullptr) << last_error();
  // A voice can be added from the file made above or straight from the recording. Both have to
  // speak, and for the same length.
  ASSERT_EQ(speech_voice_add(model.get(), "me", voice.c_str()), SPEECH_OK) << last_error();
  ASSERT_EQ(speech_voice_add(model.get(), "direct", recording.c_str()), SPEECH_OK) << last_error();
  for (const char* name : {"me", "direct"}) {
    Heard heard;
    ASSERT_EQ(speak(model.get(), name, heard), SPEECH_OK) << name << ": " << last_error();
    EXPECT_EQ(heard.samples, 8000u) << name;
  }
}

// The first voice filed under a name stays; an embedding wins over references.
TEST(IrodoriEngine, VoiceFilesAndNames) {
  TempDir dir;
  IrodoriFixture f;
  const std::string path = fixtures::irodori_writer(f).write_to(dir.path(), "m.gguf");
  // The test owns this backend and lends it to the engine. The inner block destroys the engine
  // before ggml_backend_free runs.
  ggml_backend_t cpu = ggml_backend_cpu_init();
  {
    VoiceParams params;
    // An embedding holds embedding_tokens rows of speaker_dim values, so two tokens need 2 *
    // speaker_dim floats.
    params.embedding.assign(2 * f.speaker_dim, 0.5f);
    params.embedding_tokens = 2;
    // No such file exists, so the call below succeeds only if the reference is left unread once an
    // embedding is given.
    params.references.push_back({VoiceReference::recording, dir.file("missing.wav"), std::nullopt, std::nullopt});
    make_irodori_tts_voice_file(path, params, dir.file("a.gguf"), cpu);
    // The second file differs in both rows and values, 3 of -0.5 against 2 of 0.5, so the checks
    // at the end can tell which one the engine holds.
    params.embedding.assign(3 * f.speaker_dim, -0.5f);
    params.embedding_tokens = 3;
    make_irodori_tts_voice_file(path, params, dir.file("b.gguf"), cpu);
    VoiceParams refused;
    refused.references.push_back({VoiceReference::voice_file, dir.file("a.gguf"), std::nullopt, std::nullopt});
    try {
      make_irodori_tts_voice_file(path, refused, dir.file("c.gguf"), cpu);
      // Reached only when nothing was thrown; without it an accepted voice file would go
      // unnoticed.
      ADD_FAILURE() << "a voice file as a reference passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), "references");
      EXPECT_EQ(e.message(), "Irodori-TTS makes a voice of WAVE files alone, without voice files; give it the recordings");
    }
    refused.references[0] = {VoiceReference::recording, dir.file("a.wav"), std::nullopt, 2};
    EXPECT_THROW(make_irodori_tts_voice_file(path, refused, dir.file("c.gguf"), cpu), Error);
    IrodoriTtsEngine engine(path, cpu);
    EXPECT_TRUE(engine.voices().empty());
    EXPECT_EQ(engine.make_voice("x", dir.file("a.gguf")), "");
    // A name already taken is no error: the call returns the empty string as the first did, and
    // the voice stays as it was.
    EXPECT_EQ(engine.make_voice("x", dir.file("b.gguf")), "");
    EXPECT_EQ(engine.voices().at("x").rows, 2);
    EXPECT_EQ(engine.voices().at("x").speaker.front(), 0.5f);
  }
  ggml_backend_free(cpu);
}

// One block and one head in every network synthesise, on both backbones.
TEST(IrodoriEngine, SpeaksOnTheSmallestShapes) {
  install_irodori_tts_family();
  TempDir dir;
  for (const char* backbone : {"modernbert", "t5gemma2"}) {
    IrodoriFixture f;
    f.backbone = backbone;
    f.null_speaker = true;
    f.text_layers = 1;
    // The reader wants one entry per text layer, so this list shrinks together with text_layers.
    f.layer_global = {1};
    f.text_heads = 1;
    f.text_kv_heads = 1;
    f.speaker_layers = 1;
    f.speaker_heads = 1;
    f.duration_layers = 1;
    f.dit_layers = 1;
    f.dit_heads = 1;
    // Each backbone gets its own file name, because both files share one directory.
    const std::string path = fixtures::irodori_writer(f).write_to(dir.path(), std::string(backbone) + ".gguf");
    fixtures::ModelHandle model = fixtures::load_on_cpu(path, true);
    ASSERT_NE(model, nullptr) << backbone << ": " << last_error();
    Heard heard;
    // EXPECT lets the loop go on to the second backbone after a failure, while the ASSERT on
    // loading ends the test.
    EXPECT_EQ(speak(model.get(), "none", heard), SPEECH_OK) << backbone << ": " << last_error();
    EXPECT_GT(heard.samples, 0u);
  }
}

}  // namespace
}  // namespace speech
