/*
 * Finds out whether a later release exists and tells the user, without letting a failed background
 * query disturb the command. The answer comes from curl, which follows the release page's
 * redirects and prints the address it ends at; the version is read from that address. ReleaseCheck
 * asks on its own thread unless release.json holds a recent check, and UpdateNotice decides
 * whether to start it and when to print. query_latest_release asks in the foreground instead and
 * lets its failure reach the caller. Both ways record the time of the attempt in the same cache
 * file, even after a failure.
 */
#include "speech/store/release.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/speech/speech_store_os.h"
#include "speech/core/speech.h"
#include "speech/store/curl.h"
#include "speech/store/deployment.h"
#include "speech/store/folder.h"
#include "speech/worker/json.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string release_json_path() { return (fs::path(cache_folder()) / "release.json").string(); }

void print_notice(const std::string& release) {
  const std::string line =
      worker::paint(2, "speech: " + notice_text(release) + "; run speech update to install it", worker::Stream::error);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

// Takes exactly three dotted runs of digits; on a failure the result keeps ok false and its
// numbers zero. Leading zeros pass, so "00.1.2" reads as 0.1.2.
ReleaseVersion parse_version(const std::string& text) {
  ReleaseVersion v;
  uint32_t parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find('.', at) : text.size();
    if (end == std::string::npos) return v;
    const std::string part = text.substr(at, end - at);
    // Nine digits reach at most 999999999, which fits uint32_t, so stoul cannot throw and the cast
    // loses nothing.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return v;
    parts[i] = static_cast<uint32_t>(std::stoul(part));
    at = end + 1;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.ok = true;
  return v;
}

bool is_version(const std::string& text) { return parse_version(text).ok; }

// Compares as numbers, so 0.8.11 is later than 0.8.2. If either text is no version the answer is
// false, which also keeps an empty cached release from causing a notice.
bool is_later(const std::string& candidate, const std::string& current) {
  const ReleaseVersion a = parse_version(candidate), b = parse_version(current);
  if (!a.ok || !b.ok) return false;
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

std::string notice_text(const std::string& release) {
  return "Vosquet " + release + " is out (this is " + speech_version() + ")";
}

// A file that is absent, damaged or out of form counts as no cache at all, and the caller then
// simply asks again.
std::optional<ReleaseCache> read_release_cache() {
  try {
    std::ifstream in(release_json_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const worker::JsonValue root = worker::parse_json(text.str());
    const worker::JsonValue* checked = root.find("checked");
    const worker::JsonValue* latest = root.find("latest");
    if (checked == nullptr || checked->kind != worker::JsonValue::number || !checked->is_integer()) return std::nullopt;
    if (latest == nullptr || latest->kind != worker::JsonValue::string) return std::nullopt;
    // An empty latest is valid: it records a check that was made before any release was found.
    if (!latest->text.empty() && !is_version(latest->text)) return std::nullopt;
    size_t used = 0;
    // A number too large for long long makes stoll throw, which ends in the catch below; one it
    // reads only in part fails the comparison with used.
    const long long value = std::stoll(checked->text, &used);
    if (used != checked->text.size()) return std::nullopt;
    return ReleaseCache{value, latest->text};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes a temporary file beside the target and renames it into place, so that a reader meets the
// old text or the new one, not half of either.
void ReleaseCache::write() const {
  const std::string folder = cache_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw io_failure("cannot make the folder " + folder + ": " + ec.message());
  const std::string target = release_json_path();
  // The process id keeps two processes that write at the same time out of each other's temporary
  // file.
  const std::string temporary = target + "." + std::to_string(tovami::platform::own_process_id()) + ".tmp";
  const std::string text = "{\"checked\":" + std::to_string(checked) + ",\"latest\":" + worker::json_quote(latest) + "}\n";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) throw io_failure("cannot write " + temporary);
  const size_t written = std::fwrite(text.data(), 1, text.size(), f);
  // fclose stands first so that it runs even after a short write; it also reports a failure to
  // write out what stdio still buffered.
  if (std::fclose(f) != 0 || written != text.size()) {
    fs::remove(temporary, ec);
    throw io_failure("cannot write " + temporary);
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // A second error code, since remove would otherwise overwrite the one whose message is thrown.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw io_failure("cannot rename " + temporary + " to " + target + ": " + ec.message());
  }
}

// For callers to whom the cache is a convenience: a folder that cannot be written only means the
// next run asks again.
void ReleaseCache::write_quietly() const {
  try {
    write();
  } catch (const std::exception&) {
  }
}

// Asks for headers alone, follows the redirects and discards the headers, so that stdout holds
// nothing but the final address. seconds bounds the whole transfer.
std::vector<std::string> release_query_arguments(int seconds) {
  return {"--fail",   "--silent", "--show-error", "--location", "--head", "--output",
          null_device(), "--write-out", "%{url_effective}", "--max-time", std::to_string(seconds),
          deployment().release_page};
}

CurlOutcome run_curl(const std::vector<std::string>& arguments, const std::string& missing, const std::atomic<bool>* stop) {
  ChildProcess curl = start_curl(arguments, missing);
  CurlOutcome outcome;
  // Each pipe has its own reader, because curl would block on a full pipe that nobody empties and
  // then never exit.
  std::thread out_reader([&] { outcome.out = read_all(curl.stdout_pipe()); });
  std::thread err_reader([&] { outcome.err = read_all(curl.stderr_pipe()); });
  uint32_t status = 0;
  bool terminated = false;
  while (!curl.wait(20, status)) {
    // The request to stop is passed on once; the loop still goes on until curl has exited, and its
    // pipes are then read to their end. A null stop means the call cannot be cut short.
    if (stop != nullptr && stop->load() && !terminated) {
      curl.terminate();
      terminated = true;
    }
  }
  out_reader.join();
  err_reader.join();
  curl.close();
  outcome.status = static_cast<int>(status);
  return outcome;
}

std::string parse_release_answer(const CurlOutcome& outcome) {
  const std::string& host = deployment().release_host;
  if (outcome.status != 0) {
    std::string err = outcome.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // Only the last line of curl's stderr goes into the message; the line ends were stripped
    // first, or that last line would be empty.
    const size_t cut = err.find_last_of('\n');
    if (cut != std::string::npos) err = err.substr(cut + 1);
    throw io_failure("cannot reach " + host + " to find the latest release: curl's exit code " +
                     std::to_string(outcome.status) + (err.empty() ? "" : " (" + err + ")") +
                     "; check the network and run this again");
  }
  const std::string tag = "/releases/tag/v";
  std::string candidate;
  const size_t at = outcome.out.find(tag);
  if (at != std::string::npos) {
    size_t end = at + tag.size();
    while (end < outcome.out.size() && (std::isdigit(static_cast<unsigned char>(outcome.out[end])) || outcome.out[end] == '.')) ++end;
    candidate = outcome.out.substr(at + tag.size(), end - at - tag.size());
  }
  if (is_version(candidate)) return candidate;
  throw io_failure(host + " sends " + deployment().release_page + " to " + outcome.out.substr(0, 200) +
                   ", which is no release's page; run this again later");
}

std::string query_latest_release() {
  ReleaseCache record;
  record.checked = now_seconds();
  // The release known so far is carried over, so that a failed query renews the time without
  // losing it.
  if (const auto cached = read_release_cache()) record.latest = cached->latest;
  try {
    const CurlOutcome outcome = run_curl(release_query_arguments(10),
                                         "speech asks " + deployment().release_host +
                                             " for the latest release with the system's curl, which is not there; "
                                             "install curl and run this again",
                                         nullptr);
    record.latest = parse_release_answer(outcome);
  } catch (...) {
    // The failure is recorded as an attempt too, so the background check also rests until this
    // record is a day old.
    record.write_quietly();
    throw;
  }
  record.write_quietly();
  return record.latest;
}

ReleaseCheck::ReleaseCheck() {
  const std::optional<ReleaseCache> cached = read_release_cache();
  if (cached) latest_ = cached->latest;
  const int64_t now = now_seconds();
  // A check made at 1000 is repeated from 87400 on, 86400 seconds later. A time ahead of the clock
  // does not count as recent, or a clock set back could hold off checks for as long as it lags.
  if (cached && cached->checked <= now && now - cached->checked < 86400) return;
  try {
    // If no thread can be started, the object just keeps the cached release.
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
  }
}

ReleaseCheck::~ReleaseCheck() { stop(); }

std::string ReleaseCheck::latest() {
  std::lock_guard lock(mutex_);
  return latest_;
}

// Does not wait for an answer: a query still under way is cut short, and the result is then the
// release known before it.
std::string ReleaseCheck::result() {
  stop();
  return latest();
}

void ReleaseCheck::stop() {
  // run_curl polls this flag, so it must be set before the join, or the join could last as long as
  // curl's time limit. A second call finds no joinable thread and does nothing more.
  stop_ = true;
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread_.join();
  }
}

// Runs on thread_. A query that fails or is stopped leaves latest_ alone, but the attempt is still
// written to the cache.
void ReleaseCheck::run() {
  ReleaseCache record;
  record.checked = now_seconds();
  record.latest = latest();
  try {
    const CurlOutcome outcome = run_curl(release_query_arguments(5), "there is no curl", &stop_);
    const std::string found = parse_release_answer(outcome);
    record.latest = found;
    std::lock_guard lock(mutex_);
    latest_ = found;
  } catch (const std::exception&) {
  }
  record.write_quietly();
}

UpdateNotice::UpdateNotice(worker::ReleaseNotice mode) : mode_(mode) {
  // Without check_ the other methods do nothing. The check is left out if the command wants no
  // notice, the variable is set to something, or stderr is not a terminal.
  if (mode == worker::ReleaseNotice::never) return;
  if (!environment_value("SPEECH_NO_UPDATE_CHECK").empty()) return;
  if (!tovami::platform::stderr_is_terminal()) return;
  check_ = std::make_unique<ReleaseCheck>();
  if (mode == worker::ReleaseNotice::before_run) {
    // Shows what is known at this moment, usually from the cache; what the thread finds later is
    // there for the next run.
    const std::string known = check_->latest();
    if (is_later(known, speech_version())) print_notice(known);
  }
}

// Covers a command that leaves by an exception before finish(); after finish() there is no thread
// left to stop.
UpdateNotice::~UpdateNotice() {
  if (check_) check_->stop();
}

// Ends the check in either mode, but prints only for after_run, as before_run had its chance in
// the constructor.
void UpdateNotice::finish() {
  if (!check_) return;
  const std::string found = check_->result();
  if (mode_ == worker::ReleaseNotice::after_run && is_later(found, speech_version())) print_notice(found);
}

}  // namespace speech::store
