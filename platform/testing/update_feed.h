// A signed update feed for the updater's tests: an Ed25519 key, and a loopback server that
// serves files by path, with the package, manifest and signature of a release published on a
// channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/testing/loopback_server.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovami::platform::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  const std::string& PublicPem() const { return pem_; }
  std::string Sign(const std::string& data) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(const std::string& data);

// A package of a release: VERSION holding `version` and the program `tovami` running `script`
// (a shell script body), as the tar.gz made in a new folder below `scratch`.
std::string ReleasePackage(const std::string& scratch, const std::string& version, const std::string& script);

class UpdateFeed {
 public:
  UpdateFeed();  // started
  std::string Base() const { return server_.Base(); }
  const SigningKey& Key() const { return key_; }
  void Put(const std::string& path, std::string data);
  std::string Get(const std::string& path);
  // Writes /CHANNEL/manifest.json (signed by Key) for `package`, served as /CHANNEL/NAME;
  // a `size` of -1 is the package's own.
  void Publish(const std::string& channel, const std::string& version, const std::string& notes,
               const std::string& name, const std::string& package, std::int64_t size = -1);
  // How many times a manifest was asked for.
  int ManifestRequests() const { return manifests_; }

 private:
  SigningKey key_;
  LoopbackServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<int> manifests_{0};
};

}  // namespace tovami::platform::testing
