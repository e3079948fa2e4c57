// Replies of the "responses", "messages" and "gemini" formats.
#include <cstdio>

#include "platform/key_protection.h"
#include "telvano/parser.h"

namespace tovami::telvano {
namespace {

Delta EventDelta(std::string type, std::string chunk) {
  Delta d;
  d.Ev = std::make_shared<Event>();
  d.Ev->Type = std::move(type);
  d.Ev->Chunk = std::move(chunk);
  return d;
}

Delta CitationDelta(const Json& source) {
  Delta d = EventDelta("citation_added", "");
  d.Ev->Cite = std::make_shared<Citation>(Citation{Str(source, "url"), Str(source, "title"), Str(source, "cited_text")});
  return d;
}

// Input and output travel in one delta, so callers wait until both are known; such a call is not
// sent in pieces like a FragmentDelta.
Delta BuiltinDelta(std::string name, std::string id, Json input, Json output) {
  Delta d = EventDelta("builtin_tool_call_ready", "");
  d.Ev->BuiltinCall = std::make_shared<BuiltinToolCall>();
  d.Ev->BuiltinCall->Name = std::move(name);
  d.Ev->BuiltinCall->ID = std::move(id);
  d.Ev->BuiltinCall->Input = std::move(input);
  d.Ev->BuiltinCall->Output = std::move(output);
  return d;
}

// Pieces of one call share a key. The first brings id and name, later ones leave them empty and
// add argument text, and the last has done set. A call known in full needs just one fragment.
Delta FragmentDelta(std::string key, std::string id, std::string name, std::string args, bool done) {
  Delta d;
  d.Fragment = std::make_shared<ToolCallFragment>();
  d.Fragment->Key = std::move(key);
  d.Fragment->ID = std::move(id);
  d.Fragment->Name = std::move(name);
  d.Fragment->Arguments = std::move(args);
  d.Fragment->Done = done;
  return d;
}

// Empty strings stand for what the event does not tell: MessageStop fills in only the finish
// reason, message_start only id and model.
Delta Identity(std::string id, std::string model, std::string finish) {
  Delta d;
  d.ID = std::move(id);
  d.Model = std::move(model);
  d.FinishReason = std::move(finish);
  return d;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text of a member for appending: anything but a string counts as empty.
std::string TextOf(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

void ResponseCitations(const Json& list, std::vector<Delta>& out) {
  for (const auto& e : list) {
    const Json& a = AsObj(e);
    if (Str(a, "type") == "url_citation") out.push_back(CitationDelta(a));
  }
}

void ResponseMeta(const Json& response, std::vector<Delta>& out) {
  std::string status = Str(response, "status");
  // Stays empty for other statuses, such as one still in progress, and for an incomplete reason
  // that is not text. An incomplete response stopped by max_output_tokens ends as "length".
  std::string finish;
  if (status == "completed") {
    finish = "stop";
  } else if (status == "incomplete") {
    const Json* reason = Member(Obj(response, "incomplete_details"), "reason");
    if (!NonEmpty(reason)) {
      finish = "other";
    } else if (reason->is_string()) {
      const auto& r = reason->get_ref<const std::string&>();
      finish = r == "max_output_tokens" ? "length" : r == "content_filter" ? "content_filter" : "other";
    }
  }
  out.push_back(Identity(Str(response, "id"), Str(response, "model"), finish));
  if (NonEmpty(Member(response, "usage"))) out.push_back(ChatUsage(Obj(response, "usage"), true));
}

std::string FunctionCallKey(const Json& item) {
  // The item id is preferred because argument deltas name their call by item_id. The same key must
  // come out when the item is added and when it is done, or the two would not be matched.
  std::string id = Str(item, "id");
  return id.empty() ? Str(item, "call_id") : id;
}

void MessageCitations(const Json& list, std::vector<Delta>& out) {
  for (const auto& e : list) {
    const Json& c = AsObj(e);
    // Citations without an address are dropped.
    if (NonEmpty(Member(c, "url"))) out.push_back(CitationDelta(c));
  }
}

void MessageStop(const Json& object, std::vector<Delta>& out) {
  std::string reason = Str(object, "stop_reason");
  // Without a reason no delta is sent at all, so a finish reason is never overwritten with an
  // empty one from here.
  if (reason.empty()) return;
  if (reason == "refusal") {
    // The explanation goes out as refusal text ahead of the finish reason.
    std::string explanation = Str(Obj(object, "stop_details"), "explanation");
    if (!explanation.empty()) out.push_back(EventDelta("refusal_delta", explanation));
  }
  static const std::map<std::string, std::string> table = {
      {"end_turn", "stop"},      {"stop_sequence", "stop"},       {"max_tokens", "length"},
      {"model_context_window_exceeded", "length"}, {"tool_use", "tool_calls"}, {"refusal", "refusal"},
      {"pause_turn", "pause"}};
  auto it = table.find(reason);
  out.push_back(Identity("", "", it == table.end() ? "other" : it->second));
}

std::string GeminiFinish(const Json& reason) {
  // The caller has marked the stream as completed by now, so a reason that is not text still ends
  // it, only without a finish reason.
  if (!reason.is_string()) return "";
  const auto& r = reason.get_ref<const std::string&>();
  if (r == "STOP") return "stop";
  if (r == "MAX_TOKENS") return "length";
  if (r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT" || r == "SPII" ||
      r == "IMAGE_SAFETY" || r == "IMAGE_PROHIBITED_CONTENT") {
    return "content_filter";
  }
  return "other";
}

}  // namespace

// ---- "responses" ----

Err Parser::ResponseItem(const Json& item, bool streaming, std::vector<Delta>& out) {
  // Serves both whole replies and finished items of a stream; the streaming flag holds back what
  // earlier deltas have already delivered. On an error out may be partly filled, and both callers
  // then discard it.
  std::string type = Str(item, "type");
  if (type == "message") {
    // The text and refusals of a streamed message have already gone out as deltas.
    if (streaming) return nullptr;
    for (const auto& c : Arr(item, "content")) {
      const Json& part = AsObj(c);
      std::string ptype = Str(part, "type");
      if (ptype == "output_text") {
        out.push_back(EventDelta("text_delta", Str(part, "text")));
        ResponseCitations(Arr(part, "annotations"), out);
      } else if (ptype == "refusal") {
        out.push_back(EventDelta("refusal_delta", Str(part, "refusal")));
      }
    }
    return nullptr;
  }
  if (type == "reasoning") {
    if (!streaming) {
      std::string joined;
      bool first = true;
      for (const char* list : {"summary", "content"}) {
        for (const auto& e : Arr(item, list)) {
          const Json& el = AsObj(e);
          std::string t = Str(el, "type");
          if (t != "summary_text" && t != "reasoning_text") continue;
          // Entries are separated by a blank line. The flag, not joined.empty(), decides this, so
          // an empty first entry still counts: "" and "b" give a blank line followed by "b".
          if (!first) joined += "\n\n";
          joined += Str(el, "text");
          first = false;
        }
      }
      if (!joined.empty()) out.push_back(EventDelta("reasoning_delta", joined));
    }
    // Sent for a stream too, because the deltas carried only the text and not the complete item.
    out.push_back(Opaque("responses", item));
    return nullptr;
  }
  if (type == "function_call") {
    // In a stream this is reached only for a call that was not announced by an output_item.added
    // event, so the full arguments are not a repeat.
    out.push_back(FragmentDelta(FunctionCallKey(item), Str(item, "call_id"), Str(item, "name"), Str(item, "arguments"), true));
    return nullptr;
  }
  if (type.empty()) return nullptr;
  // There is no return after the image: the type also ends in _call, so the same item goes on to
  // give a builtin call and an opaque part.
  if (type == "image_generation_call" && NonEmpty(Member(item, "result"))) {
    std::string fmt = NonEmpty(Member(item, "output_format")) ? Str(item, "output_format") : "png";
    auto img = ImageDelta("image/" + fmt, Str(item, "result"));
    if (!img) return img.error();
    out.push_back(std::move(*img));
  }
  if (type.size() >= 5 && EndsWith(type, "_call")) {
    // web_search_call becomes web_search, and code_interpreter_call becomes code_execution, the
    // name that the other two formats also report.
    std::string name = type.substr(0, type.size() - 5);
    if (name == "code_interpreter") name = "code_execution";
    Json input = item.is_object() ? CloneValue(item) : Json::object();
    // What is left after removing identity, status and results counts as the input. The opaque
    // part below still holds the full item.
    for (const char* k : {"id", "type", "status", "output", "outputs", "results", "result"}) input.erase(k);
    Json output;
    // The first of these members found is taken as the output. An image's result is not among
    // them, as it has gone out as image data.
    for (const char* k : {"output", "outputs", "results"}) {
      if (const Json* v = Member(item, k)) {
        output = CloneValue(*v);
        break;
      }
    }
    out.push_back(BuiltinDelta(name, Str(item, "id"), std::move(input), std::move(output)));
  }
  // Item types not handled above end up here too, and are kept without any event.
  out.push_back(Opaque("responses", item));
  return nullptr;
}

Result<std::vector<Delta>> Parser::ResponsesWhole(const Json& object) {
  std::vector<Delta> out;
  for (const auto& e : Arr(object, "output")) {
    if (Err err = ResponseItem(AsObj(e), false, out)) return support::Fail(err);
  }
  // Comes after the items, so the finish reason and usage follow the content they belong to.
  ResponseMeta(object, out);
  return out;
}

Result<std::vector<Delta>> Parser::ResponsesStream(const Json& event) {
  std::vector<Delta> out;
  // An event type not listed below yields an empty list, not an error.
  std::string type = Str(event, "type");
  if (type == "response.created") {
    const Json& r = Obj(event, "response");
    out.push_back(Identity(Str(r, "id"), Str(r, "model"), ""));
  } else if (type == "response.output_text.delta") {
    out.push_back(EventDelta("text_delta", Str(event, "delta")));
  } else if (type == "response.refusal.delta") {
    out.push_back(EventDelta("refusal_delta", Str(event, "delta")));
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    out.push_back(EventDelta("reasoning_delta", Str(event, "delta")));
  } else if (type == "response.reasoning_summary_part.added") {
    const Json* idx = Member(event, "summary_index");
    // Separates summary parts as the whole-reply reader does: part 0 adds nothing, part 1 and
    // later ones start with a blank line.
    if (idx != nullptr && Num(*idx) > 0) out.push_back(EventDelta("reasoning_delta", "\n\n"));
  } else if (type == "response.output_text.annotation.added") {
    const Json* a = Member(event, "annotation");
    // The single annotation is wrapped in a list so that the type filter of ResponseCitations
    // applies to it as well.
    ResponseCitations(Json::array({a != nullptr ? *a : Json()}), out);
  } else if (type == "response.output_item.added") {
    const Json& item = Obj(event, "item");
    if (Str(item, "type") == "function_call") {
      std::string key = FunctionCallKey(item);
      // Remembered so that the done event for this key only closes the call.
      streamed_calls_[key] = true;
      out.push_back(FragmentDelta(key, Str(item, "call_id"), Str(item, "name"), "", false));
    }
  } else if (type == "response.function_call_arguments.delta") {
    // item_id equals the item's own id, which is the key the call was announced under.
    out.push_back(FragmentDelta(Str(event, "item_id"), "", "", Str(event, "delta"), false));
  } else if (type == "response.output_item.done") {
    const Json& item = Obj(event, "item");
    std::string key = FunctionCallKey(item);
    // An announced call has had its arguments sent piece by piece, so a closing fragment without
    // text is enough. Any other item, including an unannounced call, is handled from its full
    // form.
    if (Str(item, "type") == "function_call" && streamed_calls_.count(key)) {
      out.push_back(FragmentDelta(key, "", "", "", true));
    } else if (Err err = ResponseItem(item, true, out)) {
      return support::Fail(err);
    }
  } else if (type == "response.completed" || type == "response.incomplete") {
    // An incomplete response is also a proper end of the stream; the finish reason tells that it
    // was cut short.
    completed_ = true;
    ResponseMeta(Obj(event, "response"), out);
  } else if (type == "response.failed") {
    // If the response holds no error payload, nothing is returned and completed_ stays unset, so
    // Finish reports an incomplete stream.
    if (Err err = ErrorPayload(Obj(event, "response"))) return support::Fail(err);
  } else if (type == "error") {
    const Json* m = Member(event, "message");
    std::string message;
    // A message that is not plain text is shown as JSON, and without one the whole event becomes
    // the error text.
    if (NonEmpty(m)) message = m->is_string() ? m->get<std::string>() : JsonText(*m);
    else message = JsonText(event);
    return support::Fail(Failure(kind::kAPIResponse, message));
  }
  return out;
}

// ---- "messages" ----

void Parser::FlushOrder(std::vector<Delta>& out) {
  // Text and tool_use blocks leave placeholders here, sent as opaque parts just before a block of
  // another type so that their relative order is kept. For text, thinking, text, the first text
  // goes out ahead of the thinking block; the last stays pending, as no such block follows it.
  // Empty texts are skipped.
  for (const auto& p : pending_) {
    if (Str(*p, "type") == "text" && !NonEmpty(Member(*p, "text"))) continue;
    out.push_back(Opaque("messages", *p));
  }
  pending_.clear();
}

void Parser::RoundTrip(const Json& block, bool whole, std::vector<Delta>& out) {
  // In a stream the thinking has already been sent delta by delta; only a whole block still has to
  // announce it.
  if (whole) {
    std::string thinking = Str(block, "thinking");
    if (!thinking.empty()) out.push_back(EventDelta("reasoning_delta", thinking));
  }
  std::string type = Str(block, "type");
  if (type == "server_tool_use" || type == "mcp_tool_use") {
    // Held until a block with a matching tool_use_id brings the result, since the builtin call is
    // reported with both. The use and the result also go out separately as opaque parts.
    builtin_uses_[Str(block, "id")] = CloneValue(block);
  } else if (auto it = builtin_uses_.find(Str(block, "tool_use_id")); it != builtin_uses_.end()) {
    // Moved out first, because erase destroys the entry. Erasing it also means that one use is
    // paired with one result only.
    Json use = std::move(it->second);
    builtin_uses_.erase(it);
    std::string name = Str(use, "name");
    // Matches by ending, so a name like bash_code_execution is reported as code_execution as well.
    if (EndsWith(name, "code_execution")) name = "code_execution";
    const Json* input = Member(use, "input");
    const Json* content = Member(block, "content");
    out.push_back(BuiltinDelta(name, Str(use, "id"),
                               input != nullptr && input->is_object() ? *input : Json::object(),
                               content != nullptr ? *content : Json()));
  }
  out.push_back(Opaque("messages", block));
}

Result<std::vector<Delta>> Parser::MessagesWhole(const Json& object) {
  const Json* content = Member(object, "content");
  // An empty array is accepted and gives a reply without content; a missing or differently typed
  // member is an error.
  if (content == nullptr || !content->is_array()) {
    return support::Fail(Failure(kind::kAPIResponse, "Messages response has no content array"));
  }
  std::vector<Delta> out;
  for (const auto& e : *content) {
    const Json& block = AsObj(e);
    std::string type = Str(block, "type");
    if (type == "text") {
      pending_.push_back(std::make_shared<Json>(Json{{"type", "text"}, {"text", Str(block, "text")}}));
      out.push_back(EventDelta("text_delta", Str(block, "text")));
      MessageCitations(Arr(block, "citations"), out);
    } else if (type == "tool_use") {
      const Json* id = Member(block, "id");
      // The placeholder records only type and id. Name and arguments travel in the fragment.
      pending_.push_back(std::make_shared<Json>(Json{{"type", "tool_use"}, {"id", id != nullptr ? *id : Json()}}));
      const Json* input = Member(block, "input");
      out.push_back(FragmentDelta(Str(block, "id"), Str(block, "id"), Str(block, "name"),
                                  input != nullptr ? JsonText(*input) : "null", true));
    } else {
      // The flush must come first, or the text that preceded this block would be placed after it.
      FlushOrder(out);
      RoundTrip(block, true, out);
    }
  }
  MessageStop(object, out);
  out.push_back(Identity(Str(object, "id"), Str(object, "model"), ""));
  out.push_back(MessagesUsage(Obj(object, "usage")));
  return out;
}

Result<std::vector<Delta>> Parser::MessagesStream(const Json& event) {
  std::vector<Delta> out;
  const Json* idx_value = Member(event, "index");
  // All events of one block carry the same index, and its decimal form is the fragment key: each
  // piece of a call in block 2 has the key "2".
  int64_t index = idx_value != nullptr ? Num(*idx_value) : 0;
  std::string key = std::to_string(index);
  std::string type = Str(event, "type");
  if (type == "message_start") {
    const Json& m = Obj(event, "message");
    out.push_back(Identity(Str(m, "id"), Str(m, "model"), ""));
    out.push_back(MessagesUsage(Obj(m, "usage")));
  } else if (type == "content_block_start") {
    const Json& block = Obj(event, "content_block");
    std::string btype = Str(block, "type");
    if (btype == "text") {
      // pending_ and texts_ share this one object. Text deltas append to it through texts_, and a
      // later flush finds the full text through pending_.
      auto ph = std::make_shared<Json>(Json{{"type", "text"}, {"text", Str(block, "text")}});
      pending_.push_back(ph);
      texts_[index] = ph;
      if (NonEmpty(Member(block, "text"))) out.push_back(EventDelta("text_delta", Str(block, "text")));
    } else if (btype == "tool_use") {
      const Json* id = Member(block, "id");
      pending_.push_back(std::make_shared<Json>(Json{{"type", "tool_use"}, {"id", id != nullptr ? *id : Json()}}));
      // Tells the later delta and stop events of this index that their input belongs to a function
      // call for the client.
      tool_indexes_[index] = true;
      out.push_back(FragmentDelta(key, Str(block, "id"), Str(block, "name"), "", false));
    } else {
      // Blocks of other types are built up here and passed on only at content_block_stop, when
      // they are complete.
      blocks_[index] = CloneValue(block);
    }
  } else if (type == "content_block_delta") {
    const Json& delta = Obj(event, "delta");
    std::string dtype = Str(delta, "type");
    if (dtype == "text_delta") {
      if (auto it = texts_.find(index); it != texts_.end()) {
        (*it->second)["text"] = TextOf(Member(*it->second, "text")) + Str(delta, "text");
      }
      // Sent whether or not a placeholder was found; that one only serves the block order.
      out.push_back(EventDelta("text_delta", Str(delta, "text")));
    } else if (dtype == "thinking_delta" || dtype == "signature_delta") {
      auto it = blocks_.find(index);
      if (it == blocks_.end()) {
        // Thinking and its signature must be added to a stored block, which is later sent as an
        // opaque part. Without a started block they would have nowhere to go, so this is an error.
        return support::Fail(Failure(kind::kAPIResponse, "delta for missing content block " + key));
      }
      const char* member = dtype == "thinking_delta" ? "thinking" : "signature";
      // Only thinking is shown as it arrives; the signature is collected silently.
      if (dtype == "thinking_delta") out.push_back(EventDelta("reasoning_delta", Str(delta, "thinking")));
      it->second[member] = TextOf(Member(it->second, member)) + Str(delta, member);
    } else if (dtype == "citations_delta") {
      const Json* c = Member(delta, "citation");
      MessageCitations(Json::array({c != nullptr ? *c : Json()}), out);
    } else if (dtype == "input_json_delta") {
      // Function-call input is passed on as raw pieces. For other blocks the pieces are joined
      // first, because a fragment such as {"q": is not valid JSON until the rest has come.
      if (tool_indexes_.count(index)) out.push_back(FragmentDelta(key, "", "", Str(delta, "partial_json"), false));
      else block_inputs_[index] += Str(delta, "partial_json");
    }
  } else if (type == "content_block_stop") {
    if (tool_indexes_.count(index)) out.push_back(FragmentDelta(key, "", "", "", true));
    // Text and function-call blocks are not kept in blocks_, so for them the stop event ends here.
    if (auto it = blocks_.find(index); it != blocks_.end()) {
      Json block = std::move(it->second);
      blocks_.erase(it);
      if (auto in = block_inputs_.find(index); in != block_inputs_.end()) {
        // Deltas that were all empty mean an empty object. With no input delta at all this branch
        // is not entered, and the block keeps the input it started with.
        std::string text = in->second.empty() ? "{}" : in->second;
        block_inputs_.erase(in);
        auto input = DecodeJson(text);
        if (!input) return support::Fail(input.error());
        block["input"] = std::move(*input);
      }
      // Earlier placeholders go out before the finished block, the same order as in a whole reply.
      FlushOrder(out);
      RoundTrip(block, false, out);
    }
  } else if (type == "message_delta") {
    MessageStop(Obj(event, "delta"), out);
    // Completion is not set here although the stop reason is known; it waits for message_stop.
    out.push_back(MessagesUsage(Obj(event, "usage")));
  } else if (type == "message_stop") {
    completed_ = true;
  } else if (type == "error") {
    if (Err err = ErrorPayload(event)) return support::Fail(err);
  }
  return out;
}

// ---- "gemini" ----

Result<std::vector<Delta>> Parser::Gemini(const Json& object) {
  // Needed for streamed chunks, which Feed does not check; for a whole reply Parse has already
  // looked.
  if (Err err = ErrorPayload(object)) return support::Fail(err);
  std::vector<Delta> out;
  const Json& candidates = Arr(object, "candidates");
  std::string finish;
  if (candidates.empty()) {
    std::string block = Str(Obj(object, "promptFeedback"), "blockReason");
    // No candidates is an error only when a block reason is given. A chunk with, say, usage alone
    // goes on to the identity and usage below.
    if (NonEmpty(Member(Obj(object, "promptFeedback"), "blockReason"))) {
      return support::Fail(Failure(kind::kAPIResponse, "Prompt blocked: " + block));
    }
  } else {
    // Later candidates are not read.
    const Json& cand = AsObj(candidates[0]);
    for (const auto& e : Arr(Obj(cand, "content"), "parts")) {
      const Json& part = AsObj(e);
      const Json* thought = Member(part, "thought");
      const Json* text = Member(part, "text");
      const Json* code = Member(part, "executableCode");
      const Json* result = Member(part, "codeExecutionResult");
      std::string mime = Str(Obj(part, "inlineData"), "mimeType");
      // Must be tested before the text, since a thought carries its words in the same text member
      // and would otherwise be shown as the answer. Only a boolean true counts.
      if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) {
        if (NonEmpty(text)) out.push_back(EventDelta("reasoning_delta", Str(part, "text")));
      } else if (text != nullptr && !text->is_null()) {
        out.push_back(EventDelta("text_delta", Str(part, "text")));
      } else if (NonEmpty(Member(part, "functionCall"))) {
        const Json& call = Obj(part, "functionCall");
        Json meta = Json::object();
        std::string id = Str(call, "id");
        if (!id.empty()) {
          // Stored only when the reply named the call, so its absence from the metadata shows that
          // the id was made up here.
          meta["gemini_call_id"] = id;
        } else {
          // Without an id from the reply, a random one keeps calls apart: 16 bytes give 32 hex
          // digits, 37 characters with the prefix.
          auto bytes = platform::SecureRandom(16);
          if (!bytes) return support::Fail(bytes.error());
          id = "call_";
          for (unsigned char b : *bytes) {
            // Two digits and the terminating zero; %02x keeps the leading zero, so 10 becomes
            // "0a".
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            id += hex;
          }
        }
        if (const Json* sig = Member(part, "thoughtSignature"); NonEmpty(sig)) meta["gemini_thought_signature"] = *sig;
        const Json* args = Member(call, "args");
        // The key is a running number kept across chunks. A position within the parts would start
        // again at 0 in the next chunk and mix up different calls. Missing arguments are written
        // as {}.
        Delta d = FragmentDelta(std::to_string(call_index_), id, Str(call, "name"),
                                JsonText(NonEmpty(args) ? *args : Json::object()), true);
        d.Fragment->Metadata = std::move(meta);
        out.push_back(std::move(d));
        ++call_index_;
      } else if (mime.rfind("image/", 0) == 0) {
        auto img = ImageDelta(mime, Str(Obj(part, "inlineData"), "data"));
        if (!img) return support::Fail(img.error());
        out.push_back(std::move(*img));
      } else if (code != nullptr && !code->is_null()) {
        // Kept in the parser because the result may come in a later part or chunk. A second piece
        // of code before any result replaces the first.
        pending_code_ = code->is_object() ? CloneValue(*code) : Json::object();
        out.push_back(Opaque("gemini", part));
      } else if (result != nullptr && !result->is_null()) {
        out.push_back(BuiltinDelta("code_execution", "", pending_code_ ? *pending_code_ : Json::object(), *result));
        out.push_back(Opaque("gemini", part));
        // Dropped once used, so a later result without code of its own reports an empty input
        // instead of this code.
        pending_code_.reset();
      }
    }
    const Json& grounding = Obj(cand, "groundingMetadata");
    if (const Json* q = Member(grounding, "webSearchQueries"); NonEmpty(q)) {
      // The search is known only from its queries, so it is reported without an output.
      out.push_back(BuiltinDelta("web_search", "", Json{{"queries", *q}}, Json()));
    }
    for (const auto& e : Arr(grounding, "groundingChunks")) {
      const Json& web = Obj(AsObj(e), "web");
      // Grounding chunks from sources other than the web have no address to cite.
      if (web.empty()) continue;
      Delta d = EventDelta("citation_added", "");
      d.Ev->Cite = std::make_shared<Citation>(Citation{Str(web, "uri"), Str(web, "title"), ""});
      out.push_back(std::move(d));
    }
    const Json& urls = Arr(Obj(cand, "urlContextMetadata"), "urlMetadata");
    if (!urls.empty()) {
      Json list = Json::array();
      for (const auto& u : urls) {
        const Json* r = Member(AsObj(u), "retrievedUrl");
        // An entry without an address adds null, so the list stays as long as the metadata given
        // as output and matches it by position.
        list.push_back(r != nullptr ? *r : Json());
      }
      out.push_back(BuiltinDelta("web_fetch", "", Json{{"urls", std::move(list)}}, urls));
    }
    if (const Json* fr = Member(cand, "finishReason"); NonEmpty(fr)) {
      // The only completion signal of this format; a stream without a finishReason fails in
      // Finish.
      completed_ = true;
      finish = GeminiFinish(*fr);
    }
  }
  // Sent for each chunk, with an empty finish reason until one arrives.
  out.push_back(Identity(Str(object, "responseId"), Str(object, "modelVersion"), finish));
  if (NonEmpty(Member(object, "usageMetadata"))) {
    const Json& u = Obj(object, "usageMetadata");
    UsageTable t = UsageFields(u, {{"promptTokenCount", "input_tokens"}, {"cachedContentTokenCount", "cached_tokens"}});
    const Json* th = Member(u, "thoughtsTokenCount");
    const Json* cand_count = Member(u, "candidatesTokenCount");
    int64_t reasoning = th != nullptr ? Num(*th) : 0;
    t["reasoning_tokens"] = reasoning;
    // Thinking is counted apart from the candidates and added here: 40 candidate and 60 thought
    // tokens give 100 output tokens, of which 60 are reasoning. Both entries are set even when the
    // reply leaves out the counts, which then add 0.
    t["output_tokens"] = SaturatingAdd(cand_count != nullptr ? Num(*cand_count) : 0, reasoning);
    Delta d;
    d.Usage = std::move(t);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tovami::telvano
