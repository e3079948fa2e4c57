// The client against the real `speech worker` serving a tiny rigged Qwen3-ASR model that hears
// "hello world" in any speech, fed with speech from espeak-ng.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "desktop/infrastructure/asr/streaming.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::asr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory with a fresh model and recording. TOVAMI_ASR_WORKER must be set
// before an engine is loaded, so SetUp does it for all tests.
class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-asr-real");
    dir_ = temp_->Path();
    // Only the file name is kept, because the configuration passes the directory separately.
    model_ = fs::path(speech::fixtures::write_qwen3_asr_model(dir_, speech::fixtures::qwen3_asr_hello_world())).filename().string();
    ::setenv("TOVAMI_ASR_WORKER", SPEECH_PROGRAM, 1);
    // espeak-ng speech, as 32-bit float samples at 16 kHz mono.
    const std::string wav = (dir_ / "speech.wav").string(), raw = (dir_ / "speech.f32").string();
    // The two programs are joined by &&, so a failure of either gives a nonzero status. A failed
    // assertion here also keeps the test body from running.
    ASSERT_EQ(std::system(("espeak-ng -w " + wav + " 'hello world' && sox " + wav +
                           " -r 16000 -c 1 -e floating-point -b 32 -t raw " + raw)
                              .c_str()),
              0);
    const std::string bytes = tovami::testsupport::ReadFile(raw);
    // The raw file has no header, so each four bytes are one float sample.
    speech_.resize(bytes.size() / 4);
    std::memcpy(speech_.data(), bytes.data(), speech_.size() * 4);
  }
  void TearDown() override {
    ::unsetenv("TOVAMI_ASR_WORKER");
    // Removes the directory now, after the test body has let go of its engines.
    temp_.reset();
  }
  // The last value is the pause in seconds that ends a stretch of speech: 0.8 at 16000 Hz is 12800
  // samples.
  ModelConfig MakeConfig() { return ModelConfig{std::string(kKindGGUF), dir_.string(), {{"model", model_}}, 16000, 2, 0.8f}; }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  std::string model_;
  std::vector<float> speech_;
};

TEST_F(RealWorker, HandshakesAndDecodesWithAndWithoutHotWords) {
  auto engine = Engine::Load(support::Context::Background(), MakeConfig());
  ASSERT_TRUE(engine) << support::MessageOf(engine.error());
  auto plain = (*engine)->DecodeDraft(support::Context::Background(), speech_, "", {});
  ASSERT_TRUE(plain) << support::MessageOf(plain.error());
  EXPECT_EQ(*plain, "hello world");
  // The real worker takes a steering prompt.
  auto prompted = (*engine)->DecodeDraft(support::Context::Background(), speech_, "hello", {"Tovami", "Qwen"});
  ASSERT_TRUE(prompted) << support::MessageOf(prompted.error());
  EXPECT_EQ(*prompted, "hello world");
  // Read before Close, as the process is needed by number afterwards.
  const int pid = (*engine)->WorkerPid();
  (*engine)->Close();
  // Linux keeps the /proc entry of a child that has ended but was not waited for, so a missing
  // entry shows that the worker was also reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(RealWorker, SessionsAndTheFinalizerHearTheSpeech) {
  // The session and the finalizer each load an engine of their own from the same configuration, so
  // both are closed at the end.
  auto streaming = LoadStreamingContext(support::Context::Background(), MakeConfig());
  ASSERT_TRUE(streaming) << support::MessageOf(streaming.error());
  auto offline = LoadOffline(MakeConfig());
  ASSERT_TRUE(offline) << support::MessageOf(offline.error());
  auto rec = (*streaming)->NewRecognizer(support::Context::Background(), {contracts::Identity{"real", 1}, {"Tovami"}});
  ASSERT_TRUE(rec);
  // Feeds the recording in 20 ms frames; the last one holds whatever is left, so min keeps the
  // range inside the vector.
  for (std::size_t at = 0; at < speech_.size(); at += 320) {
    contracts::Frame f;
    f.SampleRate = 16000;
    f.Channels = 1;
    f.Samples.assign(speech_.begin() + static_cast<std::ptrdiff_t>(at),
                     speech_.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, speech_.size())));
    ASSERT_EQ((*rec)->Accept(support::Context::Background(), f), nullptr);
  }
  // The frames arrive much faster than real speech, so Finish may have to decode audio that no
  // preview has covered yet.
  auto final = (*rec)->Finish(support::Context::Background());
  ASSERT_TRUE(final) << support::MessageOf(final.error());
  EXPECT_EQ(final->Text, "hello world");
  // The recognizer interface does not offer the time, so the session is reached through its second
  // base. A cast to a reference throws if the object lacks that base.
  EXPECT_GT(dynamic_cast<ComputeTimer&>(**rec).ComputeTime().count(), 0);
  (*rec)->Close();

  ports::FinalizeRequest req;
  req.SampleRate = 16000;
  req.Samples = speech_;
  auto text = (*offline)->Finalize(support::Context::Background(), req);
  ASSERT_TRUE(text) << support::MessageOf(text.error());
  EXPECT_EQ(*text, "hello world");
  (*streaming)->Close();
  (*offline)->Close();
}

TEST_F(RealWorker, ACancelledDecodeEndsWithTheCancellation) {
  auto engine = Engine::Load(support::Context::Background(), MakeConfig());
  ASSERT_TRUE(engine);
  // Long audio keeps the worker busy while the cancel arrives.
  std::vector<float> longer;
  // Eight copies in a row make the audio eight times as long.
  for (int i = 0; i < 8; ++i) longer.insert(longer.end(), speech_.begin(), speech_.end());
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // The lambda refers to longer and engine by reference; both outlive it because pending.get()
  // waits for the decode before the test ends.
  auto pending = std::async(std::launch::async, [&, c = ctx] { return (*engine)->DecodeDraft(c, longer, "", {}); });
  // Gives the decode time to start. The expectations below do not depend on how far it got.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  auto got = pending.get();
  // A decode that finished before the cancel still reports the cancellation.
  ASSERT_FALSE(got);
  EXPECT_TRUE(support::IsCancelled(got.error()));
  // The same engine must still decode after a cancellation, without being loaded again.
  auto after = (*engine)->DecodeDraft(support::Context::Background(), speech_, "", {});
  ASSERT_TRUE(after) << support::MessageOf(after.error());
  EXPECT_EQ(*after, "hello world");
}

}  // namespace
}  // namespace tovami::asr
