// The deployment profile: the account server the program belongs to and how users sign in
// there. Compiled in, never read from disk; its fingerprint names the stored sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace tovami::center {

struct Profile {
  std::string URL;
  std::string AuthMode;
  std::string Issuer;
  std::string ClientID;
  std::string Resource;
  // Absent and empty differ: they encode as null and [] in the fingerprint.
  std::optional<std::vector<std::string>> Scopes;
  std::string Entitlement;

  bool operator==(const Profile&) const = default;
};

// The document the program runs with, and the reference copy of the product's own server.
std::string_view ActiveDocument();
std::string_view StandardDocument();

// Decodes (lenient JSON, one object) and validates; on failure the profile is empty.
support::Result<Profile> Parse(std::string_view document);
support::Err Validate(const Profile& profile);
// Compact JSON of the seven fields in fixed order, "<>&" escaped, bad UTF-8 as U+FFFD.
std::string Encode(const Profile& profile);
// SHA-256 of Encode, 64 lower-case hex digits.
std::string Fingerprint(const Profile& profile);
bool Standard(const Profile& profile);

// Whether `text` is a valid center URL: absolute, a host, no user information, query or
// fragment; https to any host, or http to localhost or a loopback address.
bool ValidCenterURL(std::string_view text);
// The rule every server URL of the account follows, read by libcurl's URL parser: https to any
// host, or http to a loopback host, with a host and no user information. The error says which
// part failed ("parse …" or the rule).
support::Err CheckHttpUrl(const std::string& text);
// Whether a host name (brackets removed) is "localhost" or in 127.0.0.0/8 or ::1.
bool LoopbackHost(std::string_view host);

}  // namespace tovami::center
