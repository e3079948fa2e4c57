// OAuth token credentials of the Codex and Grok command-line tools' accounts: held in memory
// or read from the tool's sign-in file, refreshed when about to expire, and written back in
// the tool's own layout under a lock shared between processes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "telvano/provider.h"

namespace tovami::telvano {

// Where the two sign-in services live; settings so tests can point them at a loopback server.
inline constexpr const char* kCodexIssuer = "https://auth.openai.com";
inline constexpr const char* kGrokIssuer = "https://auth.x.ai";
inline constexpr const char* kGrokClientID = "5c7e2d19-8f3b-4a60-9d2e-71b8c6f05e43";

class TokenAuth : public Auth {
 public:
  Err Apply(const support::Context& ctx, OutgoingRequest& request) override;
  Json Token();
  std::string AccountID();

  std::shared_ptr<platform::HttpClient> HTTPClient;
  // The sign-in service's token endpoint; a setting so tests can use a loopback server.
  std::string TokenEndpoint;
  std::chrono::milliseconds LockWait = std::chrono::seconds(30);

 private:
  friend Result<std::shared_ptr<TokenAuth>> NewCodexAuth(const Json& token, const std::string& account_id);
  friend Result<std::shared_ptr<TokenAuth>> NewGrokAuth(const Json& token);
  friend Result<std::shared_ptr<TokenAuth>> TokenAuthFromFile(const std::string& kind, const std::string& path);

  struct FileReading {
    Json file, token;
    std::string account;
  };
  Result<FileReading> Read() const;
  Result<Json> Refresh(const support::Context& ctx, const Json& token);
  Err Save(FileReading& reading, const Json& token);

  std::mutex mu_;
  std::string kind_;
  Json token_ = Json::object();
  std::string account_;
  std::string path_;
  // A refreshed set the file could not take yet, with the refresh token it replaced.
  std::optional<Json> unsaved_;
  std::string replaced_refresh_;
};

// A GitHub token printed by the GitHub command-line tool, asked anew for every request.
class GitHubCLIAuth : public Auth {
 public:
  Err Apply(const support::Context& ctx, OutgoingRequest& request) override;
  std::string Hostname;    // empty: github.com
  std::string Executable;  // empty: "gh", found in the absolute PATH entries
};

Result<std::shared_ptr<TokenAuth>> NewCodexAuth(const Json& token, const std::string& account_id);
Result<std::shared_ptr<TokenAuth>> NewGrokAuth(const Json& token);
Result<std::shared_ptr<TokenAuth>> TokenAuthFromFile(const std::string& kind, const std::string& path);
// Empty path: $CODEX_HOME/auth.json, else ~/.codex/auth.json.
Result<std::shared_ptr<TokenAuth>> CodexAuthFromFile(const std::string& path);
// Empty path: $GROK_AUTH_PATH, else $GROK_HOME/auth.json, else ~/.grok/auth.json.
Result<std::shared_ptr<TokenAuth>> GrokAuthFromFile(const std::string& path);

// Pieces of the rules, exposed for their own tests.
std::string ExpandHome(const std::string& path);
std::optional<int64_t> TokenExpiry(const Json& token, bool token_fallback);
bool TokenExpired(const Json& token, support::WallTime now);
std::optional<int64_t> ParseRFC3339(const std::string& text);
// Sorted two-space JSON and a line feed, through a temporary file renamed over `path` (0600).
Err SaveCredentials(const std::string& path, const Json& object);
// POST of a form (keys sorted) under a 30 s limit; a 400 or above passes only with "error".
Result<Json> AuthRequest(const support::Context& ctx, platform::HttpClient& client, const std::string& url,
                         const std::map<std::string, std::string>& form);

}  // namespace tovami::telvano
