/*
 * Turns replies in the "chat" format into deltas and holds the entry points and helpers that the
 * other formats share. Feed and Parse decode the JSON, insist on an object and hand it to Read,
 * which picks the reader by format and by whether the reply is streamed. State such as the
 * completion flag is kept between events and not reset, so one Parser serves one reply. For a
 * stream, call Feed for each event in order, then Finish, which fails unless a completion signal
 * was seen.
 */
#include "telvano/parser.h"

#include "core/support/base64.h"
#include "core/support/text.h"

namespace tovami::telvano {
namespace {

Delta EventDelta(std::string type, std::string chunk) {
  Delta d;
  d.Ev = std::make_shared<Event>();
  d.Ev->Type = std::move(type);
  d.Ev->Chunk = std::move(chunk);
  return d;
}

// substr cuts the count to what is there, so a shorter s just compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The format is checked once here, which lets Read treat whatever is not one of its three named
// formats as "gemini". The dialect is not checked; only the chat reader looks at it, and an
// unknown one simply turns on no extras.
Result<std::unique_ptr<Parser>> Parser::New(const std::string& format, const std::string& dialect) {
  if (format != "chat" && format != "gemini" && format != "messages" && format != "responses") {
    return support::Fail(Failure(kind::kUnsupportedAPIFormat, "unknown chat format " + support::Quote(format)));
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Parser>(new Parser(format, dialect));
}

Result<std::vector<Delta>> Parser::Feed(const std::string&, const std::string& data) {
  // The end mark is not JSON, so it must be caught before decoding. For "chat" it is the only
  // thing that completes the stream; a finish_reason alone does not.
  if (data == "[DONE]" && (format_ == "chat" || format_ == "responses")) {
    completed_ = true;
    return std::vector<Delta>{};
  }
  auto v = DecodeJson(data);
  // A wrong type becomes v's own error, so the branch below reports it and a decoding failure
  // alike. Null passes, and is read as an object without members.
  if (v && !v->is_object() && !v->is_null()) v = support::Fail(support::NewError("not a JSON object"));
  if (!v) {
    return support::Fail(Failure(kind::kAPIResponse,
                                 "invalid " + format_ + " stream JSON: " + support::MessageOf(v.error())));
  }
  if (v->is_null()) *v = Json::object();
  return Read(*v, true);
}

Err Parser::Finish() {
  // The flag is set by the end mark, by a completed or incomplete "responses" event, by
  // message_stop, or by a Gemini finishReason. Without this check a connection cut midway would
  // pass for a short answer.
  if (completed_) return nullptr;
  return Failure(kind::kStreamIncomplete, "stream ended without a completion signal");
}

Result<std::vector<Delta>> Parser::Parse(std::string_view body) {
  auto v = DecodeJson(body);
  if (v && !v->is_object() && !v->is_null()) v = support::Fail(support::NewError("not a JSON object"));
  if (!v) {
    return support::Fail(Failure(kind::kAPIResponse,
                                 "invalid " + format_ + " response JSON: " + support::MessageOf(v.error())));
  }
  if (v->is_null()) *v = Json::object();
  // Checked here because the whole-reply readers for "responses" and "messages" do not look for an
  // error member themselves.
  if (Err err = ErrorPayload(*v)) return support::Fail(err);
  return Read(*v, false);
}

Result<std::vector<Delta>> Parser::Read(const Json& object, bool streaming) {
  if (format_ == "chat") return Chat(object, streaming);
  if (format_ == "responses") return streaming ? ResponsesStream(object) : ResponsesWhole(object);
  if (format_ == "messages") return streaming ? MessagesStream(object) : MessagesWhole(object);
  // A Gemini chunk and a whole reply are read by the same code, so no streaming flag is passed.
  return Gemini(object);
}

// An empty result means that no reason was given yet, as in the middle of a stream. The older
// function_call becomes tool_calls, and a reason not listed becomes "other".
std::string NormalizeChatFinish(const Json* reason) {
  if (reason == nullptr || !reason->is_string()) return "";
  const auto& s = reason->get_ref<const std::string&>();
  if (s.empty()) return "";
  if (s == "stop" || s == "length" || s == "tool_calls" || s == "content_filter") return s;
  if (s == "function_call") return "tool_calls";
  return "other";
}

Result<std::vector<Delta>> Parser::Chat(const Json& object, bool streaming) {
  if (Err err = ErrorPayload(object)) return support::Fail(err);
  std::vector<Delta> out;
  const Json& choices = Arr(object, "choices");
  // A stream event may come without choices, for example with usage only; a whole reply may not.
  if (!streaming && choices.empty()) return support::Fail(Failure(kind::kAPIResponse, "Chat response has no choices"));
  // Of a whole reply only the first choice is read, while a stream event has all its choices read.
  std::size_t count = streaming ? choices.size() : std::min<std::size_t>(1, choices.size());
  for (std::size_t ci = 0; ci < count; ++ci) {
    const Json& choice = AsObj(choices[ci]);
    const Json& msg = Obj(choice, streaming ? "delta" : "message");
    std::string reasoning = Str(msg, "reasoning_content");
    if (reasoning.empty()) reasoning = Str(msg, "reasoning");
    std::string text = Str(msg, "content");
    // The details are read only when neither reasoning member gave text, so reasoning sent in both
    // forms is not joined twice.
    if (dialect_ == "minimax" && reasoning.empty()) {
      for (const auto& d : Arr(msg, "reasoning_details")) reasoning += Str(AsObj(d), "text");
    }
    // Content can be a list that mixes text with thinking elements, which nest a list of their
    // own. Each kind is gathered into one string, so reasoning goes out before text even where the
    // elements alternate.
    if (dialect_ == "mistral") {
      for (const auto& e : Arr(msg, "content")) {
        const Json& el = AsObj(e);
        std::string type = Str(el, "type");
        if (type == "text") text += Str(el, "text");
        else if (type == "thinking") {
          for (const auto& t : Arr(el, "thinking")) {
            if (Str(AsObj(t), "type") == "text") reasoning += Str(AsObj(t), "text");
          }
        }
      }
    }
    if (!reasoning.empty()) out.push_back(EventDelta("reasoning_delta", reasoning));
    if (!text.empty()) out.push_back(EventDelta("text_delta", text));
    for (const auto& a : Arr(msg, "annotations")) {
      const Json& an = AsObj(a);
      if (Str(an, "type") != "url_citation") continue;
      const Json& uc = Obj(an, "url_citation");
      Delta d = EventDelta("citation_added", "");
      d.Ev->Cite = std::make_shared<Citation>(Citation{Str(uc, "url"), Str(uc, "title"), Str(uc, "cited_text")});
      out.push_back(std::move(d));
    }
    if (std::string refusal = Str(msg, "refusal"); !refusal.empty()) out.push_back(EventDelta("refusal_delta", refusal));
    for (const auto& im : Arr(msg, "images")) {
      std::string url = Str(Obj(AsObj(im), "image_url"), "url");
      // Only data and remote addresses; a reply never names a local file to open.
      if (!(HasPrefix(url, "data:") || HasPrefix(url, "http://") || HasPrefix(url, "https://") || HasPrefix(url, "gs://"))) {
        continue;
      }
      // image/png is handed over as the type, but a data URL that names its own type keeps it. One
      // image that cannot be loaded fails the whole call.
      auto part = LoadMedia("image", url, "image/png");
      if (!part) return support::Fail(part.error());
      Delta d = EventDelta("image_ready", "");
      d.Ev->Image = std::make_shared<Part>(std::move(*part));
      out.push_back(std::move(d));
    }
    for (const auto& tc : Arr(msg, "tool_calls")) {
      const Json& call = AsObj(tc);
      Delta d;
      d.Fragment = std::make_shared<ToolCallFragment>();
      auto& f = *d.Fragment;
      // The key ties the pieces of one call together. Streamed pieces are matched by index; a
      // whole reply has the complete call at once, so its id serves and the fragment is already
      // done.
      f.Key = streaming ? std::to_string(Num(Member(call, "index") ? *Member(call, "index") : Json())) : Str(call, "id");
      f.ID = Str(call, "id");
      const Json& fn = Obj(call, "function");
      f.Name = Str(fn, "name");
      f.Arguments = Str(fn, "arguments");
      f.Done = !streaming;
      out.push_back(std::move(d));
    }
    Delta id;
    id.ID = Str(object, "id");
    id.Model = Str(object, "model");
    id.FinishReason = NormalizeChatFinish(Member(choice, "finish_reason"));
    out.push_back(std::move(id));
  }
  // Read outside the loop, so an event with an empty choices list still delivers its usage.
  if (NonEmpty(Member(object, "usage"))) out.push_back(ChatUsage(Obj(object, "usage"), false));
  return out;
}

Err ErrorPayload(const Json& object) {
  const Json* e = Member(object, "error");
  // A missing member, or one that NonEmpty rejects, means no error. Otherwise the member's full
  // JSON becomes the message.
  if (!NonEmpty(e)) return nullptr;
  return Failure(kind::kAPIResponse, JsonText(*e));
}

UsageTable UsageFields(const Json& source, const std::vector<std::pair<std::string, std::string>>& renames) {
  UsageTable out;
  for (const auto& [from, to] : renames) {
    const Json* v = Member(source, from);
    // Missing and null counts are left out instead of being stored as 0, so the table shows which
    // counts were reported.
    if (v != nullptr && !v->is_null()) out[to] = Num(*v);
  }
  return out;
}

Delta ChatUsage(const Json& usage, bool responses_names) {
  std::string in = responses_names ? "input_tokens" : "prompt_tokens";
  std::string outn = responses_names ? "output_tokens" : "completion_tokens";
  UsageTable t = UsageFields(usage, {{in, "input_tokens"}, {outn, "output_tokens"}});
  // The details member is named after the count: prompt_tokens leads to prompt_tokens_details,
  // output_tokens to output_tokens_details.
  for (auto& [k, v] : UsageFields(Obj(usage, in + "_details"), {{"cached_tokens", "cached_tokens"}})) t[k] = v;
  for (auto& [k, v] : UsageFields(Obj(usage, outn + "_details"), {{"reasoning_tokens", "reasoning_tokens"}})) t[k] = v;
  Delta d;
  d.Usage = std::move(t);
  return d;
}

Delta MessagesUsage(const Json& usage) {
  UsageTable t = UsageFields(usage, {{"input_tokens", "input_tokens"},
                                     {"output_tokens", "output_tokens"},
                                     {"cache_read_input_tokens", "cached_tokens"},
                                     {"cache_creation_input_tokens", "cache_write_tokens"}});
  // Cache reads and writes are added to the input count: 10 input, 90 read and 5 written give 105,
  // while cached_tokens stays 90. Usage without input_tokens gets no sum. The count tests keep
  // operator[] from adding zero entries.
  if (t.count("input_tokens")) {
    int64_t& in = t["input_tokens"];
    in = SaturatingAdd(in, t.count("cached_tokens") ? t["cached_tokens"] : 0);
    in = SaturatingAdd(in, t.count("cache_write_tokens") ? t["cache_write_tokens"] : 0);
  }
  Delta d;
  d.Usage = std::move(t);
  return d;
}

Delta Opaque(const std::string& format, const Json& item) {
  Delta d;
  d.ProviderData = std::make_shared<Part>();
  d.ProviderData->Type = "provider_data";
  d.ProviderData->APIFormat = format;
  // The payload is a copy, so later changes to the reply's JSON do not reach it.
  d.ProviderData->Payload = CloneValue(item);
  return d;
}

Result<Delta> ImageDelta(const std::string& media_type, std::string_view base64) {
  // Data holds the decoded bytes, not the Base64 text; text that does not decode gives an error
  // and no delta.
  auto bytes = support::Base64Decode(base64, true);
  if (!bytes) return support::Fail(bytes.error());
  Delta d = EventDelta("image_ready", "");
  d.Ev->Image = std::make_shared<Part>();
  d.Ev->Image->Type = "image";
  d.Ev->Image->MediaType = media_type;
  d.Ev->Image->Data = std::move(*bytes);
  return d;
}

}  // namespace tovami::telvano
