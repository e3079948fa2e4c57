// Requests of the "responses", "messages" and "gemini" formats.
#include <set>

#include "core/support/text.h"
#include "telvano/wire.h"

namespace tovami::telvano {
namespace {

// A metadata value counts as set unless it is null, false, "", [] or {}.
const Json* SetMeta(const Json& metadata, const char* key) {
  const Json* v = Member(metadata, key);
  return NonEmpty(v) ? v : nullptr;
}

// The fallback applies only when the option is absent. One that is present but null, or not JSON,
// gives null, so a null "max_tokens" does not turn into the default.
Json OptionValueOr(const Options& o, const char* key, Json fallback) {
  if (!o.count(key)) return fallback;
  const Json* v = OptionJson(o, key);
  return v != nullptr ? *v : Json();
}

}  // namespace

// The items are copies, so callers may move them out without touching the message. A part without
// a payload yields an empty object.
std::vector<Json> Payloads(const std::string& format, const Message& message) {
  std::vector<Json> out;
  for (const auto& p : message.Parts) {
    if (p.Type == "provider_data" && p.APIFormat == format) out.push_back(CloneValue(p.Payload.value_or(Json::object())));
  }
  return out;
}

// Only neighbours are joined: user [a], user [b], model [c], user [d] becomes user [a,b], model
// [c], user [d]. Tool results are entries with the role "user" in both formats that come here, so
// several results, and a user message after them, end up in one turn.
Json MergeRoles(const Json& entries, const std::string& key) {
  Json out = Json::array();
  for (const auto& e : entries) {
    if (!out.empty() && out.back().value("role", Json()) == e.value("role", Json())) {
      // Refers into the last entry of `out`, so appending to it extends the turn already stored
      // there.
      Json& list = out.back()[key];
      for (const auto& item : Arr(e, key)) list.push_back(item);
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// The input is sent as a JSON value, so the arguments must parse; chat and "responses" pass the
// argument text on as it is.
Result<Json> ToolUse(const ToolCall& call) {
  auto args = call.Args();
  if (!args) return support::Fail(args.error());
  return Json{{"type", "tool_use"}, {"id", call.ID}, {"name", call.Name}, {"input", std::move(*args)}};
}

Result<Json> AssistantBlocks(const Message& m) {
  std::vector<Json> recorded = Payloads("messages", m);
  std::string recorded_text;
  std::set<std::string> ids;
  // Gathers what the recorded blocks claim, all their text in order and the ids of their calls, to
  // compare with the message as it stands now.
  for (const auto& b : recorded) {
    std::string type = Str(b, "type");
    if (type == "text") recorded_text += Str(b, "text");
    if (type == "tool_use") ids.insert(Str(b, "id"));
  }
  std::set<std::string> call_ids;
  for (const auto& c : m.ToolCalls) call_ids.insert(c.ID);
  bool all_known = true;
  for (const auto& id : ids) all_known = all_known && call_ids.count(id);
  std::string text = m.Text();
  // The record still fits when its text is a prefix of the message text and each recorded call
  // still exists. With "Hel" recorded, "Hello" fits and "Bye" does not. A record without text
  // passes the first test.
  if (text.rfind(recorded_text, 0) != 0 || !all_known) {
    std::vector<Json> kept;
    // When the record no longer fits, its text and calls are dropped but other kinds of block are
    // kept.
    for (auto& b : recorded) {
      std::string type = Str(b, "type");
      if (type != "text" && type != "tool_use") kept.push_back(std::move(b));
    }
    recorded = std::move(kept);
    // Cleared so that the steps below write the whole text and every call afresh.
    recorded_text.clear();
    ids.clear();
  }
  Json out = Json::array();
  for (const auto& b : recorded) {
    if (Str(b, "type") != "tool_use") {
      out.push_back(b);
      continue;
    }
    // A recorded call marks only the position; its content comes from the message's own call, so
    // arguments changed since then are the ones sent.
    for (const auto& c : m.ToolCalls) {
      if (c.ID != Str(b, "id")) continue;
      auto use = ToolUse(c);
      if (!use) return use;
      out.push_back(std::move(*use));
      break;
    }
  }
  // Adds only the text beyond the record: with "Hel" recorded and "Hello" in the message, the new
  // block holds "lo".
  if (text.size() > recorded_text.size()) out.push_back({{"type", "text"}, {"text", text.substr(recorded_text.size())}});
  for (const auto& c : m.ToolCalls) {
    // Calls with a recorded block were written above; a second copy would repeat the id.
    if (ids.count(c.ID)) continue;
    auto use = ToolUse(c);
    if (!use) return use;
    out.push_back(std::move(*use));
  }
  return out;
}

// One message can become several entries. An assistant turn with one recorded item, some text and
// two calls gives four: the item, the text, then each call. Unlike the other two formats in
// BuildOther, system messages stay in the list.
Result<std::vector<Json>> WireFormat::ResponsesEntries(const Message& m) const {
  std::vector<Json> out;
  if (m.Role == "system") {
    out.push_back({{"role", "system"}, {"content", m.Text()}});
  } else if (m.Role == "user") {
    auto c = Parts(m.Parts);
    if (!c) return support::Fail(c.error());
    out.push_back({{"role", "user"}, {"content", std::move(*c)}});
  } else if (m.Role == "tool") {
    auto c = TextOrParts(m.Parts);
    if (!c) return support::Fail(c.error());
    out.push_back({{"type", "function_call_output"}, {"call_id", m.Call->ID}, {"output", std::move(*c)}});
  } else if (m.Role == "assistant") {
    for (auto& p : Payloads("responses", m)) out.push_back(std::move(p));
    if (std::string text = m.Text(); !text.empty()) out.push_back({{"role", "assistant"}, {"content", text}});
    for (const auto& c : m.ToolCalls) {
      out.push_back({{"type", "function_call"}, {"call_id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}});
    }
  } else {
    return support::Fail(support::NewError("invalid message role " + support::Quote(m.Role)));
  }
  return out;
}

// Any role other than user and tool takes the assistant path. BuildOther has already taken system
// messages out by then.
Result<std::vector<Json>> WireFormat::MessagesEntries(const Message& m) const {
  if (m.Role == "user") {
    auto c = Parts(m.Parts);
    if (!c) return support::Fail(c.error());
    return std::vector<Json>{{{"role", "user"}, {"content", std::move(*c)}}};
  }
  if (m.Role == "tool") {
    auto c = TextOrParts(m.Parts);
    if (!c) return support::Fail(c.error());
    Json result = {{"type", "tool_result"}, {"tool_use_id", m.Call->ID}, {"content", std::move(*c)}, {"is_error", m.IsError}};
    // The result travels in a user turn, which lets MergeRoles join the results of parallel calls.
    return std::vector<Json>{{{"role", "user"}, {"content", Json::array({std::move(result)})}}};
  }
  auto blocks = AssistantBlocks(m);
  if (!blocks) return support::Fail(blocks.error());
  return std::vector<Json>{{{"role", "assistant"}, {"content", std::move(*blocks)}}};
}

Result<std::vector<Json>> WireFormat::GeminiEntries(const Message& m) const {
  if (m.Role == "tool") {
    const ToolCall& call = *m.Call;
    // The member name tells the outcome: the text goes under "error" for a failed call and under
    // "output" otherwise.
    Json r = {{"name", call.Name}, {"response", {{m.IsError ? "error" : "output", m.Text()}}}};
    if (const Json* id = SetMeta(call.Metadata, "gemini_call_id")) r["id"] = *id;
    Json media = Json::array();
    for (const auto& p : m.Parts) {
      // Text is already in the response through `m.Text()`, so only media is gathered here.
      if (p.Type != "image" && p.Type != "audio" && p.Type != "video") continue;
      // Checked before UserPart, which would accept the URL and write a file reference.
      if (!p.URL.empty()) {
        return support::Fail(Failure(kind::kUnsupportedFeature,
                                     "the \"gemini\" API format does not accept remote media in a tool result input"));
      }
      auto j = UserPart(p);
      if (!j) return support::Fail(j.error());
      media.push_back(std::move(*j));
    }
    if (!media.empty()) r["parts"] = std::move(media);
    return std::vector<Json>{{{"role", "user"}, {"parts", Json::array({{{"functionResponse", std::move(r)}}})}}};
  }
  Json parts = Json::array();
  for (auto& p : Payloads("gemini", m)) parts.push_back(std::move(p));
  for (const auto& p : m.Parts) {
    // Recorded items were added just above, and UserPart would refuse them and reasoning parts
    // with an error, so both are skipped.
    if (p.Type != "text" && p.Type != "image" && p.Type != "audio" && p.Type != "video") continue;
    auto j = UserPart(p);
    if (!j) return support::Fail(j.error());
    parts.push_back(std::move(*j));
  }
  for (const auto& c : m.ToolCalls) {
    auto args = c.Args();
    if (!args) return support::Fail(args.error());
    Json f = {{"name", c.Name}, {"args", std::move(*args)}};
    if (const Json* id = SetMeta(c.Metadata, "gemini_call_id")) f["id"] = *id;
    Json part = {{"functionCall", std::move(f)}};
    // The signature belongs to the part, beside the function call and not inside it.
    if (const Json* sig = SetMeta(c.Metadata, "gemini_thought_signature")) part["thoughtSignature"] = *sig;
    parts.push_back(std::move(part));
  }
  return std::vector<Json>{{{"role", m.Role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}}};
}

// Expects a format that Build has already accepted: whatever is neither "gemini" nor "messages" is
// built as "responses".
Result<HTTPRequest> WireFormat::BuildOther(const ChatRequest& req, bool stream, const std::vector<Tool>& tools,
                                           const std::vector<BuiltinTool>& builtins) const {
  const Options& o = req.Opts;
  std::vector<std::string> system;
  Json entries = Json::array();
  for (const auto& m : req.Messages) {
    if (m.Role == "system" && Format != "responses") {
      // The system turn of these formats is a top-level member, not a message.
      if (Err err = m.Validate()) return support::Fail(err);
      system.push_back(m.Text());
      continue;
    }
    auto e = Entries(m);
    if (!e) return support::Fail(e.error());
    for (auto& j : *e) entries.push_back(std::move(j));
  }
  std::string joined;
  // Several system messages become one text with a blank line between them: "a" and "b" give
  // "a\n\nb".
  for (std::size_t i = 0; i < system.size(); ++i) joined += (i ? "\n\n" : "") + system[i];

  HTTPRequest out;
  Json body = Json::object();
  Json copied = Json::object();
  if (Format == "gemini") {
    body["contents"] = MergeRoles(entries, "parts");
    if (!joined.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", joined}}})}};
    Json config = Json::object();
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"max_tokens", "maxOutputTokens"}, {"temperature", "temperature"}, {"top_p", "topP"}, {"top_k", "topK"},
             {"presence_penalty", "presencePenalty"}, {"frequency_penalty", "frequencyPenalty"}, {"seed", "seed"},
             {"stop", "stopSequences"}}) {
      if (o.count(from)) config[to] = OptionValueOr(o, from, Json());
    }
    if (!config.empty()) body["generationConfig"] = std::move(config);
    // Streaming is asked for by the path and the "alt" parameter here, while the other formats set
    // a body member.
    out.Path = GeminiModelPath(req.Model, stream);
    if (stream) out.Params["alt"] = "sse";
  } else if (Format == "messages") {
    body["model"] = req.Model;
    // This member is sent even when the caller gives no limit, with 16000 as the default.
    body["max_tokens"] = OptionValueOr(o, "max_tokens", Json(16000));
    body["messages"] = MergeRoles(entries, "content");
    if (!joined.empty()) body["system"] = joined;
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"temperature", "temperature"}, {"top_p", "top_p"}, {"top_k", "top_k"}, {"stop", "stop_sequences"}}) {
      if (o.count(from)) copied[to] = OptionValueOr(o, from, Json());
    }
    body = DeepMerge(body, copied);
    if (stream) body["stream"] = true;
    out.Path = "/messages";
  } else {
    body["model"] = req.Model;
    body["input"] = std::move(entries);
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"max_tokens", "max_output_tokens"}, {"temperature", "temperature"}, {"top_p", "top_p"},
             {"parallel_tool_calls", "parallel_tool_calls"}}) {
      if (o.count(from)) copied[to] = OptionValueOr(o, from, Json());
    }
    body = DeepMerge(body, copied);
    if (stream) body["stream"] = true;
    out.Path = "/responses";
  }
  if (req.Schema) {
    if (Format == "gemini") {
      // The schema goes out unchanged here, while the other formats pass it through StrictSchema,
      // which can fail.
      body = DeepMerge(body, Json{{"generationConfig", {{"responseMimeType", "application/json"},
                                                        {"responseJsonSchema", req.Schema->Schema}}}});
    } else {
      auto strict = StrictSchema(req.Schema->Schema, Format == "responses");
      if (!strict) return support::Fail(strict.error());
      if (Format == "responses") {
        body["text"] = {{"format", {{"type", "json_schema"}, {"name", req.Schema->Name}, {"schema", *strict}, {"strict", true}}}};
      } else {
        // This assignment replaces the whole member, so it must come before the reasoning merge,
        // which adds "effort" to the same object.
        body["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", *strict}}}};
      }
    }
  }
  if (Err err = AddTools(body, o, tools, builtins)) return support::Fail(err);
  // A recursive merge keeps what is already there: in "gemini", thinkingConfig joins
  // maxOutputTokens and the schema members inside generationConfig.
  body = DeepMerge(body, Reasoning(o));
  if (const Json* extra = OptionJson(o, "extra_body"); extra != nullptr && extra->is_object()) {
    body = DeepMerge(body, *extra);
  }
  out.Body = std::move(body);
  return out;
}

}  // namespace tovami::telvano
