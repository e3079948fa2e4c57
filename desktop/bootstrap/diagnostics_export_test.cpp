/*
 * Tests the file name and the three endings of an export: saved, cancelled and failed. The test's
 * own thread stands in for the UI thread, so the phase changes only when RunOne runs the posted
 * function. This lets a test look at the state while an export is still marked as running.
 */
#include "desktop/bootstrap/diagnostics_export.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "desktop/bootstrap/archive_test_helper.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "platform/testing/loopback_server.h"

namespace tovami::bootstrap {
namespace {

// The test's thread plays the UI thread: posts wait here until the test runs them.
class UiThread {
 public:
  DiagnosticExport::Post Poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  void RunOne() {
    std::unique_lock lock(mu_);
    // The time limit turns a worker that never posts into a test failure instead of a hang.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !posted_.empty(); }));
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    // Unlocked before the call, so that the function may itself post.
    lock.unlock();
    fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

struct Events {
  std::mutex mu;
  std::vector<std::string> names;
  DiagnosticExport::Record Recorder() {
    return [this](const std::string& event, const support::Err& err) {
      std::lock_guard lock(mu);
      // A failure is appended to the name, as in "export_failed:no dialog"; without one the name
      // stands alone.
      names.push_back(event + (err ? ":" + support::MessageOf(err) : ""));
    };
  }
};

TEST(ShellExport, FileNameInLocalTime) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 15;
  local.tm_sec = 30;
  // Lets mktime work out daylight saving time; it and ExportFileName then use the same zone, so
  // the expected name holds in any zone.
  local.tm_isdst = -1;
  EXPECT_EQ(ExportFileName(std::chrono::system_clock::from_time_t(std::mktime(&local))),
            "Tovami-logs-20250314-091530.zip");
}

TEST(ShellExport, ExportsAZipThatPythonReadsAndRevealsIt) {
  platform::testing::TempDir dir;
  auto recorder = diagnostics::Recorder::Open(dir.Path() + "/logs");
  ASSERT_TRUE(recorder);
  diagnostics::Entry started;
  started.Event = "app_started";
  (*recorder)->Record(started);

  ui::runtime::Diagnostics state;
  UiThread ui;
  Events events;
  std::vector<std::string> revealed;
  // Declared after the objects it refers to, so it is destroyed first and its worker is joined
  // while they still exist.
  DiagnosticExport exporter(state, ui.Poster(), SaveThrough(recorder->get(), "1.2.3"),
                            [&](const std::string& p) { revealed.push_back(p); }, events.Recorder());
  const std::string archive = dir.Path() + "/" + ExportFileName(std::chrono::system_clock::now());
  exporter.Export([&]() -> support::Result<std::string> { return archive; });
  EXPECT_EQ(state.Phase, "exporting");
  // The phase is still "exporting" even if the worker has finished, because its result waits in
  // the queue until RunOne.
  exporter.Export([]() -> support::Result<std::string> { return std::string("/elsewhere.zip"); });  // ignored
  ui.RunOne();
  EXPECT_EQ(state.Phase, "saved");
  EXPECT_EQ(revealed, std::vector<std::string>{archive});
  // The worker records both events before it posts, so they are complete once RunOne has returned.
  EXPECT_EQ(events.names, (std::vector<std::string>{"export_started", "export_completed"}));

  const auto names = testing::ArchiveNames(archive, dir.Path());
  ASSERT_TRUE(names);
  EXPECT_NE(names->find("manifest.json"), std::string::npos) << *names;
  EXPECT_FALSE((*recorder)->Close());
}

TEST(ShellExport, CancelFailureAndNoRecorder) {
  ui::runtime::Diagnostics state;
  UiThread ui;
  Events events;
  int reveals = 0;
  DiagnosticExport exporter(state, ui.Poster(), SaveThrough(nullptr, "1.2.3"), [&](const std::string&) { reveals++; },
                            events.Recorder());
  exporter.Export([]() -> support::Result<std::string> { return std::string(); });
  ui.RunOne();
  // A cancel ends with an empty phase, not with "failed".
  EXPECT_EQ(state.Phase, "");
  exporter.Export([]() -> support::Result<std::string> { return tl::unexpected(support::NewError("no dialog")); });
  ui.RunOne();
  EXPECT_EQ(state.Phase, "failed");
  // A path is chosen, but the null recorder makes the save fail before anything is written there.
  exporter.Export([]() -> support::Result<std::string> { return std::string("/tmp/x.zip"); });
  ui.RunOne();
  EXPECT_EQ(state.Phase, "failed");
  EXPECT_EQ(reveals, 0);
  // "export_started" appears only for the third export, the one that got a path; the first two
  // ended in the chooser.
  EXPECT_EQ(events.names, (std::vector<std::string>{"export_cancelled", "export_failed:no dialog", "export_started",
                                                    "export_failed:diagnostics unavailable"}));
}

}  // namespace
}  // namespace tovami::bootstrap
