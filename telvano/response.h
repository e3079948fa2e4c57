// What a chat turn yields: the events a streaming caller sees, the finished response with its
// token usage, the parser's deltas and the builder that folds deltas into a response.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvano/errors.h"
#include "telvano/message.h"

namespace tovami::telvano {

struct TokenUsage {
  int64_t InputTokens = 0, OutputTokens = 0, ReasoningTokens = 0, CachedTokens = 0, CacheWriteTokens = 0;
  int64_t TotalTokens() const { return InputTokens + OutputTokens; }
  bool operator==(const TokenUsage&) const = default;
  Json ToJson() const;
};

struct Response;

struct Event {
  std::string Type;
  std::string Chunk;
  std::string CallID;
  std::string Name;
  TokenUsage Usage;
  std::shared_ptr<Part> Image;
  std::shared_ptr<ToolCall> Call;
  std::shared_ptr<BuiltinToolCall> BuiltinCall;
  std::shared_ptr<Citation> Cite;
  std::shared_ptr<Response> Resp;
  Json ToJson() const;
};

struct Response {
  Message Msg;
  TokenUsage Usage;
  Json Output;  // structured output, null when none
  std::any OutputDestination;  // the caller's decoded value, when one was asked for
  std::string FinishReason;
  std::string Refusal;
  std::vector<Citation> Citations;
  std::vector<BuiltinToolCall> BuiltinToolCalls;
  std::string ID;
  std::string Model;
  std::string RequestID;
  std::optional<Headers> HeaderTable;

  std::string Text() const { return Msg.Text(); }
  std::string Reasoning() const { return Msg.Reasoning(); }
  std::vector<ToolCall> ToolCalls() const { return Msg.ToolCalls; }
  std::vector<Part> ImageParts() const;
  Json ToJson() const;
};

using UsageTable = std::map<std::string, int64_t>;

struct ToolCallFragment {
  std::string Key, ID, Name, Arguments;
  Json Metadata = Json::object();
  bool Done = false;
};

struct Delta {
  std::shared_ptr<Event> Ev;
  std::shared_ptr<Part> ProviderData;
  std::shared_ptr<ToolCallFragment> Fragment;
  std::optional<UsageTable> Usage;
  std::string ID, Model, FinishReason;
};

class ResponseBuilder {
 public:
  std::vector<Event> Add(const Delta& delta);
  std::vector<Event> ReleaseToolCalls();
  Response Build() const;

 private:
  struct PartialCall {
    ToolCall call;
    bool released = false;
  };
  static ToolCall BuildCall(const PartialCall& p);

  std::vector<Event> events_;
  std::vector<Part> provider_data_;
  std::map<std::string, PartialCall> calls_;
  std::vector<std::string> order_;
  TokenUsage usage_;
  std::string id_, model_, finish_;
};

}  // namespace tovami::telvano
