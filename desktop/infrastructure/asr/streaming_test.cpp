// Sessions and the finalizer over a scripted worker that answers "heard <samples>".
#include "desktop/infrastructure/asr/streaming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/domain/errors.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami::asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the detail of a coded error, or else a text that matches no expectation and shows the
// message.
std::string Detail(const support::Err& err) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr ? e->Detail() : "not a coded error: " + support::MessageOf(err);
}

TEST(SplitAtQuiet, CutsAtTheFirstQuietestWindowAfterTwoThirds) {
  EXPECT_TRUE(SplitAtQuiet({}, 16000, 20).empty());
  // Exactly 20 seconds is still within the limit, so only the next case, one sample longer, is
  // cut.
  const std::vector<float> twenty(320000, 0.1f);
  EXPECT_EQ(SplitAtQuiet(twenty, 16000, 20).size(), 1u);
  const std::vector<float> longer(320001, 0.1f);
  auto two = SplitAtQuiet(longer, 16000, 20);
  ASSERT_EQ(two.size(), 2u);
  // Views of the input, end to end.
  EXPECT_EQ(two[0].data(), longer.data());
  // The second piece starts where the first ends, so no sample is lost or copied.
  EXPECT_EQ(two[1].data(), longer.data() + two[0].size());
  // Equal energies everywhere: the first window wins, cut in its middle.
  EXPECT_EQ(two[0].size(), 213333u + 160u);
  EXPECT_EQ(two[1].size(), 320001u - 213333u - 160u);

  std::vector<float> loud(21 * 16000, 0.3f);
  // The windows do not line up with the pause, so none of them is fully silent and the quietest
  // must be found by its energy.
  for (std::size_t i = 0; i < 320; ++i) loud[250000 + i] = 0.0f;  // a 20 ms pause, off the window grid
  auto pieces = SplitAtQuiet(loud, 16000, 20);
  ASSERT_EQ(pieces.size(), 2u);
  // The windows start at 213333 + k*320; the quietest one overlaps the pause the most.
  const std::size_t k = (250000 - 213333 + 160) / 320;
  EXPECT_EQ(pieces[0].size(), 213333 + k * 320 + 160);

  const std::vector<float> minute(60 * 16000, 0.1f);
  auto sixty = SplitAtQuiet(minute, 16000, 25);
  // The even signal is cut at 266826 three times, which leaves a fourth piece of 159522 samples.
  EXPECT_GE(sixty.size(), 3u);
  for (const auto& p : sixty) EXPECT_LE(p.size(), 25u * 16000u);
}

// Each test runs a worker of its own, started through a small shell script in a temporary
// directory, and picks the worker's behaviour by the mode it passes to SpecFor.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-asr-sessions");
    dir_ = temp_->Path();
    const fs::path wrapper = dir_ / "worker";
    // With exec Python takes the place of the shell, so the started process is the worker itself.
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything runs it.
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << TOVAMI_PYTHON << " " << TOVAMI_SOURCE_DIR
                           << "/desktop/infrastructure/asr/testdata/scripted_worker.py \"$@\"\n";
    // A file written by a stream is not executable, so the owner's rights are set here.
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("TOVAMI_ASR_WORKER", wrapper.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TOVAMI_ASR_WORKER");
    temp_.reset();
  }
  // The mode stands where a real configuration names its model file. The 0.8 seconds of silence
  // become 12800 samples.
  ModelConfig SpecFor(const std::string& mode) { return ModelConfig{std::string(kKindGGUF), dir_.string(), {{"model", mode}}, 16000, 1, 0.8f}; }
  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
};

// Every sample has the same value, so the root mean square is that value: 0.2 counts as speech and
// 0 as quiet. The default of 1600 samples is 100 ms at 16000 Hz.
contracts::Frame FrameOf(float value, std::size_t n = 1600, std::uint32_t rate = 16000) {
  contracts::Frame f;
  f.SampleRate = rate;
  f.Channels = 1;
  f.Samples.assign(n, value);
  return f;
}

TEST_F(Sessions, APauseCommitsTheSpeechBeforeItsMiddle) {
  auto streaming = LoadStreamingContext(support::Context::Background(), SpecFor("normal"));
  ASSERT_TRUE(streaming) << support::MessageOf(streaming.error());
  EXPECT_EQ((*streaming)->Silence(), 12800);
  auto rec = (*streaming)->NewRecognizer(support::Context::Background(), {{"s1", 1}, {}});
  ASSERT_TRUE(rec);
  auto& session = **rec;
  // Ten frames make 16000 samples, enough for a preview of their own. Whether it runs before the
  // pause is marked does not change the segment, since a preview that only sets the tail removes
  // no audio.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(session.Accept(support::Context::Background(), FrameOf(0.2f)), nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(session.Accept(support::Context::Background(), FrameOf(0.0f)), nullptr);
  // Speech, then 12800 quiet samples: an endpoint 6400 samples before the end, at 22400.
  contracts::Draft draft;
  // The commit happens on the preview thread, so the test polls, for 30 seconds or somewhat more
  // at most.
  for (int i = 0; i < 30000 && draft.Segments.empty(); ++i) {
    std::this_thread::sleep_for(1ms);
    draft = *session.Partial(support::Context::Background());
  }
  ASSERT_EQ(draft.Segments, std::vector<std::string>{"heard 22400"});
  // More quiet adds no endpoint, and the quiet rest decodes to nothing.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(session.Accept(support::Context::Background(), FrameOf(0.0f)), nullptr);
  // Finish raises the revision even when the text stays the same, so the final draft is always
  // newer than this one.
  const auto before = session.Partial(support::Context::Background())->Revision;
  auto final = session.Finish(support::Context::Background());
  ASSERT_TRUE(final) << support::MessageOf(final.error());
  EXPECT_TRUE(final->Final);
  EXPECT_GT(final->Revision, before);
  EXPECT_EQ(final->Text, "heard 22400");
  EXPECT_EQ(final->Tail, "");
  // Finishing already shuts the session for new frames, before any Close.
  EXPECT_EQ(Detail(session.Accept(support::Context::Background(), FrameOf(0.2f))), "recognizer closed");
  EXPECT_EQ(session.Close(), nullptr);
  // Closing twice is allowed, but finishing a closed session is an error.
  EXPECT_EQ(session.Close(), nullptr);
  EXPECT_EQ(Detail(session.Finish(support::Context::Background()).error()), "recognizer closed");
  (*streaming)->Close();
}

TEST_F(Sessions, FramesOfAnotherFormatAreRefusedAndFinishDecodesTheRest) {
  auto streaming = LoadStreamingContext(support::Context::Background(), SpecFor("normal"));
  ASSERT_TRUE(streaming);
  auto rec = (*streaming)->NewRecognizer(support::Context::Background(), {{"s2", 1}, {}});
  ASSERT_TRUE(rec);
  // The format is checked before anything is stored, so the two refused frames leave no samples
  // behind and the result below is 800.
  EXPECT_EQ(Detail((*rec)->Accept(support::Context::Background(), FrameOf(0.2f, 4800, 48000))), "frame format differs from model");
  auto stereo = FrameOf(0.2f);
  stereo.Channels = 2;
  EXPECT_EQ(Detail((*rec)->Accept(support::Context::Background(), stereo)), "frame format differs from model");
  // Less than a second and no pause, so no preview is woken and Finish runs the first decode. That
  // is why the revision is 1.
  ASSERT_EQ((*rec)->Accept(support::Context::Background(), FrameOf(0.2f, 800)), nullptr);
  auto final = (*rec)->Finish(support::Context::Background());
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Text, "heard 800");
  EXPECT_EQ(final->Revision, 1u);
  (*rec)->Close();
}

TEST_F(Sessions, TheFinalizerDecodesLongAudioInPieces) {
  auto offline = LoadOffline(SpecFor("normal"));
  ASSERT_TRUE(offline);
  std::vector<float> samples(60 * 16000, 0.2f);
  ports::FinalizeRequest req;
  // The rate is compared before any audio is cut or decoded.
  req.SampleRate = 44100;
  req.Samples = samples;
  EXPECT_EQ(Detail((*offline)->Finalize(support::Context::Background(), req).error()), "sample rate differs from model");
  req.SampleRate = 16000;
  auto text = (*offline)->Finalize(support::Context::Background(), req);
  ASSERT_TRUE(text) << support::MessageOf(text.error());
  std::string expected;
  // The sizes come from SplitAtQuiet itself, so this checks that every piece is decoded once, in
  // order, and joined by single spaces; the cuts have their own test.
  for (const auto& piece : SplitAtQuiet(samples, 16000, 25))
    expected.append(expected.empty() ? "" : " ").append("heard ").append(std::to_string(piece.size()));
  EXPECT_EQ(*text, expected);
  (*offline)->Close();
}

// A preview decodes the session's audio in place: frames that come while it runs still place
// their endpoint, reach the next preview and the final draft; the quiet rest never reaches the
// worker.
TEST_F(Sessions, FramesThatComeDuringAPreviewStillCount) {
  auto streaming = LoadStreamingContext(support::Context::Background(), SpecFor("held"));
  ASSERT_TRUE(streaming) << support::MessageOf(streaming.error());
  auto rec = (*streaming)->NewRecognizer(support::Context::Background(), {{"s4", 1}, {}});
  ASSERT_TRUE(rec);
  auto& session = **rec;
  const auto ctx = support::Context::Background();
  // Counts the transcribe requests in the worker's log, which shows what really reached the
  // worker.
  auto transcribes = [&] {
    const std::string lines = testsupport::ReadFile(dir_ / "lines.log");
    std::size_t n = 0;
    for (auto at = lines.find("\"type\":\"transcribe\""); at != std::string::npos;
         at = lines.find("\"type\":\"transcribe\"", at + 1)) {
      ++n;
    }
    return n;
  };
  // A second of speech wakes the preview; the worker holds its answer.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(session.Accept(ctx, FrameOf(0.2f)), nullptr);
  // Waiting for the request makes sure that the preview is reading samples_ when the next frames
  // arrive, so they go to arriving_.
  ASSERT_TRUE(testsupport::Eventually([&] { return transcribes() == 1; }));
  // The pause comes meanwhile: an endpoint at 16000 + 12800 - 6400.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(session.Accept(ctx, FrameOf(0.0f)), nullptr);
  // Lets the held answer go; the first preview then sets the tail, and the second one commits up
  // to the endpoint.
  ASSERT_TRUE(testsupport::WriteFile(dir_ / "release", ""));
  contracts::Draft draft;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto partial = session.Partial(ctx);
    if (partial) draft = *partial;
    return partial && !partial->Segments.empty();
  }));
  EXPECT_EQ(draft.Segments, std::vector<std::string>{"heard 22400"});
  auto final = session.Finish(ctx);
  ASSERT_TRUE(final) << support::MessageOf(final.error());
  EXPECT_EQ(final->Text, "heard 22400");
  // One request for the first 16000 samples and one for the 22400 up to the endpoint; the 6400
  // quiet samples left for Finish add none.
  EXPECT_EQ(transcribes(), 2u);
  session.Close();
  (*streaming)->Close();
}

TEST_F(Sessions, APreviewFailureIsKeptBySession) {
  auto streaming = LoadStreamingContext(support::Context::Background(), SpecFor("error"));
  ASSERT_TRUE(streaming);
  auto rec = (*streaming)->NewRecognizer(support::Context::Background(), {{"s3", 1}, {}});
  // Only the tenth frame completes a second and wakes the preview, so none of these calls can meet
  // the failure yet.
  for (int i = 0; i < 10; ++i) ASSERT_EQ((*rec)->Accept(support::Context::Background(), FrameOf(0.2f)), nullptr);
  support::Err err;
  // The failure appears on the preview thread, so Partial is asked until it reports it.
  for (int i = 0; i < 30000 && err == nullptr; ++i) {
    std::this_thread::sleep_for(1ms);
    auto p = (*rec)->Partial(support::Context::Background());
    if (!p) err = p.error();
  }
  EXPECT_EQ(Detail(err), "native ASR inference incomplete");
  // The preview has ended by now, and the session gives the same error to every later call instead
  // of trying again.
  EXPECT_EQ(Detail((*rec)->Accept(support::Context::Background(), FrameOf(0.2f))), "native ASR inference incomplete");
  EXPECT_EQ(Detail((*rec)->Finish(support::Context::Background()).error()), "native ASR inference incomplete");
  (*rec)->Close();
}

}  // namespace
}  // namespace tovami::asr
