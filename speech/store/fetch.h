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

// The path of the model file a MODEL argument names, fetching it when needed.
std::string resolve_model(const std::string& argument);
std::string fetch_file(const CatalogPin& pin, const FetchProgress& progress, const FetchNote& note);
std::string fetch_and_report(const CatalogPin& pin);
void hash_prefix(const std::string& path, uint64_t count, Sha256& digest);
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
