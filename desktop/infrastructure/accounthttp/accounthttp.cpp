/*
 * Checks account-server addresses and carries out one authorised JSON request. `Call` refuses a
 * bad session before anything is sent, then narrows the answer step by step: transport, status,
 * size, JSON, envelope. Each step maps to one of the caller's `Failures`, except that a parent
 * context that is done during the sending or reading gives its own error.
 */
#include "desktop/infrastructure/accounthttp/accounthttp.h"

#include <cctype>

#include "platform/url.h"

namespace tovami::accounthttp {

std::optional<std::string> ParseOrigin(std::string_view a, bool loopback_http) {
  // Written out whole ("scheme://authority"), and nothing the parser would take past: no query
  // or fragment, blank, control character or backslash.
  if (a.find("://") == std::string_view::npos) return std::nullopt;
  for (char c : a) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) || c == '\\' ||
        c == '?' || c == '#') {
      return std::nullopt;
    }
  }
  auto url = platform::Url::Parse(std::string(a), {.PathAsIs = true});
  if (!url || url->Get(platform::UrlPart::kUser) || url->Get(platform::UrlPart::kPassword)) return std::nullopt;
  // A path made up of slashes passes, so "///" is accepted, while "/api" is refused.
  if (url->Get(platform::UrlPart::kPath).value_or("").find_first_not_of('/') != std::string::npos) return std::nullopt;
  const std::string scheme = url->Get(platform::UrlPart::kScheme).value_or("");
  const std::string host = url->Get(platform::UrlPart::kHost).value_or("");
  if (scheme == "https") return url->Origin();
  if (scheme == "http" && loopback_http && (host == "localhost" || host == "127.0.0.1")) return url->Origin();
  return std::nullopt;
}

bool Session::Valid() const {
  return !Issuer.empty() && !Subject.empty() && Subject.size() <= 512 && !Token.empty() &&
         Token.find_first_of(" \t\r\n") == std::string::npos;
}

std::shared_ptr<platform::HttpClient> TransportOr(std::shared_ptr<platform::HttpClient> given) {
  if (given) return given;
  return std::make_shared<platform::HttpClient>();
}

support::Result<support::Json> Call(const support::Context& parent, platform::HttpClient& http, const Failures& f,
                                    const std::string& origin, const Session& session, const std::string& method,
                                    const std::string& path, const std::optional<std::string>& body,
                                    support::Duration limit) {
  // The token goes to its own issuer and nowhere else. The comparison is exact text, so `origin`
  // and `Issuer` must be written in the same form.
  if (!session.Valid() || session.Issuer != origin) return support::Fail(f.authorization);
  auto [ctx, cancel] = support::WithTimeout(parent, support::Clock::Real(), limit);
  platform::HttpRequest req;
  req.method = method;
  req.url = origin + path;
  req.headers = {{"Authorization", "Bearer " + session.Token}, {"Accept", "application/json"}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  auto res = http.Send(ctx, req);
  if (!res) {
    cancel();
    // It is `parent` that is tested, not `ctx`: a caller who cancelled gets that error back, while
    // running into `limit` counts as an HTTP failure.
    if (parent.Done()) return support::Fail(parent.Error());
    return support::Fail(f.http);
  }
  // Closes the body on every return from here on, the refused statuses included; a null body is
  // skipped.
  struct Closer {
    platform::HttpBody* b;
    ~Closer() {
      if (b != nullptr) b->Close();
    }
  } closer{res->body.get()};
  if (res->status == 401 || res->status == 403) return support::Fail(f.authorization);
  // Status 500 gives the text of `f.http` followed by "_500", and the error still unwraps to
  // `f.http`.
  if (res->status < 200 || res->status > 299) return support::Fail(support::Make<StatusError>(f.http, res->status));
  if (!res->body) return support::Fail(f.payload);
  auto text = platform::ReadAll(*res->body, kMaxAnswerBytes);
  if (!text) {
    if (parent.Done()) return support::Fail(parent.Error());
    return support::Fail(f.payload);
  }
  auto json = support::ParseJson(*text);
  if (!json || !json->is_object()) return support::Fail(f.payload);
  bool success = false;
  support::Json data, error;
  support::ObjectReader r(*json, support::Decoding::kLenient);
  r.Field("success", success);
  r.Field("data", data);
  r.Field("error", error);
  // The envelope must agree with itself: {"success":true,"data":[]} gives the empty array, but
  // "data":null, or an "error" beside the data, is a payload failure.
  if (r.Finish() || !success || data.is_null() || !error.is_null()) return support::Fail(f.payload);
  return data;
}

}  // namespace tovami::accounthttp
