// The worker client against a scripted worker that does what the real one never does.
#include "desktop/infrastructure/asr/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "core/domain/errors.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami::asr {
namespace {

// Drives Engine against a Python script started through a shell wrapper, where the "model" file
// name in the config selects how the script behaves. Tests read a pid file and a log of received
// lines from the temporary folder to check what was sent and whether the child is gone. Where time
// matters, the call runs on a second thread and a fake clock is advanced only once a timer is
// pending on it. Detail gives the text of a coded error, or a marked message that matches no
// expected detail when the error is of another kind.
std::string Detail(const support::Err& err) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr ? e->Detail() : "not a coded error: " + support::MessageOf(err);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tovami::testsupport::Eventually;
using tovami::testsupport::ReadFile;

// An empty pid counts as gone, so a test that started no child passes the check.
bool ProcessGone(const std::string& pid) {
  // A killed child that was reaped leaves no /proc entry (a zombie would still show one).
  return pid.empty() || !fs::exists("/proc/" + pid);
}

// Gives each test its own folder and points TOVAMI_ASR_WORKER at the wrapper in it. Engines are
// locals of the test body, so they are destroyed before TearDown runs; its process check therefore
// also covers tests that leave the shutdown to ~Engine.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tovami-asr");
    dir_ = temp_->Path();
    const fs::path wrapper = dir_ / "worker";
    // The exec replaces the shell with Python under the same process id, so a kill aimed at the
    // started child reaches the script itself. The stream is a temporary, closed at the end of
    // this statement; a file still open for writing could not be executed.
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << TOVAMI_PYTHON << " " << TOVAMI_SOURCE_DIR
                           << "/desktop/infrastructure/asr/testdata/scripted_worker.py \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("TOVAMI_ASR_WORKER", wrapper.c_str(), 1);
  }
  void TearDown() override {
    // Read before temp_.reset(), since the pid file lies in that folder.
    EXPECT_TRUE(ProcessGone(Pid())) << "worker left running";
    ::unsetenv("TOVAMI_ASR_WORKER");
    temp_.reset();
  }
  // The mode travels as the model's file name; the fixture creates no file of that name.
  ModelConfig SpecFor(const std::string& mode) {
    return ModelConfig{std::string(kKindGGUF), dir_.string(), {{"model", mode}}, 16000, 1, 0.8f};
  }
  std::string Pid() { return ReadFile(dir_ / "pid"); }
  std::string Lines() { return ReadFile(dir_ / "lines.log"); }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
};

// The default is a tenth of a second at 16 kHz. The constant 0.25 is loud enough not to be taken
// for silence.
std::vector<float> Speech(std::size_t n = 1600) { return std::vector<float>(n, 0.25f); }



TEST_F(Scripted, DecodesAndWritesTheProtocolLines) {
  auto engine = Engine::Load(support::Context::Background(), SpecFor("normal"));
  ASSERT_TRUE(engine) << support::MessageOf(engine.error());
  EXPECT_EQ((*engine)->Worker(), (dir_ / "worker").string());
  auto text = (*engine)->DecodeDraft(support::Context::Background(), Speech(4), "so far", {"Alpha", "Beta"});
  ASSERT_TRUE(text) << support::MessageOf(text.error());
  // The script's answer carries the sample count, so this shows that all 4 samples arrived. In the
  // chunk line they are 8 bytes, hence 12 base64 characters with one "=" of padding.
  EXPECT_EQ(*text, "heard 4");
  // 0.25 becomes 8192: 0x00 0x20 little-endian.
  EXPECT_EQ(Lines(),
            R"({"id":"1","pcm":"ACAAIAAgACA=","seq":0,"type":"chunk"})" "\n"
            R"({"draft":"so far","id":"1","prompt":"Alpha Beta","sample_rate":16000,"type":"transcribe"})" "\n");
  // Silence and bad samples never reach the worker.
  EXPECT_EQ(*(*engine)->DecodeDraft(support::Context::Background(), std::vector<float>(3200, 0.0f), "", {}), "");
  std::vector<float> nan = Speech();
  // A single bad sample refuses the whole buffer.
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Detail((*engine)->DecodeDraft(support::Context::Background(), nan, "", {}).error()), "invalid PCM");
  EXPECT_EQ(Detail((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {"bad|>word"}).error()),
            "invalid ASR hotword context");
  auto second = (*engine)->DecodeDraft(support::Context::Background(), Speech(2), "", {});
  ASSERT_TRUE(second);
  // Id 2 shows that the silent and the refused calls above used up no id. An empty draft leaves
  // its key out, while an empty prompt is still sent as "".
  EXPECT_NE(Lines().find(R"({"id":"2","prompt":"","sample_rate":16000,"type":"transcribe"})"), std::string::npos);
  (*engine)->Close();
  (*engine)->Close();
  // Compares the whole message rather than the detail, so the error code is checked too.
  EXPECT_EQ(support::MessageOf((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {}).error()),
            "MODEL_MISSING: native ASR engine closed");
}

TEST_F(Scripted, RefusesBadModelsAndMissingWorkers) {
  ModelConfig bad = SpecFor("normal");
  bad.SampleRate = 48000;
  EXPECT_EQ(Detail(Engine::Load(support::Context::Background(), bad).error()), "unsupported native ASR model");
  bad = SpecFor("normal");
  bad.Kind = "whisper";
  EXPECT_EQ(Detail(Engine::Load(support::Context::Background(), bad).error()), "unsupported native ASR model");
  ::unsetenv("TOVAMI_ASR_WORKER");
  // This folder counts only because the variable was unset just above; when set, the variable
  // wins.
  SetResourcesFolder((dir_ / "resources").string());
  // Nothing exists yet, so Locate returns its first choice and the failure shows up when Load
  // tries to start it.
  EXPECT_EQ(Locate((dir_ / "resources").string()), (dir_ / "resources/asr" / WorkerName()).string());
  EXPECT_EQ(Detail(Engine::Load(support::Context::Background(), SpecFor("normal")).error()), "native ASR worker start failed");
  // The platform folder is the second place looked at.
  fs::create_directories(dir_ / "resources/asr/linux-amd64");
  // copy_file carries the permission bits over, so the copy can be executed like the wrapper.
  fs::copy_file(dir_ / "worker", dir_ / "resources/asr/linux-amd64" / WorkerName());
  EXPECT_EQ(Locate((dir_ / "resources").string()), (dir_ / "resources/asr/linux-amd64" / WorkerName()).string());
  auto engine = Engine::Load(support::Context::Background(), SpecFor("normal"));
  ASSERT_TRUE(engine) << support::MessageOf(engine.error());
}

TEST_F(Scripted, TheCpuBuildServesWhereTheVulkanBuildIsNotLaidOut) {
  // Whatever WorkerName() says on this machine, a resources folder with only the CPU build runs it.
  ::unsetenv("TOVAMI_ASR_WORKER");
  const fs::path resources = dir_ / "resources";
  for (const char* folder : {"asr", "asr/linux-amd64"}) {
    // Clears the previous round's build, or "asr" would still be found first when
    // "asr/linux-amd64" is tried.
    fs::remove_all(resources);
    fs::create_directories(resources / folder);
    fs::copy_file(dir_ / "worker", resources / folder / "speech");
    EXPECT_EQ(Locate(resources.string()), (resources / folder / "speech").string()) << folder;
    SetResourcesFolder(resources.string());
    auto engine = Engine::Load(support::Context::Background(), SpecFor("normal"));
    ASSERT_TRUE(engine) << folder << ": " << support::MessageOf(engine.error());
    EXPECT_EQ((*engine)->Worker(), (resources / folder / "speech").string());
    (*engine)->Close();
  }
  // A laid-out build of the name asked for comes first.
  if (WorkerName() != "speech") {
    // The last round left only "speech" in this folder, so the named build now competes with it
    // and must win. Where WorkerName() is "speech" itself, the copy would fail on the existing
    // file, hence the condition.
    fs::copy_file(dir_ / "worker", resources / "asr/linux-amd64" / WorkerName());
    EXPECT_EQ(Locate(resources.string()), (resources / "asr/linux-amd64" / WorkerName()).string());
  }
}

TEST_F(Scripted, HandshakeFailuresCloseTheChild) {
  for (const char* mode : {"protocol2", "fatal"}) {
    auto engine = Engine::Load(support::Context::Background(), SpecFor(mode));
    ASSERT_FALSE(engine) << mode;
    EXPECT_EQ(support::MessageOf(engine.error()), "MODEL_UNSUPPORTED: native ASR load failed") << mode;
    // A failed Load hands the caller no engine to close, so it must have ended the child before
    // returning.
    EXPECT_TRUE(ProcessGone(Pid())) << mode;
  }
}

TEST_F(Scripted, ASilentWorkerFailsAfterNinetySeconds) {
  support::FakeClock clock;
  // The destructor of a future from std::async blocks until the call returns. Any early exit from
  // this test must therefore let the load finish first.
  auto pending = std::async(std::launch::async, [&] { return Engine::Load(support::Context::Background(), SpecFor("silent"), clock); });
  if (!Eventually([&] { return clock.Pending() != 0; })) {
    clock.Advance(90s);  // lets a load that never set its deadline end, so the test fails rather than hangs
    FAIL() << "the load never waited on its deadline";
  }
  clock.Advance(89s);
  // At 89 of the 90 seconds the load must still be waiting; the 100 ms here is real time, in which
  // a load that gave up early would show itself.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  auto engine = pending.get();
  ASSERT_FALSE(engine);
  EXPECT_TRUE(support::IsDeadlineExceeded(engine.error()));
}

TEST_F(Scripted, PromptNeedsASteeringPromptOption) {
  auto engine = Engine::Load(support::Context::Background(), SpecFor("noprompt"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(Detail((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {"Alpha"}).error()),
            "native ASR worker does not support hotword context");
  // The refusal concerns only the hotwords: the same engine still decodes without them, and the
  // log shows the refused prompt was never sent.
  EXPECT_TRUE((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {}).has_value());
  EXPECT_EQ(Lines().find("Alpha"), std::string::npos);
}

TEST_F(Scripted, AnEchoedPromptIsDecodedAgainWithoutIt) {
  auto engine = Engine::Load(support::Context::Background(), SpecFor("echo"));
  ASSERT_TRUE(engine);
  auto text = (*engine)->DecodeDraft(support::Context::Background(), Speech(3), "", {"Alpha", "Beta"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "heard 3");
  // The repeat happens inside the one DecodeDraft call: request 1 carries "Alpha Beta", request 2
  // has a new id and an empty prompt, and the caller sees only the second answer.
  EXPECT_NE(Lines().find(R"("id":"2","prompt":"","sample_rate")"), std::string::npos);
}

// Replies that break the protocol kill the worker; it is not restarted after an exit of its own.
TEST_F(Scripted, ProtocolFaultsKillTheWorkerForGood) {
  for (const char* mode : {"huge", "chunkreply", "exit", "error"}) {
    auto engine = Engine::Load(support::Context::Background(), SpecFor(mode));
    ASSERT_TRUE(engine) << mode;
    auto first = (*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {});
    ASSERT_FALSE(first) << mode;
    const std::string detail = Detail(first.error());
    // This mode is held only to failing both calls, with the first reported as incomplete; the
    // exit checks below are skipped for it.
    if (std::string(mode) == "error") {
      EXPECT_EQ(detail, "native ASR inference incomplete");
      EXPECT_TRUE((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {}).error());
      continue;
    }
    EXPECT_TRUE(detail == "native ASR worker exited" || detail == "native ASR inference incomplete") << mode << ": " << detail;
    // The first failure may carry either detail, but the second call must report the exit, which
    // shows that no new child was started for it.
    EXPECT_EQ(Detail((*engine)->DecodeDraft(support::Context::Background(), Speech(), "", {}).error()), "native ASR worker exited")
        << mode;
    EXPECT_TRUE(ProcessGone(Pid())) << mode;
  }
}

TEST_F(Scripted, AReplyLineOfFourMebibytesIsReadAndOneByteMoreKillsTheWorker) {
  auto longest = Engine::Load(support::Context::Background(), SpecFor("longest"));
  ASSERT_TRUE(longest);
  auto text = (*longest)->DecodeDraft(support::Context::Background(), Speech(), "", {});
  ASSERT_TRUE(text) << support::MessageOf(text.error());
  const std::string head = R"({"type":"end","id":"1","stop":"complete","text":")";
  // The limit counts the line without its newline: 4194304 bytes less the 49 of head and the 2 of
  // the closing quote and brace leave 4194253 of text.
  EXPECT_EQ(text->size(), (4u << 20) - head.size() - 2);
  auto overlong = Engine::Load(support::Context::Background(), SpecFor("overlong"));
  ASSERT_TRUE(overlong);
  auto cut = (*overlong)->DecodeDraft(support::Context::Background(), Speech(), "", {});
  ASSERT_FALSE(cut);
  const std::string detail = Detail(cut.error());
  EXPECT_TRUE(detail == "native ASR worker exited" || detail == "native ASR inference incomplete") << detail;
  EXPECT_TRUE(ProcessGone(Pid()));
}

TEST_F(Scripted, ACancelledRequestKeepsAWorkerThatAnswers) {
  auto engine = Engine::Load(support::Context::Background(), SpecFor("cancels"));
  ASSERT_TRUE(engine);
  const int pid = (*engine)->WorkerPid();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto pending = std::async(std::launch::async, [&, c = ctx] { return (*engine)->DecodeDraft(c, Speech(), "", {}); });
  // Cancelling before the request is in the log could end the call early, without the worker being
  // asked to stop.
  const bool sent = Eventually([&] { return Lines().find("transcribe") != std::string::npos; });
  // Comes before the assertion, because a failed one returns and the future's destructor would
  // then wait on a decode nobody had cancelled.
  cancel();
  ASSERT_TRUE(sent) << "the worker never got the request";
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(support::IsCancelled(got.error()));
  // An unchanged pid shows that a worker answering within the grace is neither killed nor
  // restarted.
  EXPECT_EQ((*engine)->WorkerPid(), pid);
}

TEST_F(Scripted, AWorkerThatIgnoresCancelIsKilledAndRestartedLazily) {
  // Declared before the engine, which keeps a reference to it and so must be destroyed first.
  support::FakeClock clock;
  auto engine = Engine::Load(support::Context::Background(), SpecFor("ignorecancel"), clock);
  ASSERT_TRUE(engine);
  const std::string first_pid = Pid();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto pending = std::async(std::launch::async, [&, c = ctx] { return (*engine)->DecodeDraft(c, Speech(), "", {}); });
  const bool sent = Eventually([&] { return Lines().find("transcribe") != std::string::npos; });
  cancel();
  // The grace starts after the cancel line is written: its timer must be set before the clock
  // moves, or the advance passes it by and the decode waits for good.
  const bool told = sent && Eventually([&] { return Lines().find("cancel\"}") != std::string::npos; }) &&
                    Eventually([&] { return clock.Pending() != 0; });
  if (!told) {
    clock.Advance(5s);  // the kill ends the waiting decode, so the test fails rather than hangs
    FAIL() << (sent ? "the worker was never told to cancel" : "the worker never got the request");
  }
  // The grace is 5 seconds: after 4 the decode still waits for the worker, and the fifth brings
  // the kill.
  clock.Advance(4s);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(support::IsCancelled(got.error()));
  EXPECT_TRUE(ProcessGone(first_pid));
  // The kill alone starts nothing; there is no child until a later decode needs one.
  EXPECT_EQ((*engine)->WorkerPid(), -1);
  // Removes the first child's lines, so that the searches below can match only what the new child
  // received.
  fs::remove(dir_ / "lines.log");

  // The next decode with speech starts a new child, whose ids start again at "1".
  auto [ctx2, cancel2] = support::WithCancel(support::Context::Background());
  auto again = std::async(std::launch::async, [&, c = ctx2] { return (*engine)->DecodeDraft(c, Speech(), "", {}); });
  EXPECT_TRUE(Eventually([&] { return Lines().find("transcribe") != std::string::npos; }));
  EXPECT_NE(Pid(), first_pid);
  // rfind from position 0 tests for a prefix: the new log must begin with id 1, so ids are counted
  // per child and not per engine.
  EXPECT_EQ(Lines().rfind(R"({"id":"1",)", 0), 0u);
  (*engine)->Close();  // ends the waiting decode through the engine's lifetime
  // cancel2 is never called and the fake clock stands still, so it is Close that lets this return.
  auto closed = again.get();
  ASSERT_FALSE(closed);
}

}  // namespace
}  // namespace tovami::asr
