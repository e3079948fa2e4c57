// The background check for a later release, its cache file release.json, the foreground
// query of speech update, and release texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/worker/flags.h"

namespace speech::store {

struct ReleaseVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  // False means the text was no version and the numbers mean nothing.
  bool ok = false;
};

ReleaseVersion parse_version(const std::string& text);
bool is_version(const std::string& text);
bool is_later(const std::string& candidate, const std::string& current);
std::string notice_text(const std::string& release);

struct ReleaseCache {
  // Seconds since the Unix epoch at which the last attempt began, successful or not.
  int64_t checked = 0;
  // A version without a leading "v", or empty while no release is known.
  std::string latest;
  void write() const;
  void write_quietly() const;
};
std::optional<ReleaseCache> read_release_cache();

// What run_curl hands to parse_release_answer: the exit code and both streams, read to their end.
struct CurlOutcome {
  int status = 0;
  std::string out;
  std::string err;
};
std::vector<std::string> release_query_arguments(int seconds);
CurlOutcome run_curl(const std::vector<std::string>& arguments, const std::string& missing, const std::atomic<bool>* stop);
std::string parse_release_answer(const CurlOutcome& outcome);
std::string query_latest_release();

// Not copyable, as its thread works on this very object through this.
class ReleaseCheck {
 public:
  ReleaseCheck();
  ~ReleaseCheck();
  ReleaseCheck(const ReleaseCheck&) = delete;
  ReleaseCheck& operator=(const ReleaseCheck&) = delete;
  // May be called while the thread runs; it does not stop it.
  std::string latest();
  std::string result();
  void stop();

 private:
  void run();
  // Guards latest_, which run() writes while the owner may read it.
  std::mutex mutex_;
  std::string latest_;
  std::atomic<bool> stop_{false};
  // Not joinable if the cache was recent enough or no thread could start.
  std::thread thread_;
};

class UpdateNotice {
 public:
  explicit UpdateNotice(worker::ReleaseNotice mode);
  ~UpdateNotice();
  UpdateNotice(const UpdateNotice&) = delete;
  UpdateNotice& operator=(const UpdateNotice&) = delete;
  void finish();

 private:
  worker::ReleaseNotice mode_ = worker::ReleaseNotice::never;
  // Null when no check was wanted.
  std::unique_ptr<ReleaseCheck> check_;
};

}  // namespace speech::store
