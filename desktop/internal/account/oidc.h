// The account configuration and the OAuth / OIDC calls of sign-in: discovery, the
// authorization URL, the code exchange, the refresh grant, user info and revocation. Every
// request goes through one client that follows no redirect, reads at most 1 MiB and stops
// after 30 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"
#include "core/support/json.h"
#include "desktop/internal/account/session.h"
#include "platform/http_client.h"

namespace tovami::account {

inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct Config {
  bool Disabled = false;
  bool DisableWaitlist = false;
  std::string Entitlement;
  std::string Issuer;
  std::string ClientID;
  std::optional<std::vector<std::string>> Scopes;
  std::string Resource;
  std::string WaitlistID;
  support::Duration SignInTimeout{};
  std::shared_ptr<platform::HttpClient> HTTP;
};

// Fills the defaults, checks issuer and resource, and settles the HTTP client.
support::Result<Config> Normalized(Config config);
bool ValidWaitlistID(const std::string& id);

// An http(s) URL with a host and no user information. Plain http only to a loopback host, so
// that codes, verifiers and tokens never cross the network in clear.
support::Err CheckHTTPURL(const std::string& text);

struct Provider {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string UserinfoEndpoint;
  std::vector<std::string> CodeChallengeMethods;
};

// application/x-www-form-urlencoded with the keys in ascending order.
using Form = std::vector<std::pair<std::string, std::string>>;
std::string EncodeForm(Form form);

support::Result<std::string> AuthorizeURL(const Provider& provider, const Config& config,
                                          const std::string& redirect_url, const std::string& state,
                                          const std::string& challenge);

struct HTTPAnswer {
  std::string body;
  int status = 0;
};

// The OIDC calls over a normalised configuration; no state between calls.
class OIDC {
 public:
  explicit OIDC(account::Config normalized) : config_(std::move(normalized)) {}
  const account::Config& Config() const { return config_; }

  support::Result<Provider> Discover(const support::Context& ctx) const;
  support::Result<TokenSet> Exchange(const support::Context& ctx, const std::string& redirect_url,
                                     const std::string& code, const std::string& verifier,
                                     const Provider& provider) const;
  support::Result<TokenSet> RefreshToken(const support::Context& ctx, const std::string& refresh_token,
                                         const Provider& provider) const;
  support::Result<TokenSet> Token(const support::Context& ctx, const std::string& endpoint, const Form& form,
                                  bool require_refresh) const;
  // Completes the session's profile from the user-info endpoint; never fails.
  void UserInfo(const support::Context& ctx, Session& session, const Provider& provider) const;
  support::Err Revoke(const support::Context& ctx, const std::string& endpoint,
                      const std::string& refresh_token) const;

  support::Result<HTTPAnswer> Do(const support::Context& ctx, const platform::HttpRequest& request) const;
  support::Result<HTTPAnswer> PostForm(const support::Context& ctx, const std::string& url, const Form& form) const;

 private:
  account::Config config_;
};

}  // namespace tovami::account
