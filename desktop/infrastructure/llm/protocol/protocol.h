// The local rewrite worker protocol, version 2: one JSON request per line to the worker, one
// JSON reply per line back, matched by id. Both ends use these records and the line framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/rewrite_context.h"
#include "core/domain/speech_cleanup.h"
#include "core/support/error.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"

namespace tovami::llm::protocol {

inline constexpr int kVersion = 2;
// A line, its line feed included, must fit into this many bytes.
inline constexpr std::size_t kMaxLineBytes = 8 << 20;
inline constexpr std::size_t kInitialLineBuffer = 1 << 20;

struct Request {
  int Version = kVersion;
  std::uint64_t ID = 0;
  std::string Op;  // "load", "prefill", "rewrite", "complete", "end", "close", "cancel"
  std::string Runtime;
  std::string Model;
  int Threads = 0;
  int MaxLength = 0;
  int MaxNewTokens = 0;
  std::string Session;
  std::string Scene;
  std::vector<std::string> Terms;
  std::optional<domain::RewriteContext> Context;  // absent when the context is empty
  std::string Text;
  std::string PreviousText;
  std::optional<prompt::ChatRequest> Chat;
  std::string Punctuation;
  std::string TargetLanguage;
  std::uint64_t Target = 0;  // cancel: the id to cancel
};

struct Response {
  std::uint64_t ID = 0;
  bool OK = false;
  std::string Error;
  std::string FailurePhase;
  std::string FailureReason;
  double LoadMs = 0;
  std::string PromptID;
  std::int64_t PrefixTokens = 0;
  std::string Template;
  std::string Text;
  std::optional<domain::SpeechCleanup> Cleanup;
  std::int64_t InputTokens = 0;
  std::int64_t ReusedTokens = 0;
  std::int64_t OutputTokens = 0;
  double PrefillMs = 0;
  double DecodeMs = 0;
  double FirstTokenMs = 0;
  bool Truncated = false;
  bool Cancelled = false;
  std::int64_t PeakRSS = 0;
};

// Compact JSON without a line feed: keys in table order, empty values left out.
std::string Encode(const Request& request);
std::string Encode(const Response& response);
// Lenient: keys matched without regard to case, unknown keys ignored, missing keys zero.
support::Result<Request> DecodeRequest(std::string_view line);
support::Result<Response> DecodeResponse(std::string_view line);

// An engine's result as a successful reply carries it, and a reply's result as the engine gave it
// (a reply without a cleanup gives the default one).
Response ReplyOf(const engine::Result& result);
engine::Result ResultOf(Response reply);

// The four-key context object: "Screen", "Before", "After", "History" (null when empty).
nlohmann::ordered_json ContextJson(const domain::RewriteContext& context);

// Reads lines from a byte source: a CR before the LF is dropped, a last line without LF
// counts, and a line longer than kMaxLineBytes (LF included) ends the reading.
class LineReader {
 public:
  // Fills up to n bytes; 0 at the end of the stream.
  using ReadFn = std::function<support::Result<std::size_t>(char* buf, std::size_t n)>;
  explicit LineReader(ReadFn read, std::size_t max_line = kMaxLineBytes);

  // The next line; none at the end; an error for a read failure or an over-long line (after
  // which the reader stays finished).
  support::Result<std::optional<std::string>> Next();

 private:
  ReadFn read_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
  support::Err failed_;
};

// The failure of an over-long line.
const support::Err& ErrLineTooLong();

}  // namespace tovami::llm::protocol
