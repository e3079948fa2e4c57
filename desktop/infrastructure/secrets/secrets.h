// The keys of the sealed files: 32 random bytes per store, kept protected for the current user
// in "<roaming application data>/<application folder>/<key name>.dpapi". The content of a key
// file is exactly the protected blob.
#pragma once

#include <string>

#include "core/support/error.h"
#include "platform/key_protection.h"

namespace tovami::secrets {

inline constexpr std::size_t kKeyBytes = 32;

// Fixed failures that callers compare by identity (support::IsIn).
const support::Err& ErrProtectFailed();    // "DPAPI protect failed"
const support::Err& ErrUnprotectFailed();  // "DPAPI unprotect failed"
const support::Err& ErrEmptyKey();         // "protected key is empty"
const support::Err& ErrKeySize();          // "protected key has unexpected size"

// The key, created and stored when its file does not exist.
support::Result<std::string> Key(const std::string& app_folder, const std::string& name);
// The key from an existing file only; a missing file gives the platform's not-found failure
// (platform::IsNotFound) and creates nothing.
support::Result<std::string> ExistingKey(const std::string& app_folder, const std::string& name);

// The path of a key file.
support::Result<std::string> KeyPath(const std::string& app_folder, const std::string& name);

// The steps behind Key and ExistingKey, over an explicit key file and protection. A key file
// that exists but cannot be read or unprotected is never replaced.
support::Result<std::string> LoadKey(const std::string& key_file, bool create, platform::KeyProtection& protection);

}  // namespace tovami::secrets
