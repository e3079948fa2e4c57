// Models besides chat: embeddings, images and decisions, each a handle bound to a provider, a
// model name and a wire format, posting one JSON request a call; and the listing of a
// provider's models.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvano/provider.h"
#include "telvano/response.h"

namespace tovami::telvano {

// A reply object read whole; `Object` is absent when the body was JSON null.
struct PostedJSON {
  std::optional<Json> Object;
  Headers HeaderTable;
};

// Set: not missing or null; true; a non-empty text, array or object; any number (zero too).
bool Truthy(const Json* value);
inline bool Truthy(const Json& value) { return Truthy(&value); }

struct EmbeddingResponse {
  std::vector<std::vector<double>> Vectors;
  TokenUsage Usage;
  std::string Model;
  std::string RequestID;
  Headers HeaderTable;

  Result<std::vector<double>> Vector() const;
};

struct ImageResponse {
  std::vector<Part> ImageParts;
  std::vector<std::optional<std::string>> RevisedPrompts;
  TokenUsage Usage;
  std::string RequestID;
  Headers HeaderTable;
};

struct Question {
  std::string Kind;  // noul, choice, score
  Json Instructions;
  std::optional<Json> Criteria;
};

struct Answer {
  std::string Type;
  double Noul = 0;
  std::string Choice;
  double Score = 0;
  std::map<std::string, double> Probabilities;
  double Confidence = 0;
  std::map<std::string, std::string> Legend;

  // Members with a zero value are left out.
  Json ToJson() const;
  static Result<Answer> FromJson(const Json& value);
};

struct DecisionResponse {
  std::map<std::string, Answer> Answers;
  TokenUsage Usage;
  std::string Model;
  std::string RequestID;
  Headers HeaderTable;
};

class EmbeddingAPIFormat {
 public:
  virtual ~EmbeddingAPIFormat() = default;
  virtual Result<HTTPRequest> Build(const std::string& model, const std::vector<std::string>& inputs,
                                    std::optional<int64_t> dimensions) const = 0;
  virtual Headers FormatHeaders() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<EmbeddingResponse> Parse(const Json& reply) const = 0;
};

class ImageAPIFormat {
 public:
  virtual ~ImageAPIFormat() = default;
  virtual Result<HTTPRequest> Edit(const std::string& model, const std::string& prompt, const std::vector<Part>& images,
                                   const std::optional<Part>& mask, const Options& options) const = 0;
  virtual Result<HTTPRequest> Generate(const std::string& model, const std::string& prompt,
                                       const Options& options) const = 0;
  virtual Headers FormatHeaders() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<ImageResponse> Parse(const Json& reply) const = 0;
};

class DecisionAPIFormat {
 public:
  virtual ~DecisionAPIFormat() = default;
  virtual Result<HTTPRequest> Build(const std::string& model, const Json& state,
                                    const std::map<std::string, Question>& questions) const = 0;
  virtual Headers FormatHeaders() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<DecisionResponse> Parse(const Json& reply) const = 0;
};

class EmbeddingModel {
 public:
  std::shared_ptr<Provider> Owner;
  std::string Name;
  std::string Format;
  std::shared_ptr<EmbeddingAPIFormat> APIFormat;

  Result<EmbeddingResponse> Embed(const support::Context& ctx, const std::string& input,
                                  std::optional<int64_t> dimensions = std::nullopt);
  Result<EmbeddingResponse> EmbedMany(const support::Context& ctx, const std::vector<std::string>& inputs,
                                      std::optional<int64_t> dimensions = std::nullopt);
  Err Close() { return Owner->Close(); }
};

class ImageModel {
 public:
  std::shared_ptr<Provider> Owner;
  std::string Name;
  std::string Format;
  std::shared_ptr<ImageAPIFormat> APIFormat;

  Result<ImageResponse> Generate(const support::Context& ctx, const std::string& prompt, const Options& options = {});
  Result<ImageResponse> Edit(const support::Context& ctx, const std::string& prompt, const std::vector<Part>& images,
                             const std::optional<Part>& mask = std::nullopt, const Options& options = {});
  Err Close() { return Owner->Close(); }

 private:
  Result<ImageResponse> Images(const support::Context& ctx, const std::string& operation, const std::string& prompt,
                               const std::vector<Part>& images, const std::optional<Part>& mask,
                               const Options& options);
};

class DecisionModel {
 public:
  std::shared_ptr<Provider> Owner;
  std::string Name;
  std::string Format;
  std::shared_ptr<DecisionAPIFormat> APIFormat;

  Result<DecisionResponse> Decide(const support::Context& ctx, const Json& state,
                                  const std::map<std::string, Question>& questions);
  Err Close() { return Owner->Close(); }
};

// The built-in request of an image call, exposed for its own tests.
Result<HTTPRequest> ImageRequest(const std::string& format, const std::string& provider, const std::string& model,
                                 const std::string& prompt, const std::vector<Part>& images,
                                 const std::optional<Part>& mask, const Options& options, bool edit);
Result<ImageResponse> ParseImages(const std::string& format, const Json& reply);
Result<HTTPRequest> DecisionRequest(const std::string& model, const Json& state,
                                    const std::map<std::string, Question>& questions);
Result<DecisionResponse> ParseDecisions(const Json& reply);

// A listing stops after this many pages.
inline constexpr int kMaxModelPages = 1000;

}  // namespace tovami::telvano
