/*
 * Installs a model by fetching its pinned pieces into `.downloads` under Root, making the model in
 * a private staging folder and renaming that folder to the model's ID. Ensure first asks the
 * matching Installed check, which hashes the published files again; if that fails, PlanOf turns
 * the model into a Plan and Install carries it out. Install calls Fetch for each piece, which
 * tries the publisher and its mirrors through FetchFrom or CopyLocal, and Seal gives a piece its
 * final name once its digest matches. The steps depend on their order: plan.make fills the staging
 * folder, the marker is written, Publish swaps folders, and then plan.published clears leftovers.
 * Partial files stay on disk after an interruption, so a later call resumes from them. The
 * remembered mirror choices are shared between calls and guarded by mu_.
 */
#include "desktop/infrastructure/provision/store.h"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/domain/errors.h"
#include "core/support/model_pins.h"
#include "core/support/sha256.h"
#include "desktop/infrastructure/provision/marker.h"
#include "desktop/infrastructure/provision/store_parts.h"
#include "platform/url.h"

namespace tovami::provision {

// These limits cover the stages before the body arrives; no limit on the whole transfer is set
// here, since a large model may take long on a slow line.
platform::HttpClientOptions DownloadClientOptions() {
  platform::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.tls_timeout = std::chrono::seconds(10);
  options.header_timeout = std::chrono::seconds(30);
  options.http2 = true;
  options.follow_redirects = true;
  return options;
}

namespace fs = std::filesystem;
using domain::ErrorCode;
using support::Err;
using support::Result;

namespace {

// The least time between two "downloading" reports, so that a fast transfer does not call the
// progress function for each buffer read.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// A download with no byte for this long is said to be waiting on the server; the idle limit of
// the client ends it much later.
constexpr auto kStallAfter = std::chrono::seconds(8);
// How often the stall is looked for. With kStallAfter at 8 seconds, "stalled" comes roughly 8 to 9
// seconds after the last byte.
constexpr auto kStallCheck = std::chrono::seconds(1);

// Builds an error with both the code and detail that callers branch on and the Trouble facts that
// Fetch and Install add to on the way up.
Err Troubled(ErrorCode code, std::string detail, Trouble trouble) {
  return std::make_shared<Problem>(std::move(code), std::move(detail), std::move(trouble));
}
// Troubled for the common case where the cause key is the one fact known so far.
Err Caused(ErrorCode code, std::string detail, std::string cause) {
  Trouble t;
  t.Cause = std::move(cause);
  return Troubled(std::move(code), std::move(detail), std::move(t));
}

// A file the catalogue does not pin can never be verified, so nothing of it is fetched.
Err Unpinned(const std::string& what, const std::string& digest) {
  if (digest != models::kUnknownDigest) return nullptr;
  // VerifyDigest is called for the wording of its error, which becomes the detail here; there is
  // no computed digest to compare yet.
  return Unverified(support::MessageOf(models::VerifyDigest(what, digest, "")));
}

// A URL as libcurl, which fetches it, reads it: its scheme and its authority (the host, and
// ":port" when one is given), which is what the mirror table names.
struct URL {
  platform::Url url;
  std::string scheme, authority;
};

// Gives nothing when the text does not parse or has no scheme. A URL without a host still parses,
// with an empty authority. With host "hub" and port 8443 the authority is "hub:8443"; without a
// written port it is plain "hub", and a mirror table key must match that form exactly.
std::optional<URL> ParseURL(const std::string& text) {
  auto url = platform::Url::Parse(text, {.AnyScheme = true, .PathAsIs = true});
  if (!url) return std::nullopt;
  const auto scheme = url->Get(platform::UrlPart::kScheme);
  if (!scheme) return std::nullopt;
  std::string authority = url->Get(platform::UrlPart::kHost).value_or("");
  if (const auto port = url->Get(platform::UrlPart::kPort)) authority += ":" + *port;
  return URL{std::move(*url), *scheme, std::move(authority)};
}

// The URL with another authority; scheme, user information, path, query and fragment stay.
std::optional<std::string> WithAuthority(const URL& url, const std::string& authority) {
  // A mirror is given as a bare authority, so it is wrapped in a throwaway URL to let the parser
  // split host from port.
  const auto other = ParseURL("http://" + authority + "/");
  if (!other) return std::nullopt;
  platform::Url copy = url.url;
  // The port is set even when the mirror names none, so that a port in the publisher's URL is not
  // carried over to the mirror.
  if (!copy.Set(platform::UrlPart::kHost, other->url.Get(platform::UrlPart::kHost)) ||
      !copy.Set(platform::UrlPart::kPort, other->url.Get(platform::UrlPart::kPort)))
    return std::nullopt;
  return copy.Text();
}

// Makes the folder with its parents and limits the last one to its owner. A folder that exists
// already is no error, but its permissions are set again on each call.
Err MakeFolder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return support::NewError(ec.message());
  fs::permissions(path, fs::perms::owner_all, ec);
  return ec ? support::NewError(ec.message()) : nullptr;
}

// Six random bytes become twelve hex digits, as in ".staging-<id>-0a1b2c3d4e5f", so two installs
// of one model do not share a staging folder.
std::string StagingName(const std::string& id) {
  unsigned char bytes[6];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".staging-" + id + "-";
  for (unsigned char b : bytes) {
    // High half first, then low: the byte 0x3F gives "3f".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Removes the staging folder on every way out.
struct Staging {
  // An empty path means there is nothing to remove. Install clears it once the folder has been
  // published, or when the folder was not created by this call.
  fs::path path;
  ~Staging() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Gives -1 for anything that is not a readable regular file, so a missing file never equals a
// pinned size and an empty file (0) stays distinct from a missing one.
std::int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return -1;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// Publishes the staging folder under `target`, keeping the old folder until the new one is in.
Err Publish(const fs::path& staging, const fs::path& target) {
  // The old model waits under "<target>.retired" while the new one moves in. Both moves are
  // renames within Root, so `target` never holds a half-copied folder.
  const fs::path retired = target.string() + ".retired";
  std::error_code ec;
  // A retired folder left by an earlier run must go first: a folder cannot be renamed onto one
  // that has contents.
  fs::remove_all(retired, ec);
  if (fs::exists(target, ec)) {
    fs::rename(target, retired, ec);
    if (ec) return Provisioning("replace");
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code back;
    // Puts the old model back. On a first install there is no retired folder, so this rename fails
    // into its own error code and changes nothing.
    fs::rename(retired, target, back);
    return Provisioning("publish");
  }
  // The new model is in place by now, so a failure to delete the old one does not fail the
  // install; the next Publish tries the removal again.
  fs::remove_all(retired, ec);
  return nullptr;
}

// Tells whether another source could do better. A refused status or a broken connection may
// succeed on a mirror. Being offline or unable to write would fail the same way everywhere, and a
// wrong digest or size has another code, so it ends the search.
bool Retryable(const Err& err, const support::Context& ctx) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr && e->Code() == ErrorCode::kProvisioningFailed && e->Detail() != "offline" && e->Detail() != "write" &&
         !ctx.Done();
}

// Restates an artifact made of plain files as a FileModel, keyed by the name each file has on disk
// instead of by the catalogue key. This lets the FileModel methods check and plan it.
models::FileModel RemoteArtifact(const models::Artifact& a) {
  models::FileModel m;
  m.ID = a.ID;
  for (const auto& [key, f] : a.Files) m.Files[FileName(f)] = models::RemoteFile{f.URL, f.SHA256, f.SizeBytes};
  return m;
}

// One checkpoint among the files is enough: the whole artifact then goes through InstalledFiles
// and PlanOf(Artifact), which handle plain and made files side by side.
bool MadeFromCheckpoint(const models::Artifact& a) {
  if (a.Source.Format != "files") return false;
  for (const auto& [key, f] : a.Files) {
    if (!f.Checkpoint.empty()) return true;
  }
  return false;
}

// The checkpoint's identity: what the made file was made from.
std::string CheckpointDigest(const models::Checkpoint& c) {
  // The checkpoint is put into a stand-alone file entry because InventoryDigest works on file
  // maps. The digest and size fields are fixed, so what distinguishes two results is the
  // repository, the revision and the checkpoint itself. Changing any of these constants would make
  // the markers already on disk stop matching.
  models::File f;
  f.Member = c.Repository + "@" + c.Revision;
  f.SHA256 = models::kUnknownDigest;
  f.SizeBytes = 1;
  f.Checkpoint = c;
  return models::InventoryDigest({{"checkpoint", f}});
}

// The nearest folder of `path` that exists, for the free-space figure of a store not made yet.
fs::path Existing(fs::path path) {
  // Walks upwards: for "/a/b/c" where just "/a" exists the answer is "/a". A relative path with no
  // existing part runs out and becomes ".". The test for a parent equal to the path stops the loop
  // at a root.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    const fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  return path.empty() ? fs::path(".") : path;
}

// A whole download takes its name; with a digest, only once it matches (else it is removed).
Err Seal(const std::string& partial, const std::string& dest, const std::string& sha256, const Progress& progress,
         const std::string& name, std::int64_t size) {
  // Fetch takes a `dest` of the right size as already checked, so the rename must come after the
  // digest comparison. An empty `sha256` skips the comparison.
  std::error_code ec;
  if (!sha256.empty()) {
    Report(progress, name, "verifying", size, size);
    const auto digest = support::HashFile(partial);
    if (!digest || *digest != sha256) {
      // Kept, these bytes would fail again; removed, the next try starts from the first byte.
      fs::remove(partial, ec);
      return Caused(ErrorCode::kArtifactUnverified, "digest", "download_digest");
    }
  }
  fs::rename(partial, dest, ec);
  return ec ? support::NewError("rename " + partial + ": " + ec.message()) : nullptr;
}

// Lowercased, because host names compare without regard to case. Empty when the URL does not
// parse.
std::string Authority(const std::string& url) {
  const auto parsed = ParseURL(url);
  return parsed ? Lower(parsed->authority) : std::string();
}

// A write that failed: a full disk (or quota) is told apart from other faults of the folder.
Err WriteFailed(int error) {
  // The detail "write" is what Retryable looks for to stop trying mirrors, since each of them
  // would write to the same folder. The cause decides whether Install adds the figures for the
  // room needed.
  return Caused(ErrorCode::kProvisioningFailed, "write",
                support::WriteCauseOfErrno(error) == support::WriteCause::kFull ? "download_full" : "download_write");
}

// The wait for a download's next bytes: once it has had none for kStallAfter, "stalled" is
// reported (once), and "downloading" again with the next bytes. Reports never overlap, and none
// comes after Stop.
class StallWatch {
 public:
  // The stall time starts at construction, so a server that sends headers and no body is noticed
  // too. `count` starts at the resume offset, not at zero.
  StallWatch(Progress progress, std::string name, std::int64_t size, support::TimePoint now, std::int64_t count)
      : progress_(std::move(progress)), name_(std::move(name)), size_(size), last_(now), count_(count) {}
  // Called for each buffer that was written. It always restarts the stall time, but reports just
  // when it ends a stall; ordinary progress goes through Report at its own pace.
  void Moved(support::TimePoint now, std::int64_t count) {
    std::lock_guard lock(mu_);
    last_ = now;
    count_ = count;
    if (stalled_ && live_) {
      stalled_ = false;
      provision::Report(progress_, name_, "downloading", count_, size_);
    }
  }
  // Takes the same lock as Check, so a "downloading" from the read loop and a "stalled" from the
  // timer reach the progress function one after the other.
  void Report(const Phase& phase, std::int64_t count) {
    std::lock_guard lock(mu_);
    if (live_) provision::Report(progress_, name_, phase, count, size_);
  }
  void Check(support::TimePoint now) {
    std::lock_guard lock(mu_);
    // A stall already announced is not announced again until Moved clears the flag. For a last
    // byte at second 20, a check at 27 does nothing and one at 28 reports.
    if (!live_ || stalled_ || now - last_ < kStallAfter) return;
    stalled_ = true;
    provision::Report(progress_, name_, "stalled", count_, size_);
  }
  // Waits for a report in progress, as that holds the lock. After it returns, Moved, Report and
  // Check stay silent.
  void Stop() {
    std::lock_guard lock(mu_);
    live_ = false;
  }

 private:
  // Guards the fields below that change, and is held while the progress function runs; that
  // function must therefore not call back into this object.
  std::mutex mu_;
  Progress progress_;
  std::string name_;
  std::int64_t size_;
  support::TimePoint last_;
  std::int64_t count_;
  // True from the "stalled" report until the next bytes.
  bool stalled_ = false;
  // Cleared by Stop and never set again.
  bool live_ = true;
};

}  // namespace

// An error that carries no Trouble gives an empty one, so callers can fill in fields without
// asking first.
Trouble TroubleOf(const Err& err) {
  const auto* p = support::FindIn<Problem>(err);
  return p != nullptr ? p->Trouble() : Trouble{};
}

// Accepts a single path component. IDs, file names and digests are joined to Root or its folders,
// and a separator or ".." would lead outside them. Both kinds of slash are refused on each
// platform, so a catalogue entry means the same everywhere.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The last component of the member path: "dir/model.bin" gives "model.bin" and "dir/sub/" gives
// "sub". An empty member gives "." and one made of slashes gives "/"; PlainName refuses both, so
// callers check the result before using it as a path.
std::string FileName(const models::File& file) {
  std::string m = file.Member;
  if (m.empty()) return ".";
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  if (m == "/") return "/";
  const auto slash = m.rfind('/');
  return slash == std::string::npos ? m : m.substr(slash + 1);
}

// The addresses to try, in order: the publisher, then its mirrors as listed, with the host that
// last worked moved to the front. A URL that does not parse or has no mirrors comes back alone.
std::vector<std::string> Store::Sources(const std::string& url) {
  const auto parsed = ParseURL(url);
  if (!parsed) return {url};
  const auto it = Mirrors.find(parsed->authority);
  if (it == Mirrors.end()) return {url};
  std::vector<std::string> hosts{parsed->authority};
  hosts.insert(hosts.end(), it->second.begin(), it->second.end());
  {
    std::lock_guard lock(mu_);
    const auto pref = preferred_.find(parsed->authority);
    if (pref != preferred_.end()) {
      // The preferred host changes places with the first one: [hub, m1, m2] with m2 preferred
      // becomes [m2, m1, hub], so the publisher is still tried. Starting at 1 is enough, as a
      // preferred publisher is in front already.
      for (std::size_t i = 1; i < hosts.size(); ++i) {
        if (hosts[i] == pref->second) {
          std::swap(hosts[0], hosts[i]);
          break;
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    // The URL's own host is tried as it was written.
    if (h == parsed->authority) {
      out.push_back(url);
    } else if (auto source = WithAuthority(*parsed, h)) {
      // A mirror whose authority cannot be put into the URL is left out, and the rest are still
      // tried.
      out.push_back(std::move(*source));
    }
  }
  return out;
}

// Keyed by the publisher's authority, so one success sets the order for later files from the same
// host. When the publisher itself succeeds, that replaces an earlier mirror preference.
void Store::Remember(const std::string& url, const std::string& source) {
  const auto a = ParseURL(url), b = ParseURL(source);
  if (!a || !b) return;
  std::lock_guard lock(mu_);
  preferred_[a->authority] = b->authority;
}

Err Store::Fetch(const support::Context& ctx, const std::string& name, const std::string& address, std::int64_t size,
                 const Progress& progress, const std::string& dest, const std::string& sha256) {
  // Needs no hash, as Seal names a file `dest` after its check. It comes before the offline test
  // so that a model already downloaded in full can still be installed offline.
  if (SizeOf(dest) == size) return nullptr;
  if (Offline) return Provisioning("offline");
  // The publishers' hub, or the one HF_ENDPOINT names.
  const std::string url = models::OnHub(address);
  Err last;
  std::string from;
  for (const auto& source : Sources(url)) {
    // Every source writes to the same partial file, so a mirror continues where the previous host
    // broke off. The digest check in Seal covers the joined result.
    last = FetchFrom(ctx, name, source, size, progress, dest, sha256);
    if (last == nullptr) {
      Remember(url, source);
      return nullptr;
    }
    from = source;
    // Leaving the loop here keeps `last` and `from` on the attempt that decided the outcome, which
    // the error below describes.
    if (!Retryable(last, ctx)) break;
  }
  // The words name the host the file came from: the publisher's, a mirror, or the one
  // HF_ENDPOINT names.
  if (const auto* p = support::FindIn<Problem>(last); p != nullptr && from.rfind("file://", 0) != 0) {
    // The Trouble is copied and the error built anew with the same code and detail, so Install can
    // still branch on them.
    Trouble t = p->Trouble();
    t.Source = Authority(from);
    return Troubled(p->Code(), p->Detail(), t);
  }
  return last;
}

Err Store::FetchFrom(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                     const Progress& progress, const std::string& dest, const std::string& sha256) {
  const std::string partial = dest + ".partial";
  // Resumes from what the partial file holds. With a size of 1000, a partial of 400 bytes asks for
  // "bytes=400-"; one of 1000 or more cannot be continued and starts again at zero, as does a
  // missing one (-1).
  std::int64_t offset = SizeOf(partial);
  if (offset < 0 || offset >= size) offset = 0;
  const auto parsed = ParseURL(url);
  // A file:// address comes from the user's own pin file: read like a download, from the offset.
  if (url.rfind("file://", 0) == 0) return CopyLocal(ctx, name, url, size, progress, dest, offset, sha256);
  // Otherwise only the web's own schemes: a catalogue URL never reaches another protocol.
  if (!parsed || (Lower(parsed->scheme) != "http" && Lower(parsed->scheme) != "https") || !Client) return Provisioning("request");
  platform::HttpRequest req;
  req.url = url;
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  // The hub's token goes to the hub alone (the client drops it where a redirect leaves the hub).
  if (const char* token = std::getenv("HF_TOKEN"); token != nullptr && *token != '\0' &&
                                                  Lower(parsed->authority) == Authority(models::Hub())) {
    req.headers.emplace_back("Authorization", std::string("Bearer ") + token);
  }
  auto resp = Client->Send(ctx, req);
  if (!resp) {
    // Cancellation is asked about first, since a cancelled request also comes back as a failed one
    // and would otherwise be reported as a network fault.
    if (ctx.Done()) return Cancelled("download cancelled");
    if (const auto* redirect = support::FindIn<platform::RedirectError>(resp.error())) {
      Trouble t;
      t.Redirect = redirect->Message();
      t.Cause = "download_redirect";
      return Troubled(ErrorCode::kProvisioningFailed, "redirect", t);
    }
    return Caused(ErrorCode::kProvisioningFailed, "network unavailable", "download_unreachable");
  }
  struct CloseBody {
    // Closes the response body on each return below, including the refused statuses where nothing
    // is read.
    platform::HttpBody* b;
    ~CloseBody() {
      if (b) b->Close();
    }
  } close_body{resp->body.get()};
  std::FILE* out = nullptr;
  if (resp->status == 200) {
    // A 200 carries the whole file even if a range was asked for, so the count goes back to zero
    // and the partial file is emptied. Appending here would put the start of the file after the
    // old bytes.
    offset = 0;
    out = std::fopen(partial.c_str(), "wb");
  } else if (resp->status == 206) {
    // A 206 carries the requested rest, which is added to the bytes already there.
    out = std::fopen(partial.c_str(), "ab");
  } else {
    Trouble t;
    t.HTTPStatus = resp->status;
    t.Cause = "download_refused";
    return Troubled(ErrorCode::kProvisioningFailed, "http " + std::to_string(resp->status), t);
  }
  // errno is read at once, before another call can change it.
  if (out == nullptr) return WriteFailed(errno);
  std::error_code ec;
  fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, ec);
  std::vector<char> buf(kBuffer);
  std::int64_t count = offset;
  auto last_report = std::chrono::steady_clock::now();
  // False until the first buffer, so the first bytes are reported at once whatever the time.
  bool reported = false;
  // A server that sends its headers and then nothing is said as such while the read waits.
  support::Clock& clock = Clock != nullptr ? *Clock : support::Clock::Real();
  // The timer callback shares ownership of the watch, and the clock is the injected one when there
  // is one. The pace of ordinary reports below uses the steady clock instead.
  auto watch = std::make_shared<StallWatch>(progress, name, size, clock.Now(), count);
  const auto stop_watch = support::Every(clock, kStallCheck, [watch, &clock] { watch->Check(clock.Now()); });
  struct StopWatch {
    std::shared_ptr<StallWatch> w;
    // Silences the watch on the early returns too, so no "stalled" follows an error the caller has
    // already received.
    ~StopWatch() { w->Stop(); }
  } stop_on_return{watch};
  while (true) {
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      // The partial file is closed but kept: its bytes are the offset of the next try.
      std::fclose(out);
      return ctx.Done() ? Cancelled("download cancelled")
                        : Caused(ErrorCode::kProvisioningFailed, "connection interrupted", "download_interrupted");
    }
    if (*n == 0) break;
    count += static_cast<std::int64_t>(*n);
    // Checked before the write, so bytes past the pinned size never reach the disk. The partial
    // file is removed because the content cannot be the pinned one.
    if (count > size) {
      std::fclose(out);
      fs::remove(partial, ec);
      return Caused(ErrorCode::kArtifactUnverified, "archive larger than catalog size", "download_oversized");
    }
    if (std::fwrite(buf.data(), 1, *n, out) != *n) {
      // Saved first, because fclose may overwrite errno and the cause of the failure would be
      // lost.
      const int error = errno;
      std::fclose(out);
      return WriteFailed(error);
    }
    watch->Moved(clock.Now(), count);
    const auto now = std::chrono::steady_clock::now();
    if (!reported || now - last_report > kProgressEvery) {
      watch->Report("downloading", count);
      reported = true;
      last_report = now;
    }
  }
  // Buffered bytes are written out here, so a full disk may show itself first at this call.
  if (std::fclose(out) != 0) return WriteFailed(errno);
  // Stopped before the last report, so that a late timer check cannot put "stalled" after it or
  // during the digest check.
  watch->Stop();
  Report(progress, name, "downloading", count, size);
  // Too many bytes were refused in the loop, so this means too few. The partial file stays and the
  // next try asks for the rest.
  if (count != size) return Caused(ErrorCode::kProvisioningFailed, "incomplete download", "download_interrupted");
  return Seal(partial, dest, sha256, progress, name, size);
}

// The local counterpart of the HTTP path: same partial file, size limit and Seal, but no stall
// watch. It looks at the context itself before each buffer.
Err Store::CopyLocal(const support::Context& ctx, const std::string& name, const std::string& url, std::int64_t size,
                     const Progress& progress, const std::string& dest, std::int64_t offset, const std::string& sha256) {
  const std::string source = support::FileURLPath(url);
  if (source.empty()) return Provisioning("request");
  const std::string partial = dest + ".partial";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
  if (!in) return Provisioning("file unavailable");
  // Resuming needs a source at least as long as the offset and a successful seek. Otherwise the
  // copy starts at zero, and the mode chosen below then empties the partial file.
  if (offset > 0 && (SizeOf(source) < offset || std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0)) offset = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(partial.c_str(), offset > 0 ? "ab" : "wb"), &std::fclose);
  if (!out) return WriteFailed(errno);
  std::error_code ec;
  fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, ec);
  std::vector<char> buf(kBuffer);
  std::int64_t count = offset;
  auto last_report = std::chrono::steady_clock::now();
  bool reported = false;
  while (true) {
    if (ctx.Done()) return Cancelled("download cancelled");
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n == 0) {
      // fread gives 0 both at the end and on an error; ferror tells them apart, so a read fault is
      // not taken for a short file.
      if (std::ferror(in.get())) return Provisioning("connection interrupted");
      break;
    }
    count += static_cast<std::int64_t>(n);
    if (count > size) {
      // Closes the file before it is removed, which some platforms require.
      out.reset();
      fs::remove(partial, ec);
      return Caused(ErrorCode::kArtifactUnverified, "archive larger than catalog size", "download_oversized");
    }
    if (std::fwrite(buf.data(), 1, n, out.get()) != n) return WriteFailed(errno);
    const auto now = std::chrono::steady_clock::now();
    if (!reported || now - last_report > kProgressEvery) {
      Report(progress, name, "downloading", count, size);
      reported = true;
      last_report = now;
    }
  }
  // Released from its owner so that the result of fclose can be seen; the owner's deleter would
  // drop it and a failed last write would pass unnoticed.
  if (std::fclose(out.release()) != 0) return WriteFailed(errno);
  Report(progress, name, "downloading", count, size);
  if (count != size) return Provisioning("incomplete download");
  return Seal(partial, dest, sha256, progress, name, size);
}

// One file an installation fetches: from `url` to `dest` through `dest`.partial, checked against
// `sha256` once whole; `file` is how the user's words name it.
struct Store::Piece {
  // `file` is for messages; the name on disk comes from `dest`, which for plain files is the
  // digest.
  std::string url, sha256, file;
  std::int64_t size = 0;
  fs::path dest;
};

// What installing a model fetches and what it makes of it.
struct Store::Plan {
  std::string id;
  // In catalogue order; Install sorts its own copy by size.
  std::vector<Piece> pieces;
  // What making the model writes beside the fetched pieces, for the room it needs.
  std::int64_t made = 0;
  // The progress total of the fetch.
  std::int64_t total = 0;
  // The pieces checked before anything is fetched: a refusal for a name or digest no download
  // could ever verify.
  Err refused;
  // Makes the model's files in the staging folder from the fetched pieces and lists them in
  // the marker.
  std::function<Err(const support::Context& ctx, const fs::path& staging, MarkerData& marker, const Progress& progress)> make;
  // After publication: what the published model no longer needs is removed.
  std::function<void()> published;
  // The published model checked once more; its folder.
  std::function<Result<std::string>()> check;
};

// Picks the check by the kind of artifact. For an unpacked archive, the marker must name the
// pinned archive, and then each file must match its pinned size and digest. No readable marker
// means the model is missing, while a mismatch means it is unverified. An installed model is read
// in full on each call, which takes time for large files.
Result<std::string> Store::Installed(const models::Artifact& artifact) {
  if (MadeFromCheckpoint(artifact)) return InstalledFiles(artifact);
  if (artifact.Source.Format == "files") return InstalledRewriter(RemoteArtifact(artifact));
  if (!PlainName(artifact.ID)) return support::Fail(Unverified(artifact.ID));
  const fs::path folder = fs::path(Root) / artifact.ID;
  const auto marker = ReadMarker(folder);
  if (!marker) return support::Fail(domain::Fail(ErrorCode::kModelMissing, artifact.ID));
  if (!marker->first || marker->second.archive != artifact.Source.SHA256) return support::Fail(Unverified(artifact.ID));
  for (const auto& [key, file] : artifact.Files) {
    const std::string name = FileName(file);
    if (!PlainName(name)) return support::Fail(Unverified(artifact.ID + " " + key));
    const fs::path path = folder / name;
    // The size is compared first because it costs no reading; the hash runs on files that pass.
    if (SizeOf(path) != file.SizeBytes) return support::Fail(Unverified(artifact.ID + " " + key));
    auto digest = support::HashFile(path.string());
    if (!digest || *digest != file.SHA256) return support::Fail(Unverified(artifact.ID + " " + key));
  }
  return folder.string();
}

// Returns at once with "ready" when the model checks out, otherwise installs it over whatever is
// there. Plain-file artifacts are handed to EnsureRewriter, so just archives and artifacts with
// checkpoints reach PlanOf(Artifact).
Result<std::string> Store::Ensure(const support::Context& ctx, const models::Artifact& artifact, const Progress& progress) {
  if (artifact.Source.Format == "files" && !MadeFromCheckpoint(artifact)) return EnsureRewriter(ctx, RemoteArtifact(artifact), progress);
  const std::int64_t total = models::FetchBytes(artifact);
  if (auto folder = Installed(artifact)) {
    Report(progress, artifact.ID, "ready", total, total);
    return folder;
  }
  return Install(ctx, PlanOf(artifact), progress);
}

// Works like Ensure, for a model that is nothing but pinned files.
Result<std::string> Store::EnsureRewriter(const support::Context& ctx, const models::FileModel& model, const Progress& progress) {
  const std::int64_t total = model.SizeBytes();
  if (auto folder = InstalledRewriter(model)) {
    Report(progress, model.ID, "ready", total, total);
    return folder;
  }
  return Install(ctx, PlanOf(model), progress);
}

// Does no fetching and no writing; problems are kept in `refused` and reported by Install. A
// refused plan holds the pieces gathered before the refusal, so callers that read `pieces` may see
// a partial list.
Store::Plan Store::PlanOf(const models::FileModel& model) {
  Plan plan;
  plan.id = model.ID;
  plan.total = model.SizeBytes();
  if (!PlainName(model.ID)) {
    plan.refused = Unverified(model.ID);
    return plan;
  }
  const fs::path downloads = fs::path(Root) / ".downloads";
  for (const auto& [name, file] : model.Files) {
    // The digest is checked as a name too, because it is the name of the file in the downloads
    // folder.
    if (!PlainName(name) || !PlainName(file.SHA256)) {
      plan.refused = Unverified(model.ID + " " + name);
      return plan;
    }
    if (Err err = Unpinned(model.ID + " " + name, file.SHA256)) {
      plan.refused = err;
      return plan;
    }
    // Named by digest, so a new pinned version gets a new file and never continues the partial of
    // an old one.
    plan.pieces.push_back({file.URL, file.SHA256, name, file.SizeBytes, downloads / file.SHA256});
  }
  // The fetched files are moved in whole: they need no room of their own.
  plan.make = [model, downloads](const support::Context&, const fs::path& staging, MarkerData& marker, const Progress&) -> Err {
    for (const auto& [name, file] : model.Files) {
      std::error_code ec;
      // A rename within Root, so nothing is copied. After this the file is no longer in the
      // downloads folder.
      fs::rename(downloads / file.SHA256, staging / name, ec);
      if (ec) return Provisioning("staging write");
      // The pinned digest can be recorded without hashing again, since Seal compared it before the
      // file got this name.
      marker.files[name] = file.SHA256;
    }
    return nullptr;
  };
  // The plan holds the store by pointer and its own copy of the model, so it must not outlive the
  // store.
  plan.check = [this, model] { return InstalledRewriter(model); };
  return plan;
}

Store::Plan Store::PlanOf(const models::Artifact& artifact) {
  Plan plan;
  plan.id = artifact.ID;
  plan.total = models::FetchBytes(artifact);
  const fs::path downloads = fs::path(Root) / ".downloads";
  // Records the reason and returns the plan as it stands, so each check below can end the planning
  // in one statement.
  auto refuse = [&](Err err) {
    plan.refused = std::move(err);
    return plan;
  };
  if (!PlainName(artifact.ID)) return refuse(Unverified(artifact.ID));
  if (artifact.Source.Format != "files") {
    // One archive, unpacked into the staging folder.
    if (artifact.Source.SHA256.size() != 64 || artifact.Source.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return refuse(Unverified(artifact.ID));
    }
    for (const auto& [key, file] : artifact.Files) {
      if (!PlainName(FileName(file))) return refuse(Unverified(artifact.ID + " " + key));
      if (Err err = Unpinned(artifact.ID + " " + key, file.SHA256)) return refuse(err);
      // The archive and its unpacked files are on disk together for a while, so both count: a 100
      // MB archive holding 250 MB of files needs 350 MB.
      plan.made += file.SizeBytes;
    }
    if (Err err = Unpinned(artifact.ID, artifact.Source.SHA256)) return refuse(err);
    const fs::path archive = downloads / (artifact.Source.SHA256 + ".tar.bz2");
    plan.pieces.push_back({artifact.Source.URL, artifact.Source.SHA256, artifact.ID + ".tar.bz2", artifact.Source.SizeBytes, archive});
    plan.make = [this, artifact, archive](const support::Context& ctx, const fs::path& staging, MarkerData& marker,
                                          const Progress& progress) -> Err {
      // Installed compares this with the catalogue, so a new archive digest makes an installed
      // model count as unverified and Ensure installs it again.
      marker.archive = artifact.Source.SHA256;
      Report(progress, artifact.ID, "extracting", 0, artifact.Source.SizeBytes);
      return Extract(ctx, artifact, archive.string(), staging.string(), marker.files, progress);
    };
    // Runs after publication, so a failed unpacking or publishing keeps the archive for the next
    // try.
    plan.published = [archive] {
      std::error_code ec;
      fs::remove(archive, ec);
    };
    plan.check = [this, artifact] { return Installed(artifact); };
    return plan;
  }
  // Files, and checkpoints the model is made from.
  for (const auto& [key, file] : artifact.Files) {
    if (!PlainName(FileName(file))) return refuse(Unverified(artifact.ID + " " + key));
    if (file.Checkpoint.empty()) {
      if (!PlainName(file.SHA256)) return refuse(Unverified(artifact.ID + " " + key));
      if (Err err = Unpinned(artifact.ID + " " + key, file.SHA256)) return refuse(err);
      plan.pieces.push_back({file.URL, file.SHA256, FileName(file), file.SizeBytes, downloads / file.SHA256});
      continue;
    }
    const models::Checkpoint& c = file.Checkpoint;
    // Checked because these parts go into the address, and the path below also goes into the
    // folder where the file is stored.
    if (!models::RepositoryPath(c.Repository) || c.Revision.empty() || !PlainName(c.Revision)) {
      return refuse(Unverified(artifact.ID + " " + key));
    }
    const fs::path folder = CheckpointFolder(artifact, key);
    for (const auto& [path, source] : c.Files) {
      if (!models::RepositoryPath(path)) return refuse(Unverified(artifact.ID + " " + path));
      if (Err err = Unpinned(artifact.ID + " " + path, source.SHA256)) return refuse(err);
      // Stored under its repository path, because the importer is given the whole folder and not
      // single files. Install makes the subfolders as it goes.
      plan.pieces.push_back({models::HubAddress(c.Repository, c.Revision, path), source.SHA256, path, source.SizeBytes, folder / path});
    }
    // The import's output, made once the checkpoint is whole.
    plan.made += file.SizeBytes;
  }
  // Fills the staging folder file by file: a plain file is moved in, and a file with a checkpoint
  // is made by the importer from the folder fetched for it.
  plan.make = [this, artifact, downloads](const support::Context& ctx, const fs::path& staging, MarkerData& marker,
                                          const Progress& progress) -> Err {
    for (const auto& [key, file] : artifact.Files) {
      const std::string name = FileName(file);
      if (file.Checkpoint.empty()) {
        std::error_code ec;
        fs::rename(downloads / file.SHA256, staging / name, ec);
        if (ec) return Provisioning("staging write");
        marker.files[name] = file.SHA256;
        continue;
      }
      const models::Checkpoint& c = file.Checkpoint;
      const fs::path folder = CheckpointFolder(artifact, key);
      Report(progress, artifact.ID, "preparing", 0, c.SizeBytes());
      const fs::path out = staging / name;
      const ImportJob job{folder.string(), out.string(), c.Type, c.Repository + "@" + c.Revision};
      // An importer set on the store takes the place of the engine's own.
      const provision::Importer import = Importer ? Importer : EngineImporter(SpeechProgram);
      Err err = import(job, [&](std::int64_t done, std::int64_t total) {
        Report(progress, artifact.ID, "preparing", done, total);
        // Returning false asks the importer to stop, so cancellation is noticed at its progress
        // calls.
        return !ctx.Done();
      });
      if (err != nullptr) {
        std::error_code ec;
        // A half-made file must not stay beside the finished ones.
        fs::remove(out, ec);
        // Cancellation comes back as itself in both forms, from the context or from the importer's
        // own error; other failures become an import problem with the importer's text.
        if (ctx.Done()) return Cancelled("import cancelled");
        const auto* coded = support::FindIn<domain::Error>(err);
        if (coded != nullptr && coded->Code() == ErrorCode::kCancelled) return err;
        Trouble t;
        t.Text = support::MessageOf(err);
        t.Cause = "download_import";
        return Troubled(ErrorCode::kProvisioningFailed, "import", t);
      }
      std::error_code ec;
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write, ec);
      auto digest = support::HashFile(out.string());
      if (!digest) return Provisioning("staging write");
      // A made file has no pinned digest to compare with, so the one computed here is recorded and
      // InstalledFiles holds the file to it from then on.
      marker.files[name] = *digest;
      // Ties the made file to its checkpoint: with another revision in the catalogue,
      // InstalledFiles refuses the old file and it is made again.
      marker.checkpoints[name] = CheckpointDigest(c);
    }
    return nullptr;
  };
  // The checkpoint is not needed once the made file is in.
  plan.published = [this, artifact] {
    for (const auto& [key, file] : artifact.Files) {
      std::error_code ec;
      if (!file.Checkpoint.empty()) fs::remove_all(CheckpointFolder(artifact, key), ec);
    }
  };
  plan.check = [this, artifact] { return Installed(artifact); };
  return plan;
}

// Counts what a new attempt can use. A whole piece of 1000 and a piece of 500 with 200 partial
// bytes give Total 1500 and OnDisk 1200.
Store::Downloads Store::DownloadsOf(const std::vector<Piece>& pieces) {
  Downloads d;
  for (const Piece& piece : pieces) {
    d.Total += piece.size;
    if (SizeOf(piece.dest) == piece.size) {
      d.OnDisk += piece.size;
      continue;
    }
    const std::int64_t partial = SizeOf(piece.dest.string() + ".partial");
    // The same range that FetchFrom resumes from; a partial as large as the piece would be started
    // again, so it counts as nothing.
    if (partial > 0 && partial < piece.size) d.OnDisk += partial;
  }
  return d;
}

// Carries a plan from checks to publication. Everything that can be refused without the network
// comes first, and the published folder is not touched until Publish.
Result<std::string> Store::Install(const support::Context& ctx, const Plan& plan, const Progress& progress) {
  if (plan.refused != nullptr) return support::Fail(plan.refused);
  const Downloads before_start = DownloadsOf(plan.pieces);
  // Offline is no obstacle when every byte is on disk; the making and publishing steps can then go
  // on.
  if (Offline && before_start.OnDisk < before_start.Total) return support::Fail(Provisioning("offline"));
  // Refused before any byte is fetched when the download and what is made of it cannot fit.
  auto room = [&](Trouble t) {
    // Counted again at the time of the failure, so the figures include what this run has already
    // fetched.
    const Downloads d = DownloadsOf(plan.pieces);
    t.NeedBytes = d.Total - d.OnDisk + plan.made;
    t.FreeBytes = FreeBytes();
    t.Folder = Root;
    t.KeptBytes = d.OnDisk;
    return t;
  };
  {
    // With 300 to fetch, 100 of it on disk and 250 to be made, 450 are needed. A free space of -1
    // means it could not be found out, and the install goes on.
    const std::int64_t need = before_start.Total - before_start.OnDisk + plan.made, free = FreeBytes();
    if (free >= 0 && need > free) {
      Trouble t;
      t.Cause = "download_room";
      return support::Fail(Troubled(ErrorCode::kProvisioningFailed, "disk", room(t)));
    }
  }
  const fs::path downloads = fs::path(Root) / ".downloads";
  if (MakeFolder(Root) != nullptr || MakeFolder(downloads) != nullptr) return support::Fail(Provisioning("cache directory"));
  // Every file, smallest first, each checked as soon as it is whole: a file that does not match
  // stops the download before the large ones, and what matched is kept for the next try.
  std::vector<Piece> pieces = plan.pieces;
  // Sorting the copy leaves the plan as it was; the stable sort keeps catalogue order among pieces
  // of equal size.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.size < b.size; });
  std::int64_t before = 0;
  for (const Piece& piece : pieces) {
    if (MakeFolder(piece.dest.parent_path()) != nullptr) return support::Fail(Provisioning("cache directory"));
    // Turns the progress of one piece into progress of the whole: after a first piece of 100, byte
    // 50 of a second piece of 400 is reported as 150 of 500. `before` is captured by value, so it
    // stays fixed for this piece.
    const Progress shifted = [&, before](const std::string&, const Phase& phase, std::int64_t done, std::int64_t) {
      Report(progress, plan.id, phase, before + done, plan.total);
    };
    if (Err err = Fetch(ctx, plan.id, piece.url, piece.size, shifted, piece.dest.string(), piece.sha256)) {
      const auto* coded = support::FindIn<domain::Error>(err);
      // A cancellation, or an error without a code, goes up as it is; the facts below are for
      // failures that are explained to the user.
      if (coded == nullptr || coded->Code() == ErrorCode::kCancelled) return support::Fail(err);
      Trouble t = TroubleOf(err);
      t.File = piece.file;
      if (t.Cause == "download_full") {
        // The disk filled up in spite of the earlier check, so the needed and free bytes are
        // worked out afresh.
        t = room(t);
      } else {
        t.KeptBytes = DownloadsOf(plan.pieces).OnDisk;
      }
      if (t.Cause == "download_oversized") t.PinnedBytes = piece.size;
      // For a digest mismatch the detail names the model and the file; other failures keep their
      // own detail.
      const std::string detail = t.Cause == "download_digest" ? plan.id + " " + piece.file : coded->Detail();
      return support::Fail(Troubled(coded->Code(), detail, t));
    }
    // Added for pieces that were already on disk too, so the total ends at the sum of all pieces.
    before += piece.size;
  }
  // Placed in Root, beside the target, because a rename cannot cross file systems.
  Staging staging{fs::path(Root) / StagingName(plan.id)};
  {
    std::error_code ec;
    if (!fs::create_directory(staging.path, ec) || ec) {
      // The folder was not made by this call, so the path is cleared to keep the guard from
      // removing it.
      staging.path.clear();
      return support::Fail(Provisioning("staging"));
    }
    fs::permissions(staging.path, fs::perms::owner_all, ec);
  }
  MarkerData marker{plan.id, "", {}, {}};
  if (plan.make) {
    // On an error the guard removes the staging folder, along with whatever was moved into it.
    if (Err err = plan.make(ctx, staging.path, marker, progress)) return support::Fail(err);
  }
  if (Err err = WriteMarker(staging.path, marker)) return support::Fail(err);
  if (Err err = Publish(staging.path, fs::path(Root) / plan.id)) return support::Fail(err);
  // The folder now lives under the model's name, so the guard has nothing left to remove.
  staging.path.clear();
  // After Publish, so that the sources are still there for another try if publishing fails.
  if (plan.published) plan.published();
  // Checked once more before "ready" is reported.
  auto folder = plan.check ? plan.check() : Result<std::string>((fs::path(Root) / plan.id).string());
  if (!folder) return folder;
  Report(progress, plan.id, "ready", plan.total, plan.total);
  return folder;
}

// The name is checked first because the removal is recursive: an ID such as ".." would reach
// outside Root. Removing a model that is not there succeeds.
Err Store::Remove(const models::Artifact& artifact) {
  if (!PlainName(artifact.ID)) return Unverified(artifact.ID);
  std::error_code ec;
  fs::remove_all(fs::path(Root) / artifact.ID, ec);
  return ec ? support::Wrap("remove " + artifact.ID, support::NewError(ec.message())) : nullptr;
}

// The marker must name this model and list each file with its pinned digest, and the file itself
// must match in size and hash. A new pin in the catalogue therefore fails here and leads to a new
// install.
Result<std::string> Store::InstalledRewriter(const models::FileModel& model) {
  if (!PlainName(model.ID)) return support::Fail(Unverified(model.ID));
  const fs::path folder = fs::path(Root) / model.ID;
  const auto marker = ReadMarker(folder);
  if (!marker) return support::Fail(domain::Fail(ErrorCode::kModelMissing, model.ID));
  if (!marker->first || marker->second.artifact != model.ID) return support::Fail(Unverified(model.ID));
  for (const auto& [name, file] : model.Files) {
    if (!PlainName(name)) return support::Fail(Unverified(model.ID + " " + name));
    const fs::path path = folder / name;
    const auto listed = marker->second.files.find(name);
    if (SizeOf(path) != file.SizeBytes || listed == marker->second.files.end() || listed->second != file.SHA256) {
      return support::Fail(Unverified(model.ID + " " + name));
    }
    auto digest = support::HashFile(path.string());
    if (!digest || *digest != file.SHA256) return support::Fail(Unverified(model.ID + " " + name));
  }
  return folder.string();
}


// Removes the published folder; partial or finished pieces in the downloads folder stay.
Err Store::RemoveRewriter(const models::FileModel& model) {
  if (!PlainName(model.ID)) return Unverified(model.ID);
  std::error_code ec;
  fs::remove_all(fs::path(Root) / model.ID, ec);
  return ec ? support::NewError("remove " + model.ID + ": " + ec.message()) : nullptr;
}

// The digest part gives each checkpoint its own folder, so files of two revisions never mix.
// PlanOf, the importer step and Discard must all get the same path, which is why it is worked out
// here alone. `key` must exist in the artifact, as `at` throws otherwise.
std::string Store::CheckpointFolder(const models::Artifact& artifact, const std::string& key) {
  const models::Checkpoint& c = artifact.Files.at(key).Checkpoint;
  return (fs::path(Root) / ".downloads" / (artifact.ID + "-" + CheckpointDigest(c).substr(0, 16))).string();
}

// A FreeSpace function, when set, answers instead of the file system. `available` is the room open
// to ordinary users, which may be less than what is free. Gives -1 when it cannot be found out.
std::int64_t Store::FreeBytes() {
  if (FreeSpace) return FreeSpace(Root);
  std::error_code ec;
  const fs::space_info info = fs::space(Existing(Root), ec);
  return ec ? -1 : static_cast<std::int64_t>(info.available);
}


// The same sum Install checks against the free space, for asking before an install. It is 0 for a
// model that passes Installed, which means hashing its files on each call.
std::int64_t Store::NeededBytes(const models::Artifact& artifact) {
  if (Installed(artifact)) return 0;
  const Plan plan = PlanOf(artifact);
  const Downloads d = DownloadsOf(plan.pieces);
  return d.Total - d.OnDisk + plan.made;
}

// What an interrupted download has left to resume from; 0 once the model is installed, even if
// pieces remain.
std::int64_t Store::FetchedBytes(const models::Artifact& artifact) {
  if (Installed(artifact)) return 0;
  return DownloadsOf(PlanOf(artifact).pieces).OnDisk;
}

// Drops the fetched pieces, whole or partial, and leaves the published model alone. Files that are
// not there are passed over, and errors are ignored.
void Store::Discard(const models::Artifact& artifact) {
  const Plan plan = PlanOf(artifact);
  std::error_code ec;
  for (const Piece& piece : plan.pieces) {
    fs::remove(piece.dest, ec);
    fs::remove(piece.dest.string() + ".partial", ec);
  }
  // A checkpoint's folder goes with its files.
  for (const auto& [key, file] : artifact.Files) {
    // The ID is part of the folder's path, so it is checked before a recursive removal; PlanOf may
    // have refused it without stopping this loop.
    if (!file.Checkpoint.empty() && PlainName(artifact.ID)) fs::remove_all(CheckpointFolder(artifact, key), ec);
  }
}

// The check for artifacts with at least one made file. Plain files are held to the catalogue's
// size and digest, made files to the digest in the marker.
Result<std::string> Store::InstalledFiles(const models::Artifact& artifact) {
  if (!PlainName(artifact.ID)) return support::Fail(Unverified(artifact.ID));
  const fs::path folder = fs::path(Root) / artifact.ID;
  const auto marker = ReadMarker(folder);
  if (!marker) return support::Fail(domain::Fail(ErrorCode::kModelMissing, artifact.ID));
  if (!marker->first || marker->second.artifact != artifact.ID) return support::Fail(Unverified(artifact.ID));
  for (const auto& [key, file] : artifact.Files) {
    const std::string name = FileName(file);
    if (!PlainName(name)) return support::Fail(Unverified(artifact.ID + " " + key));
    const fs::path path = folder / name;
    const auto listed = marker->second.files.find(name);
    if (listed == marker->second.files.end()) return support::Fail(Unverified(artifact.ID + " " + key));
    std::string expected = file.SHA256;
    if (!file.Checkpoint.empty()) {
      // Made here: sealed with the digest computed at import, and only for this checkpoint.
      const auto made = marker->second.checkpoints.find(name);
      if (made == marker->second.checkpoints.end() || made->second != CheckpointDigest(file.Checkpoint)) {
        return support::Fail(Unverified(artifact.ID + " " + key));
      }
      // The catalogue's size and digest are not compared for a made file; what counts is that it
      // is unchanged since the import.
      expected = listed->second;
    } else if (SizeOf(path) != file.SizeBytes || listed->second != file.SHA256) {
      return support::Fail(Unverified(artifact.ID + " " + key));
    }
    auto digest = support::HashFile(path.string());
    if (!digest || *digest != expected) return support::Fail(Unverified(artifact.ID + " " + key));
  }
  return folder.string();
}


}  // namespace tovami::provision
