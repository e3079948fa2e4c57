// Fetching a catalogue file with curl into the model folder: resumed, size- and
// SHA-256-checked, synced and moved into place under the file's lock; and the reading of a
// MODEL argument into a file path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speech/store/catalog.h"

namespace tovami::support {
class Sha256;
}

namespace speech::store {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* bytes, size_t count);
  // 64 lower-case hex digits; the digest is spent afterwards.
  std::string hex_digest();

 private:
  std::unique_ptr<tovami::support::Sha256> impl_;
};

using FetchProgress = std::function<bool(uint64_t done, uint64_t total)>;
using FetchNote = std::function<void(const std::string&)>;

// One file to fetch into place: from `url` (https://, http:// or file://) to `path`, exactly
// `size` bytes whose SHA-256 is `sha256`.
struct FetchTarget {
  std::string url;
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string label;   // what the messages call it, e.g. "qwen3-asr-0.6b" or a file of a repository
  std::string file;    // its name in the messages about its digest
  bool hub = false;    // on the hub: HF_TOKEN, when set, goes with the request
};

// The room a fetch needs in a folder and the room its disk has, said before the fetch starts.
struct Room {
  std::string folder;
  uint64_t needed = 0;  // 0: nothing to fetch
  uint64_t free = 0;
  bool known = false;  // whether the free space could be read
  // "needs 2.72 GB in FOLDER; 58.80 GB are free"
  std::string text() const;
};

// While one lives (they nest), SIGINT and SIGTERM do not end the process but are noted for
// interrupted(): the command line's fetches and imports ask to stop at their next progress
// call, keep what they fetched, and the command ends with 130. A second signal ends the process
// as the signal does, for a wait that asks nothing (another process's lock).
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};
bool interrupted();
// Inside a catch: the failure again, coded "cancelled" (which the command line ends with 130)
// when a signal stopped the work.
[[noreturn]] void rethrow_as_interrupted();

// The path of the model file a MODEL argument names, fetching it when needed.
std::string resolve_model(const std::string& argument);
// Refuses, before anything is fetched, what cannot be: no digest, a pinned size beyond the
// catalogue's, a file:// address of anything but a regular file of the pinned size. The room
// the fetch needs (none when the file or its whole part is there).
Room check_fetchable(const CatalogPin& pin);
// Refuses a file:// address that names no regular file of `size` bytes, at once.
void check_local_source(const std::string& url, uint64_t size, const std::string& label);
// Refuses when the folder's disk has less than `needed` bytes free, with both figures.
Room check_free_space(const std::string& folder, uint64_t needed, const std::string& label);
std::string fetch_file(const CatalogPin& pin, const FetchProgress& progress, const FetchNote& note);
// The fetch of one file under its lock, resumed from its .part; the path once in place.
std::string fetch_target(const FetchTarget& target, const FetchProgress& progress, const FetchNote& note);
std::string fetch_and_report(const CatalogPin& pin);
void hash_prefix(const std::string& path, uint64_t count, Sha256& digest);
// Progress figures: "512 bytes", "12 kB" below a megabyte, "%.0f MB" from there.
std::string mb_text(uint64_t bytes);
// Decimal units: "%.1f MB" below 10,000,000 bytes, "%.2f GB" from there.
std::string size_text(uint64_t bytes);

// The progress display of the command line on standard error.
class StderrProgress {
 public:
  explicit StderrProgress(bool live);
  ~StderrProgress();
  StderrProgress(const StderrProgress&) = delete;
  StderrProgress& operator=(const StderrProgress&) = delete;
  bool report(uint64_t done, uint64_t total);
  void finish();

 private:
  bool live_ = false;
  bool shown_ = false;
  int32_t last_tenth_ = 0;
  uint64_t start_bytes_ = 0;
  std::chrono::steady_clock::time_point start_time_;
  bool started_ = false;
};

}  // namespace speech::store
