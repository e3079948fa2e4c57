// The signed-in account as the service holds it, read from the token endpoint's answer. It
// never holds the refresh token.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "core/support/json.h"

namespace tovami::account {

inline constexpr const char* kDefaultEntitlement = "tovami.sync.hosted";
inline constexpr std::size_t kMaxClaimBytes = 1048576;

struct TokenSet {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string Error;
};

struct Profile {
  std::string Subject;
  std::string Name;
  std::string Email;
  std::string Picture;
  std::string Locale;
  bool operator==(const Profile&) const = default;
};

struct Session {
  bool UsageConsent = false;
  std::string Entitlement;
  std::string Issuer;
  std::string Subject;
  std::string AccessToken;
  std::string TokenType;
  // Zero when no expiry was given.
  support::WallTime Expiry{};
  std::vector<std::string> Entitlements;
  account::Profile Profile;

  bool HasHostedSync() const;
  bool Empty() const { return Subject.empty() && AccessToken.empty(); }
};

using Claims = std::map<std::string, support::Json>;

// The payload of a JSON Web Token; the signature is not verified: tokens come only from the
// token endpoint over a checked channel, and drive display and local features only.
support::Result<Claims> DecodeClaims(const std::string& token);
support::Result<std::vector<std::string>> Entitlements(const Claims& claims);
bool ValidUsageConsent(const Claims& claims);
bool ParseRFC3339(const std::string& text);
support::Result<Session> SessionFromTokens(const std::string& issuer, support::WallTime now, const TokenSet& tokens);

}  // namespace tovami::account
