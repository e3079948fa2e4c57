/*
 * Loads the random key that seals a store, or creates it when the caller allows that. Key and
 * ExistingKey both turn names into a path with KeyPath and hand over to LoadKey, differing only in
 * whether a missing file may be created. StartAfresh first moves the old files out of the way and
 * then relies on LoadKey's creating branch. Failures come back as results.
 */
#include "desktop/infrastructure/secrets/secrets.h"

#include <utility>

#include "platform/data_dir.h"
#include "platform/stored_files.h"

namespace tovami::secrets {

// The function-local static gives each error one object for the whole process, which comparison by
// identity depends on; building a new error per call would break it.
#define TOVAMI_FIXED_ERROR(name, text)                       \
  const support::Err& name() {                               \
    static const support::Err err = support::NewError(text); \
    return err;                                              \
  }
TOVAMI_FIXED_ERROR(ErrProtectFailed, "DPAPI protect failed")
TOVAMI_FIXED_ERROR(ErrUnprotectFailed, "DPAPI unprotect failed")
TOVAMI_FIXED_ERROR(ErrEmptyKey, "protected key is empty")
TOVAMI_FIXED_ERROR(ErrKeySize, "protected key has unexpected size")
#undef TOVAMI_FIXED_ERROR

namespace {

// Protected keys are a few hundred bytes; a much larger file is not one of ours.
constexpr std::int64_t kMaxKeyFileBytes = 65536;

// Built on first use and then shared by Key and ExistingKey. LoadKey and StartAfresh take their
// protection as a parameter instead.
platform::KeyProtection& UserProtection() {
  static const std::unique_ptr<platform::KeyProtection> p = platform::CurrentUserKeyProtection();
  return *p;
}

}  // namespace

support::Result<std::string> KeyPath(const std::string& app_folder, const std::string& name) {
  auto roaming = platform::RoamingAppDataDir();
  if (!roaming) return roaming;
  return platform::JoinPath(platform::JoinPath(*roaming, app_folder), name + ".dpapi");
}

support::Result<std::string> LoadKey(const std::string& key_file, bool create, platform::KeyProtection& protection) {
  auto blob = platform::ReadCapped(key_file, kMaxKeyFileBytes);
  if (!blob) {
    // Only a missing file may lead to a new key. Another read failure is returned even with
    // `create` set, because the existing file may still hold the key of a sealed store.
    if (!create || !platform::IsNotFound(blob.error())) return blob;
    auto key = platform::SecureRandom(kKeyBytes);
    if (!key) return key;
    // Protecting comes before any disk work, so a failure here leaves neither folder nor file.
    auto sealed = protection.Protect(*key);
    if (!sealed) return support::Fail(ErrProtectFailed());
    // Written by rename like every store, so a crash never leaves a torn key that would lock
    // its store for good.
    if (support::Err err = platform::EnsurePrivateDir(platform::DirName(key_file))) return support::Fail(err);
    platform::WriteOptions options;
    // RemoveLeftovers searches for this same prefix; a write under another one would leave files
    // it never finds.
    options.temp_prefix = std::string(kTemporaryPrefix);
    if (support::Err err = platform::WriteReplacing(key_file, *sealed, options)) return support::Fail(err);
    return key;
  }
  if (blob->empty()) return support::Fail(ErrEmptyKey());
  // Exactly 65536 bytes still pass; 65537 are refused before Unprotect sees them.
  if (static_cast<std::int64_t>(blob->size()) > kMaxKeyFileBytes) return support::Fail(ErrUnprotectFailed());
  auto key = protection.Unprotect(*blob);
  if (!key) return support::Fail(ErrUnprotectFailed());
  if (key->size() != kKeyBytes) return support::Fail(ErrKeySize());
  return key;
}

int RemoveLeftovers(const std::string& folder) { return platform::RemoveTemporaries(folder, kTemporaryPrefix); }

support::Result<std::string> Key(const std::string& app_folder, const std::string& name) {
  auto path = KeyPath(app_folder, name);
  if (!path) return path;
  return LoadKey(*path, true, UserProtection());
}

support::Result<std::string> ExistingKey(const std::string& app_folder, const std::string& name) {
  auto path = KeyPath(app_folder, name);
  if (!path) return path;
  return LoadKey(*path, false, UserProtection());
}

support::Result<Afresh> StartAfresh(const std::string& store_path, const std::string& key_file,
                                    platform::KeyProtection& protection) {
  Afresh out;
  // The store goes first: if it cannot be moved, the function returns with the key file still in
  // place. A missing file is skipped and its aside path stays empty.
  for (auto [path, aside] : {std::pair{&store_path, &out.StoreAside}, std::pair{&key_file, &out.KeyAside}}) {
    auto info = platform::Inspect(*path);
    if (!info) return support::Fail(info.error());
    if (info->kind == platform::FileKind::kMissing) continue;
    auto moved = platform::SetAside(*path);
    if (!moved) return support::Fail(moved.error());
    *aside = *moved;
  }
  // Nothing is left at `key_file` by now, so this call creates a key instead of loading the old
  // one.
  auto key = LoadKey(key_file, true, protection);
  if (!key) return support::Fail(key.error());
  out.Key = *key;
  return out;
}

}  // namespace tovami::secrets
