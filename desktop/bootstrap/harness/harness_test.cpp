/*
 * Drives the harness from outside, mostly over a real control socket. Driven joins a Harness to a
 * coordinator with scripted recognition, so a test sends commands, lets the audio play and polls
 * the observations until the session has moved. UiThread stands in for the shell's UI thread, and
 * WatchingFinalizer shows whether a held pass ran and with what context. Later tests use a bare
 * Harness, feeding events straight to Observe or collecting frames in a Sink, where timing and the
 * end of playback can be checked without a dictation.
 */
#include "desktop/bootstrap/harness/harness.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/application/coordinator.h"
#include "core/application/testing/dictation_ports.h"
#include "core/support/sha256.h"
#include "desktop/internal/controlsock/client.h"
#include "platform/ipc/process_identity.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace tovami::harness {
namespace {

namespace fs = std::filesystem;
using application::testing::Eventually;
using application::testing::TextDraft;
using nlohmann::json;

struct Folder {
  // Declared before path, which is initialised from it; its lifetime covers the socket and wave
  // files inside.
  testsupport::TempDir temp{"harness"};
  fs::path path = temp.Path();
  std::string Socket() const { return (path / "control.sock").string(); }
  // A mono 16 kHz 16-bit WAVE file of `samples` samples of a quiet tone.
  std::string Wave(const std::string& name, std::size_t samples) const {
    std::string data;
    for (std::size_t i = 0; i < samples; ++i) {
      // A square wave that changes sign every 20 samples: -8000 for samples 0 to 19, 8000 for 20
      // to 39. At 16 kHz that is 400 Hz.
      const auto v = static_cast<std::int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
      data.append(reinterpret_cast<const char*>(&v), 2);
    }
    // The bytes are copied as they lie in memory, which gives the order WAVE needs on a
    // little-endian machine.
    auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    // A 16-byte PCM format chunk: one channel, 16,000 samples and 32,000 bytes per second, 2 bytes
    // per sample, 16 bits.
    const std::string fmt = "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
    // The RIFF size counts everything after itself. For 320 samples that is 4 bytes of "WAVE", 24
    // of format, 8 of data header and 640 of data, 676 in all.
    const std::string body = "WAVE" + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    const auto file = (path / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(file, std::ios::binary) << "RIFF" << le32(static_cast<std::uint32_t>(body.size())) << body;
    return file;
  }
};

std::string Sha(const std::string& text) {
  support::Sha256 h;
  h.Update(text);
  return h.HexDigest();
}

// A UI thread of its own that runs posted steps in order.
class UiThread {
 public:
  UiThread() : thread_([this] { Loop(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Queues the step and blocks until it has run. Called on the UI thread itself it could not
  // succeed, because the loop would be busy waiting here.
  bool PostWait(std::function<void()> step) {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    {
      std::lock_guard lock(mu_);
      steps_.push_back([&] {
        step();
        // The notification is sent with the lock held, so the waiter cannot return and destroy the
        // condition variable while it is still being used.
        std::lock_guard l(m);
        ran = true;
        cv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock l(m);
    return tovami::testsupport::WaitFor(cv, l, [&] { return ran; });
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !steps_.empty(); });
      // Stopping counts only once the queue is empty, so steps posted before the destructor still
      // run.
      if (steps_.empty()) return;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      // The lock is free while a step runs, so other threads can queue more steps meanwhile.
      lock.unlock();
      step();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and at once uses the mutex, queue and flag
  // above.
  std::thread thread_;
};

// Records the context each pass got.
class WatchingFinalizer : public ports::Finalizer {
 public:
  support::Result<std::string> Finalize(const support::Context& ctx, const ports::FinalizeRequest& request) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // Looks at the context as the pass begins, which is the moment that matters for a dictation
    // cancelled while held back.
    cancelled_contexts_ += ctx.Done() ? 1 : 0;
    // The draft comes back unchanged, so the committed text can be compared with the recognizer's
    // final draft.
    return request.Draft;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int CancelledContexts() {
    std::lock_guard lock(mu_);
    return cancelled_contexts_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  int cancelled_contexts_ = 0;
};

// The harness over the real coordinator with in-process recognizer and target, served on a
// real socket.
struct Driven {
  Folder folder;
  UiThread ui;
  // The harness is built before the coordinator because the coordinator needs its ports. The hooks
  // therefore read this pointer when called, and it is set before Serve lets the first command in.
  std::atomic<application::Coordinator*> coordinator{nullptr};
  std::atomic<int> quits{0};
  std::atomic<bool> set_mode_on_ui{false};
  std::unique_ptr<Harness> harness;
  std::shared_ptr<WatchingFinalizer> finalizer = std::make_shared<WatchingFinalizer>();
  std::unique_ptr<application::testing::Rig> rig;  // destroyed before the harness

  Driven() {
    HarnessHooks hooks;
    hooks.Start = [this] { coordinator.load()->Start(); };
    hooks.Stop = [this] { coordinator.load()->Stop(); };
    hooks.Toggle = [this] { coordinator.load()->Toggle(); };
    hooks.Cancel = [this] { coordinator.load()->Cancel(); };
    hooks.CommitReviewed = [this] { coordinator.load()->CommitReviewed(); };
    hooks.SetMode = [this](const domain::InputMode& mode) {
      // Compares thread ids to show that "set-mode" went through PostWait and did not run on the
      // connection's task.
      set_mode_on_ui = std::this_thread::get_id() == ui.Id();
      coordinator.load()->SetMode(mode);
    };
    hooks.PostWait = [this](std::function<void()> step) { return ui.PostWait(std::move(step)); };
    hooks.Quit = [this] { ++quits; };
    // Reads the override back as a shell would, so the observed mode follows "set-mode"; until
    // then it is the shortcut mode.
    hooks.DictationMode = [this] { return harness->RouteOverride().value_or(domain::InputMode::kShortcut); };
    hooks.ModelStatus = [] { return std::pair<std::string, std::string>("ready", "tiny"); };
    harness = std::make_unique<Harness>(std::move(hooks));

    application::testing::RecognizerScript script;
    script.partials = {TextDraft("hello"), TextDraft("hello world")};
    script.final_draft = TextDraft("hello world");
    rig = std::make_unique<application::testing::Rig>(script);
    auto deps = rig->Deps();
    deps.Audio = harness->Audio();
    deps.Finalizer = harness->WrapFinalizer(finalizer);
    // The same in-process target plays both roles, so its commit list shows what got through the
    // counting wrapper.
    auto targets = harness->WrapTargets(rig->target, rig->target);
    deps.Targets = targets.Provider;
    deps.Input = targets.Input;
    application::Options opts;
    // A finished dictation commits by itself, so the tests need no "commit-reviewed".
    opts.AutoCommit = true;
    coordinator = &rig->Make(std::move(deps), std::move(opts));
    // Subscribed before the socket opens, so no event caused by a command is missed.
    coordinator.load()->Subscribe([h = harness.get()](contracts::Event e) { h->Observe(e); });
    auto err = harness->Serve(folder.Socket());
    EXPECT_FALSE(err) << support::MessageOf(err);
  }
  ~Driven() {
    // The coordinator holds ports that refer to the harness, so it has to go first.
    rig.reset();
    harness.reset();
  }

  controlsock::Client Dial() {
    auto client = controlsock::Client::Dial(folder.Socket());
    EXPECT_TRUE(client);
    return std::move(*client);
  }
};

json Call(controlsock::Client& c, const std::string& op, json extra = json::object()) {
  auto reply = c.Call(op, std::move(extra));
  EXPECT_TRUE(reply) << op;
  return reply ? *reply : json();
}

bool WaitObserved(controlsock::Client& c, const std::function<bool(const json&)>& match) {
  // Polls with "state", since the reply to a command such as "start" or "stop" may come before the
  // session has moved.
  return Eventually([&] { return match(Call(c, "state")["observations"]); });
}

// One dictation of `wave` over the socket: started, capturing, played to its end and stopped.
::testing::AssertionResult Dictate(controlsock::Client& c, const std::string& wave) {
  Call(c, "start");
  // "play" is refused without a running capture, so the session has to be capturing first.
  if (!WaitObserved(c, [](const json& o) { return o["session"]["state"] == "capturing"; })) {
    return ::testing::AssertionFailure() << "the session never captured";
  }
  Call(c, "play", {{"path", wave}});
  // Without this wait "stop" would cut the playback short.
  Call(c, "wait-audio");
  Call(c, "stop");
  return ::testing::AssertionSuccess();
}

TEST(HarnessSocket, ScriptedDictationIsCountedAndDigested) {
  Driven d;
  auto c = d.Dial();
  // One second of audio, which is 50 blocks of 20 ms.
  const auto wave = d.folder.Wave("hello.wav", 16000);

  // No dictation has started, so there is no capture to play into.
  auto early = Call(c, "play", {{"path", wave}});
  EXPECT_EQ(early["error"], "DEVICE_UNAVAILABLE");

  EXPECT_FALSE(Call(c, "start").contains("error"));
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["session"]["state"] == "capturing"; }));
  EXPECT_EQ(Call(c, "play", {{"path", wave}}).count("error"), 0u);
  auto after = Call(c, "wait-audio")["observations"];
  // The end of a playback does not end the capture; only "stop" below does that.
  EXPECT_EQ(after["capture"], json({{"active", true}, {"starts", 1}}));
  Call(c, "stop");
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["session"]["state"] == "completed"; }));
  auto o = Call(c, "state")["observations"];
  EXPECT_EQ(o["commitCount"], 1);
  EXPECT_EQ(o["insertionAttemptCount"], 1);
  // The digest is that of the recognizer's final draft, which the finalizer passed on unchanged.
  EXPECT_EQ(o["commit"], json({{"status", "applied"}, {"textSHA256", Sha("hello world")}}));
  EXPECT_EQ(o["capture"], json({{"active", false}, {"starts", 1}}));
  EXPECT_EQ(o["error"]["code"], "");
  EXPECT_EQ(d.finalizer->Calls(), 1);
  ASSERT_EQ(d.rig->target->Commits().size(), 1u);
  EXPECT_EQ(d.rig->target->Commits()[0].Text, "hello world");

  // A bad file reports the reader's message.
  Call(c, "start");
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["session"]["state"] == "capturing"; }));
  std::ofstream((d.folder.path / "bad.wav").string()) << "not a wave";
  auto bad = Call(c, "play", {{"path", (d.folder.path / "bad.wav").string()}});
  // This error has no code, so the reply falls back to its message. The session goes on capturing
  // and has to be cancelled.
  EXPECT_EQ(bad["error"], "not a RIFF/WAVE file");
  Call(c, "cancel");
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["session"]["state"] == "cancelled"; }));
}

TEST(HarnessSocket, RequestsAreReadLenientlyAndRepliesAreSortedCompactLines) {
  Driven d;
  auto c = d.Dial();
  // The key is in capitals and an unknown field is present; the "pid" in the reply shows that
  // "hello" was still recognised.
  ASSERT_FALSE(c.Send("{\"OP\":\"hello\",\"extra\":[1,2]}\n"));
  auto hello = c.ReadLine();
  ASSERT_TRUE(hello);
  // The whole line is compared, so a change in key order, spacing or the set of observations fails
  // here. Nothing has run yet, so the counts are zero and the session is idle.
  EXPECT_EQ(*hello, "{\"observations\":{\"capture\":{\"active\":false,\"starts\":0},"
                    "\"commit\":{\"status\":\"\",\"textSHA256\":\"\"},\"commitCount\":0,"
                    "\"error\":{\"code\":\"\"},\"finalizer\":{\"pending\":false},"
                    "\"input\":{\"mode\":\"shortcut\"},\"insertionAttemptCount\":0,"
                    "\"model\":{\"bundle\":\"tiny\",\"state\":\"ready\"},\"session\":{\"state\":\"idle\"}},"
                    "\"pid\":" + std::to_string(platform::ipc::OwnProcessId()) + "}");

  struct Case {
    std::string line;
    std::string error;  // empty: no "error"
    bool only_error;
  };
  // Only keys are matched without regard to case: the value "HELLO" is unknown, and so is a prefix
  // such as "sto". An array is valid JSON but not an object, so it counts as an invalid command.
  const std::vector<Case> cases = {
      {"{\"op\":\"nope\"}", "unknown op", false},
      {"{\"op\":\"HELLO\"}", "unknown op", false},
      {"{\"op\":\"sto\"}", "unknown op", false},
      {"{\"op\":\"commit-reviewed-\"}", "unknown op", false},
      {"{\"Op\":\"state\",\"PATH\":\"\"}", "", false},
      {"not json", "invalid command", true},
      {"", "invalid command", true},
      {"[\"op\",\"state\"]", "invalid command", true},
      {"{\"op\":5}", "invalid command", true},
      {"{\"op\":\"state\"} trailing", "invalid command", true},
  };
  for (const auto& k : cases) {
    // Lines ended by a carriage return and a newline have to be taken like those with a bare
    // newline.
    ASSERT_FALSE(c.Send(k.line + "\r\n"));
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << k.line;
    auto reply = json::parse(*line);
    EXPECT_EQ(reply.value("error", ""), k.error) << k.line;
    // An unknown op still gets observations, while a line that cannot be read gets the error
    // alone.
    EXPECT_EQ(reply.contains("observations"), !k.only_error) << k.line;
    if (k.only_error) {
      EXPECT_EQ(*line, "{\"error\":\"invalid command\"}");
    }
  }
  // A line of 65,537 bytes with its end closes the connection.
  ASSERT_FALSE(c.Send("{\"op\":\"" + std::string(65536 - 9, 'x') + "\"}\n"));
  EXPECT_FALSE(c.ReadLine());
}

TEST(HarnessSocket, SetModeRunsOnTheUiThreadBeforeTheReplyAndQuitIsPosted) {
  Driven d;
  auto c = d.Dial();
  auto reply = Call(c, "set-mode", {{"mode", "system_ime"}});
  // Needs no polling: the reply is sent only after the posted step has run.
  EXPECT_TRUE(d.set_mode_on_ui.load());
  EXPECT_EQ(reply["observations"]["input"]["mode"], "system_ime");
  EXPECT_EQ(d.harness->RouteOverride(), domain::InputMode::kSystemIme);
  Call(c, "quit");
  EXPECT_EQ(d.quits.load(), 1);
}

TEST(HarnessFinal, DelayedFinalizationWaitsForReleaseAndIsNeverCancelled) {
  Driven d;
  auto c = d.Dial();
  // 3,200 samples play for 200 ms, which keeps the two dictations short.
  const auto wave = d.folder.Wave("short.wav", 3200);
  Call(c, "delay-final");
  ASSERT_TRUE(Dictate(c, wave));
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["finalizer"]["pending"] == true; }));
  // A second "delay-final" while one waits keeps it waiting for the same release.
  EXPECT_EQ(Call(c, "delay-final")["observations"]["finalizer"]["pending"], true);
  // Cancelled while held back: the pass still gets a context that is not cancelled.
  Call(c, "cancel");
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["session"]["state"] == "cancelled"; }));
  // The wait at the gate ignores the cancelled context, so the pass is still held although the
  // session has ended.
  EXPECT_EQ(Call(c, "state")["observations"]["finalizer"]["pending"], true);
  EXPECT_EQ(d.finalizer->Calls(), 0);
  auto released = Call(c, "release-final");
  EXPECT_FALSE(released.contains("error"));
  // "release-final" only opens the gate; the pass then continues on its own thread, so its call
  // has to be awaited.
  ASSERT_TRUE(Eventually([&] { return d.finalizer->Calls() == 1; }));
  EXPECT_EQ(d.finalizer->CancelledContexts(), 0);
  // The flag falls before the inner finalizer is called, so it is already false once the call has
  // been counted.
  EXPECT_EQ(Call(c, "state")["observations"]["finalizer"]["pending"], false);
  // A second "release-final" without a new delay is harmless.
  EXPECT_FALSE(Call(c, "release-final").contains("error"));

  // "reset" lets a held finalization go on, so nothing is left waiting.
  Call(c, "delay-final");
  // The earlier gate is open by now, so the "delay-final" above had to put a new one in its place.
  ASSERT_TRUE(Dictate(c, wave));
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return o["finalizer"]["pending"] == true; }));
  Call(c, "reset");
  // The finalizer's own count is not touched by "reset", so the second pass makes it 2.
  ASSERT_TRUE(Eventually([&] { return d.finalizer->Calls() == 2; }));
  EXPECT_EQ(Call(c, "state")["observations"]["finalizer"]["pending"], false);
}

TEST(HarnessTargets, LostAcknowledgementIsReportedAsUnknownAndResetClearsTheCounters) {
  Driven d;
  auto c = d.Dial();
  const auto wave = d.folder.Wave("short.wav", 3200);
  Call(c, "lose-ack");
  ASSERT_TRUE(Dictate(c, wave));
  // The status stays empty until the commit's event arrives, so any text in it means the result is
  // known.
  ASSERT_TRUE(WaitObserved(c, [](const json& o) { return !o["commit"]["status"].get<std::string>().empty(); }));
  auto o = Call(c, "state")["observations"];
  EXPECT_EQ(o["commit"]["status"], "unknown");
  // The commit was made and counted; only its acknowledgement was lost.
  EXPECT_EQ(o["commitCount"], 1);
  auto reset = Call(c, "reset")["observations"];
  EXPECT_EQ(reset["commitCount"], 0);
  EXPECT_EQ(reset["capture"]["starts"], 0);
  EXPECT_EQ(reset["commit"], json({{"status", ""}, {"textSHA256", ""}}));
  // Session state is no counter, so "reset" leaves it as the finished dictation left it.
  EXPECT_EQ(reset["session"]["state"], o["session"]["state"]);
}

TEST(HarnessObserve, EventsIntoTheObservedStrings) {
  // With no hooks set, the observed mode and model are empty strings, which is checked further
  // down.
  Harness h(HarnessHooks{});
  auto event = [](const contracts::EventKind& kind, const char* state, const char* error = "",
                  const char* outcome = "") {
    contracts::Event e;
    e.Envelope.Kind = kind;
    e.State = domain::SessionState(state);
    e.Error = domain::ErrorCode(error);
    e.Outcome = contracts::CommitOutcome(outcome);
    return e;
  };
  using K = contracts::EventKind;
  h.Observe(event(K::kSessionState, "capturing"));
  h.Observe(event(K::kAudioLevel, "finalizing"));  // not a kind that moves the state
  h.Observe(event(K::kError, "failed", "NO_SPEECH"));
  h.Observe(event(K::kError, "", "SESSION_BUSY"));  // a refused second dictation
  auto o = h.Observations();
  EXPECT_EQ(o["session"]["state"], "failed");
  EXPECT_EQ(o["error"]["code"], "NO_SPEECH");
  // An empty state leaves "failed" in place, while the outcome is set even when it is empty.
  h.Observe(event(K::kCommitResult, "", "", ""));
  h.Observe(event(K::kCorrectionReady, "reviewing"));
  o = h.Observations();
  EXPECT_EQ(o["session"]["state"], "reviewing");
  EXPECT_EQ(o["commit"]["status"], "");
  EXPECT_EQ(o["input"]["mode"], "");
  EXPECT_EQ(o["model"], json({{"bundle", ""}, {"state", ""}}));
  // The code is the last failure seen, not the latest outcome: a later dictation that completes
  // keeps it, and only "reset" clears it.
  h.Observe(event(K::kSessionState, "capturing"));
  // An event without an error code does not clear the recorded one.
  h.Observe(event(K::kCommitResult, "completed", "", "applied"));
  o = h.Observations();
  EXPECT_EQ(o["session"]["state"], "completed");
  EXPECT_EQ(o["commit"]["status"], "applied");
  EXPECT_EQ(o["error"]["code"], "NO_SPEECH");
  // Handle is called directly, with no socket; the missing Cancel hook is simply skipped.
  o = json::parse(h.Handle(R"({"op":"reset"})"))["observations"];
  EXPECT_EQ(o["error"]["code"], "");
  EXPECT_EQ(o["session"]["state"], "completed");
}

TEST(HarnessListen, AFileAtThePathIsKeptAndTheListenFails) {
  Folder folder;
  const auto file = (folder.path / "control.sock").string();
  // An ordinary file sits where the socket should go; Serve has to fail and leave it there.
  std::ofstream(file) << "user data";
  Harness h(HarnessHooks{});
  auto err = h.Serve(file);
  ASSERT_TRUE(err);
  EXPECT_EQ(support::MessageOf(err), file + " is not a socket of this user; remove it or choose another path");
  EXPECT_TRUE(fs::is_regular_file(file));
}

// The scripted microphone on its own.
struct Sink {
  // Frames arrive on the playback's task while the test polls the size, so both lists are guarded.
  std::mutex mu;
  std::vector<contracts::Frame> frames;
  // Arrival times, index for index with the frames.
  std::vector<support::TimePoint> at;
  ports::FrameSink Fn() {
    // Holds a plain pointer to this Sink, so the capture has to be stopped before the Sink is
    // destroyed.
    return [this](contracts::Frame f) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
      at.push_back(support::Clock::Real().Now());
    };
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

TEST(HarnessAudio, PlaysTwentyMillisecondFramesInRealTime) {
  Folder folder;
  Harness h(HarnessHooks{});
  Sink sink;
  const contracts::Identity id{"s1", 7};
  auto stream = h.Audio()->Start(support::Context::Background(), id, sink.Fn());
  ASSERT_TRUE(stream);
  // Taken before Play, so it cannot be later than the start from which the blocks are timed.
  const auto played = support::Clock::Real().Now();
  // Ten samples more than 50 full blocks, so a short 51st block must follow.
  ASSERT_FALSE(h.Audio()->Play(folder.Wave("one.wav", 16000 + 10)));
  h.Audio()->WaitPlayback();
  ASSERT_EQ(sink.Size(), 51u);
  // The frames are read without the lock because the only playback has ended.
  for (std::size_t n = 0; n < sink.frames.size(); ++n) {
    const auto& f = sink.frames[n];
    EXPECT_EQ(f.Identity, id);
    EXPECT_EQ(f.Sequence, n);
    EXPECT_EQ(f.SampleOffset, 320 * n);
    EXPECT_EQ(f.SampleRate, 16000u);
    EXPECT_EQ(f.Channels, 1u);
    EXPECT_FALSE(f.Discontinuity);
    EXPECT_EQ(f.Samples.size(), n == 50 ? 10u : 320u);
  }
  // Frame 49 ends at sample 16,000: not before one second after "play".
  EXPECT_GE(sink.at[49] - played, std::chrono::seconds(1));
  EXPECT_EQ(h.Observations()["capture"]["starts"], 1);
  ASSERT_FALSE((*stream)->Stop());
  EXPECT_EQ(h.Observations()["capture"]["active"], false);
}

TEST(HarnessAudio, StopEndsThePlaybackAndNoFrameComesAfter) {
  Folder folder;
  Harness h(HarnessHooks{});
  Sink sink;
  auto stream = h.Audio()->Start(support::Context::Background(), {"s1", 1}, sink.Fn());
  ASSERT_TRUE(stream);
  // Twenty seconds make 1,000 frames, so a smaller count below shows that Stop cut the playback
  // short.
  ASSERT_FALSE(h.Audio()->Play(folder.Wave("long.wav", 16000 * 20)));
  ASSERT_TRUE(Eventually([&] { return sink.Size() >= 3; }));
  ASSERT_FALSE((*stream)->Stop());
  // Can be read right away: Stop has waited for the playback, so the number is final and is
  // compared again at the end.
  const auto stopped_at = sink.Size();
  EXPECT_LT(stopped_at, 1000u);
  h.Audio()->WaitPlayback();  // already ended
  // The stream is stopped, so this valid file is refused for want of a capture.
  auto again = h.Audio()->Play(folder.Wave("short.wav", 320));
  ASSERT_TRUE(again);
  EXPECT_EQ(domain::CodeOf(again), domain::ErrorCode::kDeviceUnavailable);
  // The detail is read from the coded error inside the returned one.
  const auto* coded = support::FindIn<domain::Error>(again);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Detail(), "no active capture");
  h.Audio()->WaitPlayback();  // fired at once
  EXPECT_EQ(sink.Size(), stopped_at);
}

TEST(HarnessListen, CloseLetsAClientWaitingForAPlaybackGo) {
  Folder folder;
  Harness h(HarnessHooks{});
  ASSERT_FALSE(h.Serve(folder.Socket()));
  Sink sink;
  auto stream = h.Audio()->Start(support::Context::Background(), {"s1", 1}, sink.Fn());
  ASSERT_TRUE(stream);
  auto client = controlsock::Client::Dial(folder.Socket());
  ASSERT_TRUE(client);
  // A minute of audio is 3,000 frames, far more than can be sent before Close.
  ASSERT_FALSE(h.Audio()->Play(folder.Wave("long.wav", 16000 * 60)));
  ASSERT_FALSE(client->Send("{\"op\":\"wait-audio\"}\n"));
  // Two frames show that the playback is really running when Close is called.
  ASSERT_TRUE(Eventually([&] { return sink.Size() >= 2; }));
  h.Close();  // returns although the minute of audio has not been played
  EXPECT_LT(sink.Size(), 3000u);
  // The stream can still be stopped after Close, because the audio object it refers to lives as
  // long as the harness.
  ASSERT_FALSE((*stream)->Stop());
}

}  // namespace
}  // namespace tovami::harness
