#include "desktop/internal/account/oidc.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/support/url_escape.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/internal/center/center.h"
#include "platform/url.h"

namespace tovami::account {
namespace {

// The origins of the embedded deployment profile, the defaults of an empty configuration.
struct Defaults {
  std::string issuer, resource, client_id, entitlement;
  std::vector<std::string> scopes;
};

const Defaults& EmbeddedDefaults() {
  static const Defaults d = [] {
    Defaults out{"", "", "tovami-desktop", kDefaultEntitlement,
                 {"openid", "profile", "offline_access", "tovami.sync", "waitlist:join"}};
    if (auto p = center::Parse(center::StandardDocument())) {
      out.issuer = p->Issuer;
      out.resource = p->Resource;
    }
    return out;
  }();
  return d;
}

std::string Escape(std::string_view s) { return support::PercentEncode(s, support::PercentForm::kForm); }

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      auto hv = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10) : -1; };
      int a = hv(s[i + 1]), b = hv(s[i + 2]);
      if (a < 0 || b < 0) return false;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

std::string HTTPDetail(int status) { return "http_" + std::to_string(status); }

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

support::Result<TokenSet> DecodeTokenSet(const std::string& body) {
  auto json = support::ParseJson(body, kMaxBodyBytes);
  if (!json) return support::Fail(json.error());
  if (!json->is_object()) return support::Fail(support::NewError("token answer is not a JSON object"));
  TokenSet t;
  support::ObjectReader r(*json, support::Decoding::kLenient);
  r.Field("access_token", t.AccessToken);
  r.Field("refresh_token", t.RefreshToken);
  r.Field("id_token", t.IDToken);
  r.Field("token_type", t.TokenType);
  r.Field("expires_in", t.ExpiresIn);
  r.Field("error", t.Error);
  if (support::Err e = r.Finish()) return support::Fail(e);
  return t;
}

}  // namespace

bool ValidWaitlistID(const std::string& id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~');
  });
}

support::Err CheckHTTPURL(const std::string& text) { return center::CheckHttpUrl(text); }

support::Result<Config> Normalized(Config c) {
  if (c.Disabled) return c;
  const Defaults& d = EmbeddedDefaults();
  if (c.Entitlement.empty()) c.Entitlement = d.entitlement;
  if (c.Issuer.empty()) c.Issuer = d.issuer;
  while (!c.Issuer.empty() && c.Issuer.back() == '/') c.Issuer.pop_back();
  if (support::Err e = CheckHTTPURL(c.Issuer)) return support::Fail(accounterror::NewError("DISCOVERY", "issuer", e));
  if (c.ClientID.empty()) c.ClientID = d.client_id;
  if (c.Resource.empty()) c.Resource = d.resource;
  if (support::Err e = CheckHTTPURL(c.Resource)) return support::Fail(accounterror::NewError("DISCOVERY", "resource", e));
  if (!c.Scopes || c.Scopes->empty()) c.Scopes = d.scopes;
  if (c.SignInTimeout <= support::Duration::zero()) c.SignInTimeout = std::chrono::seconds(300);
  if (!c.WaitlistID.empty() && !ValidWaitlistID(c.WaitlistID)) return support::Fail(accounterror::NewError("WAITLIST", "waitlist_id"));
  // The platform client never follows redirects; the 30 s bound is set per request.
  if (!c.HTTP) c.HTTP = std::make_shared<platform::HttpClient>();
  return c;
}

std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

support::Result<std::string> AuthorizeURL(const Provider& p, const Config& config, const std::string& redirect_url,
                                          const std::string& state, const std::string& challenge) {
  if (support::Err e = CheckHTTPURL(p.AuthorizationEndpoint))
    return support::Fail(accounterror::NewError("DISCOVERY", "authorization_endpoint", e));
  auto url = platform::Url::Parse(p.AuthorizationEndpoint);
  if (!url) return support::Fail(accounterror::NewError("DISCOVERY", "authorization_endpoint", support::NewError("unreadable url")));
  const std::string query = url->Get(platform::UrlPart::kQuery).value_or("");
  const auto fragment = url->Get(platform::UrlPart::kFragment);
  std::map<std::string, std::vector<std::string>> values;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string k, v;
      if (Unescape(pair.substr(0, eq), k) && (eq == std::string::npos || Unescape(pair.substr(eq + 1), v)))
        values[k].push_back(v);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::string scopes;
  for (const std::string& s : config.Scopes.value_or(std::vector<std::string>{})) scopes += (scopes.empty() ? "" : " ") + s;
  values["client_id"] = {config.ClientID};
  values["redirect_uri"] = {redirect_url};
  values["response_type"] = {"code"};
  values["scope"] = {scopes};
  values["state"] = {state};
  values["code_challenge"] = {challenge};
  values["code_challenge_method"] = {"S256"};
  values["resource"] = {config.Resource};
  std::string encoded;
  for (const auto& [k, vs] : values)
    for (const std::string& v : vs) encoded += (encoded.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
  // libcurl would rewrite the escapes of a query it is given; ours go out as they are encoded.
  if (!url->Set(platform::UrlPart::kQuery, std::nullopt) || !url->Set(platform::UrlPart::kFragment, std::nullopt))
    return support::Fail(accounterror::NewError("DISCOVERY", "authorization_endpoint", support::NewError("unreadable url")));
  return url->Text() + "?" + encoded + (fragment ? "#" + *fragment : "");
}

support::Result<HTTPAnswer> OIDC::Do(const support::Context& ctx, const platform::HttpRequest& request) const {
  auto [bounded, cancel] = support::WithTimeout(ctx, support::Clock::Real(), kRequestTimeout);
  auto res = config_.HTTP->Send(bounded, request);
  if (!res) {
    cancel();
    return support::Fail(res.error());
  }
  auto body = platform::ReadAll(*res->body, kMaxBodyBytes);
  res->body->Close();
  cancel();
  if (!body) return support::Fail(support::Wrap("response too large", body.error()));
  return HTTPAnswer{std::move(*body), res->status};
}

support::Result<HTTPAnswer> OIDC::PostForm(const support::Context& ctx, const std::string& url, const Form& form) const {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = EncodeForm(form);
  return Do(ctx, req);
}

support::Result<Provider> OIDC::Discover(const support::Context& ctx) const {
  platform::HttpRequest req;
  req.url = config_.Issuer + "/.well-known/openid-configuration";
  req.headers = {{"Accept", "application/json"}};
  if (support::Err e = CheckHTTPURL(req.url)) return support::Fail(accounterror::NewError("DISCOVERY", "request", e));
  auto ans = Do(ctx, req);
  if (!ans) return support::Fail(accounterror::NewError("DISCOVERY", "transport", ans.error()));
  if (ans->status != 200) return support::Fail(accounterror::NewError("DISCOVERY", HTTPDetail(ans->status)));
  Provider p;
  auto json = support::ParseJson(ans->body, kMaxBodyBytes);
  if (!json) return support::Fail(accounterror::NewError("DISCOVERY", "document", json.error()));
  if (!json->is_object())
    return support::Fail(accounterror::NewError("DISCOVERY", "document", support::NewError("discovery document is not a JSON object")));
  support::ObjectReader r(*json, support::Decoding::kLenient);
  r.Field("issuer", p.Issuer);
  r.Field("authorization_endpoint", p.AuthorizationEndpoint);
  r.Field("token_endpoint", p.TokenEndpoint);
  r.Field("revocation_endpoint", p.RevocationEndpoint);
  r.Field("userinfo_endpoint", p.UserinfoEndpoint);
  r.Field("code_challenge_methods_supported", p.CodeChallengeMethods);
  if (support::Err e = r.Finish()) return support::Fail(accounterror::NewError("DISCOVERY", "document", e));
  if (p.Issuer != config_.Issuer) return support::Fail(accounterror::NewError("DISCOVERY", "issuer_mismatch"));
  const std::pair<const char*, const std::string*> endpoints[] = {
      {"authorization_endpoint", &p.AuthorizationEndpoint},
      {"token_endpoint", &p.TokenEndpoint},
      {"revocation_endpoint", &p.RevocationEndpoint},
      {"userinfo_endpoint", &p.UserinfoEndpoint},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& [key, value] = endpoints[i];
    if (i >= 2 && value->empty()) continue;
    if (support::Err e = CheckHTTPURL(*value)) return support::Fail(accounterror::NewError("DISCOVERY", key, e));
  }
  if (!p.CodeChallengeMethods.empty() &&
      std::find(p.CodeChallengeMethods.begin(), p.CodeChallengeMethods.end(), "S256") == p.CodeChallengeMethods.end())
    return support::Fail(accounterror::NewError("DISCOVERY", "s256_required"));
  return p;
}

support::Result<TokenSet> OIDC::Token(const support::Context& ctx, const std::string& endpoint, const Form& form,
                                      bool require_refresh) const {
  auto ans = PostForm(ctx, endpoint, form);
  if (!ans) return support::Fail(accounterror::NewError("TOKEN", "transport", ans.error()));
  TokenSet t;
  // The body is decoded before the status is looked at.
  if (!IsBlank(ans->body)) {
    auto decoded = DecodeTokenSet(ans->body);
    if (!decoded) return support::Fail(accounterror::NewError("TOKEN", "document", decoded.error()));
    t = std::move(*decoded);
  }
  if (ans->status != 200) return support::Fail(accounterror::NewError("TOKEN", t.Error.empty() ? HTTPDetail(ans->status) : t.Error));
  if (!t.Error.empty()) return support::Fail(accounterror::NewError("TOKEN", t.Error));
  if (t.AccessToken.empty()) return support::Fail(accounterror::NewError("TOKEN", "missing_access_token"));
  if (require_refresh && t.RefreshToken.empty()) return support::Fail(accounterror::NewError("TOKEN", "missing_refresh_token"));
  if (t.RefreshToken.find_first_of(" \t\r\n") != std::string::npos) return support::Fail(accounterror::NewError("TOKEN", "refresh_token"));
  return t;
}

support::Result<TokenSet> OIDC::Exchange(const support::Context& ctx, const std::string& redirect_url,
                                         const std::string& code, const std::string& verifier,
                                         const Provider& provider) const {
  return Token(ctx, provider.TokenEndpoint,
               {{"grant_type", "authorization_code"},
                {"code", code},
                {"redirect_uri", redirect_url},
                {"client_id", config_.ClientID},
                {"code_verifier", verifier},
                {"resource", config_.Resource}},
               true);
}

support::Result<TokenSet> OIDC::RefreshToken(const support::Context& ctx, const std::string& refresh_token,
                                             const Provider& provider) const {
  return Token(ctx, provider.TokenEndpoint,
               {{"grant_type", "refresh_token"},
                {"refresh_token", refresh_token},
                {"client_id", config_.ClientID},
                {"resource", config_.Resource}},
               false);
}

void OIDC::UserInfo(const support::Context& ctx, Session& session, const Provider& provider) const {
  if (provider.UserinfoEndpoint.empty()) return;
  platform::HttpRequest req;
  req.url = provider.UserinfoEndpoint;
  req.headers = {{"Authorization", (session.TokenType.empty() ? "Bearer" : session.TokenType) + " " + session.AccessToken},
                 {"Accept", "application/json"}};
  auto ans = Do(ctx, req);
  if (!ans || ans->status != 200) return;
  auto json = support::ParseJson(ans->body, kMaxBodyBytes);
  if (!json || !json->is_object()) return;
  auto sub = json->find("sub");
  if (sub == json->end() || !sub->is_string() || sub->get<std::string>() != session.Subject) return;
  const std::pair<const char*, std::string*> fields[] = {{"name", &session.Profile.Name},
                                                         {"email", &session.Profile.Email},
                                                         {"picture", &session.Profile.Picture},
                                                         {"locale", &session.Profile.Locale}};
  for (const auto& [key, field] : fields) {
    auto it = json->find(key);
    if (it != json->end() && it->is_string() && !it->get<std::string>().empty()) *field = it->get<std::string>();
  }
}

support::Err OIDC::Revoke(const support::Context& ctx, const std::string& endpoint,
                          const std::string& refresh_token) const {
  if (endpoint.empty()) return accounterror::NewError("REVOKE", "missing_revocation_endpoint");
  auto ans = PostForm(ctx, endpoint,
                      {{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", config_.ClientID}});
  if (!ans) return accounterror::NewError("REVOKE", "transport", ans.error());
  if (ans->status >= 200 && ans->status <= 299) return nullptr;
  std::string word;
  if (auto json = support::ParseJson(ans->body, kMaxBodyBytes); json && json->is_object()) {
    auto it = json->find("error");
    if (it != json->end() && it->is_string()) word = it->get<std::string>();
  }
  return accounterror::NewError("REVOKE", word.empty() ? HTTPDetail(ans->status) : word);
}

}  // namespace tovami::account
