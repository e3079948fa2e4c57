// Loading models, their information and options, added voices and quantizing, through speech.h.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "speech/core/options.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"

namespace {

using speech::fixtures::GgufWriter;
using speech::fixtures::InfoHandle;
using speech::fixtures::ModelHandle;
using speech::fixtures::TempDir;
using speech::fixtures::TestFamilies;
using speech::fixtures::TestModel;

// Drives the function interface against small model files written to a temporary directory,
// checking the returned status and then the message and parameter name that the failing call left
// behind. That error state is shared between calls, so last_error() and param() have to be read
// before another speech call is made. Both return copies, which stay comparable afterwards.
std::string last_error() { return speech_last_error(); }
std::string param() {
  const char* p = speech_last_error_param();
  return p ? p : "<none>";
}

// GoogleTest builds a new fixture object for each test, so files from one test are not seen by the
// next. Handles local to a test body are destroyed before these members are.
class ApiModel : public ::testing::Test {
 protected:
  // The name decides the path, so two models needed side by side must be given different names.
  std::string write(const TestModel& model, const std::string& name = "model.gguf") {
    return speech::fixtures::write_test_model(dir_.path(), model, name);
  }
  // This and the two helpers below write their file anew on each call and return its path; the
  // distinct names let a speaker, a listener and a detector share one directory.
  std::string speaker() { return write({"irodori-tts"}, "speaker.gguf"); }
  std::string listener() { return write({"qwen3-asr"}, "listener.gguf"); }
  std::string detector() { return write({"silero-vad"}, "detector.gguf"); }
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
  // recorded here and the caller gets a handle around the null pointer.
  InfoHandle file_info(const std::string& path) {
    speech_model_info* info = nullptr;
    EXPECT_EQ(speech_model_file_info(path.c_str(), &info), SPEECH_OK) << last_error();
    return InfoHandle(info);
  }

  TestFamilies families_;
  TempDir dir_;
};

TEST_F(ApiModel, LoadsOnTheCpuAndWarmsUpOnlyWhenAsked) {
  // The counter is static and carries over from earlier tests, so the checks compare against this
  // starting value rather than against zero.
  const int before = TestFamilies::warm_ups().load();
  ModelHandle model = speech::fixtures::load_on_cpu(listener());
  ASSERT_TRUE(model) << last_error();
  // Checked before the second load, so that a warm-up by the plain load could not be mistaken for
  // the requested one.
  EXPECT_EQ(TestFamilies::warm_ups().load(), before);
  ModelHandle warmed = speech::fixtures::load_on_cpu(detector(), true);
  ASSERT_TRUE(warmed) << last_error();
  EXPECT_EQ(TestFamilies::warm_ups().load(), before + 1);
  InfoHandle info = speech::fixtures::info_of(model.get());
  EXPECT_EQ(speech_model_task(info.get()), SPEECH_TASK_RECOGNITION);
  ASSERT_NE(speech_model_info_device(info.get()), nullptr);
  const std::string json = speech_model_info_json(info.get());
  // The device name depends on the machine, so it is read back from the info instead of being
  // spelled out. The closing brace in the pattern requires device and threads to be the last
  // members of the JSON.
  EXPECT_NE(json.find(",\"device\":\"" + std::string(speech_model_info_device(info.get())) + "\",\"threads\":2}"),
            std::string::npos)
      << json;

  // Default parameters: "auto" and the default thread count.
  speech_model* any = nullptr;
  // Null parameters are accepted. The model comes back as a raw pointer here, with no handle to
  // free it.
  ASSERT_EQ(speech_model_load(listener().c_str(), nullptr, &any), SPEECH_OK) << last_error();
  speech_model_free(any);
  // Freeing null must be harmless, as with free().
  speech_model_free(nullptr);
}

TEST_F(ApiModel, LoadFailuresLeaveNoModel) {
  // A non-null starting value that is never dereferenced: only a failing load that writes null
  // itself can pass the check below.
  speech_model* model = reinterpret_cast<speech_model*>(1);
  EXPECT_EQ(speech_model_load(nullptr, nullptr, &model), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(last_error(), "path is NULL");
  // The file "x" is never written, yet the status is an invalid argument and not an I/O error: the
  // output pointer is checked ahead of the path's file.
  EXPECT_EQ(speech_model_load("x", nullptr, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "model is NULL");

  const std::string missing = dir_.file("missing.gguf");
  EXPECT_EQ(speech_model_load(missing.c_str(), nullptr, &model), SPEECH_IO);
  EXPECT_EQ(last_error(), "cannot open " + missing + "; check the path and that the file can be read");

  // Starts from a complete qwen3-asr file and overrides a single key, so the architecture is the
  // only thing that can cause the refusal.
  GgufWriter whisper = speech::fixtures::test_model_writer({"qwen3-asr"});
  whisper.set("general.architecture", "whisper");
  const std::string path = whisper.write_to(dir_.path(), "whisper.gguf");
  EXPECT_EQ(speech_model_load(path.c_str(), nullptr, &model), SPEECH_MODEL_FILE);
  // The list names the families the engine knows, not those in this build: drama3 appears in it,
  // though a later test has it refused as not built.
  EXPECT_EQ(last_error(), path + " is a model of whisper, which Vosquet does not run; it runs qwen3-tts, irodori-tts, "
                                 "drama3, fastconformer, qwen3-asr, silero-vad");
  // The fault lies in the file's contents, so no parameter is named.
  EXPECT_EQ(param(), "<none>");
  // Architecture names are matched with their case. Writing to the same name replaces the earlier
  // file, so path still points at the one under test.
  whisper.set("general.architecture", "QWEN3-ASR");
  whisper.write_to(dir_.path(), "whisper.gguf");
  EXPECT_EQ(speech_model_load(path.c_str(), nullptr, &model), SPEECH_MODEL_FILE);

  speech_model_params* params = nullptr;
  speech_model_params_create(&params);
  speech_model_params_set_device(params, "no such device");
  // The model file is valid this time, which leaves the device name as the only cause.
  EXPECT_EQ(speech_model_load(listener().c_str(), params, &model), SPEECH_DEVICE);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(last_error().rfind("no device is named \"no such device\"", 0), 0u) << last_error();
  EXPECT_EQ(param(), "device");
  EXPECT_EQ(model, nullptr);
  speech_model_params_free(params);
  // Counts engines across the whole process: a failed load that kept its engine would show here,
  // as would a model left unfreed by an earlier test.
  EXPECT_EQ(TestFamilies::live_engines().load(), 0);
}

TEST_F(ApiModel, FamiliesNotBuiltYetAreRefusedByName) {
  GgufWriter w = speech::fixtures::test_model_writer({"irodori-tts"});
  // The rest of the file stays that of an irodori-tts model; the refusal comes from the
  // architecture key alone.
  w.set("general.architecture", "drama3");
  const std::string path = w.write_to(dir_.path(), "drama.gguf");
  speech_model_info* info = nullptr;
  // A known family missing from the build gives SPEECH_UNSUPPORTED, while an unknown one such as
  // whisper gives SPEECH_MODEL_FILE. Reading the information is enough to be refused; no load is
  // needed.
  EXPECT_EQ(speech_model_file_info(path.c_str(), &info), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "this build of the speech engine does not run drama3 models yet; use a build that includes "
                          "the drama3 family");
}

TEST_F(ApiModel, DetectorInfoJsonHasNoSynthesisMembers) {
  InfoHandle info = file_info(detector());
  // Comparing the whole text fixes the order of the members and proves absences too: voices,
  // voice_codec, incremental and max_text_tokens must not appear for a detector. The file size is
  // taken from the info itself, so it needs the separate check against the disk below.
  const std::string expected =
      "{\"name\":\"Test Model\",\"organization\":\"Tovami\",\"basename\":\"test-model\",\"size_label\":\"1K\","
      "\"license\":\"apache-2.0\",\"source\":{\"repository\":\"https://huggingface.co/tovami/test-model\","
      "\"revision\":\"abc123\"},\"weight_type\":\"F32\",\"architecture\":\"silero-vad\",\"layout\":1,"
      "\"task\":\"detection\",\"sample_rate\":16000,\"languages\":[],\"voice_files\":false,"
      "\"voice_recordings\":false,\"options\":[{\"name\":\"threshold\",\"type\":\"float\",\"required\":false,"
      "\"steers\":true,\"default\":0.5,\"minimum\":0,\"maximum\":1}],\"file_bytes\":" +
      std::to_string(speech_model_info_file_bytes(info.get())) + ",\"weight_bytes\":16}";
  EXPECT_EQ(speech_model_info_json(info.get()), expected);
  // detector() writes the file again before it is measured, so this also relies on the same model
  // always giving a file of the same size.
  EXPECT_EQ(speech_model_info_file_bytes(info.get()), std::filesystem::file_size(detector()));
  // An info read from a file belongs to no loaded model, so it has no device, and the JSON above
  // ends without device and threads.
  EXPECT_EQ(speech_model_info_device(info.get()), nullptr);
  EXPECT_EQ(speech_model_info_voice_codec(info.get()), nullptr);
  EXPECT_EQ(speech_model_info_finetune(info.get()), nullptr);
}

TEST_F(ApiModel, SpeakerInfoJsonAndAccessors) {
  GgufWriter w = speech::fixtures::test_model_writer({"irodori-tts"});
  w.set("general.license", "line one\nline\x01two").set("general.name", "测试模型").set("general.finetune", "ft");
  const std::string path = w.write_to(dir_.path(), "speaker.gguf");
  InfoHandle info = file_info(path);
  const std::string json = speech_model_info_json(info.get());
  EXPECT_EQ(json.rfind("{\"name\":\"测试模型\",\"organization\":\"Tovami\",\"basename\":\"test-model\","
                       "\"size_label\":\"1K\",\"finetune\":\"ft\",\"license\":\"line one\\nline\\u0001two\",",
                       0),
            0u)
      << json;
  // Covers the option forms: voice takes its choices from the voices, seed has a range but no
  // default, steps has both bounds inclusive, and temperature has an exclusive minimum and no
  // maximum member at all.
  EXPECT_NE(json.find(",\"task\":\"synthesis\",\"sample_rate\":16000,\"incremental\":true,\"languages\":[\"en\",\"zh\"],"
                      "\"voices\":[{\"name\":\"alice\",\"language\":\"en\",\"gender\":\"female\",\"description\":"
                      "\"a test voice named alice\"},{\"name\":\"bob\",\"language\":\"en\",\"gender\":\"female\","
                      "\"description\":\"a test voice named bob\"}],\"voice_files\":true,\"voice_codec\":"
                      "\"test-codec-sha256\",\"voice_recordings\":true,\"max_text_tokens\":200,\"options\":["
                      "{\"name\":\"voice\",\"type\":\"string\",\"required\":true,\"steers\":true,\"choices\":[\"alice\","
                      "\"bob\"]},{\"name\":\"language\",\"type\":\"string\",\"required\":false,\"steers\":false,"
                      "\"default\":\"auto\",\"choices\":[\"en\",\"zh\"]},{\"name\":\"seed\",\"type\":\"int\","
                      "\"required\":false,\"steers\":true,\"minimum\":0,\"maximum\":9007199254740991},{\"name\":"
                      "\"steps\",\"type\":\"int\",\"required\":false,\"steers\":false,\"default\":4,\"minimum\":1,"
                      "\"maximum\":10},{\"name\":\"decoding\",\"type\":\"string\",\"required\":false,\"steers\":false,"
                      "\"default\":\"fast\",\"choices\":[\"fast\",\"fine\"]},{\"name\":\"temperature\",\"type\":"
                      "\"float\",\"required\":false,\"steers\":true,\"default\":0.7,\"exclusive_minimum\":0}],"),
            std::string::npos)
      << json;
  EXPECT_STREQ(speech_model_name(info.get()), "测试模型");
  EXPECT_STREQ(speech_model_info_architecture(info.get()), "irodori-tts");
  EXPECT_EQ(speech_model_sample_rate(info.get()), 16000);
  EXPECT_EQ(speech_model_info_layout(info.get()), 1u);
  EXPECT_STREQ(speech_model_info_finetune(info.get()), "ft");
  // A key the file does not carry reads as null, not as an empty string.
  EXPECT_EQ(speech_model_info_version(info.get()), nullptr);
  EXPECT_STREQ(speech_model_info_weight_type(info.get()), "F32");
  const char* repository = nullptr;
  const char* revision = nullptr;
  ASSERT_EQ(speech_model_info_source(info.get(), &repository, &revision), SPEECH_OK);
  EXPECT_STREQ(repository, "https://huggingface.co/tovami/test-model");
  EXPECT_STREQ(revision, "abc123");
  // Both output pointers are required, even by a caller who wants only the repository.
  EXPECT_EQ(speech_model_info_source(info.get(), &repository, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "revision is NULL");
  EXPECT_EQ(speech_model_info_voice_count(info.get()), 2u);
  EXPECT_STREQ(speech_model_info_voice_gender(info.get(), 1), "female");
  // Indexes run from 0, so with two voices index 2 is the first one past the end and gives null.
  EXPECT_EQ(speech_model_info_voice_name(info.get(), 2), nullptr);
  EXPECT_EQ(speech_model_info_language_count(info.get()), 2u);
  EXPECT_EQ(speech_model_info_language(info.get(), 2), nullptr);
  EXPECT_EQ(speech_model_info_takes_voice_files(info.get()), 1);
  EXPECT_EQ(speech_model_info_max_text_tokens(info.get()), 200u);
  EXPECT_EQ(speech_model_info_weight_bytes(info.get()), 16u);

  // A NULL info answers with neutral values.
  EXPECT_EQ(speech_model_info_json(nullptr), nullptr);
  EXPECT_EQ(speech_model_name(nullptr), nullptr);
  EXPECT_EQ(speech_model_task(nullptr), 0);
  EXPECT_EQ(speech_model_info_voice_count(nullptr), 0u);
  EXPECT_EQ(speech_model_info_meta_key(nullptr, 0), nullptr);
  speech_model_info_free(nullptr);
}

TEST_F(ApiModel, MetadataSlotsAreStable) {
  InfoHandle info = file_info(speaker());
  const size_t count = speech_model_info_meta_count(info.get());
  // Fatal, because count - 1 is used as an index below and would wrap around if count were 0.
  ASSERT_GT(count, 10u);
  EXPECT_STREQ(speech_model_info_meta_key(info.get(), 0), "general.architecture");
  // Values are rendered as JSON: a string keeps its quotes, a number stands bare and an array is
  // bracketed.
  EXPECT_STREQ(speech_model_info_meta_value(info.get(), 0), "\"irodori-tts\"");
  const char* first = speech_model_info_meta_value(info.get(), 1);
  // Both sides are const char*, so this compares addresses: the second request must return the
  // very same text, not an equal copy.
  EXPECT_EQ(speech_model_info_meta_value(info.get(), 1), first);
  EXPECT_STREQ(first, "1");
  EXPECT_EQ(speech_model_info_meta_key(info.get(), count), nullptr);
  // Only slots 0 and 1 have had their values requested so far, so the four threads compete to fill
  // the others for the first time.
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (size_t i = 0; i < count; ++i) EXPECT_NE(speech_model_info_meta_value(info.get(), i), nullptr);
    });
  }
  // The threads use info and count by reference, so they must end before the test body does.
  for (auto& r : readers) r.join();
  EXPECT_STREQ(speech_model_info_meta_value(info.get(), count - 1), "[\"alice\",\"bob\"]");

}

TEST_F(ApiModel, OptionAccessors) {
  InfoHandle speak = file_info(speaker());
  InfoHandle hear = file_info(listener());
  ASSERT_EQ(speech_model_info_option_count(speak.get()), 6u);
  // Turns a position in the model's option list into an option id. Position 6 equals the count and
  // so gives 0, the answer for no option.
  EXPECT_EQ(speech_model_info_option(speak.get(), 3), 6);
  EXPECT_EQ(speech_model_info_option(speak.get(), 6), 0);
  EXPECT_EQ(speech_model_takes_option(speak.get(), speech::option_speed), 0);
  EXPECT_EQ(speech_model_info_option_required(speak.get(), speech::option_voice), 1);
  EXPECT_EQ(speech_model_info_option_steers(speak.get(), speech::option_temperature), 1);
  EXPECT_EQ(speech_model_info_option_has_default(speak.get(), speech::option_seed), 0);
  // The choices of the voice option are the model's voices, so the two counts have to agree.
  EXPECT_EQ(speech_model_info_option_choice_count(speak.get(), speech::option_voice),
            speech_model_info_voice_count(speak.get()));
  EXPECT_STREQ(speech_model_info_option_choice(speak.get(), speech::option_voice, 1), "bob");
  EXPECT_STREQ(speech_model_info_option_choice(speak.get(), speech::option_language, 0), "en");
  EXPECT_STREQ(speech_model_info_option_choice(speak.get(), speech::option_decoding, 1), "fine");
  EXPECT_EQ(speech_model_info_option_choice(speak.get(), speech::option_decoding, 2), nullptr);
  EXPECT_EQ(speech_model_info_option_choice_count(hear.get(), speech::option_voice), 0u);

  double f = 0;
  // Asking for a default of the wrong type is an invalid argument, whereas an option the model
  // does not take, such as speed below, is unsupported.
  EXPECT_EQ(speech_model_info_option_default_float(speak.get(), speech::option_voice, &f), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the option voice is of the type string, not float");
  EXPECT_EQ(param(), "voice");
  const char* text = nullptr;
  EXPECT_EQ(speech_model_info_option_default_string(hear.get(), speech::option_language, &text), SPEECH_OK);
  EXPECT_STREQ(text, "auto");
  // The type is right this time, but voice is a required option and has no default to return.
  EXPECT_EQ(speech_model_info_option_default_string(speak.get(), speech::option_voice, &text), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the option voice has no default");
  EXPECT_EQ(param(), "voice");
  // voice has no default either, yet the message is about the null pointer: the output pointer is
  // checked first.
  EXPECT_EQ(speech_model_info_option_default_string(speak.get(), speech::option_voice, nullptr),
            SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "value is NULL");
  EXPECT_EQ(speech_model_info_option_default_float(speak.get(), speech::option_speed, &f), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model does not take the option speed");
  EXPECT_EQ(param(), "speed");
  int64_t i = 0;
  EXPECT_EQ(speech_model_info_option_default_int(speak.get(), speech::option_steps, &i), SPEECH_OK);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(speech_model_info_option_default_float(speak.get(), speech::option_temperature, &f), SPEECH_OK);
  // Exact equality holds only if the value stays a double throughout; a pass through float would
  // give about 0.69999999.
  EXPECT_EQ(f, 0.7);
  int32_t b = 0;
  EXPECT_EQ(speech_model_info_option_default_bool(speak.get(), speech::option_timestamps, &b), SPEECH_UNSUPPORTED);
  EXPECT_EQ(speech_model_info_option_default_int(nullptr, speech::option_steps, &i), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "info is NULL");

  double lo = 0, hi = 0;
  // Starts at neither 0 nor 1, so the check below proves the call wrote it.
  int32_t exclusive = -1;
  // prompt is not among this model's six options, yet the error is about its type: that check
  // comes before whether the model takes the option.
  EXPECT_EQ(speech_model_info_option_range(speak.get(), speech::option_prompt, &lo, &hi, &exclusive),
            SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the option prompt is not a number and has no range");
  EXPECT_EQ(param(), "prompt");
  // This id has no option name, so the message falls back to the number and no parameter is
  // reported.
  EXPECT_EQ(speech_model_info_option_range(speak.get(), speech::option_vocabulary_size, &lo, &hi, &exclusive),
            SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the option 47 is not a number and has no range");
  EXPECT_EQ(param(), "<none>");
  ASSERT_EQ(speech_model_info_option_range(speak.get(), speech::option_temperature, &lo, &hi, &exclusive), SPEECH_OK);
  EXPECT_EQ(lo, 0);
  // A missing maximum is reported as positive infinity. With a minimum of 0 and exclusive set to
  // 1, 0 itself is out of range while 0.1 is within it.
  EXPECT_TRUE(std::isinf(hi) && hi > 0);
  EXPECT_EQ(exclusive, 1);
  EXPECT_EQ(speech_model_info_option_range(speak.get(), speech::option_temperature, &lo, &hi, nullptr),
            SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "minimum_exclusive is NULL");
}

TEST_F(ApiModel, CountsTokens) {
  InfoHandle speak = file_info(speaker());
  InfoHandle hear = file_info(listener());
  size_t n = 0;
  // The double space must not add an empty token: three words, three tokens.
  ASSERT_EQ(speech_count_tokens(speak.get(), "one two  three", &n), SPEECH_OK);
  EXPECT_EQ(n, 3u);
  std::vector<std::thread> counters;
  // All four threads count through one shared info, each into its own variable, so concurrent
  // counting must not mix up results.
  for (int t = 0; t < 4; ++t) {
    counters.emplace_back([&] {
      size_t m = 0;
      EXPECT_EQ(speech_count_tokens(speak.get(), "a b", &m), SPEECH_OK);
      EXPECT_EQ(m, 2u);
    });
  }
  for (auto& c : counters) c.join();
  EXPECT_EQ(speech_count_tokens(hear.get(), "x", &n), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model is a model of speech recognition and has no text to count");
  EXPECT_EQ(speech_count_tokens(speak.get(), nullptr, &n), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "text");
  EXPECT_EQ(speech_count_tokens(speak.get(), "x", nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "n_tokens is NULL");
}

TEST_F(ApiModel, AddedVoicesAppearInLaterInfosOnly) {
  const std::string wave = dir_.file("voice.wav");
  // Needs the sox program; without it the command fails and the test stops here. The tone lasts
  // 0.1 s at 16000 samples per second, which is the 1600 samples expected in the description
  // below.
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + wave + " synth 0.1 sine 440 2>/dev/null").c_str()), 0);
  ModelHandle model = speech::fixtures::load_on_cpu(speaker());
  ASSERT_TRUE(model) << last_error();
  // Taken before the addition on purpose: an info is a snapshot, so it must still show two voices
  // afterwards.
  InfoHandle before = speech::fixtures::info_of(model.get());
  ASSERT_EQ(speech_voice_add(model.get(), "carol", wave.c_str()), SPEECH_OK) << last_error();
  InfoHandle after = speech::fixtures::info_of(model.get());
  EXPECT_EQ(speech_model_info_voice_count(before.get()), 2u);
  ASSERT_EQ(speech_model_info_voice_count(after.get()), 3u);
  // Added voices follow the file's own, so the first one lands at index 2.
  EXPECT_STREQ(speech_model_info_voice_name(after.get(), 2), "carol");
  // A recording states no language, which reads as an empty string; null is kept for an index past
  // the end.
  EXPECT_STREQ(speech_model_info_voice_language(after.get(), 2), "");
  EXPECT_STREQ(speech_model_info_voice_description(after.get(), 2), "a voice of 1600 samples");

  EXPECT_EQ(speech_voice_add(model.get(), "carol", wave.c_str()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "carol is already a voice of Test Model; give the voice another name");
  // Names of the file's own voices are taken as well, not just those added earlier.
  EXPECT_EQ(speech_voice_add(model.get(), "alice", wave.c_str()), SPEECH_INVALID_ARGUMENT);
  // Names are compared with their case, so Carol can stand beside carol.
  EXPECT_EQ(speech_voice_add(model.get(), "Carol", wave.c_str()), SPEECH_OK);
  // Vivian is not in this file, but the name is reserved for the whole family.
  EXPECT_EQ(speech_voice_add(model.get(), "Vivian", wave.c_str()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "Vivian is the name of a voice that other files of irodori-tts have; give the voice another name");
  EXPECT_EQ(speech_voice_add(model.get(), "", wave.c_str()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the voice's name is empty; give the voice a name");
  // The path leads to a readable file that is not a recording, so the failure is about its
  // contents and is pinned on path.
  EXPECT_EQ(speech_voice_add(model.get(), "dave", speaker().c_str()), SPEECH_MODEL_FILE);
  EXPECT_EQ(param(), "path");
  EXPECT_EQ(speech_voice_add(model.get(), nullptr, "x"), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "name is NULL");
  EXPECT_EQ(param(), "name");
  InfoHandle last = speech::fixtures::info_of(model.get());
  // Two voices from the file plus carol and Carol; the refused additions must have left nothing
  // behind.
  EXPECT_EQ(speech_model_info_voice_count(last.get()), 4u);

  // An info outlives its model.
  model.reset();
  // The info holds its own list of voices and a share of the file's information, so neither goes
  // away with the model.
  EXPECT_STREQ(speech_model_info_voice_name(last.get(), 3), "Carol");
  EXPECT_NE(std::string(speech_model_info_json(last.get())).find("\"name\":\"Carol\""), std::string::npos);

  ModelHandle hear = speech::fixtures::load_on_cpu(listener());
  EXPECT_EQ(speech_voice_add(hear.get(), "x", wave.c_str()), SPEECH_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Test Model takes no voices made from recordings; it is a model of speech recognition");
}

TEST_F(ApiModel, QuantizeChecksTheTypeFirst) {
  // f32 is a real weight type but not one written here; q4_0 and Q4 are near misses, showing that
  // a name must match in full.
  for (const char* type : {"f32", "q4_0", "Q4"}) {
    // Neither path exists, so getting an invalid argument instead of an I/O error proves the type
    // is judged before a file is opened.
    EXPECT_EQ(speech_quantize("/nonexistent/model.gguf", type, "/nonexistent/out.gguf"), SPEECH_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), std::string("\"") + type + "\" is not a type speech quantize writes; give one of F16, Q8_0, "
                                                       "Q6_K, Q5_K, Q4_K");
    EXPECT_EQ(param(), "type");
  }
  // The lower-case q is accepted, so type names ignore case; the call then gets as far as the
  // missing model file.
  EXPECT_EQ(speech_quantize("/nonexistent/model.gguf", "q4_K", "/nonexistent/out.gguf"), SPEECH_IO);
  EXPECT_EQ(param(), "model_path");
  const std::string out = dir_.file("out.gguf");
  EXPECT_EQ(speech_quantize(speaker().c_str(), "f16", out.c_str()), SPEECH_OK) << last_error();
  InfoHandle info = file_info(out);
  // Reading the output back proves that a valid model file was written, with the type recorded in
  // upper case whatever the caller's spelling.
  EXPECT_STREQ(speech_model_info_weight_type(info.get()), "F16");
  EXPECT_EQ(speech_quantize(nullptr, "f16", out.c_str()), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(param(), "model_path");
}

}  // namespace

namespace {

// A free while a voice is being added waits for the addition to end before the model goes.
TEST_F(ApiModel, ModelLivesUntilAVoiceAdditionEnds) {
  const std::string wave = dir_.file("voice.wav");
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + wave + " synth 0.1 sine 440 2>/dev/null").c_str()), 0);
  // Takes the raw pointer out of its handle, because the test itself must free the model at an
  // exact moment.
  speech_model* model = speech::fixtures::load_on_cpu(speaker()).release();
  ASSERT_NE(model, nullptr);
  TestFamilies::VoiceGate& gate = TestFamilies::voice_gate();
  // The gate is static and must be set before the thread starts; otherwise the addition could run
  // straight through. Clearing entered discards what an earlier use left, which would end the wait
  // below too soon.
  gate.held = true;
  gate.entered = false;
  int32_t status = -100;
  // status is written on this thread and read only after join(), which orders the two accesses.
  std::thread adding([&] { status = speech_voice_add(model, "carol", wave.c_str()); });
  while (!gate.entered) std::this_thread::yield();
  // The addition is now inside the gate and holds its own share, so this gives up only the
  // caller's: the count goes from 2 to 1 and the call returns without waiting.
  speech_model_free(model);
  // Must be read while the gate is still held; once it opens, the addition may end and take the
  // engine with it.
  EXPECT_EQ(TestFamilies::live_engines().load(), 1);
  gate.held = false;
  adding.join();
  EXPECT_EQ(status, SPEECH_OK);
  // The addition's share was the last one, so its end destroyed the model and the engine, before
  // join() returned.
  EXPECT_EQ(TestFamilies::live_engines().load(), 0);
}

}  // namespace
