// One chat-completion call of the rewrite pipeline: the body the local model server accepts
// and the "chat" value of the worker protocol.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace tovami::llm::prompt {

struct Message {
  std::string Role;  // "system", "user" or "assistant"
  std::string Content;
  friend bool operator==(const Message&, const Message&) = default;
};

struct ChatRequest {
  std::string Grammar;  // "grammar", only when not empty
  // "messages"; shared between copies, never modified once built. Absent is written null.
  std::shared_ptr<const std::vector<Message>> Messages;
  std::optional<nlohmann::json> ResponseFormat;  // "response_format", only when set
  double Temperature = 0;
  std::int64_t Seed = 0;
  std::int64_t MaxTokens = 0;
  bool CachePrompt = false;
  bool Stream = false;
  std::map<std::string, bool> TemplateArgs;  // "chat_template_kwargs", only with entries
  bool AllowThinking = false;                // never written

  // The form sent to the local model server: the template arguments plus "enable_thinking".
  ChatRequest LocalWire() const;
  const std::vector<Message>& MessageList() const;
};

// A number in its shortest form: whole values without a fraction (0, not 0.0).
nlohmann::ordered_json ShortNumber(double value);

// Members in field order; keys of tables sorted.
nlohmann::ordered_json ToJson(const ChatRequest& request);
// Lenient: unknown keys ignored, keys matched without regard to case.
support::Result<ChatRequest> ChatRequestFromJson(const nlohmann::json& json);

// A request of the pipeline: these messages and output limit, seed 42, prompt caching.
ChatRequest Chat(std::vector<Message> messages, std::int64_t max_tokens);

}  // namespace tovami::llm::prompt
