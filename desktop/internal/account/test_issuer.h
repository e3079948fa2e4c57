// An OIDC-like account server on 127.0.0.1 for the tests, with RS256-signed tokens.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/support/base64.h"
#include "core/support/json.h"
#include "platform/testing/loopback_server.h"

namespace tovami::account::testing {

// The PKCE S256 challenge of a verifier, worked out apart from the client's.
inline std::string Challenge(const std::string& verifier) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // The raw 32 digest bytes are encoded, not their hex digits.
  return support::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), 32));
}

// Signs RS256 JSON Web Tokens with a key made for the test run.
class Signer {
 public:
  // Each Signer makes its own key, so a token from one does not verify with the key of another.
  Signer() : key_(EVP_RSA_gen(2048)) {}
  ~Signer() { EVP_PKEY_free(key_); }
  // The claims go in as given, without being parsed, so a test can also sign a payload that is not
  // valid JSON. The signature covers the two encoded segments with the dot between them.
  std::string Sign(const std::string& claims) const {
    std::string input =
        support::Base64URLEncode(R"({"alg":"RS256","typ":"JWT","kid":"test"})") + "." + support::Base64URLEncode(claims);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    // With no buffer this call only reports the room a signature needs, 256 bytes for a 2048-bit
    // key.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    // The second call writes the signature and sets len to the length really used, which the
    // resize below applies.
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return input + "." + support::Base64URLEncode(sig);
  }

 private:
  // Owned here and freed in the destructor, so pass a Signer by reference.
  EVP_PKEY* key_;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An OIDC-like issuer on 127.0.0.1 whose answers each test sets.
class Issuer {
 public:
  // Plain http, or https with the given certificate.
  Issuer() : Issuer(nullptr, nullptr) {}
  Issuer(const std::string& cert_file, const std::string& key_file) : Issuer(&cert_file, &key_file) {}

 private:
  // Both public constructors end here; null pointers choose plain http.
  Issuer(const std::string* cert_file, const std::string* key_file)
      : srv_(cert_file ? platform::testing::LoopbackServer(*cert_file, *key_file) : platform::testing::LoopbackServer()) {
    auto route = [this](const char* name) {
      return [this, name](const httplib::Request& req, httplib::Response& res) {
        Handler h;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // The handler is looked up at each request, so a test may replace an answer while the
          // server runs. A name that was never set yields an empty handler and so a 404, but the
          // request is still recorded for Last.
          h = handlers_[name];
          last_[name] = req;
        }
        // Runs on the copy after the lock is released, so a handler may itself call Set or Last
        // without a deadlock, and a slow one does not hold up the other routes.
        if (h) h(req, res);
        else res.status = 404;
      };
    };
    srv_.Server().Get("/.well-known/openid-configuration", route("discovery"));
    srv_.Server().Post("/token", route("token"));
    srv_.Server().Post("/revoke", route("revoke"));
    srv_.Server().Get("/userinfo", route("userinfo"));
    srv_.Server().Get("/authorize", route("authorize"));
    srv_.Server().Get("/api/v1/usage/consent", route("consent"));
    // GET and PUT share one handler and one recorded request; a handler that must tell them apart
    // looks at the request's method.
    srv_.Server().Put("/api/v1/usage/consent", route("consent"));
    srv_.Server().Get("/api/v1/catalog/products/tovami", route("catalog"));
    // The group matches exactly one path segment, which a handler can read from the request's
    // matches.
    srv_.Server().Post(R"(/api/v1/me/waitlists/([^/]+)/entries)", route("join"));
    srv_.Server().Put("/api/v1/usage", route("usage"));
    srv_.Server().Get("/api/v1/notifications", route("notifications"));
    srv_.Server().Post(R"(/api/v1/notifications/([^/]+)/receipt)", route("receipt"));
    srv_.Server().Get("/picture.png", route("picture"));
    srv_.Start();
    // Set after Start, because Document builds its URLs from the running server's Base().
    Set("discovery", Json(Document()));
  }

 public:
  std::string Base() const { return srv_.Base(); }
  support::Json Document() const {
    return {{"issuer", Base()},
            {"authorization_endpoint", Base() + "/authorize?tenant=a"},
            {"token_endpoint", Base() + "/token"},
            {"revocation_endpoint", Base() + "/revoke"},
            {"userinfo_endpoint", Base() + "/userinfo"},
            {"code_challenge_methods_supported", {"S256"}}};
  }
  void Set(const std::string& name, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[name] = std::move(h);
  }
  // Returns a copy, so later requests do not change what the test holds. A name not yet requested
  // gives an empty request.
  httplib::Request Last(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return last_[name];
  }
  static Handler Json(support::Json body, int status = 200) {
    return [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
  }
  static Handler Raw(std::string body, int status, std::string type = "text/html") {
    return [body, status, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  }

 private:
  platform::testing::LoopbackServer srv_;
  // Guards handlers_ and last_, which the server's threads and the test's thread both use.
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, httplib::Request> last_;
};


}  // namespace tovami::account::testing
