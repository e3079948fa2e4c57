/*
 * Keeps each credential as one sealed file whose name is derived from the target. Write joins the
 * three fields into a record, seals it and replaces the file; Read undoes these steps and checks
 * that the record belongs to the target asked for. The store made by CurrentUserCredentialStore
 * builds a sealed store for each operation and forwards to it.
 */
#include "platform/credential_store.h"

#include <openssl/sha.h>

#include <cstdlib>

#include "platform/data_dir.h"
#include "platform/stored_files.h"

namespace tovami::platform {
namespace {

// A sealed record: target NUL user NUL secret. Names cannot hold NUL; the secret may.
constexpr std::int64_t kMaxFileBytes = 64 * 1024;

// Each byte gives two digits, high half first: 0xa7 becomes "a7". The name is thus 64 digits plus
// ".cred", with no slash whatever the target holds.
std::string FileName(const std::string& target) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out + ".cred";
}

// No record is kept in memory, so two instances over one folder with the same key see each other's
// writes.
class SealedCredentialStore : public CredentialStore {
 public:
  SealedCredentialStore(std::string folder, std::shared_ptr<KeyProtection> protection)
      : folder_(std::move(folder)), protection_(std::move(protection)) {}

  support::Err Write(const Credential& c) override {
    // The NUL bytes separate the fields, so one inside the target or user would move the
    // boundaries when the record is read back.
    if (c.target.empty() || c.target.find('\0') != std::string::npos || c.user.find('\0') != std::string::npos)
      return support::NewError("invalid credential name");
    if (c.secret.size() > kCredentialMaxSecretBytes)
      return support::NewError("credential secret exceeds " + std::to_string(kCredentialMaxSecretBytes) + " bytes");
    std::string record = c.target;
    record += '\0';
    record += c.user;
    record += '\0';
    record += c.secret;
    // Sealing comes before the folder or file is touched, so a failure here leaves the stored
    // credential as it was.
    auto blob = protection_->Protect(record);
    if (!blob) return support::Wrap("seal credential", blob.error());
    if (support::Err e = EnsurePrivateDir(folder_)) return e;
    WriteOptions options;
    options.temp_prefix = ".tmp-";
    return WriteReplacing(JoinPath(folder_, FileName(c.target)), *blob, options);
  }

  support::Result<Credential> Read(const std::string& target) override {
    auto blob = ReadCapped(JoinPath(folder_, FileName(target)), kMaxFileBytes);
    if (!blob) {
      // Only a missing file becomes ErrCredentialNotFound; other read failures are passed on, so a
      // caller can tell "none stored" from "cannot be read".
      if (IsNotFound(blob.error())) return support::Fail(ErrCredentialNotFound());
      return support::Fail(blob.error());
    }
    if (static_cast<std::int64_t>(blob->size()) > kMaxFileBytes)
      return support::Fail(support::NewError("credential file is oversized"));
    auto record = protection_->Unprotect(*blob);
    if (!record) return support::Fail(support::Wrap("unseal credential", record.error()));
    // For target "t", user "u" and secret "x\0y", a is 1 and b is 3, and the secret is everything
    // from index 4, its own NUL included.
    std::size_t a = record->find('\0');
    // Without the check on a, npos + 1 would wrap to 0 and the search would start again at the
    // front.
    std::size_t b = a == std::string::npos ? a : record->find('\0', a + 1);
    if (b == std::string::npos) return support::Fail(support::NewError("credential file is malformed"));
    Credential c{record->substr(0, a), record->substr(a + 1, b - a - 1), record->substr(b + 1)};
    // A file under another target's name is not this target's credential.
    if (c.target != target) return support::Fail(ErrCredentialNotFound());
    return c;
  }

  support::Err Delete(const std::string& target) override {
    std::string path = JoinPath(folder_, FileName(target));
    // Looking first lets a missing file give ErrCredentialNotFound rather than a general deletion
    // failure.
    auto info = Inspect(path);
    if (!info) return info.error();
    if (info->kind == FileKind::kMissing) return ErrCredentialNotFound();
    if (std::remove(path.c_str()) != 0) return support::NewError("cannot delete credential file " + path);
    // The folder is synced because the removal is a change to its entries. If that fails, Delete
    // reports a failure although the file is already gone.
    return SyncPath(folder_);
  }

 private:
  std::string folder_;
  std::shared_ptr<KeyProtection> protection_;
};

}  // namespace

// One shared object is handed out each time, so callers can recognise this failure by comparing
// with it.
const support::Err& ErrCredentialNotFound() {
  static const support::Err e = support::NewError("credential not found");
  return e;
}

std::unique_ptr<CredentialStore> NewSealedCredentialStore(std::string folder,
                                                          std::shared_ptr<KeyProtection> protection) {
  return std::make_unique<SealedCredentialStore>(std::move(folder), std::move(protection));
}

support::Result<std::string> UserCredentialDir() {
  std::string config;
  // An unset, empty or relative XDG_CONFIG_HOME falls through to the home folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    auto home = HomeDir();
    if (!home) return home;
    config = JoinPath(*home, ".config");
  }
  return JoinPath(config, "tovami-credentials");
}

std::shared_ptr<CredentialStore> CurrentUserCredentialStore() {
  // The folder is looked up at each use, so that a missing home shows as the operation's failure.
  class Lazy : public CredentialStore {
   public:
    support::Err Write(const Credential& c) override {
      auto s = Store();
      return s ? (*s)->Write(c) : s.error();
    }
    support::Result<Credential> Read(const std::string& target) override {
      auto s = Store();
      if (!s) return support::Fail(s.error());
      return (*s)->Read(target);
    }
    support::Err Delete(const std::string& target) override {
      auto s = Store();
      return s ? (*s)->Delete(target) : s.error();
    }

   private:
    support::Result<std::unique_ptr<CredentialStore>> Store() {
      auto dir = UserCredentialDir();
      if (!dir) return support::Fail(dir.error());
      return NewSealedCredentialStore(*dir, protection_);
    }
    // Created once with the Lazy object and shared by the stores that Store makes, while the
    // folder may differ from call to call.
    std::shared_ptr<KeyProtection> protection_ = CurrentUserKeyProtection();
  };
  return std::make_shared<Lazy>();
}

}  // namespace tovami::platform
