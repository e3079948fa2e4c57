/*
 * Tests the family end to end on tiny model files, largely through the C interface and in one case
 * on Drama3Engine itself. A Drama3Fixture is written into the test's own temporary directory,
 * loaded on the CPU and spoken with, often through speak or samples_of, which fix the seed and
 * collect audio by callback. The fixture's codec makes 4 samples a frame at 16000 Hz, so lengths
 * are checked as exact sample counts. Drama3End::never lets a synthesis run to max_seconds, while
 * Drama3End::first ends it before any audio. SetUp installs the family first, since loading goes
 * through the family table.
 */
#include "speech/tts/drama3/drama3_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/error.h"
#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/process_threads.h"
#include "speech/testing/test_family.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_keys_test_util.h"
#include "speech/tts/drama3/drama3_voice.h"
#include "testsupport/wait.h"

namespace speech {
namespace {

using fixtures::Drama3End;
using fixtures::Drama3Fixture;
using fixtures::TempDir;

// The C call may return null, from which a std::string must not be built; no error reads as an
// empty string.
std::string last_error() { return speech_last_error() ? speech_last_error() : ""; }
std::string last_param() { return speech_last_error_param() ? speech_last_error_param() : ""; }

// stop keeps its -1 unless the status is SPEECH_OK, so a failed synthesis shows no stop reason.
struct Spoken {
  int32_t status = 0;
  int32_t stop = -1;
  size_t samples = 0;
};

// A max_seconds of 0 leaves the option unset, so the model's default applies. The seed is fixed to
// make runs repeatable.
Spoken speak(speech_model* model, const std::string& text, const std::string& voice, double max_seconds = 0) {
  fixtures::RequestHandle request = fixtures::request_of(model);
  speech_request_set_text(request.get(), text.c_str());
  speech_request_set_string(request.get(), option_voice, voice.c_str());
  speech_request_set_int(request.get(), option_seed, 3);
  if (max_seconds > 0) speech_request_set_float(request.get(), option_max_seconds, max_seconds);
  Spoken s;
  // The C interface takes a plain function pointer, so the lambda captures nothing and reaches its
  // counter through user.
  auto on_audio = [](const float*, size_t n, void* user) -> int32_t {
    *static_cast<size_t*>(user) += n;
    return 0;
  };
  s.status = speech_synthesize(request.get(), on_audio, &s.samples);
  if (s.status == SPEECH_OK) s.stop = speech_result_stop(speech_request_result(request.get()));
  return s;
}

// Gives a test its own directory and has the family installed before the body runs; installing
// again for the next test changes nothing.
class Drama3EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { install_drama3_family(); }
  // A test that writes a second model while the first is still loaded gives it another name, so
  // that the file in use is not overwritten.
  std::string write(const Drama3Fixture& f, const std::string& name = "m.gguf") {
    return fixtures::drama3_writer(f).write_to(dir.path(), name);
  }
  TempDir dir;
};

// Reads back through the info handle what describe_drama3 filled in.
TEST_F(Drama3EngineTest, DescribesItsOptions) {
  Drama3Fixture f;
  fixtures::ModelHandle model = fixtures::load_on_cpu(write(f), true);
  ASSERT_NE(model, nullptr) << last_error();
  fixtures::InfoHandle info = fixtures::info_of(model.get());
  ASSERT_EQ(speech_model_info_voice_count(info.get()), 1u);
  EXPECT_STREQ(speech_model_info_voice_name(info.get(), 0), "none");
  EXPECT_EQ(std::string(speech_model_info_voice_codec(info.get())), f.codec_sha256);
  EXPECT_EQ(speech_model_info_voice_recordings(info.get()), 0);
  std::vector<int32_t> ids;
  for (size_t i = 0; i < speech_model_info_option_count(info.get()); ++i) {
    ids.push_back(speech_model_info_option(info.get(), i));
  }
  // Order counts as much as membership: the comparison fails if describe_drama3 adds the same
  // options in another sequence.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 7, 12, 13, 14, 46}));
  // No voice is assumed, not even "none"; a request must name one.
  EXPECT_EQ(speech_model_info_option_required(info.get(), option_voice), 1);
  const auto file = ModelFile::open(write(f, "k.gguf"), drama3_file_layout());
  // Opened apart from the loaded model, since the conversion takes a ModelFile. 40 frames of 4
  // samples are 160 samples, or 0.01 seconds.
  EXPECT_DOUBLE_EQ(drama3_frames_to_seconds(*file, 40), 40.0 * 4 / 16000);
}

// Covers three outcomes: stopped at the limit, refused before the first frame, and ended by the
// model.
TEST_F(Drama3EngineTest, SpeaksWithVoiceNone) {
  Drama3Fixture f;
  f.end = Drama3End::never;
  fixtures::ModelHandle model = fixtures::load_on_cpu(write(f), true);
  ASSERT_NE(model, nullptr) << last_error();
  // Ten frames of four samples at 16 kHz, then the limit.
  const Spoken s = speak(model.get(), "Hello there.", "none", 40.0 / 16000);
  ASSERT_EQ(s.status, SPEECH_OK) << last_error();
  EXPECT_EQ(s.stop, SPEECH_STOP_MAX_SECONDS);
  EXPECT_EQ(s.samples, 40u);
  // Below one frame.
  const Spoken short_one = speak(model.get(), "Hello.", "none", 1.0 / 16000);
  // One sample divided by 4 is 0 frames, so synthesize throws before it calls the model.
  EXPECT_EQ(short_one.status, SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(last_param(), "max_seconds");
  // One frame is 4 / 16000 = 0.00025 seconds, printed with the six decimals of %f.
  EXPECT_EQ(last_error(), "max_seconds is shorter than a frame of the model's speech; give at least 0.000250 seconds");

  Drama3Fixture ends;
  // An end token drawn at once is a success without audio, told apart from the limit by its stop
  // reason.
  ends.end = Drama3End::first;
  fixtures::ModelHandle quiet = fixtures::load_on_cpu(write(ends, "e.gguf"));
  ASSERT_NE(quiet, nullptr) << last_error();
  const Spoken done = speak(quiet.get(), "Hello.", "none");
  ASSERT_EQ(done.status, SPEECH_OK) << last_error();
  EXPECT_EQ(done.stop, SPEECH_STOP_COMPLETE);
  EXPECT_EQ(done.samples, 0u);
}

// Goes the whole way of a voice made from speech: recording, voice file, speech_voice_add,
// request.
TEST_F(Drama3EngineTest, SpeaksWithAVoiceFileOfARecording) {
  // The shell returns 0 if both programs are found; without them the test is skipped and does not
  // fail.
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
    GTEST_SKIP() << "espeak-ng and sox are needed; run scripts/bootstrap";
  }
  const std::string raw = dir.file("said.wav");
  const std::string wav = dir.file("said16k.wav");
  // A tenth of a second: 400 frames of the tiny codec.
  const std::string command = "espeak-ng -w '" + raw + "' 'hello there' && sox '" + raw + "' -r 16000 -c 1 -b 16 '" +
                              wav + "' trim 0 0.1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Drama3Fixture f;
  f.end = Drama3End::never;
  // The recording has 1600 samples, 400 frames of 4, and the prompt must have room for them beside
  // the text.
  f.max_prompt_rows = 600;
  const std::string model_path = write(f);
  fixtures::VoiceParamsHandle params;
  {
    // The create call fills a raw pointer, which the handle then owns, so an assertion that fails
    // later still frees the parameters.
    speech_voice_params* p = nullptr;
    ASSERT_EQ(speech_voice_params_create(&p), SPEECH_OK);
    params.reset(p);
  }
  ASSERT_EQ(speech_voice_params_add_reference(params.get(), wav.c_str()), SPEECH_OK);
  ASSERT_EQ(speech_voice_params_set_transcript(params.get(), "hello there"), SPEECH_OK);
  ASSERT_EQ(speech_voice_params_set_speaker(params.get(), 1), SPEECH_OK);
  speech_model_params* mp = nullptr;
  ASSERT_EQ(speech_model_params_create(&mp), SPEECH_OK);
  speech_model_params_set_device(mp, "cpu");
  // Tiny graphs: one thread is fastest and fair to a busy machine.
  speech_model_params_set_threads(mp, 1);
  const std::string voice = dir.file("voice.gguf");
  // Takes the model by its path, so the voice is made before the model is loaded for speaking.
  ASSERT_EQ(speech_voice_make(model_path.c_str(), params.get(), voice.c_str(), mp), SPEECH_OK) << last_error();
  speech_model_params_free(mp);

  fixtures::ModelHandle model = fixtures::load_on_cpu(model_path);
  ASSERT_NE(model, nullptr) << last_error();
  ASSERT_EQ(speech_voice_add(model.get(), "mine", voice.c_str()), SPEECH_OK) << last_error();
  // Twelve frames of 4 samples, hence the 48 below.
  const Spoken s = speak(model.get(), "Hello again.", "mine", 12.0 * 4 / 16000);
  ASSERT_EQ(s.status, SPEECH_OK) << last_error();
  EXPECT_EQ(s.stop, SPEECH_STOP_MAX_SECONDS);
  EXPECT_EQ(s.samples, 48u);
  // A bare recording is not a voice.
  EXPECT_EQ(speech_voice_add(model.get(), "raw", wav.c_str()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_param(), "path");
}

// Return codes are not checked here, so the caller must assert that the handle is not null before
// using it.
fixtures::ModelHandle load_with_threads(const std::string& path, int threads) {
  speech_model_params* params = nullptr;
  speech_model_params_create(&params);
  speech_model_params_set_device(params, "cpu");
  speech_model_params_set_threads(params, threads);
  speech_model* model = nullptr;
  speech_model_load(path.c_str(), params, &model);
  speech_model_params_free(params);
  return fixtures::ModelHandle(model);
}

// Like speak, but keeps the samples themselves, so that two runs can be compared value by value.
std::vector<float> samples_of(speech_model* model, const std::string& text, double max_seconds) {
  fixtures::RequestHandle request = fixtures::request_of(model);
  speech_request_set_text(request.get(), text.c_str());
  speech_request_set_string(request.get(), option_voice, "none");
  speech_request_set_int(request.get(), option_seed, 3);
  speech_request_set_float(request.get(), option_max_seconds, max_seconds);
  std::vector<float> out;
  auto on_audio = [](const float* s, size_t n, void* user) -> int32_t {
    auto* all = static_cast<std::vector<float>*>(user);
    all->insert(all->end(), s, s + n);
    return 0;
  };
  // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
  // that returns one. After a failure the samples gathered so far come back.
  EXPECT_EQ(speech_synthesize(request.get(), on_audio, &out), SPEECH_OK) << last_error();
  return out;
}

// On four threads the engine decodes beside the drawing of frames, and speaks the bytes it
// speaks on one thread, in turn; between requests its workers, the codec's among them, sleep.
TEST_F(Drama3EngineTest, OverlapsItsCodecAndKeepsItsThreadsAsleep) {
  Drama3Fixture f;
  f.end = Drama3End::never;
  const std::string path = write(f);
  const std::string text = "One two. Three four.";
  // One chunk of 20 frames: windows of 4, 8 and 8.
  const double seconds = 80.0 / 16000;
  // Filled by a model that is gone at the end of the block, so its threads are not among those
  // counted later.
  std::vector<float> in_turn;
  {
    fixtures::ModelHandle one = load_with_threads(path, 1);
    ASSERT_NE(one, nullptr) << last_error();
    in_turn = samples_of(one.get(), text, seconds);
  }
  ASSERT_EQ(in_turn.size(), 80u);
  fixtures::ModelHandle model = load_with_threads(path, 4);
  ASSERT_NE(model, nullptr) << last_error();
  auto all_asleep = [] { return fixtures::other_threads().running == 0; };
  const std::vector<float> overlapped = samples_of(model.get(), text, seconds);
  ASSERT_EQ(overlapped.size(), in_turn.size());
  // Compares bytes, which is stricter than ==, under which 0.0 and -0.0 are equal. The sizes were
  // asserted equal above, so memcmp stays within both vectors.
  EXPECT_EQ(std::memcmp(overlapped.data(), in_turn.data(), in_turn.size() * sizeof(float)), 0);
  // Workers may still be on their way to sleep when the synthesis returns, so the test waits for
  // the state instead of looking once.
  ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
  const fixtures::OtherThreads first = fixtures::other_threads();
  // Three workers of the model's pool beside the calling thread, and the codec's.
  EXPECT_GE(first.ids.size(), 4u);
  EXPECT_EQ(samples_of(model.get(), text, seconds), overlapped);
  ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
  const fixtures::OtherThreads second = fixtures::other_threads();
  // Equal ids mean that the second request woke the sleeping workers and left no new ones behind.
  EXPECT_EQ(second.ids, first.ids) << "the second request ran on threads the first did not leave";
  // Fifty looks, 10 ms apart, watch for about half a second; the loop ends at the first running
  // worker, so one failure is reported and not fifty.
  for (int look = 0; look < 50; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fixtures::OtherThreads now = fixtures::other_threads();
    EXPECT_EQ(now.running, 0) << "a worker runs while the model waits, look " << look;
    if (now.running != 0) break;
  }
  // A thread could wake and sleep again between two looks; the processor time it took would still
  // show here.
  EXPECT_LE(fixtures::other_threads().ticks - second.ticks, 2) << "the idle workers took processor time";
}

// Works on the engine directly, where placement and voices can be inspected and an Error's
// parameter and message read.
TEST_F(Drama3EngineTest, EngineVoicesAndRefusals) {
  Drama3Fixture f;
  f.end = Drama3End::never;
  const std::string path = write(f);
  // Owned by the test. The block below ends the engine's life before the backend is freed, since
  // the engine's model works on it.
  ggml_backend_t backend = ggml_backend_cpu_init();
  {
    Drama3Engine engine(path, backend, 2);
    // Two threads were asked for, yet with everything on the CPU backend nothing is split, so
    // there is no expert backend to report.
    EXPECT_FALSE(engine.uses_cpu_threads());
    EXPECT_FALSE(engine.placement().split());
    // A voice file of speakers 0 and 1.
    const std::string voice = dir.file("v.gguf");
    write_drama3_voice_file(voice, {{0, "a", {1, 2, 3}, 1}, {1, "b", {4, 5, 6}, 1}}, f.codec_sha256, "cpu");
    EXPECT_EQ(engine.make_voice("two", voice), "speakers 0 and 1");
    ASSERT_EQ(engine.voices().count("two"), 1u);
    // Index 1 is the turn of the second reference; its transcript "b" was tagged when the voice
    // was filed.
    EXPECT_EQ(engine.voices().at("two")[1].text, "<|speaker:1|> b");
    const std::string wav = dir.file("r.wav");
    drama3_test::write_wave(wav, std::vector<float>(40, 0.1f), 16000);
    try {
      engine.make_voice("r", wav);
      // Reached if the call did not throw, so that a missing refusal fails the test.
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), "path");
      EXPECT_EQ(e.message(), wav + " is a recording, and a Drama 3 voice needs its transcript too; make a voice file "
                                   "of it with speech voice and --transcript");
    }
    VoiceParams loud;
    loud.references.push_back({VoiceReference::recording, wav, "hi", std::nullopt});
    // Turning normalization off is enough to be refused, even though no loudness value is set.
    loud.normalize_loudness = false;
    try {
      make_drama3_voice_file(path, loud, dir.file("x.gguf"), backend);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), "loudness");
      EXPECT_EQ(e.message(), "Drama 3 takes its recordings as they are, without an embedding or a loudness; leave them out");
    }
    // Both conditions now hold, and the error names embedding ahead of loudness.
    loud.embedding = {1.0f};
    try {
      make_drama3_voice_file(path, loud, dir.file("x.gguf"), backend);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.parameter(), "embedding");
    }
    // The refusal comes before write_drama3_voice is called, so neither attempt leaves a file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.gguf")));
  }
  ggml_backend_free(backend);
}

// Shows where options are checked: temperature when the request is spoken, top_k already when it
// is set.
TEST_F(Drama3EngineTest, OptionsReachTheRequest) {
  Drama3Fixture f;
  f.end = Drama3End::never;
  fixtures::ModelHandle model = fixtures::load_on_cpu(write(f));
  ASSERT_NE(model, nullptr) << last_error();
  fixtures::RequestHandle request = fixtures::request_of(model.get());
  speech_request_set_text(request.get(), "Hello.");
  speech_request_set_string(request.get(), option_voice, "none");
  // A temperature a float cannot hold.
  speech_request_set_float(request.get(), option_temperature, 1e39);
  auto drop = [](const float*, size_t, void*) -> int32_t { return 0; };
  // The largest float is about 3.4e38. The option has no maximum, so the value gets as far as
  // synthesize, where sampler_float_option refuses it.
  EXPECT_EQ(speech_synthesize(request.get(), drop, nullptr), SPEECH_OUT_OF_RANGE);
  EXPECT_EQ(last_param(), "temperature");
  EXPECT_EQ(last_error(), "the option temperature is 1e+39, beyond what the sampler's float holds; give a value nearer 1");
  // experts_on_cpu false is accepted on the CPU, and top_k may be the vocabulary plus one.
  fixtures::RequestHandle ok = fixtures::request_of(model.get());
  speech_request_set_text(ok.get(), "Hello.");
  speech_request_set_string(ok.get(), option_voice, "none");
  speech_request_set_bool(ok.get(), option_experts_on_cpu, 0);
  speech_request_set_int(ok.get(), option_top_k, 17);
  // Eight frames of 4 samples, which gives the 32 expected below.
  speech_request_set_float(ok.get(), option_max_seconds, 8.0 * 4 / 16000);
  size_t samples = 0;
  auto count = [](const float*, size_t n, void* user) -> int32_t {
    *static_cast<size_t*>(user) += n;
    return 0;
  };
  ASSERT_EQ(speech_synthesize(ok.get(), count, &samples), SPEECH_OK) << last_error();
  EXPECT_EQ(samples, 32u);
  fixtures::RequestHandle big = fixtures::request_of(model.get());
  // One above the described maximum of 17, so the setter itself refuses and nothing is
  // synthesized.
  EXPECT_NE(speech_request_set_int(big.get(), option_top_k, 18), SPEECH_OK);
}

// The audio decoder must draw the codes the codec reads.
TEST_F(Drama3EngineTest, RefusesADecoderThatDoesNotFitTheCodec) {
  Drama3Fixture f;
  auto codebooks = fixtures::drama3_writer(f);
  // Changes the decoder's count alone; the codec's residual_codebooks stays as the fixture wrote
  // it, so the two no longer agree.
  codebooks.set("drama3.audio_decoder.num_codebooks", uint32_t{4});
  EXPECT_EQ(fixtures::load_on_cpu(codebooks.write_to(dir.path(), "nc.gguf")), nullptr);
  EXPECT_NE(last_error().find("drama3.audio_decoder.num_codebooks is not drama3.codec.residual_codebooks + 1"),
            std::string::npos)
      << last_error();
  // The advice follows the reason in the message, so it is looked for separately.
  EXPECT_NE(last_error().find("; convert it again with reference/drama3/convert.py"), std::string::npos);
  auto vocab = fixtures::drama3_writer(f);
  vocab.set("drama3.audio_decoder.vocab_size", uint32_t{15});
  // The semantic ids keep to the decoder's codebook; only the codec's sizes differ.
  const uint32_t start = fixtures::drama3_semantic_start();
  // Fifteen codes end at start + 14. With an end id left from sixteen codes, the file could be
  // refused for its ids and not for the codec's sizes.
  vocab.set("drama3.semantic_end_token_id", start + 14);
  // The end token comes first and the 15 semantic ids after it, 16 entries in all.
  std::vector<int32_t> outputs{static_cast<int32_t>(fixtures::drama3_end_id())};
  for (uint32_t i = 0; i < 15; ++i) outputs.push_back(static_cast<int32_t>(start + i));
  vocab.set_array("drama3.output.token_ids", outputs);
  EXPECT_EQ(fixtures::load_on_cpu(vocab.write_to(dir.path(), "v.gguf")), nullptr);
  EXPECT_NE(last_error().find("drama3.audio_decoder.vocab_size differs from the codec's codebook sizes"),
            std::string::npos)
      << last_error();
}

// One layer of each kind and one head everywhere synthesise.
TEST_F(Drama3EngineTest, SpeaksOnTheSmallestShapes) {
  // Runs once for each layer kind, as the sole layer of its model; the kind also names the file
  // and the failure messages.
  for (const char* kind : {"linear_attention", "full_attention"}) {
    Drama3Fixture f;
    f.end = Drama3End::never;
    f.layer_types = {kind};
    f.heads = 1;
    f.kv_heads = 1;
    f.key_heads = 1;
    f.value_heads = 1;
    f.experts = 1;
    f.experts_per_token = 1;
    f.ad_heads = 1;
    f.ad_kv_heads = 1;
    // Two means one residual codebook, as the decoder's count must be the codec's residual count +
    // 1.
    f.codebooks = 2;
    fixtures::ModelHandle model = fixtures::load_on_cpu(write(f, std::string(kind) + ".gguf"), true);
    ASSERT_NE(model, nullptr) << kind << ": " << last_error();
    // The same 40 samples as from the default shapes: the length follows from max_seconds and the
    // hop, not from layers or heads.
    const Spoken s = speak(model.get(), "Hello there.", "none", 40.0 / 16000);
    EXPECT_EQ(s.status, SPEECH_OK) << kind << ": " << last_error();
    EXPECT_EQ(s.samples, 40u);
  }
}

}  // namespace
}  // namespace speech
