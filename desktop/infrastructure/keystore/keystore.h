// A thin layer over the user's credential store: `Store` is one item, `Catalog` a family of
// items under one service name. Values go to the store as they are.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/support/error.h"
#include "platform/credential_store.h"

namespace tovami::keystore {

inline constexpr std::size_t kMaxValueBytes = 2560;
inline constexpr const char* kDefaultService = "Tovami";
inline constexpr const char* kUserName = "tovami";

struct Names {
  std::string target;
  std::string user;
};

class Store {
 public:
  // Without a backend, the current user's credential store.
  explicit Store(std::string profile = "", std::string item = "", std::string service = "",
                 std::shared_ptr<platform::CredentialStore> backend = nullptr);

  support::Err Put(const std::string& value) const;
  support::Result<std::string> Get() const;
  support::Err Delete() const;
  Store WithService(std::string service) const;
  support::Result<keystore::Names> Names() const;

  const std::string& Profile() const { return profile_; }
  const std::string& Item() const { return item_; }
  const std::string& Service() const { return service_; }

 private:
  std::string profile_;
  std::string item_;
  std::string service_;
  std::shared_ptr<platform::CredentialStore> backend_;
};

class Catalog {
 public:
  explicit Catalog(std::string service = "", std::shared_ptr<platform::CredentialStore> backend = nullptr)
      : Service(std::move(service)), backend_(std::move(backend)) {}
  support::Err Put(const std::string& key, const std::string& value) const { return At(key).Put(value); }
  support::Result<std::string> Get(const std::string& key) const { return At(key).Get(); }
  support::Err Delete(const std::string& key) const { return At(key).Delete(); }
  Store At(const std::string& key) const { return Store("", key, Service, backend_); }

  std::string Service;

 private:
  std::shared_ptr<platform::CredentialStore> backend_;
};

}  // namespace tovami::keystore
