#include "telvano/copilot.h"

#include <cmath>
#include <set>

#include "core/support/text.h"

namespace tovami::telvano {
namespace {

Err AuthFailure(std::string message) { return Failure(kind::kAuthentication, std::move(message)); }

// "https://host[:port]" from an origin that is https, has a host, no user information, an
// empty or "/" path, no query and no fragment; "" otherwise.
std::string ValidOrigin(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return "";
  std::string_view rest = url.substr(scheme.size());
  if (rest.find_first_of("?#@") != std::string_view::npos) return "";
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return "";
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "";
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') return "";
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return "";
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%') return "";
  }
  return "https://" + std::string(authority);
}

// Seconds since the epoch from one expiry candidate, or -1 when it is not usable.
double Candidate(const Json* v, double base) {
  if (v == nullptr || !v->is_number()) return -1;
  double d = v->get<double>();
  if (!std::isfinite(d) || d <= 0) return -1;
  double at = std::trunc(base + d);
  if (at > std::ldexp(1.0, 62)) return -1;
  return at;
}

}  // namespace

Result<HTTPRequest> CodexRequest(const HTTPRequest& request) {
  if (request.Body.is_object() && request.Body.contains("max_output_tokens")) {
    return support::Fail(Failure(kind::kUnsupportedFeature, "Codex does not support max_tokens"));
  }
  HTTPRequest out = request;
  if (!out.Body.is_object()) out.Body = Json::object();
  Json& body = out.Body;
  body["stream"] = true;
  body["store"] = false;
  if (!body.contains("instructions")) body["instructions"] = "You are Codex.";
  std::vector<std::string> include;
  if (auto it = body.find("include"); it != body.end() && it->is_array()) {
    for (const auto& e : *it) include.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  include.push_back("reasoning.encrypted_content");
  Json kept = Json::array();
  std::set<std::string> seen;
  for (const auto& e : include) {
    if (support::TrimSpace(e).empty() || !seen.insert(e).second) continue;
    kept.push_back(e);
  }
  body["include"] = std::move(kept);
  return out;
}

Result<std::pair<std::string, std::string>> StableCopilotEvent(const std::string& event, const std::string& data,
                                                               const std::string& format,
                                                               std::map<int64_t, std::string>& ids) {
  if (data == "[DONE]") {
    if (format == "messages") return std::pair<std::string, std::string>{"message_stop", R"({"type":"message_stop"})"};
    return std::pair{event, data};
  }
  if (format != "responses") return std::pair{event, data};
  auto v = DecodeJson(data);
  if (v && !v->is_object()) v = support::Fail(support::NewError("not a JSON object"));
  if (!v) return support::Fail(v.error());
  Json& obj = *v;
  const Json* idx = Member(obj, "output_index");
  int64_t index = idx != nullptr ? Num(*idx) : 0;
  std::string type = Str(obj, "type");
  bool is_call = Str(Obj(obj, "item"), "type") == "function_call";
  if (type == "response.output_item.added" && is_call) {
    const Json& item = Obj(obj, "item");
    const Json* id = Member(item, "id");
    const Json* chosen = NonEmpty(id) ? id : Member(item, "call_id");
    ids[index] = chosen != nullptr && chosen->is_string() ? chosen->get<std::string>() : "";
    return std::pair{event, data};
  }
  auto it = ids.find(index);
  if (it == ids.end()) return std::pair{event, data};
  if (type == "response.function_call_arguments.delta") {
    obj["item_id"] = it->second;
    return std::pair{event, JsonText(obj)};
  }
  if (type == "response.output_item.done" && is_call) {
    obj["item"]["id"] = it->second;
    return std::pair{event, JsonText(obj)};
  }
  return std::pair{event, data};
}

Err CopilotAuth::Apply(const support::Context&, OutgoingRequest&) {
  return AuthFailure("cannot exchange Copilot token");
}

Err CopilotAuth::Exchange(const support::Context& ctx, platform::HttpClient& client) {
  auto [limited, cancel] = support::WithTimeout(ctx, clock_, std::chrono::seconds(30));
  platform::HttpRequest req;
  req.method = "GET";
  req.url = exchange_url_;
  req.headers = {{"Accept", "application/json"},
                 {"Authorization", "token " + github_token_},
                 {"User-Agent", "telvano"},
                 {"X-GitHub-Api-Version", "2025-04-01"}};
  auto sent = client.Send(limited, req);
  if (!sent) {
    cancel();
    return AuthFailure("cannot exchange Copilot token");
  }
  int status = sent->status;
  auto body = platform::ReadAll(*sent->body, 1 << 20);
  sent->body.reset();
  cancel();
  if (status != 200) return AuthFailure("GitHub rejected the Copilot token exchange (" + std::to_string(status) + ")");
  if (!body) return AuthFailure("cannot exchange Copilot token");
  auto v = DecodeJson(*body);
  if (!v || !v->is_object()) return AuthFailure("Copilot token exchange returned no JSON");
  std::string token = Str(*v, "token");
  if (token.empty()) return AuthFailure("Copilot token exchange returned no token");
  std::string origin = ValidOrigin(Str(Obj(*v, "endpoints"), "api"));
  if (origin.empty()) return AuthFailure("Copilot token exchange returned no valid API origin");
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count());
  double a = Candidate(Member(*v, "refresh_in"), now);
  double b = Candidate(Member(*v, "expires_at"), 0);
  double at = a < 0 ? b : (b < 0 ? a : std::min(a, b));
  if (at < 0) return AuthFailure("Copilot token exchange returned no valid expiry");
  access_token_ = std::move(token);
  expires_ = support::WallTime(std::chrono::seconds(static_cast<int64_t>(at)));
  origin_ = std::move(origin);
  return nullptr;
}

Err CopilotAuth::ApplyWithClient(const support::Context& ctx, OutgoingRequest& request, platform::HttpClient& client) {
  std::lock_guard lock(mu_);
  if (access_token_.empty() || clock_.WallNow() + std::chrono::seconds(60) > expires_) {
    if (Err err = Exchange(ctx, client)) return err;
  }
  // Point the request at the origin: scheme and host change, path and query stay.
  std::string_view url = request.URL;
  std::size_t start = url.find("://");
  std::size_t path = start == std::string_view::npos ? std::string_view::npos : url.find_first_of("/?#", start + 3);
  request.URL = origin_ + (path == std::string_view::npos ? "" : std::string(url.substr(path)));
  request.HeaderTable.erase("Host");
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Copilot-Integration-Id", "vscode-chat"},
           {"Editor-Version", "vscode/1.107.0"},
           {"Editor-Plugin-Version", "copilot-chat/0.35.0"},
           {"X-Github-Api-Version", "2025-10-01"}}) {
    if (!request.HeaderTable.count(CanonicalHeader(k))) request.HeaderTable[CanonicalHeader(k)] = {v};
  }
  request.HeaderTable["Authorization"] = {"Bearer " + access_token_};
  return nullptr;
}

}  // namespace tovami::telvano
