#include "telvano/token_auth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/support/jwt.h"
#include "core/support/text.h"
#include "core/support/url_escape.h"
#include "platform/command_output.h"
#include "platform/credential_lock.h"
#include "platform/stored_files.h"

namespace tovami::telvano {
namespace {

constexpr std::int64_t kMaxTokenFileBytes = 1 << 20;
const char* kCodexClientID = "app_Qw4rTy8uIo2pAs6dFg1hJk3L";

Err AuthError(std::string message) { return Failure(kind::kAuthentication, std::move(message)); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool FiniteNumber(const Json* v, double& out) {
  if (v == nullptr || !v->is_number()) return false;
  double d = v->get<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// An expiry is whole seconds that a wall time can hold (about 292 years either side of 1970);
// anything beyond is no valid expiry.
constexpr double kMaxExpirySeconds = 9.2e9;

std::optional<int64_t> ExpirySeconds(double d) {
  if (!(std::fabs(d) < kMaxExpirySeconds)) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

std::string GrokEntryName(const std::string& issuer) { return issuer + "::" + kGrokClientID; }

std::string FormatTime(support::WallTime t, bool fraction) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    if (nanos > 0) {
      char f[32];
      std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(nanos));
      std::string digits = f;
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
  }
  return out + "Z";
}

std::string FormEscape(const std::string& s) { return support::PercentEncode(s, support::PercentForm::kForm); }

}  // namespace

std::string ExpandHome(const std::string& path) {
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  std::string home = Getenv("HOME");
  if (home.empty()) return path;
  if (path == "~") return home;
  return platform::JoinPath(home, path.substr(2));
}

std::optional<int64_t> ParseRFC3339(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    int oh = std::atoi(text.substr(i + 1, 2).c_str()), om = std::atoi(text.substr(i + 4, 2).c_str());
    offset = (text[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::optional<int64_t> TokenExpiry(const Json& token, bool token_fallback) {
  const Json* e = Member(token, "expires_at");
  double d;
  if (FiniteNumber(e, d)) return ExpirySeconds(d);
  if (e != nullptr && e->is_string() && !e->get<std::string>().empty()) {
    if (auto t = ParseRFC3339(e->get<std::string>())) return ExpirySeconds(static_cast<double>(*t));
  }
  if (!token_fallback) return std::nullopt;
  auto bytes = support::JwtPayload(Str(token, "access_token"));
  if (!bytes) return std::nullopt;
  auto claims = DecodeJson(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  if (FiniteNumber(Member(*claims, "exp"), d)) return ExpirySeconds(d);
  return std::nullopt;
}

bool TokenExpired(const Json& token, support::WallTime now) {
  double d;
  if (!FiniteNumber(Member(token, "expires_at"), d)) return false;
  double unix_now = std::chrono::duration<double>(now.time_since_epoch()).count();
  return d < unix_now + 60;
}

Err SaveCredentials(const std::string& path, const Json& object) {
  platform::WriteOptions options;
  options.temp_prefix = ".telvano-auth-";
  options.make_dirs = false;
  return platform::WriteReplacing(path, object.dump(2) + "\n", options);
}

Result<Json> AuthRequest(const support::Context& ctx, platform::HttpClient& client, const std::string& url,
                         const std::map<std::string, std::string>& form) {
  auto [limited, cancel] = support::WithTimeout(ctx, support::Clock::Real(), std::chrono::seconds(30));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  for (const auto& [k, v] : form) {
    if (!req.body.empty()) req.body += '&';
    req.body += FormEscape(k);
    req.body += '=';
    req.body += FormEscape(v);
  }
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  auto sent = client.Send(limited, req);
  if (!sent) {
    cancel();
    return support::Fail(sent.error());
  }
  auto body = platform::ReadAll(*sent->body, kMaxTokenFileBytes);
  sent->body.reset();
  cancel();
  if (!body) return support::Fail(body.error());
  auto v = DecodeJson(*body);
  if (!v) return v;
  if (v->is_null()) return support::Fail(support::NewError("authentication response is not an object"));
  if (!v->is_object()) return support::Fail(support::NewError("authentication response is not an object"));
  const Json* err = Member(*v, "error");
  if (sent->status >= 400 && (err == nullptr || err->is_null())) {
    return support::Fail(support::NewError("authentication HTTP " + std::to_string(sent->status)));
  }
  return v;
}

Result<std::shared_ptr<TokenAuth>> NewCodexAuth(const Json& token, const std::string& account_id) {
  if (Str(token, "access_token").empty() || account_id.empty()) {
    return support::Fail(AuthError("Codex credentials are missing an access token or account ID"));
  }
  auto a = std::make_shared<TokenAuth>();
  a->kind_ = "codex";
  a->TokenEndpoint = std::string(kCodexIssuer) + "/oauth/token";
  a->token_ = token.is_object() ? CloneValue(token) : Json::object();
  a->token_["token_type"] = "Bearer";
  auto e = TokenExpiry(token, true);
  a->token_["expires_at"] = e ? Json(static_cast<double>(*e)) : Json();
  a->account_ = account_id;
  return a;
}

Result<std::shared_ptr<TokenAuth>> NewGrokAuth(const Json& token) {
  if (Str(token, "access_token").empty()) return support::Fail(AuthError("Grok credentials are missing an access token"));
  auto e = TokenExpiry(token, false);
  if (!e) return support::Fail(AuthError("Grok credentials are missing a valid expiry"));
  auto a = std::make_shared<TokenAuth>();
  a->kind_ = "grok";
  a->TokenEndpoint = std::string(kGrokIssuer) + "/oauth2/token";
  a->token_ = CloneValue(token);
  a->token_["token_type"] = "Bearer";
  a->token_["expires_at"] = static_cast<double>(*e);
  return a;
}

Result<TokenAuth::FileReading> TokenAuth::Read() const {
  std::string unreadable = "cannot read " + kind_ + " credentials; run " + kind_ + " login";
  auto text = platform::ReadCapped(path_, kMaxTokenFileBytes);
  if (!text || static_cast<std::int64_t>(text->size()) > kMaxTokenFileBytes) return support::Fail(AuthError(unreadable));
  auto v = DecodeJson(*text);
  if (!v || !v->is_object()) return support::Fail(AuthError(unreadable));
  FileReading r;
  r.file = std::move(*v);
  if (kind_ == "codex") {
    const Json& tokens = Obj(r.file, "tokens");
    if (Str(tokens, "access_token").empty() || Str(tokens, "account_id").empty()) {
      return support::Fail(AuthError("Codex credentials must contain a ChatGPT login with an access token and account ID"));
    }
    r.token = Json::object();
    r.token["token_type"] = "Bearer";
    auto e = TokenExpiry(tokens, true);
    r.token["expires_at"] = e ? Json(static_cast<double>(*e)) : Json();
    for (const char* k : {"access_token", "refresh_token", "id_token"}) {
      if (tokens.contains(k)) r.token[k] = tokens[k];
    }
    r.account = Str(tokens, "account_id");
    return r;
  }
  const Json& entry = Obj(r.file, GrokEntryName(kGrokIssuer));
  if (Str(entry, "oidc_issuer") != kGrokIssuer || Str(entry, "oidc_client_id") != kGrokClientID) {
    return support::Fail(AuthError("Grok credentials must contain an xAI OAuth login"));
  }
  Json token = CloneValue(entry);
  token["access_token"] = entry.contains("key") ? entry["key"] : Json();
  auto built = NewGrokAuth(token);
  if (!built) return support::Fail(built.error());
  r.token = (*built)->token_;
  return r;
}

Result<Json> TokenAuth::Refresh(const support::Context& ctx, const Json& token) {
  std::string refresh = Str(token, "refresh_token");
  if (refresh.empty()) return support::Fail(AuthError(kind_ + " token has expired and has no refresh token"));
  std::map<std::string, std::string> form = {{"grant_type", "refresh_token"},
                                             {"refresh_token", refresh},
                                             {"client_id", kind_ == "codex" ? kCodexClientID : kGrokClientID}};
  if (kind_ == "grok") {
    for (const char* k : {"principal_type", "principal_id"}) {
      if (!Str(token, k).empty()) form[k] = Str(token, k);
    }
  }
  std::shared_ptr<platform::HttpClient> client = HTTPClient;
  if (!client) client = std::make_shared<platform::HttpClient>(platform::HttpClientOptions{});
  auto reply = AuthRequest(ctx, *client, TokenEndpoint, form);
  if (!reply) return support::Fail(AuthError("cannot refresh the " + kind_ + " token"));
  Json next = std::move(*reply);
  if (Str(next, "access_token").empty()) return support::Fail(AuthError(kind_ + " refresh returned no access token"));
  auto missing = [&](const char* k) { return !next.contains(k) || next[k].is_null(); };
  if (missing("refresh_token")) next["refresh_token"] = token.contains("refresh_token") ? token["refresh_token"] : Json();
  if (missing("id_token") && token.contains("id_token") && !token["id_token"].is_null()) next["id_token"] = token["id_token"];
  for (const char* k : {"principal_type", "principal_id"}) {
    if (token.contains(k) && !token[k].is_null()) next[k] = token[k];
  }
  double in;
  if (FiniteNumber(Member(next, "expires_in"), in)) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    next["expires_at"] = static_cast<double>(now) + in;
  }
  auto e = TokenExpiry(next, kind_ == "codex");
  next["expires_at"] = e ? Json(static_cast<double>(*e)) : Json();
  next["token_type"] = "Bearer";
  if (kind_ == "grok" && !e) return support::Fail(AuthError("Grok refresh returned no valid expiry"));
  return next;
}

Err TokenAuth::Save(FileReading& r, const Json& token) {
  auto now = std::chrono::system_clock::now();
  const Json* e = Member(token, "expires_at");
  double exp = 0;
  bool has_exp = FiniteNumber(e, exp) && ExpirySeconds(exp);
  std::string exp_text = has_exp ? FormatTime(support::WallTime(std::chrono::seconds(static_cast<int64_t>(exp))), false) : "";
  if (kind_ == "codex") {
    if (!r.file["tokens"].is_object()) r.file["tokens"] = Json::object();
    Json& tokens = r.file["tokens"];
    for (const char* k : {"access_token", "refresh_token", "id_token"}) {
      if (token.contains(k)) tokens[k] = token[k];
    }
    if (has_exp) tokens["expires_at"] = exp_text;
    else tokens.erase("expires_at");
    r.file["last_refresh"] = FormatTime(now, true);
  } else {
    Json& entry = r.file[GrokEntryName(kGrokIssuer)];
    entry["key"] = token.value("access_token", Json());
    entry["refresh_token"] = token.value("refresh_token", Json());
    entry["expires_at"] = exp_text;
    entry["create_time"] = FormatTime(now, true);
  }
  if (SaveCredentials(path_, r.file)) return AuthError("cannot update " + kind_ + " credential store");
  return nullptr;
}

Err TokenAuth::Apply(const support::Context& ctx, OutgoingRequest& request) {
  std::lock_guard lock(mu_);
  Json token = token_;
  std::string account = account_;
  std::unique_ptr<platform::FileLock> file_lock;
  if (!path_.empty()) {
    auto r = Read();
    if (!r) return r.error();
    // A refreshed set that could not be saved stays in use while the file still holds the
    // refresh token it replaced; the save is tried again.
    auto use_unsaved = [&](FileReading& reading) {
      if (!unsaved_) return;
      if (Str(reading.token, "refresh_token") != replaced_refresh_) {
        unsaved_.reset();
        return;
      }
      Json pending = *unsaved_;
      if (!Save(reading, pending)) unsaved_.reset();
      reading.token = std::move(pending);
    };
    use_unsaved(*r);
    if (TokenExpired(r->token, std::chrono::system_clock::now())) {
      // Both tools rotate refresh tokens: one process refreshes, the others reread its result.
      std::string lock_path = platform::JoinPath(platform::DirName(path_), "auth.json.lock");
      std::string store = kind_ == "codex" ? "Codex" : "Grok";
      auto locked = platform::LockFileByte(ctx, lock_path, LockWait);
      if (!locked) {
        return AuthError("cannot lock the " + store + " credential store: " + support::MessageOf(locked.error()));
      }
      file_lock = std::move(*locked);
      r = Read();
      if (!r) return r.error();
      use_unsaved(*r);
    }
    token = r->token;
    account = r->account;
    if (TokenExpired(token, std::chrono::system_clock::now())) {
      auto next = Refresh(ctx, token);
      if (!next) return next.error();
      std::string replaced = Str(token, "refresh_token");
      token = std::move(*next);
      if (Err err = Save(*r, token)) {
        unsaved_ = token;
        replaced_refresh_ = replaced;
        return err;
      }
    }
  } else if (TokenExpired(token, std::chrono::system_clock::now())) {
    auto next = Refresh(ctx, token);
    if (!next) return next.error();
    token = std::move(*next);
  }
  token_ = token;
  account_ = account;
  if (kind_ == "codex") request.HeaderTable[CanonicalHeader("ChatGPT-Account-Id")] = {account_};
  request.HeaderTable["Authorization"] = {"Bearer " + Str(token_, "access_token")};
  return nullptr;
}

Json TokenAuth::Token() {
  std::lock_guard lock(mu_);
  return CloneValue(token_);
}

std::string TokenAuth::AccountID() {
  std::lock_guard lock(mu_);
  return account_;
}

Result<std::shared_ptr<TokenAuth>> TokenAuthFromFile(const std::string& kind, const std::string& path) {
  std::string expanded = ExpandHome(path);
  // Read through a credential of the kind so the reading rules live in one place.
  auto probe = kind == "codex" ? NewCodexAuth(Json{{"access_token", "x"}}, "x")
                               : NewGrokAuth(Json{{"access_token", "x"}, {"expires_at", 1}});
  auto a = *probe;
  a->path_ = expanded;
  auto r = a->Read();
  if (!r) return support::Fail(r.error());
  a->token_ = r->token;
  a->account_ = r->account;
  return a;
}

Err GitHubCLIAuth::Apply(const support::Context& ctx, OutgoingRequest& request) {
  Err login = AuthError("cannot read GitHub CLI login; run gh auth login");
  std::string exe = platform::FindInPath(Executable.empty() ? "gh" : Executable);
  if (exe.empty()) return login;
  auto out = platform::CommandOutput(ctx, exe, {"auth", "token", "--hostname", Hostname.empty() ? "github.com" : Hostname},
                                     std::chrono::seconds(10));
  if (!out) return login;
  std::string token(support::TrimSpace(*out));
  if (token.empty()) return login;
  request.HeaderTable["Authorization"] = {"Bearer " + token};
  return nullptr;
}

Result<std::shared_ptr<TokenAuth>> CodexAuthFromFile(const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    std::string home = Getenv("CODEX_HOME");
    p = platform::JoinPath(ExpandHome(home.empty() ? "~/.codex" : home), "auth.json");
  }
  return TokenAuthFromFile("codex", p);
}

Result<std::shared_ptr<TokenAuth>> GrokAuthFromFile(const std::string& path) {
  std::string p = path;
  if (p.empty()) p = Getenv("GROK_AUTH_PATH");
  if (p.empty()) {
    std::string home = Getenv("GROK_HOME");
    p = platform::JoinPath(ExpandHome(home.empty() ? "~/.grok" : home), "auth.json");
  }
  return TokenAuthFromFile("grok", p);
}

}  // namespace tovami::telvano
