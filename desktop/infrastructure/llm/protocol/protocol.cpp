/*
 * Turns request and reply records into one-line JSON and back, and cuts a byte stream into such
 * lines. Encode leaves out most fields that hold their zero or empty value, and the decoders start
 * from those same values, so a field left out reads back as it was. Both decoders take the flat
 * fields through one reader, then the nested objects separately. LineReader keeps unread bytes in
 * a buffer between calls and repeats its first failure from then on. ReplyOf and ResultOf convert
 * between engine results and replies.
 */
#include "desktop/infrastructure/llm/protocol/protocol.h"

#include "core/support/json.h"

namespace tovami::llm::protocol {

using nlohmann::ordered_json;
using support::Fail;

namespace {
void Put(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename N>
void PutNum(ordered_json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
// A double argument picks this overload over the template, since a plain function wins when both
// match exactly. Without it, times would skip ShortNumber.
void PutNum(ordered_json& j, const char* key, double v) {
  if (v != 0) j[key] = prompt::ShortNumber(v);
}
void PutBool(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// Indent -1 keeps the JSON on one line, and a line feed inside a string is written as an escape,
// so text can't break the line framing. Invalid UTF-8 becomes U+FFFD instead of making dump throw.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
support::Result<support::Json> ParseObject(std::string_view line) {
  auto parsed = support::ParseJson(line, kMaxLineBytes);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(support::NewError("line is not a JSON object"));
  return parsed;
}
}  // namespace

ordered_json ContextJson(const domain::RewriteContext& c) {
  ordered_json j = ordered_json::object();
  j["Screen"] = c.Screen;
  j["Before"] = c.Before;
  j["After"] = c.After;
  if (c.History.empty()) {
    j["History"] = nullptr;
  } else {
    j["History"] = c.History;
  }
  return j;
}

std::string Encode(const Request& r) {
  ordered_json j = ordered_json::object();
  // These three are written even when zero or empty: a cancel of id 7 gives
  // {"version":2,"id":0,"op":"cancel","target":7}. ordered_json keeps insertion order, so the
  // statement order is the key order on the wire.
  j["version"] = r.Version;
  j["id"] = r.ID;
  j["op"] = r.Op;
  Put(j, "runtime", r.Runtime);
  Put(j, "model", r.Model);
  PutNum(j, "threads", r.Threads);
  PutNum(j, "maxLength", r.MaxLength);
  PutNum(j, "maxNewTokens", r.MaxNewTokens);
  Put(j, "session", r.Session);
  Put(j, "scene", r.Scene);
  if (!r.Terms.empty()) j["terms"] = r.Terms;
  // Being set is what counts: a context whose fields are all empty still goes out with its four
  // keys.
  if (r.Context) j["context"] = ContextJson(*r.Context);
  Put(j, "text", r.Text);
  Put(j, "previousText", r.PreviousText);
  if (r.Chat) j["chat"] = prompt::ToJson(*r.Chat);
  Put(j, "punctuation", r.Punctuation);
  Put(j, "targetLanguage", r.TargetLanguage);
  PutNum(j, "target", r.Target);
  return Dump(j);
}

std::string Encode(const Response& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.ID;
  j["ok"] = r.OK;
  Put(j, "error", r.Error);
  Put(j, "failurePhase", r.FailurePhase);
  Put(j, "failureReason", r.FailureReason);
  PutNum(j, "loadMs", r.LoadMs);
  Put(j, "promptId", r.PromptID);
  PutNum(j, "prefixTokens", r.PrefixTokens);
  Put(j, "template", r.Template);
  Put(j, "text", r.Text);
  if (r.Cleanup) j["cleanup"] = domain::ToJson(*r.Cleanup);
  PutNum(j, "inputTokens", r.InputTokens);
  PutNum(j, "reusedTokens", r.ReusedTokens);
  PutNum(j, "outputTokens", r.OutputTokens);
  PutNum(j, "prefillMs", r.PrefillMs);
  PutNum(j, "decodeMs", r.DecodeMs);
  PutNum(j, "firstTokenMs", r.FirstTokenMs);
  PutBool(j, "truncated", r.Truncated);
  PutBool(j, "cancelled", r.Cancelled);
  PutNum(j, "peakRssBytes", r.PeakRSS);
  return Dump(j);
}

support::Result<Request> DecodeRequest(std::string_view line) {
  auto json = ParseObject(line);
  if (!json) return Fail(json.error());
  Request r;
  // The record defaults to kVersion, so without this reset a line that has no version key would
  // read as version 2.
  r.Version = 0;
  support::ObjectReader rd(*json, support::Decoding::kLenient, "request");
  rd.Field("version", r.Version);
  rd.Field("id", r.ID);
  rd.Field("op", r.Op);
  rd.Field("runtime", r.Runtime);
  rd.Field("model", r.Model);
  rd.Field("threads", r.Threads);
  rd.Field("maxLength", r.MaxLength);
  rd.Field("maxNewTokens", r.MaxNewTokens);
  rd.Field("session", r.Session);
  rd.Field("scene", r.Scene);
  rd.Field("terms", r.Terms);
  rd.Field("text", r.Text);
  rd.Field("previousText", r.PreviousText);
  rd.Field("punctuation", r.Punctuation);
  rd.Field("targetLanguage", r.TargetLanguage);
  rd.Field("target", r.Target);
  if (auto err = rd.Finish()) return Fail(err);
  // A null context counts as absent and leaves r.Context unset. A value that is present but
  // malformed fails the whole request.
  if (const auto* c = support::FindKey(*json, "context"); c != nullptr && !c->is_null()) {
    auto ctx = domain::RewriteContextFromJson(*c);
    if (!ctx) return Fail(support::Wrap("request.context", ctx.error()));
    r.Context = std::move(*ctx);
  }
  if (const auto* c = support::FindKey(*json, "chat"); c != nullptr && !c->is_null()) {
    auto chat = prompt::ChatRequestFromJson(*c);
    if (!chat) return Fail(chat.error());
    r.Chat = std::move(*chat);
  }
  return r;
}

support::Result<Response> DecodeResponse(std::string_view line) {
  auto json = ParseObject(line);
  if (!json) return Fail(json.error());
  Response r;
  support::ObjectReader rd(*json, support::Decoding::kLenient, "response");
  rd.Field("id", r.ID);
  rd.Field("ok", r.OK);
  rd.Field("error", r.Error);
  rd.Field("failurePhase", r.FailurePhase);
  rd.Field("failureReason", r.FailureReason);
  rd.Field("loadMs", r.LoadMs);
  rd.Field("promptId", r.PromptID);
  rd.Field("prefixTokens", r.PrefixTokens);
  rd.Field("template", r.Template);
  rd.Field("text", r.Text);
  rd.Field("inputTokens", r.InputTokens);
  rd.Field("reusedTokens", r.ReusedTokens);
  rd.Field("outputTokens", r.OutputTokens);
  rd.Field("prefillMs", r.PrefillMs);
  rd.Field("decodeMs", r.DecodeMs);
  rd.Field("firstTokenMs", r.FirstTokenMs);
  rd.Field("truncated", r.Truncated);
  rd.Field("cancelled", r.Cancelled);
  rd.Field("peakRssBytes", r.PeakRSS);
  if (auto err = rd.Finish()) return Fail(err);
  if (const auto* c = support::FindKey(*json, "cleanup"); c != nullptr && !c->is_null()) {
    auto cleanup = domain::SpeechCleanupFromJson(*c);
    if (!cleanup) return Fail(support::Wrap("response.cleanup", cleanup.error()));
    r.Cleanup = std::move(*cleanup);
  }
  return r;
}

const support::Err& ErrLineTooLong() {
  static const support::Err err = support::NewError("protocol line too long");
  return err;
}

LineReader::LineReader(ReadFn read, std::size_t max_line) : read_(std::move(read)), max_line_(max_line) {
  buf_.reserve(std::min(kInitialLineBuffer, max_line_));
}

support::Result<std::optional<std::string>> LineReader::Next() {
  if (failed_) return Fail(failed_);
  // Bytes before scanned hold no line feed, so a long line that arrives in small pieces isn't
  // searched from its beginning after each read.
  std::size_t scanned = start_;
  for (;;) {
    auto lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      if (lf - start_ + 1 > max_line_) {
        failed_ = ErrLineTooLong();
        return Fail(failed_);
      }
      std::string line = buf_.substr(start_, lf - start_);
      start_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned = buf_.size();
    // This many bytes without a line feed can't fit once the feed is added. With a limit of 64, 63
    // characters and the feed pass, while 64 characters fail here without another read.
    if (buf_.size() - start_ >= max_line_) {
      failed_ = ErrLineTooLong();
      return Fail(failed_);
    }
    if (eof_) {
      // No value means the end of the stream; an empty line is a value holding "".
      if (start_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Drop what was handed out before growing the buffer.
    if (start_ > 0) {
      buf_.erase(0, start_);
      // scanned is an offset into buf_, so it shifts with the erased front.
      scanned -= start_;
      start_ = 0;
    }
    std::size_t room = std::max<std::size_t>(buf_.capacity() - buf_.size(), 64 << 10);
    // start_ is 0 by now and the check above left fewer than max_line_ bytes, so this can't wrap
    // around and room is at least 1. A request for zero bytes would look like the end of the
    // stream.
    room = std::min(room, max_line_ - buf_.size());
    std::size_t old = buf_.size();
    buf_.resize(old + room);
    auto got = read_(buf_.data() + old, room);
    if (!got) {
      buf_.resize(old);
      failed_ = got.error();
      return Fail(failed_);
    }
    // Cuts off the part of the room that wasn't filled; its zero bytes would otherwise be taken
    // for input.
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
}

namespace {

// The counts and flags a reply and an engine's result both hold, under the same names.
template <class To, class From>
void CopyCounts(To& to, const From& from) {
  // One body serves both directions. A count added here also needs its line in Encode and in
  // DecodeResponse to cross the wire.
  to.InputTokens = from.InputTokens;
  to.ReusedTokens = from.ReusedTokens;
  to.OutputTokens = from.OutputTokens;
  to.PrefillMs = from.PrefillMs;
  to.DecodeMs = from.DecodeMs;
  to.FirstTokenMs = from.FirstTokenMs;
  to.Truncated = from.Truncated;
  to.Cancelled = from.Cancelled;
}

}  // namespace

// The id stays 0, so the sender has to set it to that of the request being answered.
Response ReplyOf(const engine::Result& result) {
  Response r;
  r.OK = true;
  r.Text = result.Text;
  r.Cleanup = result.Cleanup;
  r.Template = result.Template;
  CopyCounts(r, result);
  return r;
}

// OK and Error aren't looked at, so the caller checks them first. Taking the reply by value lets
// its strings be moved out; CopyCounts reads just numbers and flags, which the moves leave intact.
engine::Result ResultOf(Response reply) {
  engine::Result out;
  if (reply.Cleanup) out.Cleanup = std::move(*reply.Cleanup);
  out.Text = std::move(reply.Text);
  out.Template = std::move(reply.Template);
  CopyCounts(out, reply);
  return out;
}

}  // namespace tovami::llm::protocol
