/*
 * Engines whose behaviour is scripted by their input, with the model files they load and shortcuts
 * for loading them through the C interface. A TestFamilies object installs one row per
 * architecture: the row's layout checks the file, describe states its options, and create builds a
 * Speaker, a Listener or a Detector. test_model_writer writes the keys that these read back, so
 * the two sides must change together. The counters and the voice gate are statics shared by the
 * whole process, and they outlast any TestFamilies object.
 */
#include "speech/testing/test_family.h"

#include <cmath>
#include <fstream>
#include <new>
#include <sstream>
#include <chrono>
#include <thread>

#include "gguf.h"
#include "speech/core/conventions.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/core/options.h"
#include "speech/core/synthesis.h"
#include "speech/core/wave.h"

namespace speech::fixtures {
namespace {

// Follows the file's weight type, so that quantizing the file works as for a real family.
const Storage& weight_storage() {
  return storage_releases_of_weight_types();
}

// The same answer goes into the file in test_model_writer and is checked on loading in
// test_layout. A new architecture needs a case both here and in test_row, because the fallback
// here is synthesis while the one there builds a Detector.
const char* task_of(const std::string& architecture) {
  if (architecture == "qwen3-asr") return "recognition";
  if (architecture == "silero-vad") return "detection";
  return "synthesis";
}

Layout test_layout(const std::string& architecture) {
  Layout layout;
  layout.architecture = architecture;
  layout.number = 1;
  layout.advice = family_advice(architecture);
  // Captures the name by copy, since the layout keeps this callback after test_layout has
  // returned.
  layout.specs = [architecture](const ModelFile& file) {
    const std::string task = task_of(architecture);
    // Detection files are written without a language use, so none is passed for them; the other
    // tasks are written with "steers".
    check_speech_keys(file, task, task == "detection" ? std::nullopt : std::optional<std::string_view>("steers"));
    return std::vector<TensorSpec>{{"test.level", {4, 1, 1, 1}, &weight_storage()}};
  };
  return layout;
}

// Takes the first of the tensor's four values. The bytes are fetched through the backend because
// the tensor may lie in a device's memory, and a type other than F32 is read as a half float.
float read_level(ModelFile& file) {
  ggml_tensor* t = file.tensor("test.level");
  if (t->type == GGML_TYPE_F32) {
    float value = 0;
    ggml_backend_tensor_get(t, &value, 0, sizeof value);
    return value;
  }
  ggml_fp16_t half;
  ggml_backend_tensor_get(t, &half, 0, sizeof half);
  return ggml_fp16_to_fp32(half);
}

// Counts an engine for as long as this member lives. It is the first member of each engine, so
// when loading the file throws in the constructor, the member is destroyed again and the count
// returns to what it was.
struct Counted {
  Counted() { ++TestFamilies::live_engines(); }
  ~Counted() { --TestFamilies::live_engines(); }
};

class Speaker final : public Engine {
 public:
  Speaker(const std::string& path, ggml_backend_t backend, const Layout& layout)
      : file_(ModelFile::load(path, backend, layout)), level_(read_level(*file_)) {
    // The limit is stored as decimal text. Without the key it stays 0, which means no limit.
    if (const auto limit = file_->find_nonempty_string("test.text_limit")) text_limit_ = std::stoul(*limit);
  }

  // Hands out the same block once per step and reports progress after each. With the default of 4
  // steps that is 640 samples and reports of 0.25, 0.5, 0.75 and 1. A false answer from run.audio
  // or run.progress means stop, and the call then returns 0 without an error.
  int32_t synthesize(const std::string& text, const OptionValues& options, Run& run) override {
    if (text == "refuse") throw Error(ErrorCode::invalid_argument, "the test engine refuses the text", "text");
    // Counts bytes, not characters; a text of exactly the limit still passes.
    if (text_limit_ > 0 && text.size() > text_limit_) {
      throw Error(ErrorCode::out_of_range, "the test engine speaks at most " + std::to_string(text_limit_) + " bytes at once",
                  "text");
    }
    const int64_t steps = int_option(options, option_steps);
    // At the default rate of 16000 a block of 160 samples lasts 10 ms, so "steady" below produces
    // audio at about the speed it plays.
    std::vector<float> block(160, text == "nan" ? NAN : level_);
    if (text == "steady") {
      // Audio every 10 ms for a minute, unless stopped.
      for (int i = 0; i < 6000; ++i) {
        // A stop is noticed only after this sleep, so it takes effect up to one block late.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!run.audio(block.data(), block.size())) return 0;
      }
      return 0;
    }
    for (int64_t i = 0; i < steps; ++i) {
      if (text == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!run.audio(block.data(), block.size())) return 0;
      if (!run.progress(static_cast<double>(i + 1) / static_cast<double>(steps))) return 0;
      // Thrown inside the loop, so the caller already holds one block of audio when the error
      // arrives.
      if (text == "refuse-late") throw Error(ErrorCode::invalid_argument, "the test engine refuses late", "text");
    }
    // The blocks have all gone out by now; only the returned number tells a stop at the limit from
    // a normal end.
    return text == "limit" ? 2 : 0;
  }

  // Sets `entered` before it waits, so a test can hold the gate, watch for `entered` and then act
  // while this call is surely inside the engine. Nothing here clears `entered`, so a test that
  // uses the gate again must do so itself.
  std::string make_voice(const std::string&, const std::string& path) override {
    TestFamilies::VoiceGate& gate = TestFamilies::voice_gate();
    gate.entered = true;
    while (gate.held) std::this_thread::yield();
    // Checked after the gate, so a path that will be refused waits there too.
    if (!is_wave_file(path)) throw Error(ErrorCode::model_file, path + " is not a voice of this model");
    return "a voice of " + std::to_string(read_wave_file(path).samples.size()) + " samples";
  }

  void warm_up() override { ++TestFamilies::warm_ups(); }

 private:
  Counted counted_;
  // Must stay above level_, whose initializer reads through it: members are built in the order of
  // declaration. The same holds for file_ and rate_ in Listener and Detector.
  std::shared_ptr<ModelFile> file_;
  float level_;
  size_t text_limit_ = 0;
};

class Listener final : public Engine {
 public:
  Listener(const std::string& path, ggml_backend_t backend, const Layout& layout)
      : file_(ModelFile::load(path, backend, layout)), rate_(static_cast<double>(file_->get_u32(key::sample_rate))) {
    // Stays 0, meaning no limit, when the key is absent; test_model_writer leaves it out unless
    // the limit is above 0.
    if (gguf_find_key(file_->keys(), "test.audio_limit") >= 0) audio_limit_ = file_->get_u32("test.audio_limit");
  }

  uint64_t max_audio_samples(const OptionValues&) const override { return audio_limit_; }

  // The length limit is checked before the prompt, so audio that is too long gives out_of_range
  // whatever the prompt asks for. An ordinary run reports 0.5 and 1.0 and builds its answer from
  // the number of samples alone; their values are not looked at.
  Transcription transcribe(const std::vector<float>& audio, const OptionValues& options, Run& run) override {
    if (audio_limit_ > 0 && audio.size() > audio_limit_) {
      throw Error(ErrorCode::out_of_range,
                  "the audio has " + std::to_string(audio.size()) + " samples, more than the test model's " +
                      std::to_string(audio_limit_),
                  "audio");
    }
    // The prompt has no default in describe_listener, so it can be absent; it then counts as empty
    // and steers nothing.
    const std::string prompt = options.has(option_prompt) ? string_option(options, option_prompt) : "";
    if (prompt == "refuse") throw Error(ErrorCode::invalid_argument, "the test engine refuses the prompt", "prompt");
    if (prompt == "code 6") throw Error(static_cast<ErrorCode>(6), "an error of code 6", "prompt");
    // Unlike the other Errors thrown here, this one names no parameter.
    if (prompt == "code -1") throw Error(static_cast<ErrorCode>(-1), "an error of code -1");
    if (prompt == "memory") throw std::bad_alloc();
    // The qualified name calls the base class's version; a plain call would come back to this
    // override and recurse without end.
    if (prompt == "logic") return Engine::transcribe(audio, options, run);
    if (prompt == "no value") options.value(option_sway_coeff);
    // An int is not a std::exception, so a handler for that type lets it pass.
    if (prompt == "thrown int") throw 7;
    if (prompt == "device") throw Error(ErrorCode::device, "the test device failed", "device");
    Transcription t;
    if (prompt == "slow") {
      // Runs until cancelled, at most a minute: long past any test's cancel on a loaded machine.
      for (int i = 0; i < 6000; ++i) {
        // A false answer is the cancel: the transcription goes back empty and no error is thrown.
        // If nobody cancels, the run goes on after the loop to a normal answer.
        if (!run.progress(0.5)) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!run.progress(0.5)) return t;
    if (prompt == "refuse-late") throw Error(ErrorCode::invalid_argument, "the test engine refuses late", "prompt");
    if (!run.progress(1.0)) return t;
    t.text = "heard " + std::to_string(audio.size()) + " samples";
    // Unless the file requires it, decoding has the default "greedy", so having a value would not
    // show that the caller chose it; `given` does.
    if (prompt == "given") t.text = options.given(option_decoding) ? "decoding given" : "decoding by default";
    // With 16000 samples at a rate of 16000 this is 1 second: one segment from 0 to 1, the token
    // "heard" from 0 to 0.5 and the token "16000" from 0.5 to 1.
    const double seconds = static_cast<double>(audio.size()) / rate_;
    t.segments.push_back({0, seconds, t.text});
    t.tokens.push_back({0, seconds / 2, "heard"});
    t.tokens.push_back({seconds / 2, seconds, std::to_string(audio.size())});
    t.languages = {"en"};
    t.stop = prompt == "limit" ? 2 : 0;
    return t;
  }

  void warm_up() override { ++TestFamilies::warm_ups(); }
  bool uses_cpu_threads() const override { return true; }

 private:
  Counted counted_;
  std::shared_ptr<ModelFile> file_;
  double rate_;
  uint64_t audio_limit_ = 0;
};

// Regions where the magnitude reaches the threshold, a sample at a time.
class RegionFinder {
 public:
  // Positions count from the first sample ever added and an open region carries over to the next
  // add, so the same audio gives the same regions however it is cut into pieces.
  RegionFinder(double threshold, double rate) : threshold_(threshold), rate_(rate) {}
  void add(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i, ++seen_) {
      // A magnitude equal to the threshold is loud, and a NaN is quiet because the comparison is
      // false. With threshold 0.5 the samples 0, 0.6, -0.7, 0.1 open a region at 1 and close it at
      // 3.
      const bool loud = std::fabs(samples[i]) >= threshold_;
      if (loud && !open_) {
        open_ = true;
        start_ = seen_;
      } else if (!loud && open_) {
        close(seen_);
      }
    }
  }
  // Ends a region that lasts to the end of the audio, which would otherwise never be listed. A
  // second call adds nothing, because close clears open_.
  void finish() {
    if (open_) close(seen_);
  }
  std::vector<TimedText> regions;
  std::optional<RegionStart> open_region() const {
    if (!open_) return std::nullopt;
    // The flag turns true once the region holds 160 samples, which is 10 ms at a rate of 16000;
    // the count stays the same at other rates.
    return RegionStart{static_cast<double>(start_) / rate_, seen_ - start_ >= 160};
  }
  size_t seen() const { return seen_; }

 private:
  // `end` is exclusive: the first quiet sample, or the number of samples seen when finish calls.
  void close(size_t end) {
    regions.push_back({static_cast<double>(start_) / rate_, static_cast<double>(end) / rate_, ""});
    open_ = false;
  }
  double threshold_;
  double rate_;
  size_t seen_ = 0;
  size_t start_ = 0;
  bool open_ = false;
};

class TestStream final : public DetectionStream {
 public:
  TestStream(double threshold, double rate) : finder_(threshold, rate) {}
  void push(const float* samples, size_t count) override {
    // Looks at the first sample only, and not at all in an empty push. It throws before the finder
    // is touched, so the regions found so far stay as they were.
    if (count > 0 && std::isnan(samples[0])) throw Error(ErrorCode::out_of_range, "the test detector refuses NaN");
    finder_.add(samples, count);
  }
  void finish() override { finder_.finish(); }
  const std::vector<TimedText>& regions() const override { return finder_.regions; }
  std::optional<RegionStart> open_region() const override { return finder_.open_region(); }
  size_t seen() const { return finder_.seen(); }

 private:
  RegionFinder finder_;
};

class Detector final : public Engine {
 public:
  Detector(const std::string& path, ggml_backend_t backend, const Layout& layout)
      : file_(ModelFile::load(path, backend, layout)), rate_(static_cast<double>(file_->get_u32(key::sample_rate))) {}

  std::vector<TimedText> detect(const std::vector<float>& audio, const OptionValues& options, Run& run) override {
    RegionFinder finder(double_option(options, option_threshold), rate_);
    // Two halves leave a place for progress and a cancel in the middle; 5 samples are fed as 2 and
    // 3. A region that spans the cut stays whole, since the finder keeps it open.
    const size_t half = audio.size() / 2;
    finder.add(audio.data(), half);
    // A cancel discards the regions already found in the first half.
    if (!run.progress(0.5)) return {};
    finder.add(audio.data() + half, audio.size() - half);
    finder.finish();
    // The answer is ignored because the regions are complete by now.
    run.progress(1.0);
    return finder.regions;
  }

  std::unique_ptr<DetectionStream> start_detection(const OptionValues& options) override {
    // The stream copies the threshold and the rate and keeps no reference to this engine.
    return std::make_unique<TestStream>(double_option(options, option_threshold), rate_);
  }

  void warm_up() override { ++TestFamilies::warm_ups(); }

 private:
  Counted counted_;
  std::shared_ptr<ModelFile> file_;
  double rate_;
};

// Empty because counting words needs no data from the file, while make_token_counter still works
// with an object to build and pass on.
struct WordCounter {};

FamilyDescription describe_speaker(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription d;
  d.incremental = true;
  for (const std::string& name : file->get_string_array("test.voices")) {
    d.voices.push_back({name, "en", "female", "a test voice named " + name});
  }
  d.voice_codec = "test-codec-sha256";
  d.voice_recordings = true;
  d.max_text_tokens = 200;
  d.options = synthesis_head_options(false);
  OptionDescription steps;
  steps.id = option_steps;
  steps.default_value = OptionValue(int64_t{4});
  steps.minimum = 1;
  steps.maximum = 10;
  OptionDescription decoding;
  decoding.id = option_decoding;
  decoding.default_value = OptionValue(std::string("fast"));
  decoding.choices = {"fast", "fine"};
  OptionDescription temperature;
  temperature.id = option_temperature;
  temperature.steers = true;
  temperature.default_value = OptionValue(0.7);
  temperature.minimum = 0;
  // Opens the range at its lower end, so 0 itself lies outside it.
  temperature.exclusive_minimum = true;
  d.options.push_back(steps);
  // The list of options therefore depends on the model file and not just on the architecture.
  if (file->find_nonempty_string("test.text_limit")) {
    OptionDescription max_seconds;
    max_seconds.id = option_max_seconds;
    max_seconds.minimum = 0;
    max_seconds.exclusive_minimum = true;
    max_seconds.maximum = 30;
    d.options.push_back(max_seconds);
  }
  d.options.push_back(decoding);
  d.options.push_back(temperature);
  d.refused.push_back(
      {option_voice, "Vivian", "Vivian speaks only in the large files of this model; load one of them"});
  d.refused.push_back({option_instructions, "", "this size of the model takes no instructions; leave them out"});
  d.count_tokens = make_token_counter<WordCounter>(
      file, [](const ModelFile&) { return std::make_unique<WordCounter>(); },
      [](const WordCounter&, const std::string& text) {
        // Splits at whitespace: "one two  three" counts 3, and an empty text counts 0.
        std::istringstream words(text);
        size_t n = 0;
        for (std::string w; words >> w;) ++n;
        return n;
      });
  return d;
}

FamilyDescription describe_listener(const std::shared_ptr<const ModelFile>& file) {
  FamilyDescription d;
  OptionDescription language;
  language.id = option_language;
  language.steers = true;
  language.default_value = OptionValue(std::string("auto"));
  OptionDescription prompt;
  prompt.id = option_prompt;
  OptionDescription decoding;
  decoding.id = option_decoding;
  decoding.required = file->get_bool("test.requires_decoding");
  decoding.choices = {"greedy", "beam"};
  // A required decoding gets no default, since a default would hide that the caller left it out.
  if (!decoding.required) decoding.default_value = OptionValue(std::string("greedy"));
  OptionDescription big;
  big.id = option_top_k;
  big.minimum = 0;
  // This is 2^53 - 1, up to which a double holds every integer exactly.
  big.maximum = 9007199254740991.0;
  d.options = {language, prompt, decoding, big};
  return d;
}

FamilyDescription describe_detector(const std::shared_ptr<const ModelFile>&) {
  FamilyDescription d;
  OptionDescription threshold;
  threshold.id = option_threshold;
  threshold.steers = true;
  threshold.default_value = OptionValue(0.5);
  threshold.minimum = 0;
  threshold.maximum = 1;
  d.options = {threshold};
  return d;
}

// Reads every reference, then writes the voice file; a transcript "fail" fails after the
// first bytes are written, as a real writer can; "fail at the path" names the path it was given.
void make_test_voice_file(const std::string&, const VoiceParams& params, const std::string& voice_path,
                          ggml_backend_t) {
  std::ofstream out(voice_path, std::ios::binary);
  out << "test voice\n";
  // Puts the first bytes into the file before a reference can throw. The file is left behind on
  // failure, so removing it is the caller's part.
  out.flush();
  for (const VoiceReference& r : params.references) {
    if (r.transcript && *r.transcript == "fail") {
      throw Error(ErrorCode::model_file, "the test family refuses the transcript", "transcript");
    }
    if (r.transcript && *r.transcript == "fail at the path") {
      throw Error(ErrorCode::io, "cannot finish " + voice_path + "; try again", "voice_path");
    }
    // Other kinds of reference leave no line. One recording of 16000 samples without an embedding
    // gives the lines "test voice", "16000" and "0".
    if (r.kind == VoiceReference::recording) out << read_wave_file(r.path).samples.size() << "\n";
  }
  out << params.embedding.size() << "\n";
}

FamilyRow test_row(const std::string& architecture) {
  FamilyRow row;
  row.layout = test_layout(architecture);
  // A copy for the create callbacks to capture, so that they do not depend on this local row.
  const Layout layout = row.layout;
  if (architecture == "irodori-tts") {
    row.task = task_synthesis;
    row.describe = describe_speaker;
    row.create = [layout](const std::string& path, ggml_backend_t backend, int) -> std::unique_ptr<Engine> {
      return std::make_unique<Speaker>(path, backend, layout);
    };
    row.make_voice_file = make_test_voice_file;
  } else if (architecture == "qwen3-asr") {
    row.task = task_recognition;
    row.describe = describe_listener;
    row.create = [layout](const std::string& path, ggml_backend_t backend, int) -> std::unique_ptr<Engine> {
      return std::make_unique<Listener>(path, backend, layout);
    };
  } else {
    row.task = task_detection;
    row.describe = describe_detector;
    row.create = [layout](const std::string& path, ggml_backend_t backend, int) -> std::unique_ptr<Engine> {
      return std::make_unique<Detector>(path, backend, layout);
    };
  }
  return row;
}

}  // namespace

// Writes each "test." key only for the architecture whose engine or description reads it, and the
// limits only above 0, since the readers take a missing key as no limit.
GgufWriter test_model_writer(const TestModel& model) {
  ModelHead head = tiny_model_head(model.architecture, model.name, "test-model", std::string(task_of(model.architecture)));
  head.general.size_label = "1K";
  head.general.license = model.license;
  head.speech.sample_rate = model.sample_rate;
  if (head.speech.task != "detection") {
    head.speech.language_use = "steers";
    head.speech.languages = model.languages;
  }
  GgufWriter w;
  w.set_model_head(head);
  if (model.architecture == "irodori-tts") w.set_array("test.voices", model.voices);
  // Written as text because the speaker side looks it up as a string, unlike the audio limit,
  // which is a number.
  if (model.architecture == "irodori-tts" && model.text_limit > 0) w.set("test.text_limit", std::to_string(model.text_limit));
  if (model.architecture == "qwen3-asr") w.set("test.requires_decoding", model.requires_decoding);
  if (model.architecture == "qwen3-asr" && model.audio_limit > 0) w.set("test.audio_limit", model.audio_limit);
  // The engines use only the first value, so the speaker's samples are 0.25. All four values are
  // exact in half precision, so a file converted to F16 sounds the same.
  w.add_f32("test.level", {4}, {0.25f, 0.5f, 0.75f, 1.0f});
  return w;
}

std::string write_test_model(const std::filesystem::path& folder, const TestModel& model, const std::string& file_name) {
  return test_model_writer(model).write_to(folder, file_name);
}

ModelHandle load_on_cpu(const std::string& path, bool warm_up) {
  speech_model_params* params = nullptr;
  speech_model_params_create(&params);
  speech_model_params_set_device(params, "cpu");
  speech_model_params_set_threads(params, 2);
  speech_model_params_set_warmup(params, warm_up ? 1 : 0);
  speech_model* model = nullptr;
  speech_model_load(path.c_str(), params, &model);
  // The parameters serve only the load, so they are freed whether or not it succeeded.
  speech_model_params_free(params);
  return ModelHandle(model);
}

InfoHandle info_of(const speech_model* model) {
  // Starts as null, so a call that sets nothing gives an empty handle, which frees nothing.
  speech_model_info* info = nullptr;
  speech_model_get_info(model, &info);
  return InfoHandle(info);
}

RequestHandle request_of(speech_model* model) {
  speech_request* request = nullptr;
  speech_request_create(model, &request);
  return RequestHandle(request);
}

// The replacements live in this object, so it has to be kept for as long as a test loads these
// models.
TestFamilies::TestFamilies() {
  for (const char* architecture : {"irodori-tts", "qwen3-asr", "silero-vad"}) {
    replacements_.push_back(std::make_unique<FamilyReplacement>(architecture, test_row(architecture)));
  }
}

TestFamilies::~TestFamilies() = default;

// The count runs on from one test to the next, so a test should compare it with an earlier reading
// or set it back.
std::atomic<int>& TestFamilies::warm_ups() {
  static std::atomic<int> count{0};
  return count;
}

// One gate serves every Speaker; while a test leaves `held` set, each make_voice call keeps
// spinning.
TestFamilies::VoiceGate& TestFamilies::voice_gate() {
  static VoiceGate gate;
  return gate;
}

// Changed only by Counted. A reading above the one taken before a test means that an engine is
// still alive.
std::atomic<int>& TestFamilies::live_engines() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace speech::fixtures
