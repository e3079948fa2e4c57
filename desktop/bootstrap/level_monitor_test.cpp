#include "desktop/bootstrap/level_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "testsupport/wait.h"

#include "desktop/infrastructure/audio/microphone.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/pulse_server.h"

namespace tovami::bootstrap {
namespace {

using platform::testing::PulseServer;
using namespace std::chrono_literals;

// The UI thread's queue as the test drives it: posts are kept until the test runs them.
class TestQueue {
 public:
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ++posts_;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // How many posts came, each one a batch that would build every window again.
  int Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Runs what is queued until `done` holds (checked after each batch) or the limit passes.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, end, [&] { return !queue_.empty(); })) return done();
        batch.swap(queue_);
      }
      for (auto& fn : batch) fn();
    }
    return true;
  }
  void RunAll() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int posts_ = 0;
};

// The real microphone with its starts and frames counted.
class CountingCapture : public ports::AudioCapture {
 public:
  explicit CountingCapture(std::shared_ptr<ports::AudioCapture> inner) : inner_(std::move(inner)) {}
  support::Result<std::shared_ptr<ports::AudioStream>> Start(const support::Context& ctx, const ports::Identity& id,
                                                             ports::FrameSink sink) override {
    ++starts;
    identity = id;
    return inner_->Start(ctx, id, [this, sink = std::move(sink)](contracts::Frame f) {
      ++frames;
      sink(std::move(f));
    });
  }
  std::atomic<int> starts{0};
  std::atomic<int> frames{0};
  ports::Identity identity;

 private:
  std::shared_ptr<ports::AudioCapture> inner_;
};

// Resource jobs as the App runs them: counted before the call returns, on a joined task.
struct ResourceJobs {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::vector<std::thread> tasks;
  void Run(std::function<void()> job) {
    ++running;
    ++started;
    tasks.emplace_back([this, job = std::move(job)] {
      job();
      --running;
    });
  }
  void Join() {
    for (auto& t : tasks) t.join();
    tasks.clear();
  }
  ~ResourceJobs() { Join(); }
};

class LevelMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.Ready()) << pulse_.Log();
    ::putenv(const_cast<char*>(server_.c_str()));
    capture_ = std::make_shared<CountingCapture>(std::make_shared<audio::Microphone>());
    state_.Permissions.Microphone = "granted";
    state_.Dictation.State = domain::SessionState::kIdle;
  }
  void TearDown() override {
    jobs_.Join();
    ::unsetenv("PULSE_SERVER");
  }
  std::unique_ptr<LevelMonitor> Monitor() {
    LevelMonitor::Options o;
    o.Microphone = capture_;
    o.NewID = [] { return std::string("meter-1"); };
    o.RunResource = [this](std::function<void()> job) { jobs_.Run(std::move(job)); };
    return std::make_unique<LevelMonitor>(std::move(o), [this](std::function<void()> fn) { queue_.Post(std::move(fn)); },
                                          state_);
  }

  PulseServer pulse_;
  std::string server_ = pulse_.ServerVariable();
  std::shared_ptr<CountingCapture> capture_;
  ui::runtime::State state_;
  TestQueue queue_;
  ResourceJobs jobs_;
};

TEST_F(LevelMonitorTest, KeepsTheNewest48LevelsAndStopsOnAResourceJob) {
  auto monitor = Monitor();
  monitor->Start(false);
  ASSERT_TRUE(monitor->Running());
  monitor->Start(false);  // one monitor at a time
  EXPECT_EQ(capture_->starts, 1);
  EXPECT_EQ(capture_->identity.SessionID, "meter-1");
  EXPECT_EQ(capture_->identity.Generation, 1u);

  ASSERT_TRUE(queue_.RunUntil([&] { return state_.MonitorLevels.size() == 48; }));
  // Silence posts nothing once State holds it: the frames are counted, not waited for as posts.
  ASSERT_TRUE(testsupport::Eventually([&] { return capture_->frames >= 50; }));
  for (float level : state_.MonitorLevels) {
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(level, 1.0f);
  }
  // More frames keep 48.
  const int seen = capture_->frames;
  ASSERT_TRUE(testsupport::Eventually([&] { return capture_->frames > seen + 5; }));
  queue_.RunAll();
  EXPECT_EQ(state_.MonitorLevels.size(), 48u);

  monitor->Stop();
  EXPECT_FALSE(monitor->Running());
  EXPECT_TRUE(state_.MonitorLevels.empty());
  EXPECT_EQ(jobs_.started, 1);
  jobs_.Join();
  EXPECT_EQ(jobs_.running, 0);
  // Levels posted before the stream stopped do not come back.
  queue_.RunAll();
  EXPECT_TRUE(state_.MonitorLevels.empty());

  // Stopping with no monitor still empties the levels and starts no job.
  state_.MonitorLevels = {0.5f};
  monitor->Stop();
  EXPECT_TRUE(state_.MonitorLevels.empty());
  EXPECT_EQ(jobs_.started, 1);
}

// A meter at rest costs nothing: once State holds the sink's silence, its frames post nothing,
// so no window is built or painted again; a sound posts again.
TEST_F(LevelMonitorTest, SilencePostsNothingOnceStateHoldsIt) {
  auto monitor = Monitor();
  monitor->Start(false);
  ASSERT_TRUE(monitor->Running());
  const auto silent = [&] {
    return state_.MonitorLevels.size() == 48 &&
           std::all_of(state_.MonitorLevels.begin(), state_.MonitorLevels.end(), [](float l) { return l == 0.0f; });
  };
  ASSERT_TRUE(queue_.RunUntil(silent));
  queue_.RunAll();
  const int posts = queue_.Posts(), frames = capture_->frames;
  ASSERT_TRUE(testsupport::Eventually([&] { return capture_->frames >= frames + 25; }));
  queue_.RunAll();
  EXPECT_EQ(queue_.Posts(), posts) << "frames of silence after State held it: " << capture_->frames - frames;
  EXPECT_TRUE(silent());

  platform::testing::TempDir dir;
  const std::string tone = dir.Path() + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 '" + tone + "' synth 1 sine 440 vol 0.9 2>/dev/null").c_str()), 0);
  std::thread play([&] { (void)pulse_.Play(tone); });
  EXPECT_TRUE(queue_.RunUntil([&] {
    return std::any_of(state_.MonitorLevels.begin(), state_.MonitorLevels.end(), [](float l) { return l > 0.5f; });
  }));
  play.join();
  EXPECT_GT(queue_.Posts(), posts);
  monitor->Stop();
}

TEST_F(LevelMonitorTest, StartsOnlyWhenNothingHoldsTheMicrophone) {
  struct Case {
    const char* name;
    bool updateHolds;
    std::string consent;
    domain::SessionState dictation;
  };
  const Case cases[] = {
      {"capturing", false, "granted", domain::SessionState::kCapturing},
      {"preparing", false, "granted", domain::SessionState::kPreparing},
      {"no consent", false, "denied", domain::SessionState::kIdle},
      {"consent not asked yet", false, "", domain::SessionState::kIdle},
      {"an update holds the machine", true, "granted", domain::SessionState::kIdle},
  };
  auto monitor = Monitor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.Permissions.Microphone = c.consent;
    state_.Dictation.State = c.dictation;
    monitor->Start(c.updateHolds);
    EXPECT_FALSE(monitor->Running());
  }
  EXPECT_EQ(capture_->starts, 0);
}

// A dictation pauses the meter: it comes back once the dictation has ended, unless the page
// stopped wanting it meanwhile.
TEST_F(LevelMonitorTest, ADictationPausesTheMeterWhichResumesAfterIt) {
  auto monitor = Monitor();
  monitor->Start(false);
  ASSERT_TRUE(monitor->Running());
  ASSERT_TRUE(queue_.RunUntil([&] { return !state_.MonitorLevels.empty(); }));

  monitor->Pause();
  EXPECT_FALSE(monitor->Running());
  EXPECT_TRUE(monitor->Wanted());
  EXPECT_TRUE(state_.MonitorLevels.empty());
  // Not while the dictation is under way, nor while an update holds the machine.
  for (const domain::SessionState& s : {domain::SessionState::kPreparing, domain::SessionState::kCapturing,
                                        domain::SessionState::kFinalizing}) {
    SCOPED_TRACE(s.Text());
    state_.Dictation.State = s;
    monitor->Resume(false);
    EXPECT_FALSE(monitor->Running());
  }
  state_.Dictation.State = domain::SessionState::kIdle;
  monitor->Resume(true);
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(capture_->starts, 1);

  monitor->Resume(false);
  ASSERT_TRUE(monitor->Running());
  EXPECT_EQ(capture_->starts, 2);
  ASSERT_TRUE(queue_.RunUntil([&] { return !state_.MonitorLevels.empty(); }));
  monitor->Resume(false);  // already running
  EXPECT_EQ(capture_->starts, 2);

  // Stopped by the page: a later resume opens nothing.
  monitor->Pause();
  monitor->Stop();
  EXPECT_FALSE(monitor->Wanted());
  monitor->Resume(false);
  EXPECT_FALSE(monitor->Running());
  EXPECT_EQ(capture_->starts, 2);

  // Asked for while a dictation captures: it starts once the dictation is over.
  state_.Dictation.State = domain::SessionState::kCapturing;
  monitor->Start(false);
  EXPECT_FALSE(monitor->Running());
  state_.Dictation.State = domain::SessionState::kIdle;
  monitor->Resume(false);
  EXPECT_TRUE(monitor->Running());
  monitor->Stop();
}

TEST(LevelMonitorWithoutServer, AMicrophoneThatCannotStartLeavesNoMonitor) {
  platform::testing::TempDir dir;
  const std::string server = "PULSE_SERVER=unix:" + dir.Path() + "/none";
  ::putenv(const_cast<char*>(server.c_str()));
  ui::runtime::State state;
  state.Permissions.Microphone = "granted";
  int posts = 0;
  LevelMonitor::Options o;
  o.Microphone = std::make_shared<audio::Microphone>();
  o.NewID = [] { return std::string("m"); };
  LevelMonitor monitor(std::move(o), [&](std::function<void()>) { ++posts; }, state);
  monitor.Start(false);
  EXPECT_FALSE(monitor.Running());
  // Not tried again on every event.
  EXPECT_FALSE(monitor.Wanted());
  ::unsetenv("PULSE_SERVER");
  EXPECT_EQ(posts, 0);
  EXPECT_TRUE(state.MonitorLevels.empty());
}

}  // namespace
}  // namespace tovami::bootstrap
