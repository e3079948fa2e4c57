#include "telvano/provider.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "core/support/text.h"
#include "telvano/chat.h"
#include "telvano/token_auth.h"

namespace tovami::telvano {
namespace {

// The Azure OpenAI resource domain; a resource name becomes its first label.
constexpr const char* kAzureDomain = "openai.azure.com";
// The local provider that serves the decision format and takes its own name as key.
constexpr const char* kLocalDecisionProvider = "tamsil";
constexpr const char* kDecisionFormat = "velmora";
constexpr const char* kUserAgent = "telvano/0.0.0";

struct Table {
  std::shared_mutex mu;
  std::map<std::string, ProviderSpec> rows;
};

Table& Registry() {
  static Table* table = [] {
    auto* t = new Table;
    auto row = [&](const std::string& key, const std::string& name, const std::string& base,
                   const std::string& models, const std::string& header, std::vector<std::string> formats) {
      ProviderSpec s;
      s.Name = name;
      s.APIBase = base;
      s.ModelsPath = models;
      s.AuthHeader = header;
      s.Formats = std::move(formats);
      t->rows[key] = std::move(s);
    };
    row("codex", "codex", "https://chatgpt.com/backend-api/codex", "-", "", {"responses"});
    row("github-copilot", "github-copilot", "https://api.githubcopilot.com", "", "", {"chat", "responses", "messages"});
    row("openai", "openai", "https://api.openai.com/v1", "", "", {"responses", "chat", "embeddings", "images"});
    row("anthropic", "anthropic", "https://api.anthropic.com/v1", "", "x-api-key", {"messages"});
    row("google", "google", "https://generativelanguage.googleapis.com/v1beta", "", "x-goog-api-key",
        {"gemini", "embed_content", "gemini_image"});
    row("gemini", "google", "https://generativelanguage.googleapis.com/v1beta", "", "x-goog-api-key",
        {"gemini", "embed_content", "gemini_image"});
    row("deepseek", "deepseek", "https://api.deepseek.com", "", "", {"chat", "responses", "messages"});
    row("moonshot", "moonshot", "https://api.moonshot.ai/v1", "", "", {"chat"});
    row("ollama", "ollama", "http://127.0.0.1:11434/v1", "", "", {"chat", "responses", "embeddings"});
    row("azure-openai", "azure-openai", "", "", "api-key", {"responses", "chat", "embeddings", "images"});
    row("together", "together", "https://api.together.xyz/v1", "", "", {"chat", "embeddings"});
    row("zai", "zai", "https://api.z.ai/api/paas/v4", "", "", {"chat"});
    row("mistral", "mistral", "https://api.mistral.ai/v1", "", "", {"chat", "embeddings"});
    row("minimax", "minimax", "https://api.minimax.io", "/v1/models", "", {"messages", "chat"});
    row("tamsil", "tamsil", "http://127.0.0.1:3425/v1", "", "", {"chat", "responses", "messages", kDecisionFormat});
    row("quorbel", "quorbel", "https://api.quorbel.com/v1", "", "", {kDecisionFormat});
    row("openrouter", "openrouter", "https://openrouter.ai/api/v1", "", "",
        {"responses", "messages", "chat", "embeddings", kDecisionFormat});
    row("grok", "grok", "https://api.x.ai/v1", "", "", {"responses", "chat"});
    return t;
  }();
  return *table;
}

std::string EnvPrefixFor(const std::string& key) {
  std::string out = "TELVANO_";
  for (char c : key) out.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  return out;
}

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::string KindOf(const std::string& format) {
  if (format == "chat" || format == "responses" || format == "messages" || format == "gemini") return "chat";
  if (format == "embeddings" || format == "embed_content") return "embedding";
  if (format == "images" || format == "gemini_image") return "image";
  if (format == kDecisionFormat) return "decision";
  return "";
}

}  // namespace

std::vector<std::string> AllProviders() {
  auto& t = Registry();
  std::shared_lock lock(t.mu);
  std::vector<std::string> keys;
  for (const auto& [k, _] : t.rows) keys.push_back(k);
  return keys;
}

Result<std::shared_ptr<Provider>> GetProvider(const std::string& name, ProviderConfig config) {
  ProviderSpec spec;
  {
    auto& t = Registry();
    std::shared_lock lock(t.mu);
    auto it = t.rows.find(name);
    if (it == t.rows.end()) {
      lock.unlock();
      return support::Fail(Failure(kind::kProviderNotFound, "no provider registered as " + support::Quote(name) +
                                                                "; known: " + ListText(AllProviders())));
    }
    spec = it->second;
  }
  if (config.EnvPrefix.empty()) config.EnvPrefix = EnvPrefixFor(name);
  return NewProvider(spec, config);
}

Result<std::shared_ptr<Provider>> NewProvider(const ProviderSpec& spec, const ProviderConfig& in) {
  if (in.MaxRetries && *in.MaxRetries < 0) return support::Fail(support::NewError("max_retries must be nonnegative"));
  if ((in.RetryDelay && in.RetryDelay->count() < 0) || (in.MaxRetryDelay && in.MaxRetryDelay->count() < 0)) {
    return support::Fail(support::NewError("retry delays must be nonnegative"));
  }
  if (spec.Formats.empty()) {
    return support::Fail(Failure(kind::kUnsupportedAPIFormat, "provider must support at least one format"));
  }
  if (!in.APIFormat.empty() && std::find(spec.Formats.begin(), spec.Formats.end(), in.APIFormat) == spec.Formats.end()) {
    return support::Fail(Failure(kind::kUnsupportedAPIFormat, "provider " + support::Quote(spec.Name) + " supports " +
                                                                  ListText(spec.Formats) + ", not " +
                                                                  support::Quote(in.APIFormat)));
  }
  ProviderConfig config = in;
  if (config.EnvPrefix.empty()) config.EnvPrefix = EnvPrefixFor(spec.Name);
  bool local_decision = spec.Name == kLocalDecisionProvider &&
                        std::find(spec.Formats.begin(), spec.Formats.end(), kDecisionFormat) != spec.Formats.end();
  if (config.APIKey.empty() && local_decision) config.APIKey = spec.Name;
  if (config.APIKey.empty()) config.APIKey = Env(config.EnvPrefix + "_API_KEY");

  auto azure = [](const std::string& resource) { return "https://" + resource + "." + kAzureDomain + "/openai/v1"; };
  std::string base = config.APIBase;
  if (base.empty() && spec.Name == "azure-openai" && !config.Resource.empty()) base = azure(config.Resource);
  if (base.empty()) base = Env(config.EnvPrefix + "_API_BASE");
  if (base.empty()) base = spec.APIBase;
  if (base.empty() && spec.Name == "azure-openai") {
    std::string resource = Env(config.EnvPrefix + "_RESOURCE");
    if (!resource.empty()) base = azure(resource);
  }
  if (base.empty()) return support::Fail(support::NewError("provider " + spec.Name + " requires api_base or a resource name"));
  config.APIBase = base;

  std::shared_ptr<Auth> auth = config.Credential;
  if (!auth && !config.APIKey.empty()) {
    if (spec.AuthHeader.empty()) auth = std::make_shared<HeaderAuth>("Authorization", "Bearer " + config.APIKey);
    else auth = std::make_shared<HeaderAuth>(spec.AuthHeader, config.APIKey);
  }
  if (!auth && (spec.Name == "codex" || spec.Name == "grok")) {
    // Without a key these accounts sign in through the other tool's sign-in file.
    auto file = spec.Name == "codex" ? CodexAuthFromFile("") : GrokAuthFromFile("");
    if (!file) return support::Fail(file.error());
    auth = std::move(*file);
  }
  if (!auth && spec.Name == "github-copilot") auth = std::make_shared<GitHubCLIAuth>();

  Headers headers;
  for (const auto& [k, v] : config.HeaderTable) headers[CanonicalHeader(k)] = v;
  if (!headers.count("User-Agent")) headers["User-Agent"] = {kUserAgent};
  if (spec.Name == "codex") {
    if (!headers.count("Openai-Beta")) headers["Openai-Beta"] = {"responses=experimental"};
    if (!headers.count("Originator")) headers["Originator"] = {"telvano"};
  }
  config.HeaderTable = std::move(headers);
  config.ExtraBody = config.ExtraBody.is_object() ? CloneValue(config.ExtraBody) : Json::object();

  std::shared_ptr<platform::HttpClient> client = config.HTTPClient;
  bool owns = false;
  if (!client) {
    if (config.Timeout.count() < 0) return support::Fail(support::NewError("timeout must not be negative"));
    platform::HttpClientOptions options;
    options.idle_timeout = config.Timeout.count() == 0 ? std::chrono::seconds(600) : config.Timeout;
    options.connect_timeout = config.Timeout.count() == 0 ? std::chrono::seconds(10) : config.Timeout;
    options.keep_alive = std::chrono::seconds(30);
    options.ca_file = config.CAFile;
    client = std::make_shared<platform::HttpClient>(options);
    owns = true;
  }

  auto p = std::shared_ptr<Provider>(new Provider());
  p->Name = spec.Name;
  while (!base.empty() && base.back() == '/') base.pop_back();
  p->APIBase = base;
  p->spec_ = spec;
  p->config_ = std::move(config);
  p->auth_ = std::move(auth);
  p->client_ = std::move(client);
  p->owns_client_ = owns;
  return p;
}

Result<std::string> Provider::Format(const std::string& k) const {
  std::vector<std::string> candidates{config_.APIFormat};
  candidates.insert(candidates.end(), spec_.Formats.begin(), spec_.Formats.end());
  for (const auto& c : candidates) {
    if (KindOf(c) == k) return c;
  }
  return support::Fail(Failure(kind::kUnsupportedAPIFormat,
                               "provider " + support::Quote(Name) + " supports no " + k + " API format"));
}

Result<std::shared_ptr<ChatModel>> Provider::GetModel(const std::string& model) {
  auto f = Format("chat");
  if (!f) return support::Fail(f.error());
  std::shared_ptr<ChatFormat> format = std::make_shared<WireFormat>(*f, Name);
  if (spec_.SelectFormat) {
    format = spec_.SelectFormat(model, *f);
    if (!format) return support::Fail(Failure(kind::kUnsupportedAPIFormat, "no format for model " + support::Quote(model)));
  }
  return std::make_shared<ChatModel>(shared_from_this(), model, std::move(format));
}

bool Provider::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Err Provider::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (owns_client_) client_->CloseIdleConnections();
  }
  return nullptr;
}

}  // namespace tovami::telvano
