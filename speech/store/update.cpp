/*
 * Implements the update subcommand: it asks for the latest release, compares it with the running
 * version and, for a copy the installer put in place, downloads and runs that release's installer.
 * Control goes from run_update through is_installed_copy to run_installer, which fetches three
 * files into a temporary folder. The signature over the digest list is checked first, then the
 * script's digest against that list, and only then is a shell started. Failures along the way are
 * thrown, while a finished installer's status becomes the command's own.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/support/sha256.h"
#include "platform/speech/speech_store_os.h"
#include "speech/core/speech.h"
#include "speech/store/commands.h"
#include "speech/store/curl.h"
#include "speech/store/deployment.h"
#include "speech/store/folder.h"
#include "speech/store/release.h"
#include "speech/worker/terminal.h"

namespace speech::store {
namespace fs = std::filesystem;
namespace {

// The release's own files, by its tag: never a branch that moves after the release.
std::string release_file_address(const std::string& release, const std::string& file) {
  // A release page ending in "releases/latest" loses its last part, so release 1.2.0 and
  // install.sh give "releases/download/v1.2.0/install.sh". A page without that ending is used
  // whole.
  std::string base = deployment().release_page;
  const std::string latest = "/latest";
  if (base.size() >= latest.size() && base.compare(base.size() - latest.size(), latest.size(), latest) == 0) {
    base.resize(base.size() - latest.size());
  }
  return base + "/download/v" + release + "/" + file;
}

// Follows the XDG rule that a relative XDG_DATA_HOME is ignored, then falls back to .local/share
// under an absolute HOME. An empty result means there is no data folder, which is_installed_copy
// takes as "not installed".
std::string data_folder() {
  const std::string xdg = environment_value("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = environment_value("HOME");
  if (home.empty() || home.front() != '/') return {};
  return (fs::path(home) / ".local" / "share").string();
}

// A file that cannot be opened gives empty text rather than an error, so callers meet it as
// content that fails their checks.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void download(const std::string& address, const std::string& path) {
  // --fail turns an HTTP error into a nonzero exit status; without it the server's error page
  // would be saved as if it were the file. --max-time bounds each download at 120 seconds.
  const CurlOutcome outcome =
      run_curl({"--fail", "--location", "--silent", "--show-error", "--max-time", "120", "--output", path, address},
               "speech downloads the installer with the system's curl, which is not there; install curl and run this "
               "again",
               nullptr);
  if (outcome.status != 0) {
    // Trailing line breaks are dropped so that curl's message fits inside the parentheses of one
    // sentence.
    std::string err = outcome.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    throw io_failure("downloading " + address + " failed with curl's exit code " + std::to_string(outcome.status) +
                     (err.empty() ? "" : " (" + err + ")") + "; nothing was run; check the network and run this again");
  }
}

// Takes the signature as raw bytes and the key as PEM text, and accepts Ed25519 keys alone. A
// missing or unreadable key is a plain false, so the caller has one refusal to handle.
bool signature_verifies(const std::string& message, const std::string& signature, const std::string& key_pem) {
  if (key_pem.empty()) return false;
  // The memory BIO reads key_pem in place without copying it, so the string has to outlive the
  // BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestVerify and not through update calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so it is
  // compared with 1 and not tested as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Whether SHA256SUMS lists the digest for the file name (sha256sum's format).
bool listed(const std::string& sums, const std::string& digest, const std::string& name) {
  std::istringstream lines(sums);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A usable line has 64 hex digits, a space, and at least one more character, hence 66. The
    // comparison covers the whole digest string, so a digest of another length or letter case does
    // not match.
    if (line.size() < 66 || line.compare(0, 64, digest) != 0 || line[64] != ' ') continue;
    std::string file = line.substr(65);
    // sha256sum puts a second space (text) or a star (binary) before the name. Only that one
    // character goes: " install.sh" becomes "install.sh".
    if (!file.empty() && (file.front() == '*' || file.front() == ' ')) file.erase(0, 1);
    if (file == name) return true;
  }
  return false;
}

// Removes the folder and its contents on every way out of the owning scope, exceptions included.
// An empty path means no folder was made. The error code overload keeps the destructor from
// throwing.
struct TemporaryFolder {
  std::string path;
  ~TemporaryFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// True for a path such as /home/u/.local/share/Vosquet/1.2.0/speech: the right file name, a
// version as its folder, and the installed folder above that. Only the installed side is resolved
// through links here, so own has to arrive already resolved for the two to compare equal.
bool is_installed_copy(const std::string& own) {
  const std::string data = data_folder();
  if (data.empty()) return false;
  std::error_code ec;
  const fs::path installed = fs::canonical(fs::path(data) / "Vosquet", ec);
  if (ec) return false;
  const fs::path self(own);
  if (self.filename() != "speech") return false;
  if (self.parent_path().parent_path() != installed) return false;
  return is_version(self.parent_path().filename().string());
}

int run_installer(const std::string& release) {
  TemporaryFolder folder;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw io_failure("cannot find a folder for temporary files: " + ec.message());
  // create_directory returns false for a folder that already exists, so one left by another run is
  // passed over and the next number is tried, up to 100 names.
  for (int attempt = 0; attempt < 100 && folder.path.empty(); ++attempt) {
    const fs::path candidate = base / ("speech-update-" + std::to_string(tovami::platform::own_process_id()) + "-" +
                                       std::to_string(attempt));
    if (fs::create_directory(candidate, ec) && !ec) folder.path = candidate.string();
  }
  if (folder.path.empty()) throw io_failure("cannot make a folder for the installer in " + base.string());
  fs::permissions(folder.path, fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string script = (fs::path(folder.path) / "install.sh").string();
  const std::string sums = (fs::path(folder.path) / "SHA256SUMS").string();
  const std::string signature = (fs::path(folder.path) / "SHA256SUMS.sig").string();
  download(release_file_address(release, "install.sh"), script);
  download(release_file_address(release, "SHA256SUMS"), sums);
  download(release_file_address(release, "SHA256SUMS.sig"), signature);
  // The list is read once, so the text whose signature is checked is the very text in which the
  // digest is looked up.
  const std::string sums_text = read_file(sums);
  if (!signature_verifies(sums_text, read_file(signature), deployment().release_key)) {
    throw worker::Failure("unsupported", "",
                          "the SHA256SUMS of Vosquet " + release +
                              " does not carry a signature by the release key built into this speech, so its installer "
                              "was not run; install the release from " + deployment().release_page + " by hand");
  }
  // This comes after the signature check because the list says nothing about the script until its
  // signature holds. A script that cannot be hashed is refused like one that is not listed.
  const auto digest = tovami::support::HashFile(script);
  if (!digest || !listed(sums_text, *digest, "install.sh")) {
    throw worker::Failure("unsupported", "",
                          "the installer of Vosquet " + release +
                              " is not listed in its signed SHA256SUMS, so it was not run; install the release from " +
                              deployment().release_page + " by hand");
  }
  try {
    // The script is an argument to sh, so the downloaded file needs no execute permission. The
    // temporary folder outlives the wait, since its destructor runs on return.
    tovami::platform::SpawnedProgram shell("/bin/sh", {script, "--no-modify-path"}, false);
    uint32_t status = 1;
    // A failed wait leaves no status to pass on, so it is reported as 1.
    if (!shell.wait(-1, status)) status = 1;
    return static_cast<int>(status);
  } catch (const std::system_error& e) {
    throw io_failure("cannot start /bin/sh to run the installer (" + e.code().message() + ")");
  }
}

worker::Subcommand update_command() {
  // The help text takes the host from the deployment when this is called, so set_deployment has to
  // run earlier for a changed host to show.
  worker::Subcommand s;
  s.name = "update";
  s.usage = "update [--check]";
  s.summary = "install the latest release of Vosquet, or say whether one is out";
  s.help = "Asks " + deployment().release_host +
           " for the latest release of Vosquet. When it is later than this one and this speech is the one\nVosquet's "
           "installer put in place, runs the installer, which downloads it, checks it against the release's\nSHA256SUMS "
           "and replaces this version, and exits with the installer's status. A speech built from source or put\n"
           "elsewhere is left alone, with a failure that says how to update it. Messages go to stderr.";
  s.options = {{"--check", "", false, "only say whether a later release is out, and install nothing"}};
  s.least_positionals = 0;
  s.most_positionals = 0;
  s.run = run_update;
  s.notice = worker::ReleaseNotice::never;
  return s;
}

// Exit status 0 covers an up-to-date copy, a copy later than the release, and --check whatever it
// finds; scripts have to read the message to tell them apart. A later release with a copy the
// installer did not place is a failure.
int run_update(const worker::ParsedCommand& command, std::ostream&) {
  const std::string current = speech_version();
  const std::string latest = query_latest_release();
  if (is_later(latest, current)) {
    if (command.has("--check")) {
      std::fprintf(stderr, "%s\n",
                   worker::paint(2, notice_text(latest) + "; speech update installs it", worker::Stream::error).c_str());
      return 0;
    }
    const std::string own = tovami::platform::own_executable_path();
    if (own.empty()) throw io_failure("cannot find where this speech is (/proc/self/exe cannot be read)");
    if (is_installed_copy(own)) {
      std::fprintf(stderr, "%s; running the installer\n", notice_text(latest).c_str());
      // Flushed before the shell starts, so this line comes ahead of the installer's own output.
      std::fflush(stderr);
      return run_installer(latest);
    }
    throw worker::Failure("unsupported", "",
                          notice_text(latest) + ", but this speech, " + own +
                              ", was not put in place by Vosquet's installer, so speech update leaves it alone; install "
                              "the release from " + deployment().release_page +
                              ", or pull and build Vosquet again if you built it from source");
  }
  // Not later but different means this copy is ahead, for example 1.3.0 while the latest release
  // is 1.2.0.
  if (latest != current) {
    std::fprintf(stderr, "this is Vosquet %s, and the latest release is %s\n", current.c_str(), latest.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", worker::marked(0, "Vosquet " + current + " is the latest release").c_str());
  return 0;
}

}  // namespace speech::store
