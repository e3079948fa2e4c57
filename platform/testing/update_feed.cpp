/*
 * Builds signed releases and serves them over loopback HTTP from a map of path to content. Publish
 * derives a manifest from a package, signs it with the feed's key and stores manifest, signature
 * and package through Put; the server's handler looks each request up in the same map. That map is
 * shared between the test and the server's threads, so `mu_` is held around each access.
 */
#include "platform/testing/update_feed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/support/json.h"
#include "testsupport/files.h"

namespace tovami::platform::testing {

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key_);
  EVP_PKEY_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_);
  char* p = nullptr;
  // `p` points into the BIO's own buffer, so the text has to be copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &p);
  pem_.assign(p, static_cast<std::size_t>(n));
  BIO_free(bio);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::Sign(const std::string& data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null, and signs the whole message in one call; its
  // signature is 64 bytes.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // 64 digits and a terminator. Each snprintf writes two digits and a null that the next one
  // overwrites: byte 0x0a at i = 1 puts "0a" at 2 and 3, the null at 4.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

std::string ReleasePackage(const std::string& scratch, const std::string& version, const std::string& script) {
  namespace fs = std::filesystem;
  const std::string src = scratch + "/src-" + version, tar = scratch + "/package-" + version + ".tar.gz";
  fs::create_directories(src);
  // The unnamed stream closes at the end of the statement, so the content is on disk before tar
  // reads it.
  std::ofstream(src + "/VERSION", std::ios::binary) << version;
  std::ofstream(src + "/tovami", std::ios::binary) << "#!/bin/sh\n" << script << "\n";
  // Makes the script executable; tar records the mode.
  fs::permissions(src + "/tovami", fs::perms::owner_all);
  if (std::system(("tar -czf '" + tar + "' -C '" + src + "' .").c_str()) != 0) {
    throw std::runtime_error("tar could not make the package");
  }
  return testsupport::ReadFile(tar);
}

UpdateFeed::UpdateFeed() {
  server_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the lookup, so a request answered with 404 counts too. A request for
    // "manifest.json.sig" does not, as its path ends differently.
    if (req.path.ends_with("manifest.json")) ++manifests_;
    std::lock_guard lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server_.Start();
}

void UpdateFeed::Put(const std::string& path, std::string data) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(data);
}

// An empty string means either an unknown path or an empty file.
std::string UpdateFeed::Get(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

// A `size` of 0 or more goes into the manifest as given, while the hash is still the package's
// own: for 1200 bytes, -1 gives 1200 and 5 gives 5.
void UpdateFeed::Publish(const std::string& channel, const std::string& version, const std::string& notes,
                         const std::string& name, const std::string& package, std::int64_t size) {
  const std::string manifest = support::Json{{"version", version},
                                             {"notes", notes},
                                             {"package", name},
                                             {"size", size < 0 ? static_cast<std::int64_t>(package.size()) : size},
                                             {"sha256", Sha256Hex(package)}}
                                   .dump();
  Put("/" + channel + "/manifest.json", manifest);
  // The signature covers the very string stored above, so the manifest is dumped once and used for
  // both.
  Put("/" + channel + "/manifest.json.sig", key_.Sign(manifest));
  Put("/" + channel + "/" + name, package);
}

}  // namespace tovami::platform::testing
