// The user's credential store, in place of the Windows Credential Manager: each credential is a
// sealed file (KeyProtection) named by the SHA-256 of its target name, in an owner-only folder
// kept apart from the data folder so that no diagnostics export can hold it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/support/error.h"
#include "platform/key_protection.h"

namespace tovami::platform {

// A secret may be at most this long, as in the Credential Manager.
inline constexpr std::size_t kCredentialMaxSecretBytes = 2560;

struct Credential {
  std::string target;
  std::string user;
  std::string secret;
};

// Given for a target that holds nothing, by Read and Delete.
const support::Err& ErrCredentialNotFound();

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Replaces the credential of `target` as a whole; a failed write keeps the old one.
  virtual support::Err Write(const Credential& credential) = 0;
  virtual support::Result<Credential> Read(const std::string& target) = 0;
  virtual support::Err Delete(const std::string& target) = 0;
};

std::unique_ptr<CredentialStore> NewSealedCredentialStore(std::string folder,
                                                          std::shared_ptr<KeyProtection> protection);

// "$XDG_CONFIG_HOME/tovami-credentials", else under "~/.config".
support::Result<std::string> UserCredentialDir();

// The sealed store of the current user in UserCredentialDir, under CurrentUserKeyProtection.
std::shared_ptr<CredentialStore> CurrentUserCredentialStore();

}  // namespace tovami::platform
