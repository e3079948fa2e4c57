/*
 * Runs Export against real folders and reads the archives back with libzip. The fixture makes a
 * log folder and an output folder; tests that need older log files write them with Put before
 * Open, so the recorder starts on files already there. The recorder's clock returns a fixed now,
 * which makes the ages of the written lines exact. ReadZip turns an archive into members whose
 * names, data and attributes can be compared.
 */
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/infrastructure/diagnostics/recorder.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::diagnostics {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kDay = 86400 * kSecond;

using tovami::testsupport::ReadFile;

struct Member {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  zip_uint32_t attributes = 0;
};

std::vector<Member> ReadZip(const std::string& path) {
  std::vector<Member> out;
  int error = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, which matter because the headers are
  // edited after the archive is closed.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(za, nullptr) << "zip error " << error;
  // EXPECT_NE does not leave the function, so a null archive has to be caught here.
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Member m;
    m.name = st.name;
    m.method = st.comp_method;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &m.attributes);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    m.data.resize(st.size);
    if (st.size > 0) zip_fread(f, m.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(m));
  }
  zip_close(za);
  return out;
}

// One log line as the log files hold it: the encoded entry and a newline, dated at_ns nanoseconds
// after the epoch.
std::string Line(std::int64_t at_ns, const std::string& event) {
  Entry e;
  e.Event = event;
  e.At = storeformat::FromWall(support::WallTime{} + std::chrono::nanoseconds(at_ns));
  return Encode(e) + "\n";
}

// At stays zero, which Valid refuses, so the recorder has to set the time for the entry to reach
// the log.
Entry Named(const std::string& event) {
  Entry e;
  e.Event = event;
  return e;
}

struct DiagnosticExport : ::testing::Test {
  // Declared before the two paths, whose initialisers call it; members are set up in order.
  platform::testing::TempDir dir;
  std::string logs = dir.Path() + "/data/logs";
  std::string out = dir.Path() + "/out";
  std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // Declared last and so destroyed first, while now, which its clock reads through this, still
  // exists.
  std::unique_ptr<Recorder> recorder;

  void SetUp() override {
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(out);
  }
  void Open() {
    Recorder::Options o;
    o.clock = [this] { return support::WallTime{} + std::chrono::nanoseconds(now); };
    auto r = Recorder::Open(logs, o);
    ASSERT_TRUE(r) << r.error()->Message();
    recorder = std::move(*r);
  }
  void Put(int i, const std::string& text) {
    std::ofstream(logs + "/events." + std::to_string(i) + ".jsonl", std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(DiagnosticExport, WritesTheManifestAndTheKeptEntriesOldestFileFirst) {
  // Eight days is past retention and six is within it, so only the hold_stop line is left in
  // events.2.
  Put(2, Line(now - 8 * kDay, "hold_start") + Line(now - 6 * kDay, "hold_stop"));
  // An empty log file still becomes a member, with no data.
  Put(1, "");
  Open();
  recorder->Record(Named("app_started"));
  const std::string dest = out + "/Tovami-logs.ZIP";
  ASSERT_EQ(recorder->Export(dest, "1.2.3-beta.1"), nullptr);
  auto members = ReadZip(dest);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "manifest.json");
  EXPECT_EQ(members[1].name, "events.2.jsonl");
  EXPECT_EQ(members[2].name, "events.1.jsonl");
  EXPECT_EQ(members[3].name, "events.0.jsonl");
  for (const Member& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    EXPECT_EQ(m.attributes >> 16, 0100600u) << m.name;
  }
  // No modification time: the DOS time and date of the first local header are zero.
  const std::string raw = ReadFile(dest);
  EXPECT_EQ(raw.substr(10, 4), std::string(4, '\0'));
  auto manifest = nlohmann::ordered_json::parse(members[0].data);
  EXPECT_EQ(members[0].data.back(), '}');
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "os", "arch", "exported", "maxFiles", "maxFileBytes",
                                            "retentionDays", "excluded"}));
  EXPECT_EQ(manifest["version"], "1.2.3-beta.1");
  EXPECT_EQ(manifest["maxFileBytes"], 2097152);
  EXPECT_EQ(manifest["excluded"].size(), 10u);
  EXPECT_EQ(manifest["excluded"].back(), "native_stderr");
  EXPECT_EQ(members[1].data, Line(now - 6 * kDay, "hold_stop"));
  EXPECT_EQ(members[2].data, "");
  EXPECT_NE(members[3].data.find("app_started"), std::string::npos);
  // One file in the folder: the archive is in place and no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 1);
}

TEST_F(DiagnosticExport, OnlyPresentFilesAndNoVersionKey) {
  Open();
  ASSERT_EQ(recorder->Export(out + "/a.zip", ""), nullptr);
  auto members = ReadZip(out + "/a.zip");
  // The manifest and events.0, which exists once the recorder is open even with nothing recorded.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].name, "events.0.jsonl");
  EXPECT_FALSE(nlohmann::json::parse(members[0].data).contains("version"));
}

TEST_F(DiagnosticExport, RefusesBadDestinationsAndVersions) {
  Open();
  std::filesystem::create_directories(out + "/folder.zip");
  // The link's own path lies outside the logs, so only resolving the folder reveals where it
  // leads.
  std::filesystem::create_directory_symlink(logs, out + "/logs-link");
  struct Case {
    std::string dest, version, want;
  } cases[] = {
      {out + "/report.zip.txt", "", "diagnostic export requires zip extension"},
      {out + "/report", "", "diagnostic export requires zip extension"},
      {out + "/report.zip", "1.2", "invalid diagnostic version"},
      {out + "/report.zip", "1.2.3 ", "invalid diagnostic version"},
      {logs + "/inside.zip", "", "export destination is inside logs"},
      {out + "/logs-link/inside.zip", "", "export destination is inside logs"},
      {out + "/folder.zip", "", "export destination is not regular"},
  };
  for (const Case& c : cases) {
    support::Err err = recorder->Export(c.dest, c.version);
    ASSERT_NE(err, nullptr) << c.dest;
    EXPECT_EQ(err->Message(), c.want) << c.dest;
  }
  // The folder is missing and is not created, so the destination check fails.
  EXPECT_NE(recorder->Export(out + "/missing/report.zip", ""), nullptr);
  EXPECT_EQ(recorder->Export(out + "/report.zip", "1.2.3+build.5"), nullptr);
  // An existing regular file is replaced whole; the two members are the manifest and events.0.
  std::ofstream(out + "/existing.zip") << "old";
  EXPECT_EQ(recorder->Export(out + "/existing.zip", ""), nullptr);
  EXPECT_EQ(ReadZip(out + "/existing.zip").size(), 2u);
  ASSERT_EQ(recorder->Close(), nullptr);
  // The name, version and destination pass their checks, so the error comes from the step after
  // them, the snapshot.
  EXPECT_EQ(recorder->Export(out + "/closed.zip", ""), ErrClosed());
}

// Damaged lines are left out and counted; the export and the recording both go on.
TEST_F(DiagnosticExport, DamagedLinesAreSkippedAndCountedInTheManifest) {
  // One day old and so within retention; it stands before and after the damaged lines to show that
  // reading goes on past them.
  std::string good = Line(now - kDay, "hold_start");
  // Four damaged lines: an undeclared key, an unknown event, a cut-off object and a run of 70000
  // letters.
  Put(1, good + R"({"at":"2026-01-01T00:00:00Z","event":"app_started","extra":1})" "\n" +
             R"({"at":"2026-01-01T00:00:00Z","event":"not_an_event"})" "\n" + "{\"at\":\"20" + "\n" +
             std::string(70000, 'x') + "\n" + good);
  Open();
  ASSERT_EQ(recorder->Export(out + "/r.zip", ""), nullptr);
  auto members = ReadZip(out + "/r.zip");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(members[0].data)["skippedLines"], 4);
  EXPECT_EQ(members[1].data, good + good);
  recorder->Record(Named("export_completed"));
  EXPECT_EQ(recorder->Close(), nullptr);
  EXPECT_NE(ReadFile(logs + "/events.0.jsonl").find("export_completed"), std::string::npos);
}

}  // namespace
}  // namespace tovami::diagnostics
