// Providers: the built-in table of services, the caller's settings, credentials, and the one
// place that speaks HTTP to a provider (retries, backoff, Retry-After).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "platform/http_client.h"
#include "telvano/wire.h"

namespace tovami::telvano {

class ChatModel;
class EmbeddingModel;
class ImageModel;
class DecisionModel;
class EmbeddingAPIFormat;
class ImageAPIFormat;
class DecisionAPIFormat;
struct PostedJSON;

// One model a service offers.
struct ModelInfo {
  std::string ID;
  std::string DisplayName;  // empty when none or the same as ID
  Json Raw = Json::object();
};

using QueryParams = std::map<std::string, std::string>;

// What a request carries while the credential is applied.
struct OutgoingRequest {
  std::string Method;
  std::string URL;
  Headers HeaderTable;
};

class Auth {
 public:
  virtual ~Auth() = default;
  virtual Err Apply(const support::Context& ctx, OutgoingRequest& request) = 0;
  // The transport calls this with the provider's own client, for credentials that must
  // speak to a service of their own first.
  virtual Err ApplyWithClient(const support::Context& ctx, OutgoingRequest& request, platform::HttpClient&) {
    return Apply(ctx, request);
  }
};

class HeaderAuth : public Auth {
 public:
  HeaderAuth(std::string name, std::string value) : Name(std::move(name)), Value(std::move(value)) {}
  Err Apply(const support::Context&, OutgoingRequest& request) override {
    request.HeaderTable[CanonicalHeader(Name)] = {Value};
    return nullptr;
  }
  std::string Name, Value;
};

struct ProviderSpec {
  std::string Name;
  std::string APIBase;
  std::string ModelsPath;
  std::string AuthHeader;
  std::vector<std::string> Formats;
  std::function<std::shared_ptr<ChatFormat>(const std::string& model, const std::string& format)> SelectFormat;
  std::function<std::shared_ptr<EmbeddingAPIFormat>(const std::string& model, const std::string& format)>
      SelectEmbeddingFormat{};
  std::function<std::shared_ptr<ImageAPIFormat>(const std::string& model, const std::string& format)> SelectImageFormat{};
  std::function<std::shared_ptr<DecisionAPIFormat>(const std::string& model, const std::string& format)>
      SelectDecisionFormat{};
  // Paging of the model listing: the parameters of the next page after `page` (null before the
  // first), none to end; and the items of one page.
  std::function<Result<std::optional<QueryParams>>(const Json* page)> ModelsParams{};
  std::function<Result<std::vector<ModelInfo>>(const Json& page)> ParseModels{};
};

struct ProviderConfig {
  std::string APIKey;
  std::string APIBase;
  std::string APIFormat;
  std::string EnvPrefix;
  std::string Resource;
  std::shared_ptr<Auth> Credential;
  Headers HeaderTable;
  Json ExtraBody;  // null or an object
  std::shared_ptr<platform::HttpClient> HTTPClient;
  std::chrono::nanoseconds Timeout{0};
  std::optional<int64_t> MaxRetries;
  std::optional<std::chrono::nanoseconds> RetryDelay;
  std::optional<std::chrono::nanoseconds> MaxRetryDelay;
  Extensions Hooks;
  // Test seams: the clock of retry waits and Retry-After dates, and the jitter source giving
  // a number in [0, 1). Defaults: the real clock and a random generator.
  support::Clock* Clock = nullptr;
  std::function<double()> Random;
  // Extra trusted certificate authorities for the client the provider builds.
  std::string CAFile;
};

// A response whose status was accepted. `Body` holds the whole body unless streaming.
struct ProviderResponse {
  int Status = 0;
  Headers HeaderTable;
  std::string Body;
  std::unique_ptr<platform::HttpBody> Stream;
};

// Whole bodies are read up to this size.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  std::string Name;
  std::string APIBase;

  Result<std::shared_ptr<ChatModel>> GetModel(const std::string& model);
  Result<std::shared_ptr<EmbeddingModel>> GetEmbeddingModel(const std::string& model);
  Result<std::shared_ptr<ImageModel>> GetImageModel(const std::string& model);
  Result<std::shared_ptr<DecisionModel>> GetDecisionModel(const std::string& model);
  Result<std::vector<ModelInfo>> ListModels(const support::Context& ctx);

  // POST of a JSON (or multipart) request whose reply is one JSON object read whole.
  Result<PostedJSON> PostJSON(const support::Context& ctx, const std::string& format, Observation* ob,
                              const HTTPRequest& request);
  Result<PostedJSON> PostJSONHeaders(const support::Context& ctx, const std::string& format,
                                     const Headers& headers, Observation* ob, const HTTPRequest& request);
  Result<std::string> Format(const std::string& kind) const;
  bool IsClosed() const;
  Err Close();

  Result<ProviderResponse> Request(const support::Context& ctx, const std::string& method,
                                   const std::string& format, const Headers* format_headers, Observation* ob,
                                   const HTTPRequest& request, bool stream);

 private:
  Result<ProviderResponse> Send(const support::Context& ctx, const std::string& method, const std::string& format,
                                const Headers* format_headers, Observation* ob, const HTTPRequest& request, bool stream);

 public:

  const ProviderConfig& Config() const { return config_; }
  const ProviderSpec& TableRow() const { return spec_; }
  Observation Observe(const std::string& operation, const std::string& model) const {
    return Observation(config_.Hooks, Name, operation, model);
  }

 private:
  friend Result<std::shared_ptr<Provider>> NewProvider(const ProviderSpec&, const ProviderConfig&);
  ProviderSpec spec_;
  ProviderConfig config_;
  std::shared_ptr<Auth> auth_;
  std::shared_ptr<platform::HttpClient> client_;
  bool owns_client_ = false;
  mutable std::mutex mu_;
  bool closed_ = false;
};

std::vector<std::string> AllProviders();
Result<std::shared_ptr<Provider>> GetProvider(const std::string& name, ProviderConfig config);
Result<std::shared_ptr<Provider>> NewProvider(const ProviderSpec& spec, const ProviderConfig& config);

// The wait a response asks for, if any.
std::optional<std::chrono::nanoseconds> RetryAfter(const Headers& headers, support::WallTime now);

// The body of a multipart form: text fields from `body`, then the files.
Result<std::string> EncodeMultipart(const Json& body, const std::vector<FilePart>& files, const std::string& boundary);

}  // namespace tovami::telvano
