/*
 * Takes diagnostic entries from calling threads and lets one writer thread append them to a small
 * set of rotating JSON-lines files. Record stamps, checks and queues an entry; Writer takes
 * commands in order, and a snapshot request travels through the same queue, so it covers what was
 * queued before it. mu_ guards the queue and the closing flags, while the file state belongs to
 * Open until the thread starts and to the writer after that. The first failure stays in failure_
 * and is what Close returns.
 */
#include "desktop/infrastructure/diagnostics/recorder.h"

#include <cerrno>
#include <chrono>

#include "platform/diagnostics_files.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"

namespace tovami::diagnostics {

namespace {

constexpr std::int64_t kRetentionNs = std::int64_t{604800} * 1000000000;

std::int64_t Ns(support::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Floors instead of truncating, so times before 1970 land in the right day: -1 ns divides to 0 and
// is then lowered to day -1.
std::int64_t UtcDay(std::int64_t ns) {
  std::int64_t day = ns / (std::int64_t{86400} * 1000000000);
  if (ns < 0 && ns % (std::int64_t{86400} * 1000000000) != 0) --day;
  return day;
}

support::Err NotRegular() { return support::NewError("diagnostic file is not regular"); }

}  // namespace

const std::vector<std::string>& LogNames() {
  static const std::vector<std::string> names = {"events.4.jsonl", "events.3.jsonl", "events.2.jsonl",
                                                 "events.1.jsonl", "events.0.jsonl"};
  return names;
}

const support::Err& ErrClosed() {
  static const support::Err err = support::NewError("diagnostics closed");
  return err;
}

Recorder::Recorder(std::string folder, Options options, std::string run)
    : folder_(std::move(folder)), options_(std::move(options)), run_(std::move(run)) {}

support::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& folder) { return Open(folder, Options{}); }

support::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& folder, Options options) {
  if (!options.known_model) options.known_model = KnownModelInCatalog;
  if (support::Err err = platform::EnsurePrivateDir(folder)) return support::Fail(err);
  auto run = platform::SecureRandom(8);
  if (!run) return support::Fail(run.error());
  std::unique_ptr<Recorder> r(new Recorder(folder, std::move(options), storeformat::Hex(*run)));
  // Pruning runs while file_ is still null, so an expired events.0.jsonl is removed too instead of
  // being appended to.
  if (support::Err err = r->Prune()) return support::Fail(err);
  if (support::Err err = r->OpenCurrent()) return support::Fail(err);
  // Started last: until here this thread alone uses the file state, and an earlier return destroys
  // a recorder without a writer, which Close handles. The raw pointer stays good because moving
  // the unique_ptr does not move the object.
  r->writer_ = std::thread([p = r.get()] { p->Writer(); });
  return r;
}

Recorder::~Recorder() {
  (void)Close();
  // Close has waited for done_, but the thread may still be leaving Writer; joining keeps mu_ and
  // cv_ alive until it has ended.
  if (writer_.joinable()) writer_.join();
}

support::WallTime Recorder::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string Recorder::PathOf(int index) const {
  return platform::JoinPath(folder_, "events." + std::to_string(index) + ".jsonl");
}

// Stamping and checking happen before the lock is taken, so two threads may queue entries in
// another order than their At times.
void Recorder::Record(Entry entry) {
  entry.At = storeformat::FromWall(Now());
  entry.Run = run_;
  if (!Valid(entry, options_.known_model)) {
    dropped_.fetch_add(1);
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (queue_.size() >= kQueueCapacity) {
    dropped_.fetch_add(1);
    return;
  }
  queue_.push_back(Command{std::move(entry), nullptr});
  cv_.notify_all();
}

void Recorder::Observe(const ports::Diagnostic& diagnostic) { Record(FromDiagnostic(diagnostic)); }

void Recorder::Session(const contracts::Event& event) {
  auto entry = FromEvent(event);
  if (!entry) return;
  const std::string& kind = event.Envelope.Kind.Text();
  {
    // This scope must end before Record, which locks mu_ again; std::mutex is not recursive.
    std::lock_guard lock(mu_);
    // A preparing session opens the way for one draft: the first draft_replaced with its ID
    // passes, while repeats and drafts of other sessions return early.
    if (kind == "session_state" && event.State == domain::SessionState::kPreparing) {
      draft_session_ = event.Envelope.Identity.SessionID;
      drafted_ = false;
    } else if (kind == "draft_replaced") {
      if (event.Envelope.Identity.SessionID != draft_session_ || drafted_) return;
      drafted_ = true;
    }
  }
  Record(std::move(*entry));
}

support::Err Recorder::Close() {
  std::unique_lock lock(mu_);
  if (!writer_.joinable()) {  // opening failed before the writer started
    closed_ = done_ = true;
    return failure_;
  }
  if (!closed_) {
    closed_ = true;
    cv_.notify_all();
  }
  // The writer is done with failure_ before it sets done_ under mu_, so the value read after this
  // wait is final. A second Close finds done_ set and returns the same error.
  cv_.wait(lock, [&] { return done_; });
  return failure_;
}

// Unlike Record, this waits for room in a full queue instead of dropping the request, then blocks
// until the writer has replied.
support::Result<Snapshot> Recorder::SnapshotFiles() {
  auto reply = std::make_shared<std::promise<support::Result<Snapshot>>>();
  auto result = reply->get_future();
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return support::Fail(ErrClosed());
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(Command{std::nullopt, reply});
      cv_.notify_all();
      break;
    }
    // A taken command does not promise room, as another thread may have filled the slot, so the
    // loop checks closed_ and the queue again.
    const std::uint64_t taken = taken_;
    cv_.wait(lock, [&] { return taken_ != taken || done_; });
    if (done_) return support::Fail(ErrClosed());
  }
  // The writer needs mu_ to take the command, so waiting for the reply with the lock held would
  // deadlock.
  lock.unlock();
  return result.get();
}

void Recorder::Writer() {
  for (;;) {
    Command cmd;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // Empty here means closed: what was queued before Close is drained first, so a pending
      // snapshot still gets its reply.
      if (queue_.empty()) break;
      cmd = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
    }
    cv_.notify_all();
    NoteDrops();
    // After a failure, entries are still taken from the queue but no longer written, so waiting
    // senders and Close can finish.
    if (cmd.entry && !failure_) failure_ = WriteEntry(*cmd.entry);
    if (cmd.reply) {
      if (!failure_ && file_) failure_ = file_->Sync();
      if (failure_) {
        cmd.reply->set_value(support::Fail(failure_));
        continue;
      }
      auto snap = ReadFiles();
      if (!snap) failure_ = snap.error();
      cmd.reply->set_value(std::move(snap));
    }
  }
  // Reports entries refused since the last command was taken.
  NoteDrops();
  if (file_) {
    support::Err closed = file_->Close();
    if (closed && !failure_) failure_ = closed;
    file_.reset();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void Recorder::NoteDrops() {
  const std::int64_t n = dropped_.exchange(0);
  if (n < 1 || failure_) return;
  Entry e;
  e.Event = "events_dropped";
  e.Count = n;
  e.Run = run_;
  e.At = storeformat::FromWall(Now());
  failure_ = WriteEntry(e);
}

support::Err Recorder::Prune() {
  const std::int64_t now = Ns(Now());
  for (int i = 0; i < kMaxFiles; ++i) {
    if (i == 0 && file_) continue;
    const std::string path = PathOf(i);
    auto info = platform::Inspect(path);
    if (!info) return info.error();
    if (info->kind == platform::FileKind::kMissing) continue;
    if (info->kind != platform::FileKind::kRegular) return NotRegular();
    // A file exactly seven days old stays; one nanosecond more removes it.
    if (now - info->mtime_ns <= kRetentionNs) {
      if (support::Err err = platform::SetOwnerOnly(path)) return err;
    } else if (support::Err err = platform::RemoveIfPresent(path)) {
      return err;
    }
  }
  return nullptr;
}

support::Err Recorder::OpenCurrent() {
  const std::string path = PathOf(0);
  auto info = platform::Inspect(path);
  if (!info) return info.error();
  if (info->kind != platform::FileKind::kMissing && info->kind != platform::FileKind::kRegular) return NotRegular();
  auto file = platform::AppendFile::Open(path);
  if (!file) return file.error();
  size_ = (*file)->size();
  if (size_ > 0) {
    // A reused file counts from its last change, so one last written yesterday rotates at the next
    // entry. The time is taken before the newline is appended below, as that write changes the
    // mtime.
    opened_ = support::WallTime{} +
              std::chrono::duration_cast<support::WallTime::duration>(std::chrono::nanoseconds((*file)->MtimeNs()));
    // A line torn by a crash is ended here, so the next entry does not run into it.
    char last = '\n';
    if (!(*file)->ReadByteAt(size_ - 1, &last)) last = '\n';
    if (last != '\n') {
      auto wrote = (*file)->Append("\n");
      if (wrote && *wrote == 1) size_ += 1;
    }
  } else {
    opened_ = Now();
  }
  file_ = std::move(*file);
  return nullptr;
}

support::Err Recorder::Rotate() {
  if (!file_) return support::Make<platform::FileError>("close", PathOf(0), EINVAL);
  // file_ is null from here until OpenCurrent succeeds, so after a failed step nothing is appended
  // to a renamed file.
  const std::unique_ptr<platform::AppendFile> file = std::move(file_);
  if (support::Err err = file->Close()) return err;
  if (support::Err err = platform::RemoveIfPresent(PathOf(kMaxFiles - 1))) return err;
  // Oldest first, so no rename lands on a file still to be moved: 3 becomes 4, then 2 becomes 3,
  // down to 0 becoming 1. A missing index just moves the gap along.
  for (int i = kMaxFiles - 2; i >= 0; --i) {
    if (support::Err err = platform::RenameIfPresent(PathOf(i), PathOf(i + 1))) return err;
  }
  if (support::Err err = OpenCurrent()) return err;
  return Prune();
}

support::Err Recorder::WriteEntry(const Entry& entry) {
  // Pruning at each entry lets files expire during a long run, not just at opening.
  if (support::Err err = Prune()) return err;
  std::string line = Encode(entry);
  line += '\n';
  const support::WallTime now = Now();
  // A line that fills the file exactly still fits: with a limit of 200 and lines of 100 bytes, the
  // second gives 200 and stays, the third would give 300 and rotates.
  if (!file_ || size_ + static_cast<std::int64_t>(line.size()) > options_.max_file_bytes ||
      UtcDay(Ns(opened_)) != UtcDay(Ns(now))) {
    if (support::Err err = Rotate()) return err;
  }
  auto n = file_->Append(line);
  if (!n) return n.error();
  size_ += static_cast<std::int64_t>(*n);
  if (*n != line.size()) return support::Make<platform::FileError>("write", PathOf(0), EIO);
  return nullptr;
}

support::Result<Snapshot> Recorder::ReadFiles() {
  Snapshot snap;
  const std::int64_t now = Ns(Now());
  for (int i = 0; i < kMaxFiles; ++i) {
    const std::string path = PathOf(i);
    const std::string name = platform::BaseName(path);
    auto info = platform::Inspect(path);
    if (!info) return support::Fail(info.error());
    if (info->kind == platform::FileKind::kMissing) continue;
    if (info->kind != platform::FileKind::kRegular || info->size > kMaxFileBytes) {
      return support::Fail(support::NewError("invalid diagnostic file"));
    }
    auto bytes = platform::ReadCapped(path, kMaxFileBytes);
    if (!bytes) return support::Fail(bytes.error());
    // Measured again on the bytes read, since the file may have grown after Inspect.
    if (static_cast<std::int64_t>(bytes->size()) > kMaxFileBytes) {
      return support::Fail(support::NewError("diagnostic file exceeds limit"));
    }
    std::string kept;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A damaged line (torn by a crash or changed by hand) is skipped and counted, so one bad
      // line neither fails every export nor stops recording.
      if (line.size() >= kMaxLineBytes) {
        ++snap.SkippedLines;
        continue;
      }
      auto entry = Decode(line);
      if (!entry || !Valid(*entry, options_.known_model)) {
        ++snap.SkippedLines;
        continue;
      }
      // A recently changed file can still hold expired entries; they are left out without counting
      // as skipped.
      if (now - Ns(storeformat::ToWall(entry->At)) > kRetentionNs) continue;
      kept += Encode(*entry);
      kept += '\n';
    }
    snap.Files[name] = std::move(kept);
  }
  return snap;
}

}  // namespace tovami::diagnostics
