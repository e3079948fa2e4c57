// Receives the browser's OAuth redirect on 127.0.0.1: one GET route, a state checked in constant
// time, and a queue of one callback. Knows nothing of accounts or tokens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::oauthloopback {

struct Callback {
  std::string State;
  std::string Code;
  std::string Error;
};

// Returns the page shown after an accepted redirect.
using PageFunc = std::function<std::string()>;

inline constexpr const char* kNotLoopback = "listener is not on 127.0.0.1";

class Server {
 public:
  struct Shared;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` ("127.0.0.1:0" for any free port), serves GET `path`, and returns once
  // the listener accepts (within 2 seconds by `clock`), with the redirect URL
  // "http://127.0.0.1:<port><path>". The server closes itself when `ctx` ends.
  static support::Result<std::pair<std::unique_ptr<Server>, std::string>> Start(
      const support::Context& ctx, const std::string& address, const std::string& path, PageFunc page,
      std::string expected_state, support::Clock& clock = support::Clock::Real());

  // The queued callback, or the context's error when it ends first.
  support::Result<Callback> Wait(const support::Context& ctx);
  // Stops listening; requests in progress get up to 2 seconds. Safe to repeat from any thread.
  void Close();

 private:
  explicit Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// PKCE S256: a 43-character base64url verifier from 32 random bytes, and its challenge.
support::Result<std::pair<std::string, std::string>> NewPKCE();
// 43 base64url characters from 32 random bytes.
support::Result<std::string> NewState();
// base64url of SHA-256 of the verifier's text, without padding.
std::string ChallengeOf(const std::string& verifier);

}  // namespace tovami::oauthloopback
