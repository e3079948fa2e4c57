// The client's own failures (one kind from a small vocabulary, with the HTTP details that
// came with them) and the observation hooks its user can attach to a provider.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "telvano/value.h"

namespace tovami::telvano {

// Header name (canonical form) to its values.
using Headers = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name);

using ErrorKind = std::string;
namespace kind {
inline const ErrorKind kProviderNotFound = "provider_not_found";
inline const ErrorKind kUnsupportedAPIFormat = "unsupported_api_format";
inline const ErrorKind kUnsupportedFeature = "unsupported_feature";
inline const ErrorKind kAuthentication = "authentication";
inline const ErrorKind kClosed = "closed";
inline const ErrorKind kAPIStatus = "api_status";
inline const ErrorKind kAPITimeout = "api_timeout";
inline const ErrorKind kAPIConnection = "api_connection";
inline const ErrorKind kAPIResponse = "api_response";
inline const ErrorKind kStreamNotFinished = "stream_not_finished";
inline const ErrorKind kStreamIncomplete = "stream_incomplete";
}  // namespace kind

class Error : public support::ErrorBase {
 public:
  ErrorKind Kind;
  std::string Msg;
  int64_t StatusCode = 0;
  std::string Body;
  std::optional<Headers> HeaderTable;
  std::string RequestID;
  Err CauseErr;

  std::string Message() const override { return Msg; }
  Err Cause() const override { return CauseErr; }
};

// An Error of `kind` with `message` and nothing else.
Err Failure(const ErrorKind& kind, std::string message);
// The Error in the chain, or null.
const Error* AsError(const Err& err);

// First non-empty of x-request-id, request-id, x-goog-request-id.
std::string RequestID(const Headers* headers);

// api_timeout when a timeout is anywhere in the chain, else api_connection.
Err ConnectionError(Err cause, const Headers* headers);

// Observation hooks. A hook that throws is logged once and counts as returning nothing.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual void OnFinish(const std::any& state, const std::any& response, const Err& err) = 0;
  virtual void OnRetry(const std::any& state, const Err& err, int64_t attempt, std::chrono::nanoseconds delay) = 0;
  virtual std::any OnStart(const std::string& provider, const std::string& operation, const std::string& model) = 0;
};

using Extensions = std::vector<std::shared_ptr<Extension>>;

// Where hook failures are reported; tests replace it. Default: standard error.
void SetLogSink(std::function<void(const std::string&)> sink);
void LogLine(const std::string& line);

class Observation {
 public:
  Observation() = default;
  Observation(const Extensions& extensions, const std::string& provider, const std::string& operation,
              const std::string& model);
  void Retry(const Err& err, int64_t attempt, std::chrono::nanoseconds delay);
  void Finish(const Err& err);
  void SetResponse(std::any response) { response_ = std::move(response); }
  bool Done() const { return done_; }

 private:
  Extensions extensions_;
  std::vector<std::any> states_;
  std::any response_;
  bool done_ = false;
};

}  // namespace tovami::telvano
