// Stand-in model families for testing the function interface before the real engines exist.
// They take the place of the irodori-tts (speaks, makes voice files), qwen3-asr (recognizes) and
// silero-vad (detects) rows while a TestFamilies object lives, and read tiny GGUF files made by
// write_test_model with the general and speech keys of the real format and one weight tensor.
//
// Their engines follow the input so that tests can steer them:
// - speaking: one block of 160 samples of the weight "test.level" per step (option steps), a
//   progress report after each; the text "limit" stops at the model limit, "refuse" raises an
//   invalid_argument Error at once and "refuse-late" after one progress report, "nan" hands out
//   non-finite samples, "slow" takes 200 ms a step; with a text limit, a longer text is refused
//   as too long (out_of_range, "text").
// - recognizing: "heard N samples" for N samples at the model's rate; the prompt option steers
//   like the text above ("limit", "refuse", "refuse-late"), and "code 6", "code -1", "memory",
//   "logic", "no value", "thrown int" and "device" raise failures of those kinds; "given" answers whether the
//   caller set the decoding; "slow" runs until cancelled (a minute at most).
// - detecting: regions where the magnitude reaches the threshold option.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/engine.h"
#include "speech/core/speech.h"
#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct TestModel {
  // "irodori-tts", "qwen3-asr" or "silero-vad".
  std::string architecture;
  std::string name = "Test Model";
  uint32_t sample_rate = 16000;
  std::vector<std::string> languages = {"en", "zh"};
  std::vector<std::string> voices = {"alice", "bob"};
  // The recognizer then needs the decoding option.
  bool requires_decoding = false;
  // Above 0: the speaker takes max_seconds up to 30 and refuses longer texts as too long.
  uint32_t text_limit = 0;
  // Above 0: the recognizer takes at most this many samples, and says so before a run.
  uint32_t audio_limit = 0;
  std::string license = "apache-2.0";
};

GgufWriter test_model_writer(const TestModel& model);
std::string write_test_model(const std::filesystem::path& folder, const TestModel& model,
                             const std::string& file_name = "model.gguf");

class TestFamilies {
 public:
  TestFamilies();
  ~TestFamilies();
  TestFamilies(const TestFamilies&) = delete;
  TestFamilies& operator=(const TestFamilies&) = delete;

  // How often an engine was warmed up, and engines alive now, across all three families.
  static std::atomic<int>& warm_ups();
  static std::atomic<int>& live_engines();

  // While held, a voice addition waits inside the engine (entered tells it has arrived).
  struct VoiceGate {
    std::atomic<bool> held{false};
    std::atomic<bool> entered{false};
  };
  static VoiceGate& voice_gate();

 private:
  std::vector<std::unique_ptr<FamilyReplacement>> replacements_;
};

// Handles that free themselves, for tests that use speech.h as a caller would.
struct ModelFree {
  void operator()(speech_model* m) const { speech_model_free(m); }
};
struct InfoFree {
  void operator()(speech_model_info* i) const { speech_model_info_free(i); }
};
struct RequestFree {
  void operator()(speech_request* r) const { speech_request_free(r); }
};
struct DetectionFree {
  void operator()(speech_detection* d) const { speech_detection_free(d); }
};
struct VoiceParamsFree {
  void operator()(speech_voice_params* p) const { speech_voice_params_free(p); }
};
using ModelHandle = std::unique_ptr<speech_model, ModelFree>;
using InfoHandle = std::unique_ptr<speech_model_info, InfoFree>;
using RequestHandle = std::unique_ptr<speech_request, RequestFree>;
using DetectionHandle = std::unique_ptr<speech_detection, DetectionFree>;
using VoiceParamsHandle = std::unique_ptr<speech_voice_params, VoiceParamsFree>;

// Loads on the CPU with two threads; null (and the last error set) on failure.
ModelHandle load_on_cpu(const std::string& path, bool warm_up = false);
InfoHandle info_of(const speech_model* model);
RequestHandle request_of(speech_model* model);

}  // namespace speech::fixtures
