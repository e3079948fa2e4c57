// The conversation model: messages made of typed parts, tool calls and tools, with their
// JSON form, media loading and the repair of tool-call pairing before a request is sent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvano/value.h"

namespace tovami::telvano {

struct Part {
  std::string Type;  // text, reasoning, image, audio, video, provider_data
  std::string Text;
  std::string MediaType;
  std::optional<std::string> Data;  // absent: the medium is only referenced by URL
  std::string URL;
  std::string APIFormat;
  std::optional<Json> Payload;

  Result<std::string> Base64Data() const;
  Result<std::string> DataURL() const;
  Result<Json> ToJson() const;
  static Result<Part> FromJson(const Json& value);
};

Part TextPart(std::string text);

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
  Json Metadata = Json::object();

  Result<Json> Args() const;
  Json ToJson() const;
  // Its text form: a record, so members in field order.
  std::string MarshalJSON() const;
  static ToolCall FromJson(const Json& value);
};

struct Tool {
  std::string Name;
  std::string Description;
  std::optional<Json> Parameters;
  bool Strict = false;

  Json Schema() const;
  Json ToJson() const;
};

struct Citation {
  std::string URL, Title, CitedText;
  bool operator==(const Citation&) const = default;
  Json ToJson() const;
};

struct BuiltinToolCall {
  std::string Name;
  Json Input = Json::object();
  Json Output;
  std::string ID;
  Json ToJson() const;
};

struct Message {
  std::string Role;
  std::vector<Part> Parts;
  std::vector<ToolCall> ToolCalls;
  std::shared_ptr<const ToolCall> Call;  // the call a "tool" message answers
  bool IsError = false;

  Err Validate() const;
  std::string Text() const;
  std::string Reasoning() const;
  Result<Json> ToJson() const;
  // The stored text form: members sorted, tool calls as records.
  Result<std::string> MarshalJSON() const;
  static Result<Message> FromJson(const Json& value);
};

Message UserText(std::string text);

// Standard Base64 refusing text with line breaks.
Result<std::string> DecodeMediaBase64(std::string_view text);

// A part from a data URL, a remote address (http, https, gs), a file path or raw bytes.
Result<Part> LoadMedia(const std::string& kind, const std::string& source, const std::string& media_type);
Result<Part> LoadMediaBytes(const std::string& kind, std::string_view bytes, const std::string& media_type);

// The media type registered for a file extension (without the dot), "" when unknown.
std::string MediaTypeForExtension(std::string_view ext);

// Validates every message and attaches each unannounced tool result's call to an assistant
// turn; drops assistant turns left without parts or calls. The input is not changed.
Result<std::vector<Message>> Normalize(const std::vector<Message>& messages);

}  // namespace tovami::telvano
