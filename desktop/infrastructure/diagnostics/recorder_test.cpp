/*
 * Exercises the recorder on real files in a temporary folder, with a clock that tests move by
 * hand. That clock is also a gate: it returns at once on the test thread but can hold the writer
 * thread when it asks for the time, which makes a full queue repeatable. Tests record entries, use
 * SnapshotFiles or Close as the point where the writer has caught up, and then read the logs back.
 * Put plants files with chosen mtimes where a test starts from an older log.
 */
#include "desktop/infrastructure/diagnostics/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::diagnostics {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kDay = 86400 * kSecond;

using tovami::testsupport::ReadFile;

// Parsing throws on a line that is not JSON, so a damaged line fails the test.
std::vector<nlohmann::json> Lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

void SetMtime(const std::string& path, std::int64_t ns) {
  timespec times[2] = {{ns / kSecond, ns % kSecond}, {ns / kSecond, ns % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

Entry Event(const std::string& name) {
  Entry e;
  e.Event = name;
  return e;
}

// A log folder with a clock the test sets, and a gate that can hold the writer thread.
struct DiagnosticsRecorder : ::testing::Test {
  platform::testing::TempDir dir;
  std::string logs = dir.Path() + "/data/logs";
  // The date is the real one because files the recorder writes get their mtimes from the system,
  // and Prune compares those with this clock. Noon leaves twelve hours on either side before the
  // UTC day changes.
  std::atomic<std::int64_t> now{(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count() / 86400 * 86400 +
                                43200) * kSecond};  // noon UTC today
  std::thread::id main = std::this_thread::get_id();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // Both are guarded by gate_mu: the test sets held, and the writer shows through waiting that it
  // has reached the gate.
  bool held = false, waiting = false;

  Recorder::Options Options(std::int64_t max = kMaxFileBytes) {
    Recorder::Options o;
    o.max_file_bytes = max;
    o.clock = [this] {
      // Record asks for the time on the test thread too, and blocking there would leave nobody to
      // open the gate.
      if (std::this_thread::get_id() != main) {
        std::unique_lock lock(gate_mu);
        waiting = held;
        gate_cv.notify_all();
        EXPECT_TRUE(tovami::testsupport::WaitFor(gate_cv, lock, [&] { return !held; }));
        waiting = false;
      }
      return support::WallTime{} + std::chrono::nanoseconds(now.load());
    };
    o.known_model = [](std::string_view id) { return id == "known-model"; };
    return o;
  }
  std::unique_ptr<Recorder> OpenRecorder(std::int64_t max = kMaxFileBytes) {
    auto r = Recorder::Open(logs, Options(max));
    EXPECT_TRUE(r) << r.error()->Message();
    return std::move(*r);
  }
  std::string Log(int i) { return logs + "/events." + std::to_string(i) + ".jsonl"; }
  void Put(int i, const std::string& text, std::int64_t mtime) {
    std::filesystem::create_directories(logs);
    std::ofstream(Log(i), std::ios::binary | std::ios::trunc) << text;
    // Comes after the stream above has closed at the end of its statement, since writing would
    // change the mtime again.
    SetMtime(Log(i), mtime);
  }
};

TEST_F(DiagnosticsRecorder, CloseReturnsWithEveryQueuedEntryOnDiskInOwnerOnlyFiles) {
  auto r = OpenRecorder();
  // 100 entries stay below the queue's 256, so the unknown model is the one refusal: 100 lines and
  // one events_dropped make 101.
  for (int i = 0; i < 100; ++i) r->Record(Event("hold_start"));
  Entry bad = Event("hold_start");
  bad.ModelID = "unknown-model";
  r->Record(bad);
  ASSERT_EQ(r->Close(), nullptr);
  auto lines = Lines(Log(0));
  ASSERT_EQ(lines.size(), 101u);
  // Where the drop line lands depends on how far the writer has come, so it is searched for
  // instead of expected at an index.
  int dropped = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l["run"], r->RunID());
    if (l["event"] == "events_dropped") {
      ++dropped;
      EXPECT_EQ(l["count"], 1);
    }
  }
  EXPECT_EQ(dropped, 1);
  struct stat st {};
  ::stat(logs.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(Log(0).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r->Record(Event("hold_stop"));  // after Close: neither written nor counted
  EXPECT_EQ(r->SnapshotFiles().error(), ErrClosed());
  // The destructor calls Close a second time, which must add nothing to the file.
  r.reset();
  EXPECT_EQ(Lines(Log(0)).size(), 101u);
}

TEST_F(DiagnosticsRecorder, AFullQueueDropsAndReportsTheCountBeforeTheNextEntry) {
  auto r = OpenRecorder();
  {
    std::unique_lock lock(gate_mu);
    held = true;
  }
  r->Record(Event("hold_start"));  // taken by the writer, which then waits at the gate
  {
    std::unique_lock lock(gate_mu);
    // Without this wait the first entry might still sit in the queue, and more than one of the
    // later entries would be refused.
    ASSERT_TRUE(tovami::testsupport::WaitFor(gate_cv, lock, [&] { return waiting; }));
  }
  for (std::size_t i = 0; i < kQueueCapacity; ++i) r->Record(Event("hold_stop"));
  r->Record(Event("hold_cancel"));  // the 257th
  {
    std::lock_guard lock(gate_mu);
    held = false;
  }
  gate_cv.notify_all();
  ASSERT_EQ(r->Close(), nullptr);
  auto lines = Lines(Log(0));
  // The held first entry, the drop report and the 256 that fitted make 258. The writer had already
  // passed NoteDrops for the first entry when the drop happened, so the report comes second.
  ASSERT_EQ(lines.size(), 2 + kQueueCapacity);
  EXPECT_EQ(lines[0]["event"], "hold_start");
  EXPECT_EQ(lines[1]["event"], "events_dropped");
  EXPECT_EQ(lines[1]["count"], 1);
  EXPECT_EQ(lines.back()["event"], "hold_stop");
}

TEST_F(DiagnosticsRecorder, RotatesWhenALineWouldNotFitAndAtANewUtcDay) {
  Entry probe = Event("hold_start");
  // Stands in for a run ID, which is 8 random bytes in hex and so 16 characters; the probe needs
  // the same length, not the same value.
  probe.Run = std::string(16, '0');
  probe.At = storeformat::FromWall(support::WallTime{} + std::chrono::nanoseconds(now.load()));
  const auto line = static_cast<std::int64_t>(Encode(probe).size() + 1);
  auto r = OpenRecorder(2 * line);
  r->Record(Event("hold_start"));
  r->Record(Event("hold_start"));  // fits exactly
  // The reply follows the writing of the earlier entries, so the files can be checked while the
  // recorder is still open.
  ASSERT_TRUE(r->SnapshotFiles());
  EXPECT_FALSE(std::filesystem::exists(Log(1)));
  r->Record(Event("hold_start"));
  ASSERT_TRUE(r->SnapshotFiles());
  EXPECT_EQ(Lines(Log(1)).size(), 2u);
  EXPECT_EQ(Lines(Log(0)).size(), 1u);
  now += 12 * 3600 * kSecond;  // midnight UTC
  r->Record(Event("hold_stop"));
  ASSERT_EQ(r->Close(), nullptr);
  // The new day rotates a file that had room left: the third line moves to file 1 and the first
  // two to file 2.
  EXPECT_EQ(Lines(Log(0)).size(), 1u);
  EXPECT_EQ(Lines(Log(0))[0]["event"], "hold_stop");
  EXPECT_EQ(Lines(Log(1)).size(), 1u);
  EXPECT_EQ(Lines(Log(2)).size(), 2u);
}

TEST_F(DiagnosticsRecorder, AReopenedFileOfAnEarlierDayRotatesAndTheChainSurvivesAGap) {
  for (int i = 0; i < 5; ++i) Put(i, std::string("f").append(std::to_string(i)).append("\n"), now - kDay);
  // Rotation moves each remaining file up by one index, so the gap at 2 ends up at 3.
  std::filesystem::remove(Log(2));
  auto r = OpenRecorder();
  r->Record(Event("app_started"));
  ASSERT_EQ(r->Close(), nullptr);
  EXPECT_EQ(Lines(Log(0)).size(), 1u);
  EXPECT_EQ(ReadFile(Log(1)), "f0\n");
  EXPECT_EQ(ReadFile(Log(2)), "f1\n");
  EXPECT_FALSE(std::filesystem::exists(Log(3)));
  EXPECT_EQ(ReadFile(Log(4)), "f3\n");  // the oldest, f4, was deleted
}

TEST_F(DiagnosticsRecorder, FilesOlderThanSevenDaysArePruned) {
  Put(1, "kept\n", now - 7 * kDay);
  // One second past the limit, while the file above is exactly seven days old and stays.
  Put(2, "gone\n", now - 7 * kDay - kSecond);
  auto r = OpenRecorder();
  EXPECT_TRUE(std::filesystem::exists(Log(1)));
  EXPECT_FALSE(std::filesystem::exists(Log(2)));
  // File 1 is now seven days and one second old, and the Prune that starts the next write removes
  // it.
  now += kSecond;
  r->Record(Event("app_started"));
  ASSERT_EQ(r->Close(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Log(1)));
}

TEST_F(DiagnosticsRecorder, ACurrentFileThatIsAFolderFailsOpening) {
  // Prune meets this folder before OpenCurrent does, because it skips index 0 just while a current
  // file is open.
  std::filesystem::create_directories(Log(0));
  auto r = Recorder::Open(logs, Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Message(), "diagnostic file is not regular");
}

TEST_F(DiagnosticsRecorder, OnlyTheFirstDraftOfEachPreparedSessionIsRecorded) {
  auto r = OpenRecorder();
  auto event = [](contracts::EventKind kind, std::string session, domain::SessionState state = {}) {
    contracts::Event e;
    e.Envelope.Kind = kind;
    e.Envelope.Identity.SessionID = std::move(session);
    e.State = std::move(state);
    e.Text = "never copied";
    return e;
  };
  const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb";
  r->Session(event(contracts::EventKind::kSessionState, a, domain::SessionState::kPreparing));
  r->Session(event(contracts::EventKind::kDraftReplaced, a));
  // This repeat for a and the next event, a draft of b before b is preparing, must both leave no
  // entry.
  r->Session(event(contracts::EventKind::kDraftReplaced, a));
  r->Session(event(contracts::EventKind::kDraftReplaced, b));
  r->Session(event(contracts::EventKind::kSessionState, b, domain::SessionState::kPreparing));
  r->Session(event(contracts::EventKind::kDraftReplaced, b));
  // Yields no entry, so the list below ends with b's first draft.
  r->Session(event(contracts::EventKind::kAudioLevel, b));
  ASSERT_EQ(r->Close(), nullptr);
  std::vector<std::string> got;
  for (const auto& l : Lines(Log(0))) got.push_back(l["event"].get<std::string>() + ":" + l["session"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"session_state:" + a, "first_draft:" + a, "session_state:" + b,
                                           "first_draft:" + b}));
  EXPECT_EQ(ReadFile(Log(0)).find("never copied"), std::string::npos);
}

// A line torn by a crash is ended on reopening, skipped by snapshots and counted, and recording
// goes on.
TEST_F(DiagnosticsRecorder, ATornLineIsSkippedAndRecordingGoesOn) {
  {
    auto r = OpenRecorder();
    r->Record(Event("app_started"));
    ASSERT_EQ(r->Close(), nullptr);
  }
  { std::ofstream(Log(0), std::ios::app) << R"({"at":"2026-01-01T00:00:00Z","ev)"; }
  // Opening finds a last byte that is not a newline and appends one, so app_stopped starts on its
  // own line.
  auto r = OpenRecorder();
  r->Record(Event("app_stopped"));
  auto snap = r->SnapshotFiles();
  ASSERT_TRUE(snap) << snap.error()->Message();
  EXPECT_EQ(snap->SkippedLines, 1);
  std::istringstream kept(snap->Files.at("events.0.jsonl"));
  std::vector<std::string> events;
  for (std::string line; std::getline(kept, line);) events.push_back(nlohmann::json::parse(line)["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"app_started", "app_stopped"}));
  r->Record(Event("hold_start"));
  ASSERT_EQ(r->Close(), nullptr);
  std::istringstream raw(ReadFile(Log(0)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(raw, line);) lines.push_back(line);
  // The snapshot left the raw file as it was: app_started, the torn line, app_stopped and
  // hold_start.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"({"at":"2026-01-01T00:00:00Z","ev)");
  EXPECT_NE(lines[3].find("hold_start"), std::string::npos);
}

}  // namespace
}  // namespace tovami::diagnostics
