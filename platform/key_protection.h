// Protecting small secrets for the current user, in place of the Windows Data Protection API:
// only the same user can turn a protected blob back into its bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::platform {

class KeyProtection {
 public:
  virtual ~KeyProtection() = default;
  // An opaque blob that only Unprotect of the same user gives back.
  virtual support::Result<std::string> Protect(std::string_view secret) = 0;
  virtual support::Result<std::string> Unprotect(std::string_view blob) = 0;
};

// AES-256-GCM under a per-user master key: 32 random bytes in `key_file` (mode 0600, its folder
// 0700), created on first use and published by one atomic step, so two first uses agree on one
// key and a crash never leaves half a key. Blobs are a version byte, a 12-byte nonce, the
// ciphertext and the 16-byte tag.
std::unique_ptr<KeyProtection> NewUserKeyProtection(std::string key_file);

// The master key file of the current user: "$XDG_CONFIG_HOME/tovami-protection/user.key", else
// under "~/.config".
support::Result<std::string> UserProtectionKeyFile();

// NewUserKeyProtection over UserProtectionKeyFile (the file is read at first use).
std::unique_ptr<KeyProtection> CurrentUserKeyProtection();

// Secure random bytes (OpenSSL).
support::Result<std::string> SecureRandom(std::size_t n);

}  // namespace tovami::platform
