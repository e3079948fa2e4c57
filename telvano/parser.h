// Reply parsers: turn a whole reply body, or one server-sent event of a streamed reply, into
// the client's own deltas.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvano/response.h"

namespace tovami::telvano {

class StreamParser {
 public:
  virtual ~StreamParser() = default;
  virtual Result<std::vector<Delta>> Feed(const std::string& event, const std::string& data) = 0;
  virtual Err Finish() = 0;
};

class Parser : public StreamParser {
 public:
  static Result<std::unique_ptr<Parser>> New(const std::string& format, const std::string& dialect);
  Result<std::vector<Delta>> Feed(const std::string& event, const std::string& data) override;
  Err Finish() override;
  Result<std::vector<Delta>> Parse(std::string_view body);

 private:
  Parser(std::string format, std::string dialect) : format_(std::move(format)), dialect_(std::move(dialect)) {}
  Result<std::vector<Delta>> Read(const Json& object, bool streaming);
  Result<std::vector<Delta>> Chat(const Json& object, bool streaming);
  Result<std::vector<Delta>> ResponsesWhole(const Json& object);
  Result<std::vector<Delta>> ResponsesStream(const Json& event);
  Err ResponseItem(const Json& item, bool streaming, std::vector<Delta>& out);
  Result<std::vector<Delta>> MessagesWhole(const Json& object);
  Result<std::vector<Delta>> MessagesStream(const Json& event);
  void FlushOrder(std::vector<Delta>& out);
  void RoundTrip(const Json& block, bool whole, std::vector<Delta>& out);
  Result<std::vector<Delta>> Gemini(const Json& object);

  std::string format_;
  std::string dialect_;
  bool completed_ = false;
  // "responses": keys of function calls announced by the stream.
  std::map<std::string, bool> streamed_calls_;
  // "messages": blocks under construction and the placeholders that keep block order.
  std::map<int64_t, Json> blocks_;
  std::map<int64_t, std::string> block_inputs_;
  std::map<int64_t, bool> tool_indexes_;
  std::map<std::string, Json> builtin_uses_;
  std::vector<std::shared_ptr<Json>> pending_;
  std::map<int64_t, std::shared_ptr<Json>> texts_;
  // "gemini": calls seen so far and the code awaiting its result.
  int64_t call_index_ = 0;
  std::optional<Json> pending_code_;
};

// Shared readings of the reply formats.
Err ErrorPayload(const Json& object);
UsageTable UsageFields(const Json& source, const std::vector<std::pair<std::string, std::string>>& renames);
Delta ChatUsage(const Json& usage, bool responses_names);
Delta MessagesUsage(const Json& usage);
Delta Opaque(const std::string& format, const Json& item);
Result<Delta> ImageDelta(const std::string& media_type, std::string_view base64);
std::string NormalizeChatFinish(const Json* reason);

}  // namespace tovami::telvano
