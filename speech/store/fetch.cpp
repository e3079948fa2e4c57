#include "speech/store/fetch.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <cstdlib>

#include "core/support/model_pins.h"
#include "core/support/sha256.h"
#include "platform/redirect_hops.h"
#include "platform/speech/speech_store_os.h"
#include "speech/store/curl.h"
#include "speech/store/deployment.h"
#include "speech/store/folder.h"
#include "speech/store/hops.h"
#include "speech/store/source.h"
#include "speech/worker/base64.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

constexpr size_t kPiece = 1048576;
// Written bytes are sent on to the disk in runs of this size while the download goes on.
constexpr uint64_t kWriteBackRun = 16 * uint64_t{kPiece};

worker::Failure discard_part_failure(const std::string& part, const std::string& message) {
  std::error_code ec;
  fs::remove(part, ec);
  return io_failure(message + "; the fetched bytes are removed, and the same command fetches the file again from its start");
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The host part of an address, for messages: never its user part.
std::string url_host(const std::string& address) {
  const std::string url = without_user(address);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What starts the line curl writes on its error pipe after each hop: the status and the address
// a redirect names.
constexpr const char* kHopMark = "\ntovami-hop ";
constexpr int kMaxRedirects = 10;
// A head longer than this is no web server's.
constexpr size_t kMaxHead = 256 * 1024;
// Far beyond the hub's signed addresses (about 1 kB), and within what web servers take in a
// request line; a longer Location is no address to go to.
constexpr size_t kMaxLocation = 16 * 1024;

// The header line of HF_TOKEN's bearer token, for curl's standard input (--header @-): on
// curl's command line it would show in every process listing, and in a file it could outlive
// a killed fetch. Empty when the file is not on the hub or no token is set.
std::string authorization_header(bool hub) {
  const std::string token = hub ? environment_value("HF_TOKEN") : std::string();
  if (token.empty()) return "";
  for (unsigned char c : token) {
    if (c < 0x21 || c == 0x7f) throw io_failure("HF_TOKEN holds a space or a control character; set it to the token alone");
  }
  if (token.size() > 2048) throw io_failure("HF_TOKEN is longer than any token the hub gives; set it to the token alone");
  return "Authorization: Bearer " + token + "\n";
}

// The header line of an address's "user:password" (percent-encoded, as in the address), for
// curl's standard input as the token goes; curl would show them on its command line. Empty when
// the address has none.
std::string basic_authorization(const std::string& user) {
  if (user.empty()) return "";
  std::string plain;
  for (size_t i = 0; i < user.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (user[i] == '%' && i + 2 < user.size() && hex(user[i + 1]) >= 0 && hex(user[i + 2]) >= 0) {
      plain += static_cast<char>(hex(user[i + 1]) * 16 + hex(user[i + 2]));
      i += 2;
    } else {
      plain += user[i];
    }
  }
  if (plain.find(':') == std::string::npos) plain += ':';
  return "Authorization: Basic " +
         worker::encode_base64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()) + "\n";
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<tovami::support::Sha256>()) {}
Sha256::~Sha256() = default;
void Sha256::update(const void* bytes, size_t count) { impl_->Update(bytes, count); }
std::string Sha256::hex_digest() { return impl_->HexDigest(); }

std::string mb_text(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 1000000) return std::to_string(bytes / 1000) + " kB";
  return format("%.0f MB", static_cast<double>(bytes) / 1e6);
}

std::string size_text(uint64_t bytes) {
  if (bytes < 10000000) return format("%.1f MB", static_cast<double>(bytes) / 1e6);
  return format("%.2f GB", static_cast<double>(bytes) / 1e9);
}

void hash_prefix(const std::string& path, uint64_t count, Sha256& digest) {
  File in(std::fopen(path.c_str(), "rb"));
  if (!in) throw io_failure("cannot read " + path);
  std::vector<char> buffer(kPiece);
  uint64_t left = count;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    const size_t got = std::fread(buffer.data(), 1, want, in.get());
    if (got == 0) throw io_failure("cannot read " + path);
    digest.update(buffer.data(), got);
    left -= got;
  }
}

std::string resolve_model(const std::string& argument) {
  if (is_gguf_path(argument)) return argument;
  const CatalogPin pin = lookup_pin(argument);
  if (file_state(pin).fetched) return catalog_file_path(pin);
  return fetch_and_report(pin);
}

// An address as a message shows it: without a user part, query or fragment, since a CDN's
// address carries its signature in the query.
static std::string shown_address(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t host = scheme_end + 3;
    const size_t at = address.substr(host, address.find('/', host) - host).rfind('@');
    if (at != std::string_view::npos) {
      return outside_text(std::string(address.substr(0, host)) + std::string(address.substr(host + at + 1)));
    }
  }
  return outside_text(address);
}

// Where a failed hop was: `answered` the address that failed, `first_host` the one asked first;
// `at_first` when every hop so far stayed on its origin, `hub` when the file is the hub's.
struct FailedHop {
  std::string answered;
  bool at_first = true;
  bool hub = false;
  bool token_sent = false;
};

static std::string curl_failure_text(const std::string& url, const std::string& file, uint32_t status,
                                     std::string error_text, uint64_t done, uint64_t size, const FailedHop& hop) {
  while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r')) error_text.pop_back();
  error_text = outside_text(error_text);
  const std::string shown_url = shown_address(url);
  const std::string detail = error_text.empty() ? "" : " (" + error_text + ")";
  const std::string first_host = outside_text(url_host(url));
  const std::string host = outside_text(url_host(hop.answered.empty() ? url : hop.answered));
  const bool token_sent = hop.token_sent;
  const std::string name = outside_text(file);
  switch (status) {
    case 1:
      return "fetching " + shown_url + " failed: " + host + " redirected it to an address that is not HTTP or HTTPS" +
             detail + ", which is not followed: only HTTP and HTTPS are; check HF_ENDPOINT, when set";
    case 47:
      return "fetching " + shown_url + " failed: more than 10 redirects from " + host + detail +
             ", which looks like a loop; check HF_ENDPOINT, when set, or try again later";
    case 6:
      return "cannot find the host " + host + " of " + name + detail + "; check the network connection (and HF_ENDPOINT, when set), "
             "then run the same command: it resumes";
    case 7:
      return "cannot connect to " + host + " for " + name + detail + "; check the network connection (and HF_ENDPOINT, when set), "
             "then run the same command: it resumes";
    case 22: {
      const std::string marker = "returned error: ";
      const size_t at = error_text.find(marker);
      const int code = at == std::string::npos ? 0 : std::atoi(error_text.c_str() + at + marker.size());
      std::string advice = "; the same command tries again";
      std::string answered = host;
      if (!hop.at_first) answered += ", where " + first_host + " redirected it,";
      if ((code == 401 || code == 403) && !hop.at_first) {
        // No token goes past the hub: a host it sends to refuses a signed address that expired.
        advice = "; the address " + first_host + " gave may have expired: the same command asks it for a new one";
      } else if ((code == 401 || code == 403) && !hop.hub) {
        advice = "; check that the address may be read, then run the same command";
      } else if ((code == 401 || code == 403) && token_sent) {
        advice = "; the token in HF_TOKEN was not taken: check that its account may read the repository (some ask "
                 "you to accept their terms on their page first), then run the same command";
      } else if (code == 401 || code == 403) {
        advice = "; the file may need a Hugging Face token: set HF_TOKEN to the token of an account that may read it, "
                 "then run the same command";
      } else if (code == 404) {
        advice = "; it is not there: check the address (and HF_ENDPOINT, when set)";
      } else if (code == 429 || code >= 500) {
        advice = "; try again later: the same command resumes it";
      }
      return "fetching " + shown_url + " failed: " + answered + " refused it with the HTTP status " +
             (code ? std::to_string(code) : std::string("it gave")) + detail + advice;
    }
    case 18:
    case 56:
      return "the connection to " + host + " was lost after " + mb_text(done) + " of the " + mb_text(size) + " of " + name +
             detail +
             "; the same command resumes it";
    default:
      return "fetching " + shown_url + " failed with curl's exit code " + std::to_string(status) + detail +
             "; the same command resumes it";
  }
}

void check_local_source(const std::string& url, uint64_t size, const std::string& label) {
  if (url.rfind("file:", 0) != 0) return;
  const std::string path = tovami::support::FileURLPath(url);
  if (path.empty()) {
    throw io_failure("the address " + outside_text(url) + " of " + label + " is no file:// address of a local path; "
                     "give the file's whole path as file:///...");
  }
  uint64_t have = 0;
  const std::string shown = outside_text(path);
  switch (tovami::platform::path_kind(path, have)) {
    case tovami::platform::PathKind::missing:
      throw io_failure("the address of " + label + " names " + shown + ", which is not there; check the pin's address");
    case tovami::platform::PathKind::folder:
      throw io_failure("the address of " + label + " names the folder " + shown + ", not a file; pin the model file in it");
    case tovami::platform::PathKind::other:
      throw io_failure("the address of " + label + " names " + shown +
                       ", which is no regular file (a pipe, a device or a socket); pin a model file");
    case tovami::platform::PathKind::regular:
      break;
  }
  if (have != size) {
    throw io_failure(shown + " holds " + std::to_string(have) + " bytes, not the " + std::to_string(size) +
                     " its pin gives " + label + "; pin the file's own size and SHA-256");
  }
}

std::string Room::text() const {
  std::string line = "needs " + size_text(needed) + " in " + folder;
  if (known) line += "; " + size_text(free) + " are free";
  return line;
}

Room check_free_space(const std::string& folder, uint64_t needed, const std::string& label) {
  Room room;
  room.folder = folder;
  room.needed = needed;
  room.known = tovami::platform::free_space(folder, room.free);
  if (!room.known || room.free >= needed) return room;
  throw io_failure(label + " needs " + size_text(needed) + " free in " + folder + "; " + size_text(room.free) +
                   " are free. Make room there, or set SPEECH_MODEL_DIR to a folder on a disk with more space");
}

namespace {

volatile std::sig_atomic_t stop_signal = 0;
int interrupt_scopes = 0;
void (*outer_int)(int) = SIG_DFL;
void (*outer_term)(int) = SIG_DFL;

// The first signal asks the work to stop; a second ends the process as the signal would, for a
// wait that asks nothing (another process's lock).
void note_stop_signal(int number) {
  if (stop_signal != 0) {
    std::signal(number, SIG_DFL);
    std::raise(number);
    return;
  }
  stop_signal = number;
}

}  // namespace

InterruptScope::InterruptScope() {
  if (interrupt_scopes++ != 0) return;
  stop_signal = 0;
  outer_int = std::signal(SIGINT, note_stop_signal);
  outer_term = std::signal(SIGTERM, note_stop_signal);
}

InterruptScope::~InterruptScope() {
  if (--interrupt_scopes != 0) return;
  std::signal(SIGINT, outer_int == SIG_ERR ? SIG_DFL : outer_int);
  std::signal(SIGTERM, outer_term == SIG_ERR ? SIG_DFL : outer_term);
}

bool interrupted() { return stop_signal != 0; }

void rethrow_as_interrupted() {
  try {
    throw;
  } catch (const worker::Failure& f) {
    if (!interrupted()) throw;
    throw worker::Failure("cancelled", "", f.what());
  }
}

Room check_fetchable(const CatalogPin& pin) {
  const CatalogFile& file = *pin.file;
  // A copy this build cannot check is never fetched: curl does not start.
  if (!has_real_digest(file)) throw io_failure(unpinned_text(pin));
  const std::string path = catalog_file_path(pin);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return {};
  if (!file.url.empty() && file.expected_size != 0 && file.size / 2 > file.expected_size) {
    throw io_failure("the model pin file gives " + pin_name(pin) + " " + size_text(file.size) +
                     ", more than twice the catalog's " + size_text(file.expected_size) +
                     " for that file; pin the file's own size and SHA-256");
  }
  const uint64_t have = size_or_zero(part_path(path));
  if (have >= file.size) return {};
  check_local_source(file_url(pin), file.size, pin_name(pin));
  return check_free_space(fs::path(path).parent_path().string(), file.size - have, pin_name(pin));
}

std::string fetch_file(const CatalogPin& pin, const FetchProgress& progress, const FetchNote& note) {
  check_fetchable(pin);
  FetchTarget target;
  target.url = file_url(pin);
  target.path = catalog_file_path(pin);
  target.size = pin.file->size;
  target.sha256 = pin.file->sha256;
  target.label = pin_name(pin);
  target.file = pin.file->file;
  target.hub = pin.file->url.empty();
  return fetch_target(target, progress, note);
}

namespace {

// A write of the part that failed while the file came, with the room the fetch still needs
// beside the room there is, as the check before it says them.
std::string write_failure_text(const std::string& part, int error, const FetchTarget& file, const std::string& folder) {
  const uint64_t left = file.size - std::min(file.size, size_or_zero(part));
  std::string text = "cannot write " + part;
  if (error != 0) text += " (" + std::string(std::strerror(error)) + ")";
  text += ": " + file.label + " needs " + size_text(left) + " more in " + folder;
  uint64_t free = 0;
  if (tovami::platform::free_space(folder, free)) text += "; " + size_text(free) + " are free";
  return text + ". Make room there, or set SPEECH_MODEL_DIR to a folder on a disk with more space; the same command "
                "resumes it";
}

}  // namespace

std::string fetch_target(const FetchTarget& file, const FetchProgress& progress, const FetchNote& note) {
  const std::string& path = file.path;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const std::string folder = fs::path(path).parent_path().string();
  fs::create_directories(folder, ec);
  if (ec) throw io_failure("cannot make the folder " + folder + ": " + ec.message());
  FileLock lock(path, [&] { note("waiting for another process that fetches or removes " + path); });
  if (fs::is_regular_file(path, ec)) return path;

  const std::string part = part_path(path);
  uint64_t have = 0;
  {
    std::error_code state;
    const bool exists = fs::exists(part, state);
    if (state) throw io_failure("cannot read the size of " + part + ": " + state.message());
    if (exists) {
      have = fs::file_size(part, state);
      if (state) throw io_failure("cannot read the size of " + part + ": " + state.message());
    }
  }
  if (have > file.size) {
    throw discard_part_failure(part, part + " holds " + std::to_string(have) + " bytes, more than the file's " +
                                         std::to_string(file.size));
  }
  auto digest = std::make_unique<Sha256>();
  if (have > 0) {
    note("resuming " + outside_text(file.file) + " at " + mb_text(have) + " of " + mb_text(file.size));
    hash_prefix(part, have, *digest);
  }
  std::atomic<uint64_t> counter{have};
  // A user and password in the address go to curl on its standard input, as the token does, and
  // show in no message.
  const std::string url = without_user(file.url);
  const std::string credentials = basic_authorization(url_user(file.url));
  // A host that does not resume where it was asked to has the part dropped and the file fetched
  // again from its start, once: without a Range nothing is left that could mismatch.
  bool started_over = false;
  for (bool fetching = have != file.size; fetching;) {
    fetching = false;
    std::string start_over;  // why the file is fetched again from its start
    check_local_source(url, file.size, file.label);
    check_free_space(folder, file.size - have, file.label);
    const std::string authorization = authorization_header(file.hub);
    File out(std::fopen(part.c_str(), "ab"));
    if (!out) throw io_failure("cannot write " + part + "; check that its folder is writable");
    // A local source is read in one go. Redirects from the web are followed here, hop by hop, so
    // that the token goes only to requests whose every hop so far stayed on the hub's own origin:
    // curl itself sends it again after a hop back to the first host.
    const bool local = url.rfind("file:", 0) == 0;
    tovami::platform::RedirectHops hops(url, kMaxRedirects);
    bool on_hub = true;
    std::string hop_url = url;
    std::string hop_credentials = credentials;
    for (int hop = 0;; ++hop) {
      // A stop asked for between two hops starts no further one.
      if (hop > 0 && !progress(counter.load(), file.size)) {
        throw io_failure("the fetch of " + file.label + " was stopped; the same command resumes it");
      }
      const bool send_token = !authorization.empty() && on_hub;
      std::vector<std::string> args = {"--fail", "--silent", "--show-error", "--speed-limit", "1024",
                                       "--speed-time", std::to_string(deployment().stall_seconds)};
      if (local) {
        if (have > 0) {
          args.push_back("--continue-at");
          args.push_back(std::to_string(have));
        }
      } else {
        // The head of each answer comes before its body on the same pipe; the address a redirect
        // names, resolved by curl, comes after it on the error pipe.
        args.insert(args.end(), {"--proto", "=http,https", "--dump-header", "-", "--suppress-connect-headers",
                                 "--write-out", std::string("%{stderr}") + kHopMark + "%{http_code} %{redirect_url}\\n"});
        // Each hop asks for the same range, since a redirect's target answers it.
        if (have > 0) {
          args.push_back("--header");
          args.push_back("Range: bytes=" + std::to_string(have) + "-");
        }
      }
      // The token is the hub's; a user part of the address goes where curl would send it.
      const std::string hop_header = send_token ? authorization : hop_credentials;
      if (!hop_header.empty()) {
        args.push_back("--header");
        args.push_back("@-");
      }
      args.push_back(hop_url);
      ChildProcess curl = start_curl(args, "speech fetches models with the system's curl, which is not there; install "
                                           "curl, or fetch the model file yourself and give its path",
                                     hop_header);
      bool too_much = false;
      bool write_failed = false;
      int write_error = 0;
      bool bad_head = false;
      bool head_unfinished = false;
      std::string range_fault;
      int head_status = local ? 200 : 0;
      std::string error_text;
      // The digest runs beside the copy: while one piece is hashed the next is read and written.
      std::mutex hand_mutex;
      std::condition_variable hand_cv;
      const char* handed = nullptr;
      size_t handed_size = 0;
      bool hashing_done = false;
      std::thread hasher([&] {
        std::unique_lock lock(hand_mutex);
        for (;;) {
          hand_cv.wait(lock, [&] { return handed != nullptr || hashing_done; });
          if (handed == nullptr) return;
          const char* piece = handed;
          const size_t size = handed_size;
          lock.unlock();
          digest->update(piece, size);
          lock.lock();
          handed = nullptr;
          hand_cv.notify_all();
        }
      });
      // The disk writes while the download goes on, so the sync at the end finds little left;
      // its own thread, since starting a write-back may wait on the device.
      uint64_t flushed_to = counter.load();
      bool writing_done = false;
      std::mutex back_mutex;
      std::condition_variable back_cv;
      std::thread write_back([&] {
        uint64_t started_to = flushed_to;
        std::unique_lock lock(back_mutex);
        for (;;) {
          back_cv.wait(lock, [&] { return flushed_to > started_to || writing_done; });
          if (flushed_to <= started_to) return;
          const uint64_t to = flushed_to;
          lock.unlock();
          // A failure here shows in the sync at the end.
          tovami::platform::start_writeback(out.get(), started_to, to - started_to);
          started_to = to;
          lock.lock();
        }
      });
      std::thread reader([&] {
        std::vector<char> buffers[2] = {std::vector<char>(kPiece), std::vector<char>(kPiece)};
        int current = 0;
        uint64_t unflushed = 0;
        std::string head;
        for (;;) {
          std::vector<char>& buffer = buffers[current];
          size_t n = read_some(curl.stdout_pipe(), buffer.data(), buffer.size());
          if (n == 0) break;
          if (head_status == 0) {
            head.append(buffer.data(), n);
            const size_t body = answer_head_end(head, head_status);
            if (body == std::string::npos) {
              if (head.size() > kMaxHead) {
                bad_head = true;
                break;
              }
              continue;
            }
            if (body == 0) {
              bad_head = true;
              break;
            }
            // A resumed file takes only the bytes from where its part ends.
            if (have > 0 && head_status / 100 == 2) {
              const std::string given = head_field(std::string_view(head).substr(0, body), "Content-Range");
              const auto range = parse_content_range(given);
              const std::string asked = "the Range from byte " + std::to_string(have);
              if (head_status != 206) {
                range_fault = "answered " + asked + " with the whole file (HTTP status " + std::to_string(head_status) + ")";
              } else if (given.empty()) {
                range_fault = "answered " + asked + " without a Content-Range";
              } else if (!range || range->first != have || (range->total && *range->total != file.size)) {
                range_fault = "answered " + asked + " with " + outside_text(given);
              }
              if (!range_fault.empty()) break;
            }
            n = head.size() - body;
            std::copy(head.begin() + static_cast<std::ptrdiff_t>(body), head.end(), buffer.begin());
            head.clear();
            if (n == 0) continue;
          }
          // A redirect's own text is not the file's.
          if (head_status / 100 != 2) continue;
          const uint64_t so_far = counter.load(std::memory_order_relaxed);
          if (so_far + n > file.size) {
            too_much = true;
            break;
          }
          if (std::fwrite(buffer.data(), 1, n, out.get()) < n) {
            write_failed = true;
            write_error = errno;
            break;
          }
          unflushed += n;
          if (unflushed >= kWriteBackRun) {
            if (std::fflush(out.get()) != 0) {
              write_failed = true;
              write_error = errno;
              break;
            }
            std::lock_guard lock(back_mutex);
            flushed_to = so_far + n;
            unflushed = 0;
            back_cv.notify_all();
          }
          std::unique_lock lock(hand_mutex);
          hand_cv.wait(lock, [&] { return handed == nullptr; });
          handed = buffer.data();
          handed_size = n;
          hand_cv.notify_all();
          lock.unlock();
          counter.store(so_far + n, std::memory_order_relaxed);
          current = 1 - current;
        }
        head_unfinished = head_status == 0 && !head.empty();
        {
          std::unique_lock lock(hand_mutex);
          hand_cv.wait(lock, [&] { return handed == nullptr; });
          hashing_done = true;
          hand_cv.notify_all();
        }
        hasher.join();
        {
          std::lock_guard lock(back_mutex);
          writing_done = true;
          back_cv.notify_all();
        }
        write_back.join();
        // Closing early makes curl fail on its next write.
        close_pipe(curl.stdout_pipe());
      });
      std::thread error_reader([&] { error_text = read_all(curl.stderr_pipe()); });
      bool stopped = false;
      uint32_t status = 0;
      while (!curl.wait(250, status)) {
        if (!stopped && !progress(counter.load(), file.size)) {
          curl.terminate();
          stopped = true;
        }
      }
      // A Ctrl-C on a terminal reaches curl too, which may end before the next look.
      if (!stopped && status != 0 && !progress(counter.load(), file.size)) stopped = true;
      reader.join();
      error_reader.join();
      curl.close();
      std::string redirect_url;
      const size_t mark = error_text.rfind(kHopMark);
      if (mark != std::string::npos) {
        const std::string line = error_text.substr(mark + std::strlen(kHopMark));
        error_text.erase(mark);
        const size_t space = line.find(' ');
        if (space != std::string::npos) redirect_url = line.substr(space + 1);
        while (!redirect_url.empty() && (redirect_url.back() == '\n' || redirect_url.back() == '\r')) redirect_url.pop_back();
      }
      if (too_much) {
        out.reset();
        throw discard_part_failure(part, "the server sent more than the file's " + std::to_string(file.size) + " bytes");
      }
      if (!write_failed && std::fflush(out.get()) != 0) {
        write_failed = true;
        write_error = errno;
      }
      if (write_failed) {
        out.reset();
        throw io_failure(write_failure_text(part, write_error, file, folder));
      }
      if (stopped) throw io_failure("the fetch of " + file.label + " was stopped; the same command resumes it");
      const std::string answered = outside_text(url_host(hop_url));
      if (!range_fault.empty() || (have > 0 && head_status == 416)) {
        if (started_over) throw std::logic_error("a Range after the file was started again");
        start_over = answered + " " + (range_fault.empty() ? "refused the Range from byte " + std::to_string(have) + " (HTTP status 416)"
                                                           : range_fault);
        break;
      }
      if (bad_head) {
        throw io_failure("fetching " + outside_text(url) + " failed: " + answered +
                         " gave an answer that is not HTTP; check HF_ENDPOINT, when set, or try again later");
      }
      // curl gives up on a header line past its own bound (100 kB) as being out of memory.
      if (status != 0 && head_unfinished && (status == 27 || status == 100)) {
        throw io_failure("fetching " + outside_text(url) + " failed: " + answered +
                         " answered with a header line longer than curl reads (100 kB), as a Location that long would "
                         "be, which is no web address; check HF_ENDPOINT, when set, or try again later");
      }
      const FailedHop failed{hop_url, on_hub, file.hub, send_token};
      if (status != 0) {
        throw io_failure(curl_failure_text(url, file.file, status, error_text, counter.load(), file.size, failed));
      }
      if (head_status / 100 == 2) break;
      const bool followed = head_status == 301 || head_status == 302 || head_status == 303 || head_status == 307 ||
                            head_status == 308;
      if (!followed || redirect_url.empty()) {
        throw io_failure("fetching " + outside_text(url) + " failed: " + outside_text(url_host(hop_url)) +
                         " answered with the HTTP status " + std::to_string(head_status) +
                         (followed ? " and no address to go to" : ", which is no file") +
                         "; check HF_ENDPOINT, when set, or try again later");
      }
      if (redirect_url.size() > kMaxLocation) {
        throw io_failure("fetching " + outside_text(url) + " failed: " + answered + " redirected it to an address of " +
                         std::to_string(redirect_url.size()) + " bytes, longer than the " + std::to_string(kMaxLocation) +
                         " a web address may have here, which is not followed; check HF_ENDPOINT, when set, or try "
                         "again later");
      }
      using Refusal = tovami::platform::RedirectHops::Refusal;
      const tovami::platform::RedirectHops::Hop next = hops.Follow(hop_url, redirect_url);
      switch (next.refusal) {
        case Refusal::kNone:
          break;
        case Refusal::kUnreadable:
        case Refusal::kNotAnAddress:
          throw io_failure("fetching " + outside_text(url) + " failed: " + answered + " redirected it to " +
                           outside_text(redirect_url) + ", which is no web address; check HF_ENDPOINT, when set, or "
                           "try again later");
        case Refusal::kScheme:
          throw io_failure("fetching " + outside_text(url) + " failed: " + answered + " redirected it to a " +
                           outside_text(next.scheme) +
                           ": address, which is not followed: only HTTP and HTTPS are; check HF_ENDPOINT, when set");
        case Refusal::kLeavesTls:
          throw io_failure("fetching " + outside_text(url) + " failed: " + answered +
                           " redirected it from HTTPS to the plain HTTP address " + shown_address(redirect_url) +
                           ", which is not followed: the address and the file would go in the clear; check "
                           "HF_ENDPOINT, when set, or try again later");
        // A loop is refused at its first return, as the desktop's client does, not at the bound.
        case Refusal::kLoop:
          throw io_failure("fetching " + outside_text(url) + " failed: the redirects from " + outside_text(url_host(url)) +
                           " go round in a loop (back to " + shown_address(redirect_url) +
                           "); check HF_ENDPOINT, when set, or try again later");
        case Refusal::kTooMany:
          throw io_failure(curl_failure_text(url, file.file, 47, "Maximum (" + std::to_string(kMaxRedirects) +
                                             ") redirects followed", counter.load(), file.size, failed));
      }
      // Once a hop has left the hub's origin, no later hop is the hub's own, even back at its host.
      on_hub = next.credential;
      // A user part in a Location is that hop's alone, as curl takes it.
      const std::string hop_user = url_user(redirect_url);
      hop_credentials = !hop_user.empty() ? basic_authorization(hop_user) : on_hub ? credentials : std::string();
      hop_url = without_user(redirect_url);
    }
    if (!start_over.empty()) {
      out.reset();
      std::error_code removed;
      fs::remove(part, removed);
      if (removed) throw io_failure("cannot remove " + part + ": " + removed.message());
      have = 0;
      counter.store(0);
      digest = std::make_unique<Sha256>();
      note(start_over + "; the fetched bytes are removed, and " + outside_text(file.file) +
           " is fetched again from its start");
      started_over = true;
      fetching = true;
    }
  }
  progress(counter.load(), file.size);
  if (counter.load() != file.size) {
    throw io_failure("curl ended after " + std::to_string(counter.load()) + " of the file's " +
                     std::to_string(file.size) + " bytes; the same command resumes it");
  }
  const std::string got = digest->hex_digest();
  if (got != file.sha256) {
    throw discard_part_failure(part, "the SHA-256 of the fetched " + outside_text(file.file) + " is " + got +
                                         ", not the catalog's " + file.sha256);
  }
  // The file is never checked again once it has its name: its bytes reach the disk first,
  // and the rename after them.
  {
    File synced(std::fopen(part.c_str(), "rb"));
    if (!synced || !tovami::platform::sync_stream(synced.get())) {
      throw io_failure("cannot write " + part + "; check the space left on its disk");
    }
  }
  fs::rename(part, path, ec);
  if (ec) {
    throw io_failure("cannot rename " + part + " to " + fs::path(path).filename().string() + ": " + ec.message());
  }
  tovami::platform::sync_folder(folder);
  return path;
}

std::string fetch_and_report(const CatalogPin& pin) {
  report_pin_problems();
  if (imported_from_source(pin)) return pull_source_and_report(pin, PullOptions{});
  InterruptScope interrupts;
  // Nothing is said of fetching before the file can be fetched.
  const Room room = check_fetchable(pin);
  const std::string path = catalog_file_path(pin);
  const std::string line =
      worker::marked(2, "Fetching " + pin_name(pin) + ", " + pin.file->file + " (" + size_text(pin.file->size) + ")" +
                            worker::paint(6, ", from " + shown_address(pin.file->url.empty() ? model_host_base() + pin.model->repository : pin.file->url) + " into " +
                                                 fs::path(path).parent_path().string(),
                                          worker::Stream::error));
  std::fprintf(stderr, "%s\n", line.c_str());
  if (room.needed != 0) std::fprintf(stderr, "  %s\n", room.text().c_str());
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  try {
    StderrProgress display(worker::stderr_ansi());
    got = fetch_file(
        pin, [&display](uint64_t done, uint64_t total) { return display.report(done, total) && !interrupted(); },
        [](const std::string& note) {
          std::fprintf(stderr, "  %s\n", note.c_str());
          std::fflush(stderr);
        });
    display.finish();
  } catch (...) {
    rethrow_as_interrupted();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%s\n",
               worker::marked(0, "Fetched " + pin_name(pin) + format(" in %.0f s and checked its SHA-256", seconds)).c_str());
  std::fflush(stderr);
  return got;
}

StderrProgress::StderrProgress(bool live) : live_(live) {}
StderrProgress::~StderrProgress() { finish(); }

void StderrProgress::finish() {
  if (shown_) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
}

bool StderrProgress::report(uint64_t done, uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_bytes_ = done;
    start_time_ = now;
  }
  const double seconds = std::chrono::duration<double>(now - start_time_).count();
  const double speed =
      seconds > 0 && done >= start_bytes_ ? static_cast<double>(done - start_bytes_) / seconds / 1e6 : 0.0;
  const uint64_t safe_total = total == 0 ? 1 : total;
  const int percent = static_cast<int>(done * 100 / safe_total);
  const int tenth = static_cast<int>(done * 10 / safe_total);
  char text[256];
  if (!live_) {
    if (tenth > last_tenth_) {
      std::snprintf(text, sizeof text, "%s of %s, %d%%, %.1f MB/s", mb_text(done).c_str(), mb_text(total).c_str(),
                    percent, speed);
      std::fprintf(stderr, "  %s\n", text);
      std::fflush(stderr);
    }
    last_tenth_ = tenth;
    return true;
  }
  shown_ = done != total;
  if (done == total) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    return true;
  }
  std::snprintf(text, sizeof text, "%3d%%  %s of %s  %.1f MB/s", percent, mb_text(done).c_str(), mb_text(total).c_str(),
                speed);
  std::string shown = text;
  if (speed > 0) {
    const uint64_t left = static_cast<uint64_t>(static_cast<double>(total - done) / (speed * 1e6)) + 1;
    shown += "  " + std::to_string(left) + " s left";
  }
  const int width = worker::console_width(worker::Stream::error);
  const int bar_width = std::min(30, width - 5 - static_cast<int>(shown.size()));
  std::string bar;
  if (bar_width >= 10) {
    bar = worker::progress_bar(done, total, static_cast<uint64_t>(bar_width)) + "  ";
  } else {
    shown = worker::clip_end(shown, width - 3);
  }
  std::fprintf(stderr, "\r\033[K  %s%s", bar.c_str(), worker::paint(6, shown, worker::Stream::error).c_str());
  std::fflush(stderr);
  last_tenth_ = tenth;
  return true;
}

}  // namespace speech::store
