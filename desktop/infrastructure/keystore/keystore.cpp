/*
 * Builds the target name of one credential from a service, an item and a profile, and writes,
 * reads or deletes that credential through a shared backend. Put, Get and Delete each call Names
 * before the backend, so a name that cannot be formed fails without touching the store. Backend
 * failures come back under the SECURE_STORE code with the original error as their cause.
 */
#include "desktop/infrastructure/keystore/keystore.h"

#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::keystore {

Store::Store(std::string profile, std::string item, std::string service,
             std::shared_ptr<platform::CredentialStore> backend)
    : profile_(std::move(profile)), item_(std::move(item)), service_(std::move(service)), backend_(std::move(backend)) {
  if (!backend_) backend_ = platform::CurrentUserCredentialStore();
}

Store Store::WithService(std::string service) const {
  Store copy = *this;
  copy.service_ = std::move(service);
  return copy;
}

support::Result<Names> Store::Names() const {
  // An empty service falls back to the default here and not in the constructor, so Service() still
  // returns the empty string. Profile "P" alone gives "Tovami/account-refresh-token/P"; an item
  // replaces everything after the service, and the profile is then ignored.
  std::string target = service_.empty() ? kDefaultService : service_;
  target += "/";
  if (!item_.empty()) {
    target += item_;
  } else {
    target += "account-refresh-token";
    if (!profile_.empty()) target += "/" + profile_;
  }
  if (target.find('\0') != std::string::npos) return support::Fail(support::NewError("invalid argument"));
  return keystore::Names{target, kUserName};
}

support::Err Store::Put(const std::string& value) const {
  // Get reports an empty secret as not found, so storing one is refused.
  if (value.empty()) return accounterror::NewError("SECURE_STORE", "empty");
  if (value.size() > kMaxValueBytes) return accounterror::NewError("SECURE_STORE", "refresh_token_too_large");
  auto n = Names();
  if (!n) return n.error();
  if (support::Err e = backend_->Write({n->target, n->user, value}))
    return accounterror::NewError("SECURE_STORE", "credential_write", e);
  return nullptr;
}

support::Result<std::string> Store::Get() const {
  auto n = Names();
  if (!n) return support::Fail(n.error());
  auto c = backend_->Read(n->target);
  if (!c) {
    if (c.error() == platform::ErrCredentialNotFound()) return support::Fail(accounterror::ErrSecureStoreNotFound());
    return support::Fail(accounterror::NewError("SECURE_STORE", "credential_read", c.error()));
  }
  if (c->secret.empty()) return support::Fail(accounterror::ErrSecureStoreNotFound());
  return c->secret;
}

support::Err Store::Delete() const {
  auto n = Names();
  if (!n) return n.error();
  support::Err e = backend_->Delete(n->target);
  // Deleting what is not there counts as success, so a repeated Delete returns null.
  if (!e || e == platform::ErrCredentialNotFound()) return nullptr;
  return accounterror::NewError("SECURE_STORE", "credential_delete", e);
}

}  // namespace tovami::keystore
