/*
 * Seals files with AES-256-GCM through OpenSSL and opens them again. On disk a file is nonce,
 * ciphertext and tag; the label is authenticated with them but not stored, so reading needs the
 * same key and label as writing. File::New checks the settings that Read and Write rely on, and
 * both hold the whole content in memory, bounded by max_bytes_.
 */
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/key_protection.h"
#include "platform/stored_files.h"

namespace tovami::encryptedfile {

namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Each function returns one static value, so callers can tell the cases apart by comparing errors.
#define TOVAMI_FIXED_ERROR(name, text)                         \
  const support::Err& name() {                                 \
    static const support::Err err = support::NewError(text);   \
    return err;                                                \
  }
TOVAMI_FIXED_ERROR(ErrInvalidConfiguration, "invalid encrypted file configuration")
TOVAMI_FIXED_ERROR(ErrInvalidFile, "invalid encrypted file")
TOVAMI_FIXED_ERROR(ErrTruncated, "encrypted file is truncated or oversized")
TOVAMI_FIXED_ERROR(ErrAuthentication, "encrypted file failed authentication")
TOVAMI_FIXED_ERROR(ErrExceedsLimit, "encrypted file exceeds limit")
TOVAMI_FIXED_ERROR(ErrInvalidDestination, "invalid encrypted destination")
#undef TOVAMI_FIXED_ERROR

support::Result<File> File::New(std::string path, std::string_view key, std::string_view label,
                                std::int64_t max_bytes) {
  // OpenSSL reads 32 key bytes from a bare pointer and cannot see a shorter key, so the length is
  // checked here.
  if (key.size() != 32 || label.empty() || max_bytes <= 0) return support::Fail(ErrInvalidConfiguration());
  File f;
  f.path_ = std::move(path);
  f.key_ = std::string(key);
  f.label_ = std::string(label);
  f.max_bytes_ = max_bytes;
  return f;
}

support::Result<std::string> File::Read() const {
  auto info = platform::Inspect(path_);
  if (!info) return support::Fail(info.error());
  if (info->kind == platform::FileKind::kMissing) {
    // ENOENT lets a caller tell a file that does not exist from one that is invalid.
    return support::Fail(support::Make<platform::FileError>("stat", path_, ENOENT));
  }
  if (info->kind != platform::FileKind::kRegular || info->size > max_bytes_) return support::Fail(ErrInvalidFile());
  auto data = platform::ReadCapped(path_, max_bytes_);
  if (!data) return data;
  // Exactly kOverheadBytes is valid, being the sealed form of an empty plaintext; with fewer, the
  // subtractions below would wrap around.
  if (static_cast<std::int64_t>(data->size()) > max_bytes_ || data->size() < kOverheadBytes) {
    return support::Fail(ErrTruncated());
  }
  std::string_view all = *data;
  std::string_view nonce = all.substr(0, kNonceBytes);
  std::string_view body = all.substr(kNonceBytes, all.size() - kOverheadBytes);
  std::string tag(all.substr(all.size() - kTagBytes));
  // Holds unverified plaintext until EVP_DecryptFinal_ex has checked the tag, so it must not be
  // returned earlier.
  std::string out(body.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the label goes first, with a null output marking it as authenticated data,
  // then the ciphertext, and the tag before the final call. No nonce length is set, so OpenSSL
  // takes its default of 12 bytes, which kNonceBytes has to match.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(label_), static_cast<int>(label_.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, U(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) == 1;
  if (!ok) return support::Fail(ErrAuthentication());
  return out;
}

support::Err File::Write(std::string_view plaintext) const {
  // Limits the sealed size, not the plaintext, so a file written here also passes the size check
  // in Read.
  if (static_cast<std::int64_t>(plaintext.size()) + static_cast<std::int64_t>(kOverheadBytes) > max_bytes_) {
    return ErrExceedsLimit();
  }
  // Drawn anew for each write, because repeating a nonce under one key breaks both the secrecy and
  // the authentication of GCM.
  auto nonce = platform::SecureRandom(kNonceBytes);
  if (!nonce) return nonce.error();
  std::string sealed(kOverheadBytes + plaintext.size(), '\0');
  sealed.replace(0, kNonceBytes, *nonce);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag is ready after the final call, so it is fetched last, into the room left behind the
  // ciphertext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(*nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(label_), static_cast<int>(label_.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(sealed) + kNonceBytes, &len, U(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), U(sealed) + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                U(sealed) + kNonceBytes + plaintext.size()) == 1;
  if (!ok) return support::NewError("encrypted file sealing failed");
  if (support::Err err = platform::MakePrivateDirs(platform::DirName(path_))) return err;
  auto dest = platform::Inspect(path_);
  if (!dest) return dest.error();
  if (dest->kind != platform::FileKind::kMissing && dest->kind != platform::FileKind::kRegular) {
    return ErrInvalidDestination();
  }
  platform::WriteOptions options;
  options.temp_prefix = std::string(kTemporaryPrefix);
  return platform::WriteReplacing(path_, sealed, options);
}

// Relies on Write giving its temporary files the same prefix.
int RemoveLeftovers(const std::string& folder) { return platform::RemoveTemporaries(folder, kTemporaryPrefix); }

}  // namespace tovami::encryptedfile
