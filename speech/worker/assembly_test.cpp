/*
 * Drives Assembly end to end: audio is pushed in, cut by a detection stream or by commit,
 * recognized on the assembly's own thread, and checked through the events and samples that come
 * out. One recognizer runs a loaded test model, the other only records what it is handed. Events
 * can come from a thread other than the test's, so they are gathered under a mutex, and the tests
 * call drain before they read results. The stable_prefix cases need neither models nor threads.
 */
#include "speech/worker/assembly.h"

#include <gtest/gtest.h>

#include "speech/testing/gguf_writer.h"
#include "speech/testing/test_family.h"
#include "speech/worker/handles.h"

namespace speech::worker {
namespace {

// Recognizes through speech.h on a loaded recognition model (the stand-in family here).
class EngineRecognizer final : public utterances::Recognizer {
 public:
  explicit EngineRecognizer(speech_model* model) : model_(model) {}
  std::unique_ptr<utterances::Reservation> reserve(const std::string&) override {
    return std::make_unique<utterances::Reservation>();
  }
  // Called on the assembly's thread. An empty result stands for a cancelled request, as Recognizer
  // requires, and a failing status leaves as a Failure thrown by check_status.
  std::optional<Transcript> recognize(utterances::Reservation&, const RecognitionOptions& options,
                                      std::vector<int16_t> samples, int rate, Cancellation& cancellation, int64_t,
                                      bool interim, const std::string&) override {
    if (interim) ++interims;
    const RequestPtr request = new_request(model_);
    check_status(speech_request_set_audio_pcm16(request.get(), samples.data(), samples.size(), rate));
    apply_options(request.get(), options.options);
    // run_under records the request in the cancellation while speech_transcribe runs, so that a
    // cancel from another thread reaches it; a cancel that came earlier keeps the transcription
    // from starting at all.
    const int32_t status = check_status(run_under(cancellation, request.get(), [&] { return speech_transcribe(request.get()); }));
    if (status == SPEECH_CANCELLED) return std::nullopt;
    return transcript_of(speech_request_result(request.get()), false);
  }
  std::atomic<int> interims{0};

 private:
  speech_model* model_;
};

// Each test gets freshly written detection and recognition models, and a list of the events its
// assembly sent.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::TestModel vad, asr;
    vad.architecture = "silero-vad";
    asr.architecture = "qwen3-asr";
    detector_ = fixtures::load_on_cpu(fixtures::write_test_model(dir_.path(), vad, "vad.gguf"));
    listener_ = fixtures::load_on_cpu(fixtures::write_test_model(dir_.path(), asr, "asr.gguf"));
    // A failed load ends SetUp here, before a recognizer is built on a null model.
    ASSERT_TRUE(detector_ && listener_) << speech_last_error();
    recognizer_ = std::make_unique<EngineRecognizer>(listener_.get());
  }

  // The assembly keeps a reference to recognizer_ and a callback that holds `this`, so it must be
  // gone before the fixture is. Each test holds it in a local variable, which is destroyed when
  // the test body ends.
  std::unique_ptr<Assembly> assembly() {
    return std::make_unique<Assembly>(*recognizer_, 16000, [this](const utterances::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  std::unique_ptr<Detection> detection() { return std::make_unique<Detection>(detector_.get(), nullptr, OptionSettings{}, 16000); }
  // Gives a copy, so a test can walk the list without holding the lock the callback needs.
  std::vector<utterances::Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  static void push(Assembly& a, size_t count, float level) {
    const std::vector<float> samples(count, level);
    a.push(samples.data(), samples.size());
  }

  // Members are destroyed in reverse order: recognizer_, which holds a bare model pointer, goes
  // before listener_, and both models go before the folder and families they were made from.
  fixtures::TestFamilies families_;
  fixtures::TempDir dir_;
  fixtures::ModelHandle detector_, listener_;
  std::unique_ptr<EngineRecognizer> recognizer_;
  std::mutex mutex_;
  std::vector<utterances::Event> events_;
};

TEST_F(AssemblyTest, DetectionRateIsAtLeast8000) {
  try {
    // The constructor itself has to throw; the next line is reached only if it did not.
    Detection(detector_.get(), nullptr, {}, 7999);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), "invalid_argument");
    EXPECT_EQ(f.option(), "audio");
    EXPECT_STREQ(f.what(),
                 "audio at 7999 Hz is below the 8000 Hz that detecting speech as it arrives takes; resample it to 8000 "
                 "Hz or more");
  }
  EXPECT_NO_THROW(Detection(detector_.get(), nullptr, {}, 8000));
}

// At 16000 Hz the 3200 silent samples end at 0.2 s and the 1600 loud ones at 0.3 s, which are the
// times expected of the first two events. All pushes together make 6600 samples, or 0.4125 s.
TEST_F(AssemblyTest, UtterancesAreCutAnnouncedAndRecognized) {
  auto a = assembly();
  a->reconfigure(RecognitionOptions{"", {}});
  a->attach(detection());
  push(*a, 3200, 0.0f);
  // Nobody speaks yet: the buffer holds at most the margin (0.1 s here).
  EXPECT_EQ(a->backlog(), 1600u);
  push(*a, 800, 0.9f);
  push(*a, 800, 0.9f);
  push(*a, 1600, 0.0f);
  // A second, short region that ends before it is ever certain.
  push(*a, 100, 0.9f);
  push(*a, 100, 0.0f);
  a->drain();
  const auto e = events();
  // Per utterance in order; the recognizer thread's events may come between the two.
  std::vector<int32_t> kinds[2];
  for (const auto& x : e) {
    // Deltas are left out, as they are no part of the fixed order being checked, and the bound on
    // the utterance keeps the index inside the two lists.
    if (x.kind != utterances::delta && x.utterance < 2) kinds[x.utterance].push_back(x.kind);
  }
  using namespace utterances;
  for (const auto& k : kinds) EXPECT_EQ(k, (std::vector<int32_t>{speech_started, speech_stopped, committed, completed}));
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].utterance, 0);
  EXPECT_DOUBLE_EQ(e[0].time, 0.2);
  EXPECT_DOUBLE_EQ(e[1].time, 0.3);
  EXPECT_TRUE(e[2].transcribed);
  std::vector<std::string> texts;
  for (const auto& x : e) {
    if (x.kind == utterances::completed) texts.push_back(std::to_string(x.utterance) + ": " + x.transcript.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"0: heard 1600 samples", "1: heard 100 samples"}));
  EXPECT_DOUBLE_EQ(a->seconds(), 0.4125);
}

// Without options a commit still cuts the audio and sends its event, but with transcribed false
// and no completed event after it. A commit with nothing received since the last one gives false.
TEST_F(AssemblyTest, CommitsWithoutRecognitionOptions) {
  auto a = assembly();
  EXPECT_FALSE(a->commit());
  a->end_detection();
  push(*a, 400, 0.3f);
  EXPECT_TRUE(a->commit());
  EXPECT_FALSE(a->commit());
  a->drain();
  const auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, utterances::committed);
  EXPECT_FALSE(e[0].transcribed);
  // The detection offered here runs at 8000 Hz and the assembly at 16000 Hz.
  EXPECT_THROW(a->attach(std::make_unique<Detection>(detector_.get(), nullptr, OptionSettings{}, 8000)), std::logic_error);
}

// Records what it is given: each final recognition's samples, and what each wait for a turn
// was told before them.
class RecordingRecognizer final : public utterances::Recognizer {
 public:
  std::unique_ptr<utterances::Reservation> reserve(const std::string&) override {
    return std::make_unique<utterances::Reservation>();
  }
  bool await_turn(utterances::Reservation&, Cancellation&, size_t samples, int64_t, bool interim) override {
    std::lock_guard lock(mutex);
    if (!interim) waited.push_back(samples);
    return true;
  }
  std::optional<Transcript> recognize(utterances::Reservation&, const RecognitionOptions&, std::vector<int16_t> samples,
                                      int, Cancellation&, int64_t, bool interim, const std::string&) override {
    std::lock_guard lock(mutex);
    if (!interim) {
      // Taken before the samples are added, so one wait must already be ahead: for the first
      // utterance, 1 wait against 0 heard.
      heard_after_wait = waited.size() == heard.size() + 1;
      heard.push_back(std::move(samples));
    }
    return Transcript{};
  }
  std::mutex mutex;
  std::vector<size_t> waited;
  std::vector<std::vector<int16_t>> heard;
  bool heard_after_wait = false;
};

// The audio is held as 16-bit PCM: 16-bit samples come back exactly, float ones at the nearest
// step, clipped; an utterance's samples are handed over only once its turn has been waited for.
TEST(AssemblyAudio, HoldsSixteenBitPcmAndMakesAnUtterancesSamplesAtItsTurn) {
  RecordingRecognizer recognizer;
  Assembly a(recognizer, 24000, [](const utterances::Event&) {});
  a.reconfigure(RecognitionOptions{"", {}});
  const std::vector<int16_t> pcm = {0, 1, -1, 32767, -32768, 12345, -2};
  a.push_pcm(pcm.data(), pcm.size());
  const std::vector<float> floats = {0.5f, -0.25f, 1.5f, -2.0f, 1e-6f, 100.4f / 32768.0f};
  a.push(floats.data(), floats.size());
  EXPECT_EQ(a.backlog(), 13u);
  EXPECT_TRUE(a.commit());
  a.drain();
  std::vector<int16_t> expected = pcm;
  // The floats times 32768, rounded and clipped: 0.5 gives 16384, 1.5 stops at 32767, -2.0 at
  // -32768, 1e-6 falls to 0 and 100.4 steps become 100. With the 7 samples of pcm they make the 13
  // expected below.
  for (const int16_t s : {16384, -8192, 32767, -32768, 0, 100}) expected.push_back(s);
  std::lock_guard lock(recognizer.mutex);
  ASSERT_EQ(recognizer.heard.size(), 1u);
  EXPECT_EQ(recognizer.heard[0], expected);
  EXPECT_EQ(recognizer.waited, std::vector<size_t>{13});
  EXPECT_TRUE(recognizer.heard_after_wait);
  EXPECT_EQ(a.backlog(), 0u);
}

TEST(StablePrefix, KeepsConfirmedWordsOnly) {
  // The texts agree up to "hello wor", which ends inside a word, so the cut falls back to the
  // space before it.
  EXPECT_EQ(stable_prefix("hello wor", "hello world and"), "hello ");
  EXPECT_EQ(stable_prefix("hello world. more", "hello world. more words"), "hello world. more");
  // Equal texts do not confirm their last word, since nothing follows it in either; one line up,
  // the space after "more" does.
  EXPECT_EQ(stable_prefix("hello world. more", "hello world. more"), "hello world. ");
  EXPECT_EQ(stable_prefix("one two three", "one two"), "one ");
  // Text without spaces is kept up to the last character both agree on.
  EXPECT_EQ(stable_prefix("你好世界", "你好朋友"), "你好");
  EXPECT_EQ(stable_prefix("", "anything"), "");
}

}  // namespace
}  // namespace speech::worker
