#include "platform/key_protection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/data_dir.h"
#include "platform/stored_files.h"

namespace tovami::platform {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kBlobVersion = 1;
// Binds blobs to their purpose, so a blob of another AES-GCM user under the same key fails.
constexpr std::string_view kLabel = "tovami user key protection v1";

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

class UserKeyProtection : public KeyProtection {
 public:
  explicit UserKeyProtection(std::string key_file) : key_file_(std::move(key_file)) {}

  support::Result<std::string> Protect(std::string_view secret) override {
    auto key = MasterKey();
    if (!key) return key;
    auto nonce = SecureRandom(kNonceBytes);
    if (!nonce) return nonce;
    std::string out(1 + kNonceBytes + secret.size() + kTagBytes, '\0');
    out[0] = static_cast<char>(kBlobVersion);
    out.replace(1, kNonceBytes, *nonce);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(*nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(kLabel), static_cast<int>(kLabel.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), U(out) + 1 + kNonceBytes, &len, U(secret),
                                static_cast<int>(secret.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), U(out) + 1 + kNonceBytes + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                  U(out) + 1 + kNonceBytes + secret.size()) == 1;
    if (!ok) return support::Fail(support::NewError("key protection failed"));
    return out;
  }

  support::Result<std::string> Unprotect(std::string_view blob) override {
    if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kBlobVersion) {
      return support::Fail(support::NewError("protected data is not in the expected form"));
    }
    auto key = MasterKey();
    if (!key) return key;
    std::string_view nonce = blob.substr(1, kNonceBytes);
    std::string_view body = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
    std::string tag(blob.substr(blob.size() - kTagBytes));
    std::string out(body.size(), '\0');
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(kLabel), static_cast<int>(kLabel.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, U(tag)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) == 1;
    if (!ok) return support::Fail(support::NewError("protected data failed authentication"));
    return out;
  }

 private:
  support::Result<std::string> MasterKey() {
    std::lock_guard lock(mu_);
    if (key_) return *key_;
    auto read = ReadKey();
    if (!read && IsNotFound(read.error())) {
      if (Err err = CreateKey()) return support::Fail(err);
      read = ReadKey();
    }
    if (!read) return read;
    key_ = *read;
    return *key_;
  }

  support::Result<std::string> ReadKey() {
    auto bytes = ReadCapped(key_file_, kKeyBytes);
    if (!bytes) return bytes;
    // A damaged key is reported, never replaced: replacing it would orphan every blob.
    if (bytes->size() != kKeyBytes) {
      return support::Fail(support::NewError("user protection key " + key_file_ + " is damaged"));
    }
    return bytes;
  }

  // Writes the new key to a temporary file and links it into place: the link fails when another
  // process made the key first, and a crash leaves either no key or a whole one.
  Err CreateKey() {
    const std::string folder = DirName(key_file_);
    if (Err err = EnsurePrivateDir(folder)) return err;
    auto key = SecureRandom(kKeyBytes);
    if (!key) return key.error();
    auto made = CreateTemp(folder, ".user-key-", "");
    if (!made) return made.error();
    auto [fd, temp] = *made;
    Err err;
    std::string_view rest = *key;
    while (!err && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = support::Make<FileError>("write", temp, errno);
      } else {
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (!err && ::fsync(fd) != 0) err = support::Make<FileError>("fsync", temp, errno);
    if (::close(fd) != 0 && !err) err = support::Make<FileError>("close", temp, errno);
    if (!err && ::link(temp.c_str(), key_file_.c_str()) != 0 && errno != EEXIST) {
      err = support::Make<FileError>("link", key_file_, errno);
    }
    ::unlink(temp.c_str());
    if (!err) (void)SyncPath(folder);
    return err;
  }

  std::string key_file_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

class LazyUserKeyProtection : public KeyProtection {
 public:
  support::Result<std::string> Protect(std::string_view secret) override {
    auto inner = Inner();
    if (!inner) return support::Fail(inner.error());
    return (*inner)->Protect(secret);
  }
  support::Result<std::string> Unprotect(std::string_view blob) override {
    auto inner = Inner();
    if (!inner) return support::Fail(inner.error());
    return (*inner)->Unprotect(blob);
  }

 private:
  support::Result<KeyProtection*> Inner() {
    std::lock_guard lock(mu_);
    if (!inner_) {
      auto file = UserProtectionKeyFile();
      if (!file) return support::Fail(file.error());
      inner_ = NewUserKeyProtection(*file);
    }
    return inner_.get();
  }
  std::mutex mu_;
  std::unique_ptr<KeyProtection> inner_;
};

}  // namespace

std::unique_ptr<KeyProtection> NewUserKeyProtection(std::string key_file) {
  return std::make_unique<UserKeyProtection>(std::move(key_file));
}

support::Result<std::string> UserProtectionKeyFile() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    auto home = HomeDir();
    if (!home) return home;
    config = JoinPath(*home, ".config");
  }
  return JoinPath(JoinPath(config, "tovami-protection"), "user.key");
}

std::unique_ptr<KeyProtection> CurrentUserKeyProtection() { return std::make_unique<LazyUserKeyProtection>(); }

support::Result<std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) {
    return support::Fail(support::NewError("secure random source failed"));
  }
  return out;
}

}  // namespace tovami::platform
