// Every store that saves, against every cause of a failed write the user can act on: a full disk,
// a read-only one and a refused folder, each made for real in a child process (a filled tmpfs, a
// read-only bind mount, a folder of another user without the root overrides). Each save fails,
// leaves its old file whole, is recorded with its cause and, where the store tells the user, is
// told in the words of that cause.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/bootstrap/diagnostics_export.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/bootstrap/snapshot.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/infrastructure/usage/store.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/write_fault.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

using platform::testing::WriteFault;
using testsupport::ReadFile;

const std::string kKey(32, 'k');

domain::Clip TextClip(const std::string& id, const std::string& text) {
  domain::Clip c;
  c.ID = id;
  c.Payload.Kind = domain::ClipKind::kText;
  c.Payload.Text = text;
  c.Copied = support::WallTime(std::chrono::seconds(1767225600));
  return c;
}

domain::UsageLog Days(int words) {
  domain::UsageLog log;
  domain::UsageDay day;
  day.Date = "2026-12-31";
  day.Sessions = 1;
  day.Words = words;
  log.Records.push_back(day);
  return log;
}

// What a save under a fault came to: the error's cause word, the user's words (a catalogue key;
// empty for a store that tells nothing), the cause recorded in the diagnostics log, and whether
// the old file is still there byte for byte.
struct Outcome {
  std::string cause, words, recorded;
  bool whole = false;
  std::string Text() const { return cause + "|" + words + "|" + recorded + "|" + (whole ? "whole" : "changed"); }
};

// The reason the port recorded for its one entry of `event`.
std::string RecordedReason(const std::string& logs, const std::string& event) {
  std::ifstream in(logs + "/events.0.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto e = diagnostics::Decode(line);
    if (e && e->Event == event) return e->Reason;
  }
  return "(no " + event + ")";
}

struct StoreCase {
  const char* name;
  const char* file;  // in the store's folder
  // Writes the store's first version, with no fault.
  std::function<void(const std::string& folder)> prepare;
  // The save under the fault, told to the port as the program does; fills cause and words.
  std::function<void(const std::string& folder, DiagnosticsPort& port, Outcome& out)> save;
  const char* event;  // what the save's failure is recorded as; empty: nothing recorded
  std::vector<std::string> words;  // per fault: full, read-only, refused
};

std::vector<StoreCase> Stores() {
  return {
      {"preferences", "preferences.json",
       [](const std::string& folder) {
         application::Preferences p;
         p.Sounds = false;
         ASSERT_EQ(settings::Store(folder + "/preferences.json").Save(p), nullptr);
       },
       [](const std::string& folder, DiagnosticsPort& port, Outcome& out) {
         const settings::Store store(folder + "/preferences.json");
         PreferencesSnapshot snapshot;
         ui::runtime::State state;
         application::Preferences p;
         p.Sounds = true;
         std::string cause;
         const bool saved = SavePreferences(store, snapshot, state, p, [&](const std::string& e, const support::Err& f) {
           cause = support::WriteCauseWord(support::WriteCauseOf(f));
           port.Record(e, f);
         });
         out.cause = saved ? "saved" : cause;
         out.words = saved ? "" : std::string(ui::runtime::PreferencesUnsavedKey(state));
         if (state.PreferencesUnsavedCause != cause) out.words += " (state says " + state.PreferencesUnsavedCause + ")";
       },
       "preferences_save",
       {"PreferencesSaveFull", "PreferencesSaveReadOnly", "PreferencesSaveFailed"}},
      {"vocabulary", "vocabulary.bin",
       [](const std::string& folder) {
         auto store = vocabulary::Store::Open(folder + "/vocabulary.bin", kKey);
         ASSERT_TRUE(store) << support::MessageOf(store.error());
         ASSERT_TRUE((*store)->Add("one", "One"));
       },
       [](const std::string& folder, DiagnosticsPort& port, Outcome& out) {
         auto store = vocabulary::Store::Open(folder + "/vocabulary.bin", kKey);
         if (!store) {
           out.cause = "open: " + support::MessageOf(store.error());
           return;
         }
         auto added = (*store)->Add("two", "Two");
         if (added) {
           out.cause = "saved";
           return;
         }
         port.Record("vocabulary_save", added.error());
         out.cause = support::WriteCauseWord(support::WriteCauseOf(added.error()));
         out.words = ui::runtime::VocabularySaveFailedKey(added.error());
       },
       "vocabulary_save",
       {"VocabSaveFull", "VocabSaveReadOnly", "VocabSaveRefused"}},
      {"clipboard history", "clipboard.bin",
       [](const std::string& folder) {
         auto store = clipboardhistory::Store::Open(folder + "/clipboard.bin", kKey);
         ASSERT_TRUE(store) << support::MessageOf(store.error());
         ASSERT_EQ((*store)->Save({TextClip("a", "first")}), nullptr);
       },
       [](const std::string& folder, DiagnosticsPort&, Outcome& out) {
         auto store = clipboardhistory::Store::Open(folder + "/clipboard.bin", kKey);
         if (!store) {
           out.cause = "open: " + support::MessageOf(store.error());
           return;
         }
         const support::Err err = (*store)->Save({TextClip("a", "first"), TextClip("b", "second")});
         out.cause = err ? std::string(support::WriteCauseWord(support::WriteCauseOf(err))) : "saved";
         if (err) out.words = ClipboardError(err, "ClipboardSaveFailed");
       },
       "",
       {"ClipboardSaveFull", "ClipboardSaveReadOnly", "ClipboardSaveRefused"}},
      {"usage", "usage.json",
       [](const std::string& folder) { ASSERT_EQ(usage::Store(folder + "/usage.json").Save(Days(3)), nullptr); },
       [](const std::string& folder, DiagnosticsPort& port, Outcome& out) {
         const support::Err err = usage::Store(folder + "/usage.json").Save(Days(4));
         if (err) port.Record("usage_save", err);
         out.cause = err ? std::string(support::WriteCauseWord(support::WriteCauseOf(err))) : "saved";
       },
       "usage_save",
       {"", "", ""}},
      {"diagnostics export", "logs.zip",
       [](const std::string& folder) {
         DiagnosticsPort port;
         ASSERT_EQ(port.Open(folder + "-first-logs"), nullptr);
         ASSERT_EQ(port.Save("")(folder + "/logs.zip"), nullptr);
       },
       [](const std::string& folder, DiagnosticsPort& port, Outcome& out) {
         // The user's export, from the button to the shown phase.
         ui::runtime::Diagnostics state;
         std::mutex mu;
         std::condition_variable cv;
         std::vector<std::function<void()>> posted;
         {
           DiagnosticExport exporter(
               state,
               [&](std::function<void()> fn) {
                 std::lock_guard lock(mu);
                 posted.push_back(std::move(fn));
                 cv.notify_all();
               },
               port.Save(""), nullptr, [&](const std::string& e, const support::Err& f) { port.Record(e, f); });
           exporter.Export([&]() -> support::Result<std::string> { return folder + "/logs.zip"; });
           std::unique_lock lock(mu);
           cv.wait_for(lock, std::chrono::seconds(60), [&] { return !posted.empty(); });
         }
         for (auto& fn : posted) fn();
         out.cause = state.Phase == "failed" ? state.Failure : "phase " + std::string(state.Phase);
         out.words = state.Phase == "failed" ? std::string(ui::runtime::DiagnosticsFailedKey(state)) : "";
       },
       "export_failed",
       {"DiagnosticsFull", "DiagnosticsReadOnly", "DiagnosticsRefused"}},
  };
}

TEST(StoreWriteFaults, EveryStoreTellsAFullAReadOnlyAndARefusedDiskApart) {
  const WriteFault faults[] = {WriteFault::kFull, WriteFault::kReadOnly, WriteFault::kRefused};
  std::vector<std::string> skipped;
  for (const StoreCase& store : Stores()) {
    for (std::size_t f = 0; f < std::size(faults); ++f) {
      const WriteFault fault = faults[f];
      const std::string cause(platform::testing::FaultWord(fault));
      SCOPED_TRACE(std::string(store.name) + " on a " + cause + " disk");
      platform::testing::TempDir dir;
      const std::string folder = dir.Path() + "/store";
      std::filesystem::create_directories(folder);
      store.prepare(folder);
      const std::string before = ReadFile(folder + "/" + store.file);
      ASSERT_FALSE(before.empty());
      const std::string logs = dir.Path() + "/logs";
      auto run = platform::testing::UnderWriteFault(fault, folder, [&] {
        Outcome out;
        DiagnosticsPort port;
        if (support::Err err = port.Open(logs)) return "logs: " + support::MessageOf(err);
        store.save(folder, port, out);
        std::ostringstream closing;
        port.CloseDiagnostics(closing);
        if (*store.event) out.recorded = RecordedReason(logs, store.event);
        out.whole = ReadFile(folder + "/" + store.file) == before;
        return out.Text();
      });
      if (!run.skipped.empty()) {
        skipped.push_back(cause + ": " + run.skipped);
        continue;
      }
      Outcome want;
      want.cause = cause;
      want.words = store.words[f];
      want.recorded = *store.event ? "write_" + cause : "";
      want.whole = true;
      EXPECT_EQ(run.output, want.Text());
      // Outside the child the old file was never touched either.
      EXPECT_EQ(ReadFile(folder + "/" + store.file), before);
    }
  }
  if (!skipped.empty()) {
    std::string why;
    for (const std::string& s : skipped) why += "\n  " + s;
    GTEST_SKIP() << "this machine could not make every fault:" << why;
  }
}

}  // namespace
}  // namespace tovami::bootstrap
