// Which proxy an outgoing HTTP request goes through: a proxy named in the environment wins;
// otherwise the system's proxy settings, read through a 30-second cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::netproxy {

struct Settings {
  std::optional<std::string> HTTP;   // none: direct
  std::optional<std::string> HTTPS;  // none: direct
  std::vector<std::string> Exceptions;

  // The proxy for `url`: none for loopback hosts and the exceptions.
  std::optional<std::string> For(const std::string& url) const;
};

// The system settings are read again once they are older than this.
inline constexpr support::Duration kCacheAge = std::chrono::seconds(30);

// Whether any proxy variable holds more than blanks; read afresh at every call.
bool HasEnvironment();

// The proxy of a request to `url`, or none for a direct connection.
support::Result<std::optional<std::string>> Proxy(const std::string& url);

// `Proxy` in the shape of the HTTP client's hook. A failure gives an address that no
// connection can use, so the request fails rather than going direct.
std::function<std::string(const std::string& url)> Hook();

// The source of the system settings (none on this system) and the cache's clock; tests
// replace them. Null restores the default.
void SetSystemSource(std::function<Settings()> source, support::Clock* clock = nullptr);

// Pieces of the rules, exposed for their own tests.
std::string HostOf(const std::string& url);
bool IsLoopbackHost(const std::string& host);

}  // namespace tovami::netproxy
