// Statuses, names, versions, the last error and the option vocabulary, through speech.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "speech/core/speech.h"
#include "speech/testing/test_family.h"

namespace {

// Copies the text into a string, so the result does not depend on what later calls do to the
// library's own message.
std::string last_error() { return speech_last_error(); }
bool no_param() { return speech_last_error_param() == nullptr; }

TEST(ApiBasics, VersionsAndNames) {
  EXPECT_EQ(speech_api_version(), 3);
  EXPECT_STREQ(speech_version(), "0.8.11");
  const char* expected[] = {"internal",     "io",          "out_of_memory",    "device", "model_file",
                            "out_of_range", "unsupported", "invalid_argument", "ok",     "cancelled"};
  // The statuses run from -8 to 1, so adding 8 gives the place in the list: -8 is "internal" at 0,
  // 0 is "ok" at 8 and 1 is "cancelled" at 9.
  for (int s = -8; s <= 1; ++s) EXPECT_STREQ(speech_status_name(s), expected[s + 8]);
  EXPECT_EQ(speech_status_name(2), nullptr);
  EXPECT_EQ(speech_status_name(-9), nullptr);
  EXPECT_EQ(speech_status_name(INT32_MIN), nullptr);
  EXPECT_STREQ(speech_stop_name(0), "complete");
  EXPECT_STREQ(speech_stop_name(1), "max_seconds");
  EXPECT_STREQ(speech_stop_name(2), "model_limit");
  EXPECT_STREQ(speech_stop_name(3), "cancelled");
  EXPECT_EQ(speech_stop_name(4), nullptr);
  EXPECT_EQ(speech_stop_name(-1), nullptr);
}

// Walks one thread through failure, success and failure again, checking message and parameter at
// each step, then lets a second thread fail to show that the first thread's error is untouched.
// The steps build on one another, so their order matters.
TEST(ApiBasics, LastErrorIsPerThreadAndKeptAcrossSuccesses) {
  // A new thread has had no failure, so its message is an empty string, not NULL, while its
  // parameter is NULL.
  std::thread fresh([] {
    EXPECT_STREQ(speech_last_error(), "");
    EXPECT_EQ(speech_last_error_param(), nullptr);
  });
  fresh.join();

  speech_model_params* params = nullptr;
  ASSERT_EQ(speech_model_params_create(&params), SPEECH_OK);
  EXPECT_EQ(speech_model_params_set_threads(params, 0), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the threads are 0; give 1 or more");
  EXPECT_STREQ(speech_last_error_param(), "threads");
  // A success keeps the earlier failure.
  EXPECT_EQ(speech_model_params_set_threads(params, 2), SPEECH_OK);
  EXPECT_STREQ(speech_last_error_param(), "threads");
  // A failure without a parameter clears it.
  EXPECT_EQ(speech_model_params_set_threads(nullptr, 2), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "params is NULL");
  EXPECT_TRUE(no_param());

  std::string other_thread;
  std::thread failing([&] {
    speech_model_params_set_device(params, "");
    // Copied inside the thread, because the message belongs to it and cannot be read from the main
    // thread after the join.
    other_thread = speech_last_error();
  });
  failing.join();
  EXPECT_EQ(other_thread, "the device is empty; give \"auto\", \"gpu\", \"cpu\" or a device's name");
  // Still the main thread's own last failure, although the other thread has failed since.
  EXPECT_EQ(last_error(), "params is NULL");
  speech_model_params_free(params);
  speech_model_params_free(nullptr);
}

TEST(ApiBasics, ParamsSetters) {
  speech_model_params* params = nullptr;
  EXPECT_EQ(speech_model_params_create(nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "params is NULL");
  ASSERT_EQ(speech_model_params_create(&params), SPEECH_OK);
  EXPECT_EQ(speech_model_params_set_device(params, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "device is NULL");
  EXPECT_STREQ(speech_last_error_param(), "device");
  // The setter refuses NULL but takes a name that matches no device, so a successful return does
  // not mean that the device exists.
  EXPECT_EQ(speech_model_params_set_device(params, "no such device"), SPEECH_OK);
  EXPECT_EQ(speech_model_params_set_threads(params, -3), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the threads are -3; give 1 or more");
  // Takes values other than 0 and 1.
  EXPECT_EQ(speech_model_params_set_warmup(params, 5), SPEECH_OK);
  EXPECT_EQ(speech_model_params_set_warmup(nullptr, 1), SPEECH_INVALID_ARGUMENT);
  speech_model_params_free(params);
}

// Checks the table's bounds and a few fixed places in it; the test after this one pins each entry.
// The count is written out here in several places, which must change together when an option is
// added.
TEST(ApiBasics, OptionVocabulary) {
  EXPECT_EQ(speech_option_count(), 47);
  std::set<std::string> names;
  for (int id = 0; id < 47; ++id) {
    ASSERT_NE(speech_option_name(id), nullptr) << id;
    // The set drops duplicates, so a size of 47 at the end shows that no two ids share a name.
    names.insert(speech_option_name(id));
    EXPECT_GE(speech_option_type(id), 0);
    EXPECT_LE(speech_option_type(id), 3);
  }
  EXPECT_EQ(names.size(), 47u);
  EXPECT_STREQ(speech_option_name(0), "voice");
  EXPECT_STREQ(speech_option_name(38), "cfg_scale_instructions");
  EXPECT_STREQ(speech_option_name(46), "experts_on_cpu");
  EXPECT_EQ(speech_option_type(3), SPEECH_OPTION_FLOAT);
  EXPECT_EQ(speech_option_type(8), SPEECH_OPTION_BOOL);
  EXPECT_EQ(speech_option_type(2), SPEECH_OPTION_INT);
  // 47 is the first id past the end. Unknown ids give NULL for the name and -1 for the type, a
  // value that lies outside the valid types 0 to 3.
  EXPECT_EQ(speech_option_name(47), nullptr);
  EXPECT_EQ(speech_option_name(-1), nullptr);
  EXPECT_EQ(speech_option_type(47), -1);
  EXPECT_EQ(speech_option_type(-1), -1);
}

// The ids are the interface's: a program built against an older libspeech sends the same numbers,
// so an option never changes its id, name or type.
TEST(ApiBasics, OptionIdsKeepTheirNumbers) {
  struct Published {
    const char* name;
    int32_t type;
  };
  // The position in this list is the id: "voice" is 0, "seed" 2 and "speed" 3. A new option
  // therefore goes at the end; put in the middle, it would shift the id of each one after it.
  const std::vector<Published> published = {
      {"voice", SPEECH_OPTION_STRING}, {"language", SPEECH_OPTION_STRING}, {"seed", SPEECH_OPTION_INT},
      {"speed", SPEECH_OPTION_FLOAT}, {"seconds", SPEECH_OPTION_FLOAT}, {"duration_scale", SPEECH_OPTION_FLOAT},
      {"steps", SPEECH_OPTION_INT}, {"max_seconds", SPEECH_OPTION_FLOAT}, {"timestamps", SPEECH_OPTION_BOOL},
      {"prompt", SPEECH_OPTION_STRING}, {"decoding", SPEECH_OPTION_STRING}, {"do_sample", SPEECH_OPTION_BOOL},
      {"top_k", SPEECH_OPTION_INT}, {"top_p", SPEECH_OPTION_FLOAT}, {"temperature", SPEECH_OPTION_FLOAT},
      {"repetition_penalty", SPEECH_OPTION_FLOAT}, {"code_predictor_do_sample", SPEECH_OPTION_BOOL},
      {"code_predictor_top_k", SPEECH_OPTION_INT}, {"code_predictor_top_p", SPEECH_OPTION_FLOAT},
      {"code_predictor_temperature", SPEECH_OPTION_FLOAT}, {"instructions", SPEECH_OPTION_STRING},
      {"cfg_scale_text", SPEECH_OPTION_FLOAT}, {"cfg_scale_speaker", SPEECH_OPTION_FLOAT},
      {"cfg_guidance_mode", SPEECH_OPTION_STRING}, {"cfg_min_t", SPEECH_OPTION_FLOAT},
      {"cfg_max_t", SPEECH_OPTION_FLOAT}, {"truncation_factor", SPEECH_OPTION_FLOAT},
      {"rescale_k", SPEECH_OPTION_FLOAT}, {"rescale_sigma", SPEECH_OPTION_FLOAT},
      {"speaker_uncond_mode", SPEECH_OPTION_STRING}, {"sway_coeff", SPEECH_OPTION_FLOAT},
      {"keep_tail", SPEECH_OPTION_BOOL}, {"tail_window_size", SPEECH_OPTION_INT},
      {"tail_std_threshold", SPEECH_OPTION_FLOAT}, {"tail_mean_threshold", SPEECH_OPTION_FLOAT},
      {"speaker_kv_scale", SPEECH_OPTION_FLOAT}, {"speaker_kv_min_t", SPEECH_OPTION_FLOAT},
      {"speaker_kv_max_layers", SPEECH_OPTION_INT}, {"cfg_scale_instructions", SPEECH_OPTION_FLOAT},
      {"threshold", SPEECH_OPTION_FLOAT}, {"min_speech_duration_ms", SPEECH_OPTION_INT},
      {"min_silence_duration_ms", SPEECH_OPTION_INT}, {"speech_pad_ms", SPEECH_OPTION_INT},
      {"max_speech_duration_s", SPEECH_OPTION_FLOAT}, {"decode_on_cpu", SPEECH_OPTION_BOOL},
      {"draft", SPEECH_OPTION_STRING}, {"experts_on_cpu", SPEECH_OPTION_BOOL},
  };
  // Stops the test when the counts differ, so an option added to the library without an entry here
  // is noticed, and the loop asks only for ids that exist.
  ASSERT_EQ(speech_option_count(), static_cast<int32_t>(published.size()));
  for (size_t id = 0; id < published.size(); ++id) {
    EXPECT_STREQ(speech_option_name(static_cast<int32_t>(id)), published[id].name) << id;
    EXPECT_EQ(speech_option_type(static_cast<int32_t>(id)), published[id].type) << id;
  }
}

// Depends on the machine it runs on, so it assumes only that there is at least one device and that
// a CPU is among them, at whatever index.
TEST(ApiBasics, Devices) {
  const size_t count = speech_device_count();
  ASSERT_GE(count, 1u);
  int32_t kind = -1;
  bool cpu = false;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(speech_device_name(i), nullptr);
    EXPECT_NE(speech_device_description(i), nullptr);
    // An ASSERT because the kind is used just below; after a failed call it would still hold the
    // previous device's value.
    ASSERT_EQ(speech_device_kind(i, &kind), SPEECH_OK);
    cpu = cpu || kind == SPEECH_DEVICE_CPU;
    size_t total = 0, free_bytes = 0;
    EXPECT_EQ(speech_device_memory(i, &total, &free_bytes), SPEECH_OK);
    // The CPU's free memory is what the system can still give, which is below all of it.
    if (kind == SPEECH_DEVICE_CPU) {
      EXPECT_LT(free_bytes, total);
    }
  }
  EXPECT_TRUE(cpu);
  // Indices run from 0 to count - 1, so count itself is the first bad one. The failure names no
  // parameter, which also shows that an earlier one is not left standing.
  EXPECT_EQ(speech_device_kind(count, &kind), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "there is no device " + std::to_string(count) + "; speech_device_count() gives " +
                              std::to_string(count));
  EXPECT_TRUE(no_param());
  EXPECT_EQ(speech_device_kind(0, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "kind is NULL");
  size_t total = 0;
  // One of the two outputs is valid, so the message has to name the one that is NULL.
  EXPECT_EQ(speech_device_memory(0, &total, nullptr), SPEECH_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "free_bytes is NULL");
  // A name past the end is NULL and leaves the last error alone.
  EXPECT_EQ(speech_device_name(count), nullptr);
  EXPECT_EQ(last_error(), "free_bytes is NULL");
}

}  // namespace
