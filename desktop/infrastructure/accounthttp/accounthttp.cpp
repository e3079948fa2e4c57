#include "desktop/infrastructure/accounthttp/accounthttp.h"

#include <cctype>

namespace tovami::accounthttp {

std::optional<std::string> ParseOrigin(std::string_view a, bool loopback_http) {
  auto sep = a.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(a.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = a.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path != "/") return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) || c == '\\') {
      return std::nullopt;
    }
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    authority = std::string_view(authority.data(), host.size() + after.size());
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (scheme == "https") return "https://" + std::string(authority);
  if (scheme == "http" && loopback_http && (host == "localhost" || host == "127.0.0.1")) {
    return "http://" + std::string(authority);
  }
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
    if (parent.Done()) return support::Fail(parent.Error());
    return support::Fail(f.http);
  }
  struct Closer {
    platform::HttpBody* b;
    ~Closer() {
      if (b != nullptr) b->Close();
    }
  } closer{res->body.get()};
  if (res->status == 401 || res->status == 403) return support::Fail(f.authorization);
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
  if (r.Finish() || !success || data.is_null() || !error.is_null()) return support::Fail(f.payload);
  return data;
}

}  // namespace tovami::accounthttp
