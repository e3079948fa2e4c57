// What the account-server clients share: the origin check, one authorised JSON request with
// its bounded answer, and the answer envelope {"success", "data", "error"}. Each client gives
// its own fixed failure values, so callers compare failures by identity.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/support/context.h"
#include "core/support/error.h"
#include "core/support/json.h"
#include "platform/http_client.h"

namespace tovami::accounthttp {

inline constexpr std::size_t kMaxAnswerBytes = 1048576;

struct Failures {
  support::Err payload;
  support::Err authorization;
  support::Err http;
};

// A refused status: its text is the base failure's text, "_" and the status, and it unwraps to
// the base failure.
class StatusError : public support::ErrorBase {
 public:
  StatusError(support::Err base, int status) : base_(std::move(base)), status_(status) {}
  std::string Message() const override { return base_->Message() + "_" + std::to_string(status_); }
  support::Err Cause() const override { return base_; }
  int Status() const { return status_; }

 private:
  support::Err base_;
  int status_;
};

// The origin of an address: scheme and authority with every trailing "/" removed. The scheme is
// https with a host, or (when `loopback_http`) http with the host "localhost" or "127.0.0.1";
// no user information, query or fragment; the path empty or "/". Else none.
std::optional<std::string> ParseOrigin(std::string_view address, bool loopback_http);

struct Session {
  std::string Issuer;
  std::string Subject;
  std::string Token;
  // Issuer set, subject of 1 to 512 bytes, token set and free of space, tab, CR and LF.
  bool Valid() const;
};

// The client's transport: the given one, or a private one; every call is bounded (20 s unless
// the caller says otherwise).
std::shared_ptr<platform::HttpClient> TransportOr(std::shared_ptr<platform::HttpClient> given);
inline constexpr auto kTotalTimeout = std::chrono::seconds(20);

// Sends one authorised request and gives the answer's "data" (present and not null, with
// "success" true and no "error").
support::Result<support::Json> Call(const support::Context& ctx, platform::HttpClient& http, const Failures& f,
                                    const std::string& origin, const Session& session, const std::string& method,
                                    const std::string& path, const std::optional<std::string>& body,
                                    support::Duration limit = kTotalTimeout);

}  // namespace tovami::accounthttp
