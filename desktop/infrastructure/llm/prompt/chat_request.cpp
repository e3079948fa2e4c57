/*
 * Converts chat requests to JSON and back, and builds the pipeline's standard request. Writing
 * uses ordered JSON so that members come out in a fixed order, with nested tables sorted by key.
 * Reading keeps the difference between an absent message list and an empty one, which writing then
 * reproduces as null or [].
 */
#include "desktop/infrastructure/llm/prompt/chat_request.h"

#include <cmath>

#include "core/support/json.h"

namespace tovami::llm::prompt {

namespace {
// Gives MessageList something to refer to when Messages is null; a temporary would dangle.
const std::vector<Message>& NoMessages() {
  static const std::vector<Message> none;
  return none;
}

// nlohmann's ordered_json keeps insertion order; nested tables must come out sorted.
nlohmann::ordered_json Sorted(const nlohmann::json& value) {
  // nlohmann::json objects are std::map based, so iteration is already sorted.
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Sorted(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : value) out.push_back(Sorted(v));
    return out;
  }
  // Scalars change to the ordered type by way of their text form.
  return nlohmann::ordered_json::parse(value.dump());
}
}  // namespace

// Below 9.0e15 a whole double converts to a 64-bit integer exactly: 0.0 becomes 0, while 0.7 stays
// as it is. The finite check comes first because converting NaN or infinity to an integer is
// undefined.
nlohmann::ordered_json ShortNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

const std::vector<Message>& ChatRequest::MessageList() const {
  return Messages ? *Messages : NoMessages();
}

// Only the copy gets the extra argument, and it replaces an "enable_thinking" entry already there.
// The message list itself is shared, not copied.
ChatRequest ChatRequest::LocalWire() const {
  ChatRequest copy = *this;
  copy.TemplateArgs = TemplateArgs;
  copy.TemplateArgs["enable_thinking"] = AllowThinking;
  return copy;
}

nlohmann::ordered_json ToJson(const ChatRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.Grammar.empty()) j["grammar"] = r.Grammar;
  if (r.Messages) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : *r.Messages) {
      nlohmann::ordered_json one = nlohmann::ordered_json::object();
      one["role"] = m.Role;
      one["content"] = m.Content;
      list.push_back(std::move(one));
    }
    j["messages"] = std::move(list);
  } else {
    j["messages"] = nullptr;
  }
  if (r.ResponseFormat) j["response_format"] = Sorted(*r.ResponseFormat);
  j["temperature"] = ShortNumber(r.Temperature);
  j["seed"] = r.Seed;
  j["max_tokens"] = r.MaxTokens;
  j["cache_prompt"] = r.CachePrompt;
  j["stream"] = r.Stream;
  if (!r.TemplateArgs.empty()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    // The source is a std::map, so the keys are already in sorted order.
    for (const auto& [k, v] : r.TemplateArgs) args[k] = v;
    j["chat_template_kwargs"] = std::move(args);
  }
  return j;
}

support::Result<ChatRequest> ChatRequestFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return support::Fail(support::NewError("chat request is not a JSON object"));
  ChatRequest r;
  support::ObjectReader rd(json, support::Decoding::kLenient, "chat");
  rd.Field("grammar", r.Grammar);
  rd.Field("temperature", r.Temperature);
  rd.Field("seed", r.Seed);
  rd.Field("max_tokens", r.MaxTokens);
  rd.Field("cache_prompt", r.CachePrompt);
  rd.Field("stream", r.Stream);
  auto messages = std::make_shared<std::vector<Message>>();
  // Null and a missing key both leave this false, so Messages stays null; an empty array sets it
  // and gives an empty list.
  bool has_messages = false;
  if (const auto* m = support::FindKey(json, "messages"); m != nullptr && !m->is_null()) {
    has_messages = true;
    rd.Objects("messages", [&](support::ObjectReader& one) {
      Message msg;
      one.Field("role", msg.Role);
      one.Field("content", msg.Content);
      messages->push_back(std::move(msg));
    });
  }
  if (const auto* f = support::FindKey(json, "response_format"); f != nullptr && !f->is_null()) {
    r.ResponseFormat = *f;
  }
  if (const auto* a = support::FindKey(json, "chat_template_kwargs"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return support::Fail(support::NewError("chat.chat_template_kwargs: want an object"));
    for (auto it = a->begin(); it != a->end(); ++it) {
      // Checked by hand because TemplateArgs holds only booleans; a 1 or "true" is refused with
      // the key named in the error.
      if (!it.value().is_boolean()) {
        return support::Fail(support::NewError("chat.chat_template_kwargs." + it.key() + ": want a boolean"));
      }
      r.TemplateArgs[it.key()] = it.value().get<bool>();
    }
  }
  // The results of the single reads above are not looked at; their errors come out here, before a
  // request is returned.
  if (auto err = rd.Finish()) return support::Fail(err);
  if (has_messages) r.Messages = std::move(messages);
  return r;
}

// Temperature stays 0 and Stream false, the defaults of the struct; with the fixed seed, equal
// messages and limits give equal requests.
ChatRequest Chat(std::vector<Message> messages, std::int64_t max_tokens) {
  ChatRequest r;
  r.Messages = std::make_shared<const std::vector<Message>>(std::move(messages));
  r.MaxTokens = max_tokens;
  r.Seed = 42;
  r.CachePrompt = true;
  return r;
}

}  // namespace tovami::llm::prompt
