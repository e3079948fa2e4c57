// Cloud polish: the link to the user's own cloud language model, either a ChatGPT account
// signed in through the browser or an API key of a model provider. Keeps the saved and the
// active credentials in the secure store, opens a provider client when first needed, chooses
// a model, runs rewrites and completions, and reports every change as a `Status`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/cloudpolish/errors.h"
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"
#include "platform/http_client.h"
#include "telvano/chat.h"
#include "telvano/token_auth.h"

namespace tovami::cloudpolish {

// The eight provider names: the account provider first, then the seven key providers.
inline constexpr const char* kChatGPT = "chatgpt";
const std::vector<std::string>& ProviderNames();
bool IsKeyProvider(std::string_view name);

struct Credential {
  std::string Provider;
  std::string APIKey;
  std::string RefreshToken;
  std::string AccountID;
  std::string Email;
  std::string Model;
  std::string BaseURL;

  bool Valid() const;
  // Keys in field order; every empty one but "provider" left out.
  std::string ToJson() const;
  // Unknown keys are ignored; anything but an object of strings fails.
  static support::Result<Credential> FromJson(std::string_view text);
  friend bool operator==(const Credential&, const Credential&) = default;
};

// Trims blanks and trailing slashes and checks an http(s) address with a host and nothing
// else; returns the trimmed text as typed.
support::Result<std::string> NormalizeBaseURL(std::string_view text);

// The secure store, by key. Missing entries fail with the store's not-found failure.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual support::Result<std::string> Get(const std::string& key) = 0;
  virtual support::Err Put(const std::string& key, const std::string& value) = 0;
  virtual support::Err Delete(const std::string& key) = 0;
};
std::shared_ptr<SecretStore> CatalogStore(keystore::Catalog catalog);
bool IsNotFound(const support::Err& err);

using Phase = std::string;
namespace phase {
inline const Phase kDisconnected = "disconnected";
inline const Phase kSigningIn = "signing_in";
inline const Phase kVerifying = "verifying";
inline const Phase kConnected = "connected";
}  // namespace phase

struct Status {
  cloudpolish::Phase Phase = phase::kDisconnected;
  std::string Provider;
  std::string Email;
  std::vector<std::string> Models;
  bool Listing = false;
  std::string Model;
  std::vector<std::string> Saved;
  Code Failure;
  std::string FailureProvider;
  // A listing of the connected provider succeeded: an empty Models is then its answer.
  bool ModelsListed = false;
  friend bool operator==(const Status&, const Status&) = default;
};

// ChatGPT sign-in, exposed for the tests and the service.
namespace chatgpt {
inline constexpr const char* kClientID = "app_Qw4rTy8uIo2pAs6dFg1hJk3L";
inline constexpr const char* kListenAddress = "127.0.0.1:1455";
inline constexpr const char* kCallbackPath = "/auth/callback";
inline constexpr const char* kRedirectURI = "http://localhost:1455/auth/callback";
inline constexpr const char* kScopes = "openid profile email offline_access";
inline constexpr support::Duration kSignInLimit = std::chrono::seconds(300);
inline constexpr support::Duration kTokenLimit = std::chrono::seconds(30);
// The issuer's namespaced claim that holds "chatgpt_account_id".
inline constexpr const char* kDefaultAccountClaim = "https://api.openai.com/auth";

struct Tokens {
  std::string IDToken, AccessToken, RefreshToken;
};

using Browser = std::function<support::Err(const std::string& address)>;
using Page = std::function<std::string()>;

// Form encoding: keys sorted, percent-encoded, a space as "+".
std::string FormEncode(const std::map<std::string, std::string>& fields);
std::string AuthorizeURL(const std::string& issuer, const std::string& state, const std::string& challenge);
support::Result<Tokens> TokenRequest(const support::Context& ctx, support::Clock& clock, const std::string& issuer,
                                     platform::HttpClient& client, const std::map<std::string, std::string>& form);
support::Result<Tokens> Refresh(const support::Context& ctx, support::Clock& clock, const std::string& issuer,
                                platform::HttpClient& client, const std::string& refresh_token);
support::Result<Credential> CredentialFrom(const Tokens& tokens, const std::string& account_claim);
std::optional<nlohmann::json> JwtClaims(std::string_view token);
// Why an ended context ended: TIMEOUT for its time limit, else CANCELLED.
support::Err Stopped(const support::Context& ctx);
support::Result<Credential> SignIn(const support::Context& ctx, support::Clock& clock, const std::string& issuer,
                                   platform::HttpClient& client, const Browser& browser, const Page& page,
                                   const std::string& account_claim);
}  // namespace chatgpt

// Model choice.
bool Matches(std::string_view lower_id, const std::vector<std::string>& family);
std::vector<std::int64_t> Version(std::string_view id);
bool Newer(std::string_view a, std::string_view b);
std::string DefaultModel(const std::string& provider, const std::vector<std::string>& ids);

// The provider entry of a ChatGPT account, with the codex API at `api_base`.
telvano::ProviderSpec CodexSpec(std::string api_base);
struct ModelInfo {
  std::string ID;
  std::string DisplayName;
  nlohmann::json Raw;
};
// The ChatGPT model list: visible items of "models" with a slug. Never fails.
std::vector<ModelInfo> ParseCodexModels(const nlohmann::json& body);
// Any other provider's list: "data" items with an "id", or "models" items with a "name".
std::vector<ModelInfo> ParseModelList(const nlohmann::json& body);
// One listing request of the provider's model endpoint.
support::Result<std::vector<ModelInfo>> ProviderModels(const support::Context& ctx, telvano::Provider& provider);

struct Settings {
  std::shared_ptr<SecretStore> secrets;
  chatgpt::Browser browser;
  chatgpt::Page page;
  std::shared_ptr<platform::HttpClient> client;
  std::string issuer;
  std::string base;  // API base override; empty in the product
  // Settings that belong to the account issuer and the ChatGPT backend.
  std::string account_claim = chatgpt::kDefaultAccountClaim;
  std::string codex_base = "https://chatgpt.com/backend-api/codex";
  // Time limits run on this clock; null for the real one.
  support::Clock* clock = nullptr;
};

// A model listing gives up after this long.
inline constexpr support::Duration kListingLimit = std::chrono::seconds(60);

class Service : public ports::Rewriter {
 public:
  using Listener = std::function<void(const Status&)>;
  using ModelFailureListener = std::function<void(const Code&, int)>;

  explicit Service(Settings settings);
  ~Service() override;

  void OnStatus(Listener listener);
  void OnModelListFailure(ModelFailureListener listener);
  Status CurrentStatus();
  void SetReasoningFallback(bool on);

  // Connection operations; the outcome is also published in the status.
  void Load();
  support::Err SignInChatGPT();
  support::Err ConnectKey(const std::string& provider, const std::string& key, const std::string& base_url);
  support::Err Activate(const std::string& provider);
  support::Err Disconnect();
  void Cancel();

  // Models.
  void ListModels();
  void SetModel(const std::string& id);
  support::Result<std::vector<std::string>> ListModels(const support::Context& ctx, telvano::Provider& provider);

  // Rewrites and completions.
  support::Result<ports::RewriteResult> Rewrite(const support::Context& ctx,
                                                const ports::RewriteRequest& request) override;
  // The result goes back with the failure: it carries what the pipeline filled.
  std::pair<ports::RewriteResult, support::Err> RewriteOutcome(const support::Context& ctx,
                                                               const ports::RewriteRequest& request);
  void End(const contracts::Identity& identity) override;
  bool Ready();
  support::Result<llm::engine::Result> Complete(const support::Context& ctx, const llm::prompt::ChatRequest& chat);
  void CloseCompletion();

  // The opened provider of the active connection (opening it when needed).
  support::Result<std::shared_ptr<telvano::Provider>> Ready(const support::Context& ctx);
  support::Err Settle(const support::Err& err, const Code& fallback);

 private:
  struct Operation {
    support::Context ctx;
    std::uint64_t generation;
  };
  support::Clock& Clock();
  // Applies the change and tells the listeners; with a generation, only while it is current.
  void Set(const std::function<void(Status&)>& change, std::optional<std::uint64_t> generation = std::nullopt);
  std::vector<std::string> SavedIDs() const;  // caller holds mu_
  support::Err Classify(const support::Err& err, const Code& fallback) const;
  support::Result<Credential> ReadAccount(const std::string& key);
  struct Catalogue {
    std::map<std::string, Credential> saved;
    std::optional<Credential> active;
    support::Err failure;
  };
  Catalogue ReadCatalog();
  support::Err WriteActive(const Credential& credential);
  support::Err WriteEntry(const Credential& credential);
  void Persist();
  support::Result<std::shared_ptr<telvano::Provider>> Open(std::shared_ptr<telvano::Auth> auth,
                                                           const Credential& credential);
  Operation begin(const Phase& phase, const std::string& provider);
  support::Err end(std::uint64_t generation, support::Err failure);
  support::Err Connect(const Operation& op, std::shared_ptr<telvano::Provider> client,
                       std::optional<std::vector<std::string>> models, Credential credential);
  void AdoptDefault(const std::string& provider, const std::vector<std::string>& models);
  support::Result<std::shared_ptr<telvano::ChatModel>> CompletionModel(const support::Context& ctx);
  support::Result<llm::engine::Result> CompleteChat(const support::Context& ctx, telvano::ChatModel& model,
                                                    const llm::prompt::ChatRequest& chat);
  std::pair<telvano::Response, support::Err> ChatWithoutThinking(const support::Context& ctx,
                                                                 telvano::ChatModel& model,
                                                                 const std::vector<telvano::Message>& messages,
                                                                 telvano::Options options, bool allow_thinking);
  void DropProviderLocked();

  Settings settings_;
  std::mutex opening_;
  std::mutex mu_;
  Status status_;
  Credential credential_;
  std::map<std::string, Credential> saved_;
  std::shared_ptr<telvano::Provider> provider_;
  std::shared_ptr<telvano::TokenAuth> auth_;
  std::string model_;
  std::map<std::string, std::string> reasoning_floor_;
  bool reasoning_fallback_ = false;
  std::optional<support::CancelFunc> cancel_;
  std::uint64_t generation_ = 0;
  std::string attempt_;
  std::vector<Listener> listeners_;
  std::vector<ModelFailureListener> model_failures_;
};

}  // namespace tovami::cloudpolish
