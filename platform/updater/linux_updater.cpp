/*
 * Swaps an installed program folder for a signed release and keeps the switch recoverable after a
 * stop. Check compares the feed's manifest with the running version; Prepare downloads, verifies
 * and unpacks the package into a stage folder; the stage's Apply renames the old folder aside and
 * the payload in, and Acknowledge clears the leftovers. The updater and its stages share one
 * state, with a mutex and a journal that names the current step. Recover settles that journal,
 * under the mutex, before the other stage and feed work goes on.
 */
#include "platform/updater/linux_updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/support/json.h"
#include "platform/process/process_start.h"
#include "platform/stored_files.h"

namespace tovami::platform {

namespace fs = std::filesystem;
using support::Err;
using support::Fail;
using support::NewError;
using support::Result;

// Held by shared pointer from the updater and from each Stage, so a stage may outlive its updater
// and both still lock the same mutex.
struct LinuxUpdater::Shared {
  LinuxUpdaterConfig config;
  std::mutex mu;  // one journal operation at a time
  std::string work;
  std::string Journal() const { return work + "/journal.json"; }
  std::string Previous() const { return work + "/previous"; }
  // Apply calls this with mu held, after the journal records the step. A callback that calls a
  // locking method of the updater or a stage on the same thread would deadlock.
  void Step(const std::string& step) {
    if (config.on_step) config.on_step(step);
  }
};

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Apply writes a step before the rename it announces, so after a stop the journal tells Recover
// which rename may have happened. Without sync, a power loss could leave the rename on disk but
// not its step.
Err WriteJournal(const std::string& path, const std::string& stage, const std::string& step) {
  support::Json j = {{"stage", stage}, {"step", step}};
  return WriteReplacing(path, j.dump(), WriteOptions{.temp_prefix = ".journal-", .temp_suffix = "", .sync = true,
                                                     .make_dirs = true});
}

// The stage field is the stage folder, not its record file; step is one of moving-old, moving-new
// and applied, and Recover reports another value as needs-recovery.
struct JournalState {
  std::string stage, step;
};

// The journal, if any; a journal that cannot be read is itself a transaction in need of help.
Result<std::optional<JournalState>> ReadJournal(const std::string& path) {
  if (!Exists(path)) return std::optional<JournalState>();
  auto text = ReadCapped(path, 65536);
  if (!text) return Fail(support::Wrap("read update journal", ErrNeedsRecovery()));
  auto j = support::ParseJson(*text);
  if (!j || !j->is_object() || !(*j)["stage"].is_string() || !(*j)["step"].is_string()) {
    return Fail(support::Wrap("update journal unreadable", ErrNeedsRecovery()));
  }
  return std::optional<JournalState>(JournalState{(*j)["stage"], (*j)["step"]});
}

Err Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Both paths must lie on one file system, since a rename does not copy. Null is returned on
  // success, so a caller's if (Rename(...)) is the failure branch.
  fs::rename(from, to, ec);
  if (ec) return NewError("move " + from + ": " + ec.message());
  return nullptr;
}

// Completes or undoes an interrupted switch. What cannot be settled is needs-recovery.
Err Recover(LinuxUpdater::Shared& s) {
  // The caller holds mu. The journal gives the last step begun, and which of install, previous and
  // payload exist shows how far it got.
  auto j = ReadJournal(s.Journal());
  if (!j) return j.error();
  if (!*j) return nullptr;
  const auto& [stage, step] = **j;
  const std::string& install = s.config.install;
  std::string payload = stage + "/payload";
  auto stuck = [&](const std::string& why) { return support::Wrap("update switch " + why, ErrNeedsRecovery()); };
  std::error_code ec;
  if (step == "applied") return nullptr;
  if (step == "moving-old") {
    // If the stop came before the rename, install is still there and only the journal has to go.
    // If it came after, install is missing and previous is moved back.
    if (!Exists(install)) {
      if (!Exists(s.Previous())) return stuck("lost the installed program");
      if (Rename(s.Previous(), install)) return stuck("could not restore the installed program");
    }
  } else if (step == "moving-new") {
    // Apply moves payload to install in one rename, so install present with payload gone shows
    // that the rename happened.
    if (Exists(install) && !Exists(payload)) {
      // The new version is already in place: finish.
      if (WriteJournal(s.Journal(), stage, "applied")) return stuck("could not record completion");
      return nullptr;
    }
    // Going back needs install missing and both previous and payload present; for another mix
    // nothing is moved and the journal stays.
    if (Exists(install) || !Exists(s.Previous()) || !Exists(payload)) return stuck("left an unknown state");
    if (Rename(s.Previous(), install)) return stuck("could not restore the installed program");
  } else {
    return stuck("step unknown");
  }
  fs::remove(s.Journal(), ec);
  if (ec) return stuck("journal could not be removed");
  return nullptr;
}

class Stage : public PreparedUpdate {
 public:
  Stage(std::shared_ptr<LinuxUpdater::Shared> s, std::string dir, std::string version)
      : s_(std::move(s)), dir_(std::move(dir)), version_(std::move(version)) {}

  Err Acknowledge() override {
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return err;
    if (!AppliedLocked()) return NewError("update not applied");
    std::error_code ec;
    // The journal goes last: if a removal fails, it still says applied and a second Acknowledge
    // can carry on, since removing an absent folder is no error.
    fs::remove_all(s_->Previous(), ec);
    if (ec) return NewError("remove previous version: " + ec.message());
    fs::remove_all(dir_, ec);
    if (ec) return NewError("remove stage: " + ec.message());
    fs::remove(s_->Journal(), ec);
    if (ec) return NewError("remove update journal: " + ec.message());
    return nullptr;
  }
  bool Applied() override {
    std::lock_guard lock(s_->mu);
    return !Recover(*s_) && AppliedLocked();
  }
  Err Apply() override {
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return err;
    // Recover succeeds with a journal left behind only for an applied switch, so one found here
    // belongs to an update not yet acknowledged, this stage's or another's.
    if (Exists(s_->Journal())) return support::Wrap("another update is being completed", ErrNeedsRecovery());
    std::string payload = dir_ + "/payload";
    if (!Exists(payload)) return NewError("staged update is incomplete");
    std::error_code ec;
    fs::remove_all(s_->Previous(), ec);
    if (ec) return NewError("remove previous version: " + ec.message());
    const std::string& install = s_->config.install;
    if (Err err = WriteJournal(s_->Journal(), dir_, "moving-old")) return err;
    s_->Step("moving-old");
    if (Err err = Rename(install, s_->Previous())) return Undo(err);
    // Until this write succeeds the journal still says moving-old with install missing, a state
    // that Recover settles by moving previous back.
    if (Err err = WriteJournal(s_->Journal(), dir_, "moving-new")) return Undo(err);
    s_->Step("moving-new");
    if (Err err = Rename(payload, install)) return Undo(err);
    if (Err err = WriteJournal(s_->Journal(), dir_, "applied")) return Undo(err);
    s_->Step("applied");
    return nullptr;
  }
  Err Discard() override {
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return err;
    if (auto j = ReadJournal(s_->Journal()); j && *j && (*j)->stage == dir_) {
      return NewError("an applied update cannot be discarded");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) return NewError("remove stage: " + ec.message());
    return nullptr;
  }
  std::string Path() override { return dir_ + "/stage.json"; }
  std::string Version() override { return version_; }

 private:
  // Expects mu to be held and does not call Recover; callers do that first, so a finished but
  // unrecorded switch is seen as applied.
  bool AppliedLocked() {
    auto j = ReadJournal(s_->Journal());
    return j && *j && (*j)->stage == dir_ && (*j)->step == "applied";
  }
  // A failed step of a live switch: undo at once; when that fails the journal stays.
  Err Undo(Err cause) {
    if (Err err = Recover(*s_)) return support::Wrap(support::MessageOf(cause), err);
    return cause;
  }
  std::shared_ptr<LinuxUpdater::Shared> s_;
  std::string dir_, version_;
};

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Returns null for text that is not a PEM public key and for a key of another type than Ed25519.
// The memory BIO reads pem in place, so pem must outlive it.
PKey LoadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  PKey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

bool Verify(const std::string& pem, const std::string& data, const std::string& sig) {
  PKey key = LoadKey(pem);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the whole text is verified in one call.
  // Only a return of 1 is a match; 0 and negative values are failures.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

struct Manifest {
  std::string version, notes, package, sha256;
  std::int64_t size = 0;
};

Result<std::string> Fetch(const LinuxUpdaterConfig& c, const support::Context& ctx, const std::string& url) {
  auto resp = c.http->Send(ctx, HttpRequest{.method = "GET", .url = url, .headers = {}, .body = ""});
  if (!resp) return Fail(resp.error());
  // A 404 becomes ErrNoRelease so that callers can tell an empty channel from a failing feed. Each
  // path that got a response closes its body.
  if (resp->status == 404) {
    resp->body->Close();
    return Fail(ErrNoRelease());
  }
  if (resp->status < 200 || resp->status > 299) {
    resp->body->Close();
    return Fail(NewError("update feed answered " + std::to_string(resp->status)));
  }
  auto body = ReadAll(*resp->body, kManifestLimit);
  resp->body->Close();
  return body;
}

std::string ChannelURL(const LinuxUpdaterConfig& c, bool prerelease) {
  std::string base = c.feed;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (prerelease ? "/beta/" : "/stable/");
}

Result<Manifest> FetchManifest(const LinuxUpdaterConfig& c, const support::Context& ctx, bool prerelease) {
  std::string base = ChannelURL(c, prerelease);
  auto text = Fetch(c, ctx, base + "manifest.json");
  if (!text) return Fail(text.error());
  auto sig = Fetch(c, ctx, base + "manifest.json.sig");
  // A manifest without its signature file must not look like an empty channel, so that 404 is
  // given another error.
  if (!sig) return Fail(support::IsIn(sig.error(), *ErrNoRelease()) ? NewError("update manifest unsigned") : sig.error());
  // Checked over the raw bytes before parsing, so the fields of a manifest that fails here are not
  // used.
  if (!Verify(c.public_key, *text, *sig)) return Fail(NewError("update manifest signature invalid"));
  auto j = support::ParseJson(*text, kManifestLimit);
  Manifest m;
  try {
    if (!j || !j->is_object()) throw std::runtime_error("not an object");
    m.version = j->at("version").get<std::string>();
    m.notes = j->value("notes", "");
    m.package = j->at("package").get<std::string>();
    m.size = j->at("size").get<std::int64_t>();
    m.sha256 = j->at("sha256").get<std::string>();
  } catch (const std::exception&) {
    return Fail(NewError("update manifest malformed"));
  }
  // The package is a file of the channel folder, never a path elsewhere.
  if (m.version.empty() || m.package.empty() || m.package.find('/') != std::string::npos ||
      m.package.find("..") != std::string::npos || m.size <= 0 || m.sha256.size() != 64) {
    // A SHA-256 in hex is 32 bytes of two digits, hence 64 characters. A package name such as a..b
    // is refused too, since the test looks for the two dots anywhere.
    return Fail(NewError("update manifest malformed"));
  }
  return m;
}

bool Inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Compares whole path parts: a/../b is refused, while a..b/c passes.
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

Err Unpack(const std::string& file, const std::string& into) {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  Err err;
  if (archive_read_open_filename(a, file.c_str(), 65536) != ARCHIVE_OK) {
    err = NewError(std::string("open update package: ") + archive_error_string(a));
  }
  while (!err) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      err = NewError(std::string("read update package: ") + archive_error_string(a));
      break;
    }
    // Entries are placed under `into`, so each name must stay inside it.
    const char* name = archive_entry_pathname(e);
    if (!name || !Inside(name)) {
      err = NewError("update package names a path outside its folder");
      break;
    }
    std::string path = into + "/" + name;
    archive_entry_set_pathname(e, path.c_str());
    if (const char* link = archive_entry_hardlink(e)) {
      // A hard link's target is a name within the archive, so it needs the same check and prefix
      // as the entry's own name.
      if (!Inside(link)) {
        err = NewError("update package names a path outside its folder");
        break;
      }
      std::string target = into + "/" + link;
      archive_entry_set_hardlink(e, target.c_str());
    }
    if (archive_write_header(out, e) != ARCHIVE_OK) {
      err = NewError(std::string("unpack update package: ") + archive_error_string(out));
      break;
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        // Marks a failed write in r, so that r is ARCHIVE_EOF below only if the entry's blocks
        // were all both read and written.
        r = ARCHIVE_FATAL;
        break;
      }
    }
    if (r != ARCHIVE_EOF) err = NewError("unpack update package: damaged data");
    if (!err && archive_write_finish_entry(out) != ARCHIVE_OK) err = NewError("unpack update package: write failed");
  }
  archive_read_free(a);
  archive_write_free(out);
  return err;
}

}  // namespace

// Compares dot-separated numbers, not text: 1.10 gives {1, 10} and beats 1.9. The shorter list is
// padded with zeros, so 1.2 equals 1.2.0. Each part is read up to its first non-digit, so 1.2-beta
// counts as 1.2.
bool NewerVersion(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::stringstream ss(v);
    std::string p;
    while (std::getline(ss, p, '.')) out.push_back(std::strtol(p.c_str(), nullptr, 10));
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  pa.resize(std::max(pa.size(), pb.size()));
  pb.resize(pa.size());
  return pa > pb;
}

LinuxUpdater::LinuxUpdater(LinuxUpdaterConfig config) : s_(std::make_shared<Shared>()) {
  s_->config = std::move(config);
  if (!s_->config.http) s_->config.http = std::make_shared<HttpClient>();
  s_->work = WorkFolder();
}

// Install /opt/app/ gives /opt/.app-update. Being a sibling of install keeps the renames on one
// file system unless install is itself a mount point.
std::string LinuxUpdater::WorkFolder() const {
  std::string install = s_->config.install;
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  return DirName(install) + "/." + BaseName(install) + "-update";
}

bool LinuxUpdater::Enabled() {
  const auto& c = s_->config;
  if (c.feed.empty() || !LoadKey(c.public_key) || !c.release || c.install.empty()) return false;
  std::string probe = DirName(s_->work) + "/.tovami-probe-XXXXXX";
  // Apply renames entries in this parent folder, so creating a folder there tests the needed write
  // access. mkdtemp fills in the X's in place, and rmdir then gets the real name.
  if (!mkdtemp(probe.data())) return false;
  rmdir(probe.c_str());
  return true;
}

Result<std::optional<UpdateInfo>> LinuxUpdater::Check(const support::Context& ctx, bool prerelease) {
  if (!Enabled()) return Fail(ErrUpdatesDisabled());
  {
    // The lock covers only the recovery, so a slow feed does not hold up stage operations.
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return Fail(err);
  }
  auto m = FetchManifest(s_->config, ctx, prerelease);
  if (!m) return Fail(m.error());
  if (!NewerVersion(m->version, s_->config.version)) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{m->version, m->notes, prerelease});
}

Result<std::shared_ptr<PreparedUpdate>> LinuxUpdater::Prepare(const support::Context& ctx, const UpdateInfo& update,
                                                               ProgressFunc progress) {
  if (!Enabled()) return Fail(ErrUpdatesDisabled());
  {
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return Fail(err);
  }
  auto m = FetchManifest(s_->config, ctx, update.Prerelease);
  if (!m) return Fail(m.error());
  // The manifest is fetched anew because UpdateInfo carries no size or checksum; a different
  // version now would not be the one the caller asked for.
  if (m->version != update.Version) return Fail(NewError("update feed changed during the download"));
  if (Err err = MakePrivateDirs(s_->work)) return Fail(err);
  std::string dir = s_->work + "/stage-XXXXXX";
  if (!mkdtemp(dir.data())) return Fail(NewError("create update stage failed"));
  auto fail = [&](Err err) -> Result<std::shared_ptr<PreparedUpdate>> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Fail(err);
  };
  std::string package = dir + "/package";
  auto resp = s_->config.http->Send(ctx, HttpRequest{.method = "GET", .url = ChannelURL(s_->config, update.Prerelease) + m->package,
                                                     .headers = {}, .body = ""});
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    resp->body->Close();
    return fail(NewError("update package answered " + std::to_string(resp->status)));
  }
  {
    std::ofstream out(package, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
      resp->body->Close();
      return fail(NewError("checksum unavailable"));
    }
    std::int64_t done = 0;
    char buf[65536];
    while (true) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n) {
        resp->body->Close();
        return fail(n.error());
      }
      if (*n == 0) break;
      done += static_cast<std::int64_t>(*n);
      // Tested before writing, so the file never grows past the manifest size: at 100000, reads of
      // 65536 and 34464 pass and one more byte fails.
      if (done > m->size) {
        resp->body->Close();
        return fail(NewError("update package larger than its manifest says"));
      }
      EVP_DigestUpdate(sha.get(), buf, *n);
      out.write(buf, static_cast<std::streamsize>(*n));
      if (progress) progress(done, m->size);
    }
    resp->body->Close();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
    out.close();
    if (!out) return fail(NewError("write update package failed"));
    if (done != m->size) return fail(NewError("update package truncated"));
    std::string want = m->sha256;
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (Hex(digest, sizeof digest) != want) return fail(NewError("update package checksum mismatch"));
  }
  std::error_code ec;
  fs::create_directory(dir + "/payload", ec);
  if (ec) return fail(NewError("create update payload folder failed"));
  if (Err err = Unpack(package, dir + "/payload")) return fail(err);
  fs::remove(package, ec);
  support::Json record = {{"version", m->version}, {"notes", m->notes}, {"sha256", m->sha256}};
  // Written last, since Open needs this record: a stage cut short earlier cannot be reopened.
  if (Err err = WriteReplacing(dir + "/stage.json", record.dump())) return fail(err);
  return std::shared_ptr<PreparedUpdate>(std::make_shared<Stage>(s_, dir, m->version));
}

Result<std::shared_ptr<PreparedUpdate>> LinuxUpdater::Open(const std::string& path) {
  std::string dir = DirName(path);
  // Only a stage.json in a stage- folder directly under the work folder passes, so a path
  // elsewhere does not become a stage that Discard could delete. The rfind at position 0 is a
  // starts-with test.
  if (BaseName(path) != "stage.json" || DirName(dir) != s_->work || BaseName(dir).rfind("stage-", 0) != 0) {
    return Fail(NewError("not an update stage record"));
  }
  {
    std::lock_guard lock(s_->mu);
    if (Err err = Recover(*s_)) return Fail(err);
  }
  auto text = ReadCapped(path, 65536);
  if (!text) return Fail(support::Wrap("read update stage", text.error()));
  auto j = support::ParseJson(*text);
  if (!j || !j->is_object() || !(*j)["version"].is_string() || (*j)["version"].get<std::string>().empty()) {
    return Fail(NewError("update stage record damaged"));
  }
  auto stage = std::make_shared<Stage>(s_, dir, (*j)["version"].get<std::string>());
  // Applied takes mu itself, so the lock above must have been released. Once applied, the payload
  // has been moved to install and its absence is expected.
  if (!stage->Applied() && !Exists(dir + "/payload")) return Fail(NewError("staged update is incomplete"));
  return std::shared_ptr<PreparedUpdate>(stage);
}

Err LinuxUpdater::RemoveStagesExcept(const std::vector<std::string>& keep) {
  std::lock_guard lock(s_->mu);
  std::error_code ec;
  if (!fs::is_directory(s_->work, ec)) return nullptr;
  std::string live;
  // The stage named in the journal is spared even if keep omits it, as Recover and Acknowledge may
  // still need it.
  if (auto j = ReadJournal(s_->Journal()); j && *j) live = (*j)->stage;
  Err first;
  for (const auto& entry : fs::directory_iterator(s_->work, ec)) {
    std::string dir = entry.path().string();
    if (entry.path().filename().string().rfind("stage-", 0) != 0 || dir == live) continue;
    if (std::find(keep.begin(), keep.end(), dir + "/stage.json") != keep.end()) continue;
    fs::remove_all(dir, ec);
    if (ec && !first) first = NewError("remove stage " + dir + ": " + ec.message());
  }
  return first;
}

Err LinuxUpdater::Relaunch(const std::vector<std::string>& args, const std::function<bool()>& may_quit) {
  if (may_quit && !may_quit()) return NewError("relaunch refused");
  std::string program = s_->config.install + "/" + s_->config.program;
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  for (int& fd : launch.stdio) fd = process::kInherited;
  pid_t pid;
  // Spawn returns an error number, 0 on success. Success leaves this process running; ending it is
  // up to the caller.
  if (int rc = process::Spawn(launch, pid); rc != 0) {
    return NewError("start " + program + ": " + std::strerror(rc));
  }
  return nullptr;
}

}  // namespace tovami::platform
