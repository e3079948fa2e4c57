#include <algorithm>
#include <cctype>

#include "core/support/url_escape.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/internal/account/service.h"

namespace tovami::account {
namespace {

constexpr const char* kProductSlug = "tovami";
constexpr const char* kTermsVersion = "usage-v1";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ClosedWord(const std::string& s) {
  std::string l = Lower(s);
  return l == "draft" || l == "closed" || l == "paused" || l == "not_open" || l == "waitlist_closed";
}

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string PathEscape(const std::string& s) { return support::PercentEncode(s); }

}  // namespace

WaitlistResult MapWaitlist(int status, const std::string& body, bool entitled) {
  WaitlistResult r{"error", "", status, ""};
  std::string id, st, code;
  std::optional<bool> is_entitled;
  if (!Blank(body)) {
    auto json = support::ParseJson(body, kMaxBodyBytes);
    bool ok = json && json->is_object();
    if (ok) {
      support::ObjectReader rd(*json, support::Decoding::kLenient);
      rd.Field("id", id);
      rd.Field("status", st);
      rd.Field("code", code);
      bool e = false;
      if (const support::Json* v = support::FindKey(*json, "entitled"); v != nullptr && !v->is_null()) {
        rd.Field("entitled", e);
        is_entitled = e;
      }
      ok = rd.Finish() == nullptr;
    }
    if (!ok) {
      r.Code = "invalid_json";
      return r;
    }
  }
  if (ClosedWord(code) || ClosedWord(st)) {
    r.Status = "closed";
    r.Code = code.empty() ? st : code;
    return r;
  }
  if (status == 201) {
    if (st.empty() || st == "pending") {
      r.Status = "joined_pending";
      r.EntryID = id;
    } else {
      r.Code = st;
    }
    return r;
  }
  if (status == 409) {
    r.Code = code;
    if (code == "already_entitled" || is_entitled.value_or(false)) r.Status = "already_entitled";
    else if (code == "already_pending" || st == "pending") r.Status = "joined_pending";
    else if (code.empty()) r.Status = entitled ? "already_entitled" : "joined_pending";
    return r;
  }
  r.Code = code.empty() ? "http_" + std::to_string(status) : code;
  return r;
}

support::Result<Session> Service::Snapshot() const {
  Guarded g = SessionUnlessBlocked();
  if (g.busy) return support::Fail(accounterror::ErrSignInInProgress());
  if (!g.has || g.session.AccessToken.empty()) return support::Fail(accounterror::ErrNotSignedIn());
  return g.session;
}

support::Result<std::pair<Session, UsageConsent>> Service::Consent(const support::Context& ctx,
                                                                   std::optional<bool> record) {
  if (Config().Disabled) return support::Fail(accounterror::ErrSecureStoreUnsupported());
  auto snap = Snapshot();
  if (!snap) return support::Fail(snap.error());
  platform::HttpRequest req;
  req.url = Config().Issuer + "/api/v1/usage/consent";
  req.headers = {{"Authorization", "Bearer " + snap->AccessToken}, {"Accept", "application/json"}};
  if (record) {
    req.method = "PUT";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = support::Json{{"productSlug", kProductSlug}, {"accepted", *record}}.dump();
  } else {
    req.url += std::string("?productSlug=") + kProductSlug;
  }
  auto ans = Oidc().Do(ctx, req);
  if (!ans) {
    if (ctx.Done()) return support::Fail(accounterror::ErrSignInCancelled());
    return support::Fail(accounterror::NewError("USAGE_CONSENT", "transport", ans.error()));
  }
  if (ans->status != 200) return support::Fail(accounterror::NewError("USAGE_CONSENT", "http_" + std::to_string(ans->status)));
  bool accepted = false, decided = false;
  std::string version;
  auto json = support::ParseJson(ans->body, kMaxBodyBytes);
  if (!json) return support::Fail(accounterror::NewError("USAGE_CONSENT", "invalid_json", json.error()));
  if (!json->is_object())
    return support::Fail(accounterror::NewError("USAGE_CONSENT", "invalid_json", support::NewError("answer is not a JSON object")));
  support::ObjectReader rd(*json, support::Decoding::kLenient);
  rd.Object("data", [&](support::ObjectReader& d) {
    d.Field("accepted", accepted);
    d.Field("decided", decided);
    d.Field("version", version);
  });
  if (support::Err e = rd.Finish()) return support::Fail(accounterror::NewError("USAGE_CONSENT", "invalid_json", e));
  if (accepted && (version != kTermsVersion || !decided)) return support::Fail(accounterror::NewError("USAGE_CONSENT", "mismatch"));
  if (record && (accepted != *record || !decided)) return support::Fail(accounterror::NewError("USAGE_CONSENT", "mismatch"));
  std::lock_guard<std::mutex> lock(mu_);
  if (!has_session_ || session_.Subject != snap->Subject) return support::Fail(accounterror::ErrNotSignedIn());
  session_.UsageConsent = accepted;
  return std::make_pair(session_, UsageConsent{accepted, decided});
}

support::Result<std::pair<Session, UsageConsent>> Service::ReadUsageConsent(const support::Context& ctx) {
  return Consent(ctx, std::nullopt);
}

support::Result<Session> Service::RecordUsageConsent(const support::Context& ctx, bool accepted) {
  auto r = Consent(ctx, accepted);
  if (!r) return support::Fail(r.error());
  return r->first;
}

std::pair<WaitlistResult, support::Err> Service::JoinHostedSyncWaitlist(const support::Context& ctx) {
  if (Config().Disabled || Config().DisableWaitlist) return {WaitlistResult{}, accounterror::ErrSecureStoreUnsupported()};
  auto snap = Snapshot();
  if (!snap) return {WaitlistResult{}, snap.error()};
  bool entitled = snap->HasHostedSync();
  auto failed = [&](WaitlistResult r, support::Err e) -> std::pair<WaitlistResult, support::Err> {
    if (ctx.Done()) e = accounterror::ErrSignInCancelled();
    return {std::move(r), std::move(e)};
  };
  std::string id = Config().WaitlistID;
  if (id.empty()) {
    platform::HttpRequest req;
    req.url = Config().Issuer + "/api/v1/catalog/products/" + kProductSlug;
    req.headers = {{"Accept", "application/json"}};
    auto ans = Oidc().Do(ctx, req);
    auto lookup_failed = [&](support::Err e) {
      return failed(WaitlistResult{"error", "", ans ? ans->status : 0, accounterror::FirstError(e)->Detail()}, e);
    };
    if (!ans) return lookup_failed(accounterror::NewError("WAITLIST", "catalog", ans.error()));
    if (ans->status != 200) return lookup_failed(accounterror::NewError("WAITLIST", "catalog_http_" + std::to_string(ans->status)));
    auto json = support::ParseJson(ans->body, kMaxBodyBytes);
    if (!json || !json->is_object())
      return lookup_failed(accounterror::NewError("WAITLIST", "catalog", json ? support::NewError("catalogue is not a JSON object") : json.error()));
    std::string found_id, found_status;
    bool found = false;
    support::ObjectReader rd(*json, support::Decoding::kLenient);
    rd.Objects("waitlists", [&](support::ObjectReader& w) {
      std::string wid, key, status;
      w.Field("id", wid);
      w.Field("key", key);
      w.Field("status", status);
      if (!found && key == "hosted-sync") {
        found = true;
        found_id = wid;
        found_status = status;
      }
    });
    if (support::Err e = rd.Finish()) return lookup_failed(accounterror::NewError("WAITLIST", "catalog", e));
    if (!found) return lookup_failed(accounterror::NewError("WAITLIST", "waitlist_missing"));
    if (!ValidWaitlistID(found_id)) return lookup_failed(accounterror::NewError("WAITLIST", "waitlist_id"));
    if (ClosedWord(found_status)) return {WaitlistResult{"closed", "", ans->status, found_status}, nullptr};
    id = found_id;
  }
  if (!ValidWaitlistID(id)) return failed(WaitlistResult{"error", "", 0, "waitlist_id"}, accounterror::NewError("WAITLIST", "waitlist_id"));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = Config().Issuer + "/api/v1/me/waitlists/" + PathEscape(id) + "/entries";
  req.headers = {{"Authorization", "Bearer " + snap->AccessToken},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = R"({"answers":{}})";
  auto ans = Oidc().Do(ctx, req);
  if (!ans) return failed(WaitlistResult{"error", "", 0, "transport"}, accounterror::NewError("WAITLIST", "transport", ans.error()));
  WaitlistResult r = MapWaitlist(ans->status, ans->body, entitled);
  if (r.Status == "error") return failed(r, accounterror::NewError("WAITLIST", r.Code));
  return {r, nullptr};
}

}  // namespace tovami::account
