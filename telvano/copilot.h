// The two accounts with a shape of their own: the ChatGPT-account Codex backend (requests
// reshaped before sending) and GitHub Copilot (stream events kept stable, a Copilot token
// exchanged for a GitHub token).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/support/clock.h"
#include "telvano/provider.h"

namespace tovami::telvano {

// Streamed, unstored, with instructions and encrypted reasoning; a token limit is refused.
Result<HTTPRequest> CodexRequest(const HTTPRequest& request);

// Rewrites one server-sent event of a Copilot stream: function-call events keep the id
// announced when the call was added; "[DONE]" of a Messages stream becomes "message_stop".
Result<std::pair<std::string, std::string>> StableCopilotEvent(const std::string& event, const std::string& data,
                                                               const std::string& format,
                                                               std::map<int64_t, std::string>& ids);

class CopilotAuth : public Auth {
 public:
  CopilotAuth(std::string github_token, std::string exchange_url, support::Clock& clock = support::Clock::Real())
      : github_token_(std::move(github_token)), exchange_url_(std::move(exchange_url)), clock_(clock) {}
  // Outside a provider there is no client to exchange with.
  Err Apply(const support::Context& ctx, OutgoingRequest& request) override;
  Err ApplyWithClient(const support::Context& ctx, OutgoingRequest& request, platform::HttpClient& client) override;
  std::string GitHubToken() const { return github_token_; }

 private:
  Err Exchange(const support::Context& ctx, platform::HttpClient& client);

  std::mutex mu_;
  std::string github_token_;
  std::string access_token_;
  support::WallTime expires_{};
  std::string origin_;  // "https://host[:port]"
  std::string exchange_url_;
  support::Clock& clock_;
};

}  // namespace tovami::telvano
