/*
 * Folds a stream of deltas into caller events and a finished response, and turns both into JSON.
 * Add takes each delta in arrival order, updates the builder's state and returns the events to
 * pass on. ReleaseToolCalls, called when the stream ends, announces the calls that were not marked
 * done. Build then assembles the response from the collected state without changing it.
 */
#include "telvano/response.h"

#include <set>

namespace tovami::telvano {

Json TokenUsage::ToJson() const {
  return Json{{"input_tokens", InputTokens},
              {"output_tokens", OutputTokens},
              {"reasoning_tokens", ReasoningTokens},
              {"cached_tokens", CachedTokens},
              {"cache_write_tokens", CacheWriteTokens}};
}

// Type and usage are written for every event, even when all counters are zero; the other keys
// appear only when they hold something.
Json Event::ToJson() const {
  Json out{{"type", Type}, {"usage", Usage.ToJson()}};
  if (!Chunk.empty()) out["chunk"] = Chunk;
  if (!CallID.empty()) out["call_id"] = CallID;
  if (!Name.empty()) out["name"] = Name;
  if (Image) {
    // Rendering an image can fail, and then the key is left out while the rest of the event is
    // kept.
    auto j = Image->ToJson();
    if (j) out["image"] = *j;
  }
  if (Call) out["call"] = Call->ToJson();
  if (BuiltinCall) out["builtin_call"] = BuiltinCall->ToJson();
  if (Cite) out["citation"] = Cite->ToJson();
  if (Resp) out["response"] = Resp->ToJson();
  return out;
}

std::vector<Part> Response::ImageParts() const {
  std::vector<Part> out;
  for (const auto& p : Msg.Parts) {
    if (p.Type == "image") out.push_back(p);
  }
  return out;
}

Json Response::ToJson() const {
  Json out = Json::object();
  auto msg = Msg.ToJson();
  // A message that cannot be rendered becomes null, so the key is there either way. The two lists
  // below are likewise written even when empty.
  out["message"] = msg ? *msg : Json();
  out["token_usage"] = Usage.ToJson();
  out["output"] = Output;
  if (!FinishReason.empty()) out["finish_reason"] = FinishReason;
  if (!Refusal.empty()) out["refusal"] = Refusal;
  out["citations"] = Json::array();
  for (const auto& c : Citations) out["citations"].push_back(c.ToJson());
  out["builtin_tool_calls"] = Json::array();
  for (const auto& b : BuiltinToolCalls) out["builtin_tool_calls"].push_back(b.ToJson());
  if (!ID.empty()) out["id"] = ID;
  if (!Model.empty()) out["model"] = Model;
  if (!RequestID.empty()) out["request_id"] = RequestID;
  return out;
}

ToolCall ResponseBuilder::BuildCall(const PartialCall& p) {
  ToolCall c = p.call;
  // The default goes into the copy only. Stored in the partial call, it would end up in front of
  // later text, as in {}{"a":1}.
  if (c.Arguments.empty()) c.Arguments = "{}";
  c.Metadata = CloneValue(p.call.Metadata);
  return c;
}

// Handles one payload for each delta, in the order provider data, tool call fragment, usage, and
// returns at the first it finds. ID, Model, FinishReason and Ev are read only when none of those
// is present, so a parser has to send them in a separate delta.
std::vector<Event> ResponseBuilder::Add(const Delta& d) {
  std::vector<Event> out;
  if (d.ProviderData) {
    provider_data_.push_back(*d.ProviderData);
    return out;
  }
  if (d.Fragment) {
    const auto& f = *d.Fragment;
    // Fragments are matched by Key, not by ID, because the ID may be empty in some of them.
    auto it = calls_.find(f.Key);
    if (it == calls_.end()) {
      it = calls_.emplace(f.Key, PartialCall{}).first;
      // The map sorts by key and would put "10" before "2"; this list keeps the order in which
      // calls first appeared.
      order_.push_back(f.Key);
    }
    auto& pc = it->second;
    if (!f.ID.empty()) pc.call.ID = f.ID;
    if (!f.Name.empty()) pc.call.Name = f.Name;
    // Arguments arrive in pieces and are joined, {"a" and then :1} giving {"a":1}, whereas a new
    // ID or name replaces the old one.
    pc.call.Arguments += f.Arguments;
    if (f.Metadata.is_object()) {
      for (const auto& [k, v] : f.Metadata.items()) pc.call.Metadata[k] = v;
    }
    if (!f.Arguments.empty()) {
      Event e;
      e.Type = "tool_call_delta";
      e.CallID = pc.call.ID;
      e.Name = pc.call.Name;
      e.Chunk = f.Arguments;
      out.push_back(std::move(e));
    }
    // The flag makes sure a call is announced as ready once, even if Done comes again or
    // ReleaseToolCalls runs later.
    if (f.Done && !pc.released) {
      pc.released = true;
      Event e;
      e.Type = "tool_call_ready";
      e.Call = std::make_shared<ToolCall>(BuildCall(pc));
      out.push_back(std::move(e));
    }
    return out;
  }
  if (d.Usage) {
    // Incoming counts are running totals, so they replace the stored ones and the event carries
    // the difference. With output_tokens at 5 and then 12, the second event says 7 and the total
    // is 12. Counters that are not named keep their value.
    TokenUsage before = usage_;
    for (const auto& [k, v] : *d.Usage) {
      if (k == "input_tokens") usage_.InputTokens = v;
      else if (k == "output_tokens") usage_.OutputTokens = v;
      else if (k == "reasoning_tokens") usage_.ReasoningTokens = v;
      else if (k == "cached_tokens") usage_.CachedTokens = v;
      else if (k == "cache_write_tokens") usage_.CacheWriteTokens = v;
    }
    if (!(usage_ == before)) {
      Event e;
      e.Type = "usage_delta";
      e.Usage = {SaturatingSub(usage_.InputTokens, before.InputTokens),
                 SaturatingSub(usage_.OutputTokens, before.OutputTokens),
                 SaturatingSub(usage_.ReasoningTokens, before.ReasoningTokens),
                 SaturatingSub(usage_.CachedTokens, before.CachedTokens),
                 SaturatingSub(usage_.CacheWriteTokens, before.CacheWriteTokens)};
      out.push_back(std::move(e));
    }
    return out;
  }
  if (!d.ID.empty()) id_ = d.ID;
  if (!d.Model.empty()) model_ = d.Model;
  if (!d.FinishReason.empty()) finish_ = d.FinishReason;
  if (d.Ev) {
    // Only events from the parser are stored. Tool call and usage events made above are not, as
    // Build takes those from calls_ and usage_.
    events_.push_back(*d.Ev);
    out.push_back(*d.Ev);
  }
  return out;
}

std::vector<Event> ResponseBuilder::ReleaseToolCalls() {
  std::vector<Event> out;
  auto keys = order_;
  for (const auto& k : keys) {
    Delta d;
    d.Fragment = std::make_shared<ToolCallFragment>();
    d.Fragment->Key = k;
    // A fragment with just a key and Done adds no text, so Add emits the ready event alone, or
    // nothing for a call already released.
    d.Fragment->Done = true;
    for (auto& e : Add(d)) out.push_back(std::move(e));
  }
  return out;
}

Response ResponseBuilder::Build() const {
  Response r;
  r.Msg.Role = "assistant";
  // The order of parts is fixed: provider data, reasoning, text, then images, however the events
  // were interleaved.
  for (const auto& p : provider_data_) r.Msg.Parts.push_back(p);
  std::string reasoning, text, refusal;
  for (const auto& e : events_) {
    if (e.Type == "reasoning_delta") reasoning += e.Chunk;
    else if (e.Type == "text_delta") text += e.Chunk;
    else if (e.Type == "refusal_delta") refusal += e.Chunk;
  }
  if (!reasoning.empty()) {
    Part p;
    p.Type = "reasoning";
    p.Text = reasoning;
    r.Msg.Parts.push_back(std::move(p));
  }
  if (!text.empty()) r.Msg.Parts.push_back(TextPart(text));
  for (const auto& e : events_) {
    if (e.Type == "image_ready" && e.Image) r.Msg.Parts.push_back(*e.Image);
  }
  for (const auto& k : order_) r.Msg.ToolCalls.push_back(BuildCall(calls_.at(k)));
  r.Usage = usage_;
  r.ID = id_;
  r.Model = model_;
  r.FinishReason = finish_;
  r.Refusal = refusal;
  for (const auto& e : events_) {
    if (e.Type == "citation_added" && e.Cite) {
      bool seen = false;
      // A citation equal to one already taken is dropped, and the first one keeps its place.
      for (const auto& c : r.Citations) seen = seen || c == *e.Cite;
      if (!seen) r.Citations.push_back(*e.Cite);
    }
    if (e.Type == "builtin_tool_call_ready" && e.BuiltinCall) r.BuiltinToolCalls.push_back(*e.BuiltinCall);
  }
  // Only an empty reason or "stop" is refined, so a reason such as "length" survives. A refusal
  // takes precedence over tool calls.
  if (r.FinishReason.empty() || r.FinishReason == "stop") {
    if (!r.Refusal.empty()) r.FinishReason = "refusal";
    else if (!calls_.empty()) r.FinishReason = "tool_calls";
  }
  return r;
}

}  // namespace tovami::telvano
