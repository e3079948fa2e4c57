// A model of a provider, ready for chat turns: whole with Chat, or as an event stream.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "telvano/provider.h"
#include "telvano/sse.h"

namespace tovami::telvano {

class History {
 public:
  virtual ~History() = default;
  virtual Result<std::vector<Message>> Read(const support::Context& ctx) = 0;
  virtual Err Write(const support::Context& ctx, const std::vector<Message>& messages) = 0;
};

// A prompt: a string, a message, a list of messages, a list of strings, or a list of generic
// items (each a string or a message). Any other form is refused.
using PromptItem = std::variant<std::string, Message, Json>;
using Prompt = std::variant<std::monostate, std::string, Message, std::vector<Message>, std::vector<std::string>,
                            std::vector<PromptItem>, Json>;

Result<std::vector<Message>> ToMessages(const Prompt& prompt);

// Attaches response headers to a failure (wrapping a non-Error in an api_response Error).
Err WithHeaders(const Err& err, const Headers* headers);

class Stream;

class ChatModel {
 public:
  ChatModel(std::shared_ptr<telvano::Provider> provider, std::string name, std::shared_ptr<ChatFormat> format)
      : provider_(std::move(provider)), Name(std::move(name)), Format(std::move(format)) {}

  // The response built so far comes back with a failure found while finishing the turn.
  std::pair<Response, Err> Chat(const support::Context& ctx, const Prompt& prompt, const Options& options = {});
  Result<std::unique_ptr<Stream>> StreamTurn(const support::Context& ctx, const Prompt& prompt,
                                             const Options& options = {});
  Err Close() { return provider_->Close(); }

  struct Built {
    HTTPRequest request;
    std::vector<Message> turn;
  };
  Result<Built> Build(const support::Context& ctx, const Prompt& prompt, const Options& options, bool stream) const;
  std::pair<Response, Err> Finish(const support::Context& ctx, const std::vector<Message>& turn,
                                  const ResponseBuilder& builder, const Options& options, const Headers* headers,
                                  Observation& ob) const;
  Result<std::unique_ptr<Stream>> OpenStream(const support::Context& ctx, const Prompt& prompt, const Options& options,
                                             const std::string& operation);

  const std::shared_ptr<telvano::Provider>& Provider() const { return provider_; }

 private:
  std::shared_ptr<telvano::Provider> provider_;

 public:
  std::string Name;
  std::shared_ptr<ChatFormat> Format;
  std::shared_ptr<History> Hist;
};

class Stream {
 public:
  // The consumer answers true to go on, false to stop. Each pair holds an event or a failure.
  using Consumer = std::function<bool(const Event* event, const Err& err)>;

  Stream(ChatModel model, support::Context ctx, std::vector<Message> turn, Options options, ProviderResponse response,
         Observation ob);
  ~Stream();

  void Events(const Consumer& consumer);
  support::Result<Response> GetResponse() const;
  Err Close();

  Headers HeaderTable;
  std::string RequestID;

 private:
  ChatModel model_;
  support::Context ctx_;
  std::vector<Message> turn_;
  Options options_;
  ProviderResponse response_;
  Observation ob_;
  std::optional<Response> result_;
  bool iterated_ = false;
  bool closed_ = false;
};

}  // namespace tovami::telvano
