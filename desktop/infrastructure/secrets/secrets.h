// The keys of the sealed files: 32 random bytes per store, kept protected for the current user
// in "<roaming application data>/<application folder>/<key name>.dpapi". The content of a key
// file is exactly the protected blob.
#pragma once

#include <string>
#include <string_view>

#include "core/support/error.h"
#include "platform/key_protection.h"

namespace tovami::secrets {

inline constexpr std::size_t kKeyBytes = 32;

// The name start of a new key file's temporary file beside it, followed by random digits.
inline constexpr std::string_view kTemporaryPrefix = ".key-";

// Removes the temporary files of key writes that never reached their rename (the program was
// killed): regular files in `folder` named kTemporaryPrefix and digits. Call only while no key
// can be written, at start under the single-instance lock. How many went.
int RemoveLeftovers(const std::string& folder);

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

// For a sealed store that its key cannot open any more (the key file gone, unreadable or
// protected for another user, or the file sealed under another key, as after a data folder
// moved without its keys): the store file and the key file, when there is one, are moved
// aside ("<name>.invalid-" and the UTC time) and a new key is made and stored, so the user
// starts afresh and neither old file is lost.
struct Afresh {
  std::string Key;         // the new key
  std::string StoreAside;  // where the old store file went; empty when there was none
  std::string KeyAside;    // where the old key file went; empty when there was none
};
support::Result<Afresh> StartAfresh(const std::string& store_path, const std::string& key_file,
                                    platform::KeyProtection& protection);

}  // namespace tovami::secrets
