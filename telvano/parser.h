// Reply parsers: turn a whole reply body, or one server-sent event of a streamed reply, into
// the client's own deltas.
#pragma once

#include <memory>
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

  std::string format_;
  std::string dialect_;
  bool completed_ = false;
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
