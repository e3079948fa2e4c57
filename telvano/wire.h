// Wire formats: turn a provider-neutral chat request into the HTTP request of one chat API
// and hand the answer to the matching reply parser.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "telvano/message.h"
#include "telvano/parser.h"
#include "telvano/schema.h"

namespace tovami::telvano {

// Where structured output is decoded a second time, after validation.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  virtual Err Decode(const std::string& text) = 0;
  virtual std::any Value() const = 0;
};

struct UserLocation {
  std::string City, Region, Country, Timezone;
};

// A tool the provider runs itself: "web_search", "web_fetch", "code_execution",
// "image_generation", or "native" (a definition written for one format, sent unchanged).
struct BuiltinTool {
  std::string Kind;
  std::optional<int64_t> MaxUses;
  std::vector<std::string> AllowedDomains, BlockedDomains;
  std::optional<UserLocation> Location;
  std::string APIFormat;
  Json Definition = Json::object();
};

// An element of a mixed tool list; a JSON value there is refused.
using ToolItem = std::variant<Tool, BuiltinTool, Json>;

using OptionValue = std::variant<Json, std::shared_ptr<const OutputSchema>, std::shared_ptr<OutputTarget>, Tool,
                                 std::vector<Tool>, std::vector<BuiltinTool>, std::vector<ToolItem>>;
using Options = std::map<std::string, OptionValue>;

// The JSON value of an option, or null when absent or not JSON.
const Json* OptionJson(const Options& options, const std::string& key);
// Present and not empty (an empty JSON value counts as empty).
bool OptionNonEmpty(const Options& options, const std::string& key);

struct FilePart {
  std::string Field, Filename, MediaType, Data;
};

struct HTTPRequest {
  std::string Path;
  Json Body = Json::object();
  std::map<std::string, std::string> Params;
  std::vector<FilePart> Files;
};

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  Options Opts;
  std::shared_ptr<const OutputSchema> Schema;
};

class ChatFormat {
 public:
  virtual ~ChatFormat() = default;
  virtual Result<HTTPRequest> Build(const ChatRequest& request, bool stream) const = 0;
  virtual Headers FormatHeaders() const = 0;
  virtual std::string Name() const = 0;
  virtual std::unique_ptr<StreamParser> NewParser() const = 0;
  virtual Result<std::vector<Delta>> Parse(std::string_view body) const = 0;
};

class WireFormat : public ChatFormat {
 public:
  WireFormat(std::string format, std::string dialect) : Format(std::move(format)), Dialect(std::move(dialect)) {}
  Result<HTTPRequest> Build(const ChatRequest& request, bool stream) const override;
  Headers FormatHeaders() const override { return HeadersFor(Format); }
  std::string Name() const override { return Format; }
  std::unique_ptr<StreamParser> NewParser() const override;
  Result<std::vector<Delta>> Parse(std::string_view body) const override;

  // Pieces of the request, exposed for their own tests.
  Result<Json> UserPart(const Part& part) const;
  Result<Json> Parts(const std::vector<Part>& parts) const;
  Result<Json> TextOrParts(const std::vector<Part>& parts) const;
  Result<std::vector<Json>> Entries(const Message& message) const;
  Json Reasoning(const Options& options) const;
  Result<Json> BuiltinToolJson(const BuiltinTool& tool) const;
  Err AddTools(Json& body, const Options& options, const std::vector<Tool>& tools,
               const std::vector<BuiltinTool>& builtins) const;

  static Headers HeadersFor(const std::string& format);

 private:
  Result<std::vector<Json>> ResponsesEntries(const Message& m) const;
  Result<std::vector<Json>> MessagesEntries(const Message& m) const;
  Result<std::vector<Json>> GeminiEntries(const Message& m) const;
  Result<HTTPRequest> BuildOther(const ChatRequest& req, bool stream, const std::vector<Tool>& tools,
                                 const std::vector<BuiltinTool>& builtins) const;

 public:

  std::string Format;
  std::string Dialect;
};

// The refusal of the first listed option present in `options`, or null.
Err Reject(const std::string& format, const Options& options, const std::vector<std::string>& names);

// The function tools and the built-in tools of the "tools" option, each in option order.
Err SplitTools(const Options& options, std::vector<Tool>& tools, std::vector<BuiltinTool>& builtins);

// Provider-native items recorded for `format` in a message, in part order.
std::vector<Json> Payloads(const std::string& format, const Message& message);
// Neighbouring entries of one role joined: their lists under `key` are concatenated.
Json MergeRoles(const Json& entries, const std::string& key);
// The content blocks of a "messages" assistant turn: recorded blocks replayed while they still
// match the message, the rest rebuilt.
Result<Json> AssistantBlocks(const Message& message);
Result<Json> ToolUse(const ToolCall& call);

// One path segment with everything but unreserved characters percent-encoded.
std::string EscapePathSegment(std::string_view segment);

// "/models/<model>:generateContent" (or the streaming method), the model escaped.
std::string GeminiModelPath(const std::string& model, bool stream);

}  // namespace tovami::telvano
