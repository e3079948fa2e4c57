/*
 * Tests the port against a real recorder in a temporary folder, reading the log files back to see
 * what was kept. One test scans the program's sources for event names and checks that the recorder
 * accepts them. The others cover a failed close, the dialog's texts, a whole export through the
 * dialog, and the release of a chooser that is waiting. Log files are read after CloseDiagnostics,
 * when the closing record has been written too.
 */
#include "desktop/bootstrap/diagnostics_port.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/domain/errors.h"
#include "desktop/bootstrap/archive_test_helper.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

// Decodes a log file line by line. A line that does not decode fails the test but is left out, so
// the remaining lines are still checked.
std::vector<diagnostics::Entry> Lines(const std::string& file) {
  std::vector<diagnostics::Entry> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto e = diagnostics::Decode(line);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(DiagnosticsPort, RecordsEventsWithTheirFailureCodesUntilClosed) {
  platform::testing::TempDir dir;
  const std::string logs = dir.Path() + "/logs";
  DiagnosticsPort port;
  // Nothing is open yet: every write is silent.
  port.Record("app_started");
  port.Observe(ports::Diagnostic{});
  EXPECT_FALSE(port.IsOpen());
  // The writer can be called with no recorder open; it reports an error rather than staying
  // silent, because the user asked for a file.
  EXPECT_NE(port.Save("1.0")(dir.Path() + "/a.zip"), nullptr);

  ASSERT_EQ(port.Open(logs), nullptr);
  ASSERT_TRUE(port.IsOpen());
  port.Record("app_started");
  // A domain failure keeps its own code, while the plain error on the next line is recorded as
  // IO_FAILED.
  port.Record("devices_list", domain::Fail(domain::ErrorCode::kDeviceUnavailable, "device enumeration"));
  port.Record("vocabulary_load", support::NewError("disk trouble"));
  port.RecordOutcome("ime_source_state", "selected");
  diagnostics::Entry change;
  change.Event = "permissions_changed";
  change.Capability = "microphone";
  change.Outcome = "granted";
  port.RecordEntry(change);
  ports::Diagnostic d;
  d.Stage = "audio_start";
  d.Identity = {"0123456789abcdef", 1};
  port.Observe(d);

  std::ostringstream log;
  port.CloseDiagnostics(log);
  EXPECT_EQ(log.str(), "");
  EXPECT_FALSE(port.IsOpen());
  port.Record("app_started");  // dropped after the close
  port.CloseDiagnostics(log);  // once only
  EXPECT_EQ(support::MessageOf(port.Save("1.0")(dir.Path() + "/b.zip")), "diagnostics unavailable");

  auto lines = Lines(logs + "/events.0.jsonl");
  // Five entries through the Record methods, one through Observe and the closing "app_stopped"
  // make seven. The "app_started" before the open and the one after the close are missing, and the
  // second close added nothing.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].Event, "app_started");
  EXPECT_EQ(lines[0].Code, "");
  EXPECT_EQ(lines[1].Event, "devices_list");
  EXPECT_EQ(lines[1].Code, "DEVICE_UNAVAILABLE");
  EXPECT_EQ(lines[2].Code, "IO_FAILED");
  EXPECT_EQ(lines[3].Outcome, "selected");
  EXPECT_EQ(lines[4].Capability, "microphone");
  // The session of an observed diagnostic comes from its identity.
  EXPECT_EQ(lines[5].Session, "0123456789abcdef");
  EXPECT_EQ(lines[6].Event, "app_stopped");
}

// Every event name the desktop program's code records with a literal name is one the recorder
// keeps: an unknown name is dropped without a word, so a misspelt one loses its records.
TEST(DiagnosticsPort, EveryEventNameTheProgramRecordsIsKept) {
  namespace fs = std::filesystem;
  // Matches a call whose first argument starts as a lower-case literal:
  // hooks_.Record("usage_save", err) gives usage_save. The white space allowed after the bracket
  // includes a line break. A name held in a variable is not found, nor is a call through a member
  // such as record_.
  const std::regex call(R"re(\b(?:[Rr]ecord|[Rr]ecordOutcome)\(\s*"([a-z_]+)")re");
  std::map<std::string, std::string> names;  // name → a file that records it
  for (const auto& f : fs::recursive_directory_iterator(fs::path(TOVAMI_SHELL_SOURCES).parent_path())) {
    const std::string path = f.path().string();
    const std::string ext = f.path().extension().string();
    // Tests and test helpers are left out, as they may record names the program itself does not
    // use.
    if (!f.is_regular_file() || (ext != ".cpp" && ext != ".h") || path.ends_with("_test.cpp") ||
        path.find("/testing/") != std::string::npos)
      continue;
    const std::string body = testsupport::ReadFile(path);
    // emplace keeps the first file found for a name; one is enough to point at in the failure
    // message.
    for (std::sregex_iterator m(body.begin(), body.end(), call), end; m != end; ++m) names.emplace((*m)[1], path);
  }
  // Without a lower bound, a wrong source path would give an empty map and the loops below would
  // pass without checking anything.
  ASSERT_GT(names.size(), 20u) << "the shell's sources were not found under " << TOVAMI_SHELL_SOURCES;
  // A known name that the pattern has to find, as a check on the pattern itself.
  ASSERT_TRUE(names.count("usage_upload"));

  platform::testing::TempDir dir;
  DiagnosticsPort port;
  ASSERT_EQ(port.Open(dir.Path() + "/logs"), nullptr);
  // Each name is recorded through the port with the same failure; only the name decides whether it
  // is kept.
  for (const auto& [name, file] : names) port.Record(name, support::NewError("failed"));
  // These entries carry a fixed event name and a structure of their own, so they are checked apart
  // from the scanned names, once with status 0 and once with 500.
  port.RecordCloudModels("NETWORK", 0);
  port.RecordCloudModels("MODELS", 500);
  std::ostringstream log;
  port.CloseDiagnostics(log);

  std::set<std::string> kept;
  std::vector<diagnostics::CloudModelsDiagnostic> listings;
  // All files in the folder are read, so a record counts whichever file it went to.
  for (const auto& f : fs::directory_iterator(dir.Path() + "/logs")) {
    for (const auto& e : Lines(f.path().string())) {
      kept.insert(e.Event);
      if (e.CloudModels) listings.push_back(*e.CloudModels);
    }
  }
  // Reports every dropped name with a file that records it, rather than stopping at the first.
  for (const auto& [name, file] : names) EXPECT_TRUE(kept.count(name)) << name << " (" << file << ") was dropped";
  // Compared as a list, so the order of the two records matters as well as their content.
  EXPECT_EQ(listings, (std::vector<diagnostics::CloudModelsDiagnostic>{{"NETWORK", 0}, {"MODELS", 500}}));
}

TEST(DiagnosticsPort, AFailedCloseIsWrittenToTheLog) {
  platform::testing::TempDir dir;
  const std::string logs = dir.Path() + "/logs";
  DiagnosticsPort port;
  ASSERT_EQ(port.Open(logs), nullptr);
  // The folder is replaced by a file: the closing record cannot be written.
  std::filesystem::remove_all(logs);
  { std::ofstream(logs) << "x"; }
  std::ostringstream log;
  port.CloseDiagnostics(log);
  // The close reports its failure as one line in the stream and in no other way, since it returns
  // nothing.
  EXPECT_EQ(log.str(), "diagnostics close failed code=IO_FAILED\n");
}

TEST(ExportDialog, TextsNameAndFilter) {
  // 14 March 2025, 09:15:30 local time; months count from 0, and tm_isdst of -1 leaves daylight
  // saving time to mktime.
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 15;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&t));
  const ExportDialog d = ExportDialogFor("en", at);
  EXPECT_EQ(d.Title, "Export logs…");
  // Title and button share one text, so both change together with the language.
  EXPECT_EQ(d.Accept, "Export logs…");
  EXPECT_EQ(d.Message, "Records only app events and timings, never audio, text, or personal data.");
  EXPECT_EQ(d.SuggestedName, "Tovami-logs-20250314-091530.zip");
  EXPECT_EQ(d.FilterName, "ZIP archive");
  EXPECT_EQ(d.FilterPattern, "*.zip");
}

// The UI thread as the test plays it: posts and dialogs wait until the test runs them.
class UiThread {
 public:
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool RunOne() {
    std::unique_lock lock(mu_);
    // Returns false on a timeout, so that the calling test can stop with ASSERT_TRUE.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !posted_.empty(); })) return false;
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    // The function must run unlocked: the dialog's answer wakes the worker, which then posts the
    // phase through this same mutex.
    lock.unlock();
    fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

TEST(DiagnosticsPort, AnExportThroughTheDialogWritesAZipPythonReads) {
  platform::testing::TempDir dir;
  DiagnosticsPort port;
  ASSERT_EQ(port.Open(dir.Path() + "/logs"), nullptr);
  port.Record("app_started");

  UiThread ui;
  ui::runtime::Diagnostics state;
  std::vector<std::string> revealed;
  std::string archive;
  ExportDialog shown;
  // The stand-in dialog answers on the UI thread with a path in the temporary folder.
  DialogChooser chooser([&](const ExportDialog& dialog, std::function<void(const std::string&)> done) {
    // The dialog and the callback are copied, because the post runs after the show call has
    // returned.
    ui.Post([&, dialog, done] {
      shown = dialog;
      archive = dir.Path() + "/" + dialog.SuggestedName;
      done(archive);
    });
    return true;
  });
  DiagnosticExport exporter(
      state, [&](std::function<void()> fn) { ui.Post(std::move(fn)); }, port.Save("1.2.3"),
      [&](const std::string& p) { revealed.push_back(p); },
      [&](const std::string& event, const support::Err& failure) { port.Record(event, failure); });
  // The worker asks for the dialog, so nothing is shown until the test runs the first post.
  exporter.Export(chooser.For(ExportDialogFor("en", std::chrono::system_clock::now())));
  // The order is fixed: the worker cannot post the phase before the dialog has answered.
  ASSERT_TRUE(ui.RunOne());  // the dialog
  ASSERT_TRUE(ui.RunOne());  // the phase
  EXPECT_EQ(state.Phase, "saved");
  EXPECT_EQ(shown.FilterPattern, "*.zip");
  EXPECT_EQ(revealed, std::vector<std::string>{archive});

  const auto names = testing::ArchiveNames(archive, dir.Path());
  ASSERT_TRUE(names);
  EXPECT_NE(names->find("manifest.json"), std::string::npos) << *names;

  std::ostringstream log;
  port.CloseDiagnostics(log);
  std::vector<std::string> events;
  for (const auto& e : Lines(dir.Path() + "/logs/events.0.jsonl")) events.push_back(e.Event);
  // Both export events were recorded before the phase was posted, so they stand ahead of
  // "app_stopped".
  EXPECT_EQ(events, (std::vector<std::string>{"app_started", "export_started", "export_completed", "app_stopped"}));
}

// A dialog that never answers (the program is quitting) does not keep the export's worker:
// Release answers it as cancelled, and later choosers do not wait at all.
TEST(DialogChooser, ReleaseAnswersAWaitingChooserAsCancelled) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  // The answer callback is dropped, so only Release can end the wait.
  DialogChooser chooser([&](const ExportDialog&, std::function<void(const std::string&)>) {
    std::lock_guard lock(mu);
    asked = true;
    cv.notify_all();
    return true;
  });
  auto choose = chooser.For({});
  // A value that is not empty shows that the chooser really returned "" and that the answer was
  // not just left as it was.
  support::Result<std::string> answer = std::string("unset");
  std::thread worker([&] { answer = choose(); });
  {
    std::unique_lock lock(mu);
    // Waits until the dialog has been asked for; a Release before that would test only the early
    // return of a later chooser.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  chooser.Release();
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  // Called on the test's own thread, which would hang here if a released chooser still waited.
  auto later = chooser.For({})();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "");

  // A dialog that cannot be shown (the loop has ended) is a cancel too.
  DialogChooser ended([](const ExportDialog&, std::function<void(const std::string&)>) { return false; });
  // Show returns false, so the chooser gives an empty path at once without waiting for a callback.
  auto none = ended.For({})();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace tovami::bootstrap
