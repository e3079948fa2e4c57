// The diagnostics recorder: a private rotating event log in the folder "logs" of the data
// folder (events.0.jsonl current to events.4.jsonl oldest, at most 2 MiB each, nothing older
// than seven days). Any thread records without waiting for the disk: the entry is checked,
// stamped and queued (256 commands); one writer thread owns the files. Refused entries are
// counted and reported by one "events_dropped" entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/contracts/contracts.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "platform/diagnostics_files.h"

namespace tovami::diagnostics {

inline constexpr std::int64_t kMaxFileBytes = 2097152;
inline constexpr int kMaxFiles = 5;
inline constexpr int kRetentionDays = 7;
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxLineBytes = 65536;

// events.4.jsonl down to events.0.jsonl.
const std::vector<std::string>& LogNames();

// The log files as an export sees them: each file's kept entries re-encoded, and how many
// damaged lines (torn, undecodable or not valid) were skipped.
struct Snapshot {
  std::map<std::string, std::string> Files;
  std::int64_t SkippedLines = 0;
};

const support::Err& ErrClosed();  // "diagnostics closed"

class Recorder : public ports::Diagnostics {
 public:
  using WallClock = std::function<support::WallTime()>;
  struct Options {
    std::int64_t max_file_bytes = kMaxFileBytes;
    WallClock clock;         // the system clock when empty
    KnownModel known_model;  // KnownModelInCatalog when empty
  };

  static support::Result<std::unique_ptr<Recorder>> Open(const std::string& folder);
  static support::Result<std::unique_ptr<Recorder>> Open(const std::string& folder, Options options);
  ~Recorder() override;

  // Any thread; never waits for input or output.
  void Record(Entry entry);
  // The entry of a coordinator or microphone diagnostic.
  void Observe(const ports::Diagnostic& diagnostic) override;
  // The entry of a coordinator event, or nothing.
  void Session(const contracts::Event& event);

  // Ends the writer after every queued entry is on disk; the first failure of the run.
  support::Err Close();

  // Every entry queued before the request, read by the writer thread.
  support::Result<Snapshot> SnapshotFiles();
  // Writes the log into a ZIP archive at `destination` (a ".zip" path outside the log folder).
  support::Err Export(const std::string& destination, const std::string& version);
  support::Err ValidDestination(const std::string& destination) const;

  const std::string& RunID() const { return run_; }
  const std::string& Folder() const { return folder_; }

 private:
  struct Command {
    std::optional<Entry> entry;
    std::shared_ptr<std::promise<support::Result<Snapshot>>> reply;
  };

  Recorder(std::string folder, Options options, std::string run);
  support::WallTime Now() const;
  std::string PathOf(int index) const;

  void Writer();
  void NoteDrops();
  support::Err WriteEntry(const Entry& entry);
  support::Err Prune();
  support::Err OpenCurrent();
  support::Err Rotate();
  support::Result<Snapshot> ReadFiles();

  const std::string folder_;
  const Options options_;
  const std::string run_;

  // Guards closed_, the draft fields, sending on the queue and the writer's progress marks.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool done_ = false;
  std::uint64_t taken_ = 0;  // commands the writer has taken: a sender that met a full queue waits for it
  std::string draft_session_;
  bool drafted_ = false;
  std::deque<Command> queue_;

  std::atomic<std::int64_t> dropped_{0};

  // Owned by the writer thread while it runs.
  std::unique_ptr<platform::AppendFile> file_;
  std::int64_t size_ = 0;
  support::WallTime opened_{};
  support::Err failure_;

  std::thread writer_;
};

}  // namespace tovami::diagnostics
