/*
 * Builds the request body for the "chat" format and holds the steps that the other formats share.
 * Build sorts the tools, refuses options the format cannot carry, and then assembles the chat body
 * or passes control to BuildOther. Both routes turn messages into JSON through Entries, which
 * validates each message and relies on UserPart for single parts. The body grows by successive
 * merges in which the later one wins, so their order matters. The first error ends the build and
 * is returned in place of a request.
 */
#include "telvano/wire.h"

#include <set>

#include "core/support/base64.h"
#include "core/support/text.h"
#include "core/support/url_escape.h"

namespace tovami::telvano {
namespace {

// `what` is placed unquoted before the word "input", so callers pass a bare phrase: "remote audio"
// ends the message with "does not accept remote audio input".
Err Unsupported(const std::string& format, const std::string& what) {
  return Failure(kind::kUnsupportedFeature, "the " + support::Quote(format) + " API format does not accept " + what + " input");
}

bool In(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list) {
    if (s == x) return true;
  }
  return false;
}

// An empty result means the type is not accepted. WAV and MP3 work for every dialect, the rest
// only for "openrouter": "audio/flac" gives "flac" there and "" under "mistral". The match is
// exact, so a type with parameters is not recognised.
std::string AudioShortName(const std::string& media_type, const std::string& dialect) {
  if (media_type == "audio/wav" || media_type == "audio/x-wav") return "wav";
  if (media_type == "audio/mpeg") return "mp3";
  if (dialect != "openrouter") return "";
  if (media_type == "audio/aiff" || media_type == "audio/x-aiff") return "aiff";
  if (media_type == "audio/aac") return "aac";
  if (media_type == "audio/ogg") return "ogg";
  if (media_type == "audio/flac" || media_type == "audio/x-flac") return "flac";
  if (media_type == "audio/mp4" || media_type == "audio/x-m4a") return "m4a";
  return "";
}

}  // namespace

// The pointer refers into `options` and lasts only as long as that entry. An option that holds a
// JSON null gives a non-null pointer to a null value, which differs from an absent option.
const Json* OptionJson(const Options& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return nullptr;
  return std::get_if<Json>(&it->second);
}

bool OptionNonEmpty(const Options& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return false;
  if (auto* j = std::get_if<Json>(&it->second)) return NonEmpty(j);
  if (auto* s = std::get_if<std::shared_ptr<const OutputSchema>>(&it->second)) return *s != nullptr;
  if (auto* t = std::get_if<std::shared_ptr<OutputTarget>>(&it->second)) return *t != nullptr;
  return false;
}

// Presence alone counts, so an option set to null is refused too. When several are present, the
// order of `names` decides which one the message mentions.
Err Reject(const std::string& format, const Options& options, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (options.count(n)) {
      return Failure(kind::kUnsupportedFeature, "the " + support::Quote(format) + " API format does not support " + n);
    }
  }
  return nullptr;
}

std::string EscapePathSegment(std::string_view segment) { return support::PercentEncode(segment); }

// The method is appended after escaping, so its colon stays literal while a slash in the model
// does not split the path: "a/b" becomes "/models/a%2Fb:generateContent".
std::string GeminiModelPath(const std::string& model, bool stream) {
  return "/models/" + EscapePathSegment(model) + (stream ? ":streamGenerateContent" : ":generateContent");
}

Headers WireFormat::HeadersFor(const std::string& format) {
  Headers h;
  if (format == "messages") h["Anthropic-Version"] = {"2023-06-01"};
  return h;
}

// A failure to create the parser becomes a null pointer here and its reason is dropped; Parse
// returns the reason instead.
std::unique_ptr<StreamParser> WireFormat::NewParser() const {
  auto p = Parser::New(Format, Dialect);
  if (!p) return nullptr;
  return std::move(*p);
}

// Uses a new parser for each body, so nothing carries over from one reply to the next.
Result<std::vector<Delta>> WireFormat::Parse(std::string_view body) const {
  auto p = Parser::New(Format, Dialect);
  if (!p) return support::Fail(p.error());
  return (*p)->Parse(body);
}

// Each format block returns for the part types it can express; whatever falls through reaches the
// refusal at the end. A new part type is therefore refused until a block handles it.
Result<Json> WireFormat::UserPart(const Part& part) const {
  if (Format == "chat") {
    if (part.Type == "text") return Json{{"type", "text"}, {"text", part.Text}};
    if (part.Type == "image" || part.Type == "video") {
      auto url = part.DataURL();
      if (!url) return support::Fail(url.error());
      // The same word serves as the type and as the name of the member that holds the URL.
      std::string key = part.Type == "image" ? "image_url" : "video_url";
      return Json{{"type", key}, {key, {{"url", *url}}}};
    }
    if (part.Type == "audio") {
      // This shape carries the audio bytes inline, so a part that has only a URL cannot be sent.
      if (!part.Data) return support::Fail(Unsupported(Format, "remote audio"));
      std::string name = AudioShortName(part.MediaType, Dialect);
      if (name.empty()) return support::Fail(Unsupported(Format, part.MediaType));
      return Json{{"type", "input_audio"}, {"input_audio", {{"data", support::Base64Encode(*part.Data)}, {"format", name}}}};
    }
  }
  if (Format == "responses") {
    if (part.Type == "text") return Json{{"type", "input_text"}, {"text", part.Text}};
    if (part.Type == "image") {
      auto url = part.DataURL();
      if (!url) return support::Fail(url.error());
      return Json{{"type", "input_image"}, {"image_url", *url}};
    }
  }
  if (Format == "messages") {
    if (part.Type == "text") return Json{{"type", "text"}, {"text", part.Text}};
    if (part.Type == "image") {
      // A URL wins over inline data, so the bytes are encoded only when there is no URL.
      if (!part.URL.empty()) return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", part.URL}}}};
      auto data = part.Base64Data();
      if (!data) return support::Fail(data.error());
      return Json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", part.MediaType}, {"data", *data}}}};
    }
  }
  if (Format == "gemini") {
    if (part.Type == "text") return Json{{"text", part.Text}};
    if (part.Type == "image" || part.Type == "audio" || part.Type == "video") {
      std::string mime = part.MediaType == "audio/x-wav" ? "audio/wav" : part.MediaType == "audio/x-aiff" ? "audio/aiff" : part.MediaType;
      if (!part.URL.empty()) return Json{{"fileData", {{"mimeType", mime}, {"fileUri", part.URL}}}};
      auto data = part.Base64Data();
      if (!data) return support::Fail(data.error());
      return Json{{"inlineData", {{"mimeType", mime}, {"data", *data}}}};
    }
  }
  return support::Fail(Unsupported(Format, part.Type));
}

Result<Json> WireFormat::Parts(const std::vector<Part>& parts) const {
  Json out = Json::array();
  for (const auto& p : parts) {
    // Chat skips these parts here, and Entries handles reasoning separately. In the other formats
    // they reach UserPart, which refuses them.
    if (Format == "chat" && (p.Type == "reasoning" || p.Type == "provider_data")) continue;
    auto j = UserPart(p);
    if (!j) return j;
    out.push_back(std::move(*j));
  }
  return out;
}

// Text parts are joined without a separator, so "a" and "b" give "ab", and no parts give "". The
// first part of another type discards the joined text and sends the whole list through Parts.
Result<Json> WireFormat::TextOrParts(const std::vector<Part>& parts) const {
  std::string text;
  for (const auto& p : parts) {
    if (p.Type != "text") return Parts(parts);
    text += p.Text;
  }
  return Json(text);
}

Result<std::vector<Json>> WireFormat::Entries(const Message& m) const {
  // Validation comes before the role branches, some of which dereference `m.Call` without a test:
  // a tool message must carry its call.
  if (Err err = m.Validate()) return support::Fail(err);
  if (Format == "responses") return ResponsesEntries(m);
  if (Format == "messages") return MessagesEntries(m);
  if (Format == "gemini") return GeminiEntries(m);
  Json e = {{"role", m.Role}};
  if (m.Role == "system") {
    e["content"] = m.Text();
  } else if (m.Role == "user" || m.Role == "tool") {
    auto c = TextOrParts(m.Parts);
    if (!c) return support::Fail(c.error());
    e["content"] = std::move(*c);
    if (m.Role == "tool") e["tool_call_id"] = m.Call->ID;
  } else if (m.Role == "assistant") {
    std::string text = m.Text();
    // An assistant turn without text, such as one that only calls tools, has null content rather
    // than an empty string.
    e["content"] = text.empty() ? Json() : Json(text);
    if (!m.ToolCalls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.ToolCalls) {
        calls.push_back({{"id", c.ID}, {"type", "function"}, {"function", {{"name", c.Name}, {"arguments", c.Arguments}}}});
      }
      e["tool_calls"] = std::move(calls);
    }
    std::string reasoning = m.Reasoning();
    if (!reasoning.empty()) {
      // Reasoning goes back only to the dialects named here and to "mistral"; for others it is
      // left out without an error.
      if (In(Dialect, {"zai", "minimax", "deepseek", "moonshot"})) {
        e["reasoning_content"] = reasoning;
      } else if (Dialect == "mistral") {
        // Here reasoning shares the content list with the text, so the plain content set above is
        // replaced, with the thinking first.
        Json list = Json::array();
        list.push_back({{"type", "thinking"}, {"thinking", Json::array({{{"type", "text"}, {"text", reasoning}}})}});
        if (!text.empty()) list.push_back({{"type", "text"}, {"text", text}});
        e["content"] = std::move(list);
      }
    }
  } else {
    return support::Fail(support::NewError("invalid message role " + support::Quote(m.Role)));
  }
  return std::vector<Json>{std::move(e)};
}

// Returns only the members to be merged over the body, and an empty object when there is nothing
// to add. An effort option that holds no JSON value still counts as present and is sent as null.
Json WireFormat::Reasoning(const Options& options) const {
  auto it = options.find("reasoning_effort");
  bool has_effort = it != options.end();
  Json effort = has_effort ? (OptionJson(options, "reasoning_effort") ? *OptionJson(options, "reasoning_effort") : Json())
                           : Json();
  bool is_none = has_effort && effort.is_string() && effort == "none";
  const Json* inc = OptionJson(options, "include_reasoning");
  bool include = inc != nullptr && inc->is_boolean() && inc->get<bool>();
  Json out = Json::object();
  if (Format == "chat") {
    if (Dialect == "deepseek" && is_none) return Json{{"thinking", {{"type", "disabled"}}}};
    if (Dialect == "openrouter") {
      Json r = Json::object();
      if (has_effort) r["effort"] = effort;
      if (include) r["exclude"] = false;
      if (!r.empty()) out["reasoning"] = r;
      return out;
    }
    if (has_effort) out["reasoning_effort"] = effort;
    // Set for this dialect even when no reasoning option is given.
    if (Dialect == "minimax") out["reasoning_split"] = true;
    return out;
  }
  if (Format == "responses") {
    Json r = Json::object();
    if (has_effort) r["effort"] = effort;
    if (include) r["summary"] = "auto";
    if (!r.empty()) out["reasoning"] = r;
    return out;
  }
  if (Format == "messages") {
    // "none" is decided first, so include_reasoning has no effect beside it.
    if (is_none) return Json{{"thinking", {{"type", "disabled"}}}};
    if (!has_effort && !include) return out;
    out["thinking"] = {{"type", "adaptive"}};
    if (include) out["thinking"]["display"] = "summarized";
    if (has_effort) out["output_config"] = {{"effort", effort}};
    return out;
  }
  if (Format == "gemini") {
    Json k = Json::object();
    // "none" becomes a budget of zero instead of a level; the two members are never set together.
    if (is_none) k["thinkingBudget"] = 0;
    else if (has_effort) k["thinkingLevel"] = effort;
    if (include) k["includeThoughts"] = true;
    if (!k.empty()) out["generationConfig"] = {{"thinkingConfig", k}};
    return out;
  }
  return out;
}

Result<HTTPRequest> WireFormat::Build(const ChatRequest& req, bool stream) const {
  const Options& o = req.Opts;
  std::vector<Tool> tools;
  std::vector<BuiltinTool> builtins;
  // Done before the format is looked at, so an invalid tool list is reported ahead of any refused
  // option.
  if (Err err = SplitTools(o, tools, builtins)) return support::Fail(err);
  // Refusals, in the order each format lists them.
  Err refused;
  if (Format == "chat") {
    if (Dialect == "mistral") refused = Reject(Format, o, {"top_k"});
  } else if (Format == "gemini") {
    refused = Reject(Format, o, {"parallel_tool_calls"});
  } else if (Format == "messages") {
    refused = Reject(Format, o, {"seed", "presence_penalty", "frequency_penalty"});
  } else if (Format == "responses") {
    refused = Reject(Format, o, {"stop", "seed", "top_k", "presence_penalty", "frequency_penalty"});
  } else {
    // Stops unknown formats here; Entries has no such check and would treat them as chat.
    return support::Fail(Failure(kind::kUnsupportedAPIFormat, "unknown chat format " + support::Quote(Format)));
  }
  if (refused) return support::Fail(refused);
  if (Format != "chat") return BuildOther(req, stream, tools, builtins);

  Json entries = Json::array();
  for (const auto& m : req.Messages) {
    auto e = Entries(m);
    if (!e) return support::Fail(e.error());
    for (auto& j : *e) entries.push_back(std::move(j));
  }
  HTTPRequest out;
  out.Path = "/chat/completions";
  Json body = {{"model", req.Model}, {"messages", std::move(entries)}};
  Json sampling = Json::object();
  for (const char* k : {"temperature", "top_p", "top_k", "presence_penalty", "frequency_penalty", "seed",
                        "parallel_tool_calls", "stop"}) {
    if (o.count(k)) sampling[k] = OptionJson(o, k) ? *OptionJson(o, k) : Json();
  }
  body = DeepMerge(body, sampling);
  if (o.count("max_tokens")) {
    bool plain = In(Dialect, {"zai", "ollama", "mistral", "deepseek", "together"});
    body[plain ? "max_tokens" : "max_completion_tokens"] = OptionJson(o, "max_tokens") ? *OptionJson(o, "max_tokens") : Json();
  }
  if (stream) {
    body["stream"] = true;
    if (Dialect != "mistral") body["stream_options"] = {{"include_usage", true}};
  }
  // Has to follow the sampling merge that puts "seed" in the body. It runs before extra_body is
  // merged, so a "seed" given there keeps its name.
  if (Dialect == "mistral" && body.contains("seed")) {
    body["random_seed"] = body["seed"];
    body.erase("seed");
  }
  if (req.Schema) {
    auto strict = StrictSchema(req.Schema->Schema, true);
    if (!strict) return support::Fail(strict.error());
    body["response_format"] = {{"type", "json_schema"},
                               {"json_schema", {{"name", req.Schema->Name}, {"schema", *strict}, {"strict", true}}}};
  }
  if (Err err = AddTools(body, o, tools, builtins)) return support::Fail(err);
  body = DeepMerge(body, Reasoning(o));
  // Merged last, so the caller's members override everything built above. A null there sets the
  // member to null instead of removing it.
  if (const Json* extra = OptionJson(o, "extra_body"); extra != nullptr && extra->is_object()) {
    body = DeepMerge(body, *extra);
  }
  out.Body = std::move(body);
  return out;
}

}  // namespace tovami::telvano
