// The sealed file: the whole file is one AES-256-GCM message (12-byte nonce, ciphertext,
// 16-byte tag; no header) under a 32-byte key, bound to its store by an associated-data label
// that is not stored. Reads are capped; writes publish a whole new file by one rename.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::encryptedfile {

// Labels of the two stores; they never change once files exist.
inline constexpr std::string_view kVocabularyLabel = "tovami.vocabulary.1";  // 19 bytes
inline constexpr std::string_view kClipboardLabel = "tovami.clipboard.1";    // 18 bytes
inline constexpr std::int64_t kVocabularyMaxBytes = 67108864;
inline constexpr std::int64_t kClipboardMaxBytes = 754974720;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kOverheadBytes = kNonceBytes + kTagBytes;

// Fixed failures that callers compare by identity (support::IsIn).
const support::Err& ErrInvalidConfiguration();  // "invalid encrypted file configuration"
const support::Err& ErrInvalidFile();           // "invalid encrypted file"
const support::Err& ErrTruncated();             // "encrypted file is truncated or oversized"
const support::Err& ErrAuthentication();        // "encrypted file failed authentication"
const support::Err& ErrExceedsLimit();          // "encrypted file exceeds limit"
const support::Err& ErrInvalidDestination();    // "invalid encrypted destination"

// The name start of a write's temporary file beside its target, followed by random digits.
inline constexpr std::string_view kTemporaryPrefix = ".sealed-";

// Removes the temporary files of writes that never reached their rename (the program was
// killed): regular files in `folder` named kTemporaryPrefix and digits. Call only while no
// write can be running, at start under the single-instance lock. How many went.
int RemoveLeftovers(const std::string& folder);

class File {
 public:
  // Touches nothing on disk. The key must be 32 bytes, the label non-empty, the cap above 0.
  static support::Result<File> New(std::string path, std::string_view key, std::string_view label,
                                   std::int64_t max_bytes);

  // The plaintext. A missing file gives the platform's not-found failure (platform::IsNotFound).
  support::Result<std::string> Read() const;
  // Replaces the file's content; on failure the previous file stays whole.
  support::Err Write(std::string_view plaintext) const;

  const std::string& Path() const { return path_; }
  std::int64_t MaxBytes() const { return max_bytes_; }

 private:
  File() = default;
  std::string path_;
  std::string key_;
  std::string label_;
  std::int64_t max_bytes_ = 0;
};

}  // namespace tovami::encryptedfile
