// The ChatGPT account sign-in: authorization code with PKCE through the user's browser and a
// loopback redirect, the code exchange and the refresh grant.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core/support/json.h"
#include "core/support/jwt.h"
#include "core/support/text.h"
#include "core/support/url_escape.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/oauthloopback/oauthloopback.h"

namespace tovami::cloudpolish::chatgpt {

// The map yields its keys in sorted order, so the output does not depend on how a caller lists the
// fields. The fields b = 1 2 and a = x give a=x&b=1+2, and an empty map gives an empty string.
std::string FormEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += support::PercentEncode(k, support::PercentForm::kForm);
    out += '=';
    out += support::PercentEncode(v, support::PercentForm::kForm);
  }
  return out;
}

// The issuer is joined as it stands, so it must not end in a slash. Only the challenge appears
// here; the verifier it was derived from is sent later, in the code exchange.
std::string AuthorizeURL(const std::string& issuer, const std::string& state, const std::string& challenge) {
  return issuer + "/oauth/authorize?" +
         FormEncode({{"response_type", "code"},
                     {"client_id", kClientID},
                     {"redirect_uri", kRedirectURI},
                     {"scope", kScopes},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"},
                     {"id_token_add_organizations", "true"},
                     {"codex_cli_simplified_flow", "true"},
                     {"state", state},
                     {"originator", "tovami"}});
}

// Turns the end of a context into the error to report: a passed deadline becomes kTimeout,
// everything else kCancelled. If the context has no error of its own, a plain cancellation stands
// in as the cause, so the result is an error in either case.
support::Err Stopped(const support::Context& ctx) {
  support::Err why = ctx.Error();
  if (support::IsDeadlineExceeded(why)) return NewError(code::kTimeout, "", why);
  return NewError(code::kCancelled, "", why ? why : support::Cancelled());
}

// The request has its own limit, kTokenLimit, inside whatever time the parent has left. The codes
// separate a refused grant (kRejected) from trouble reaching the issuer (kNetwork) and from an
// answer that cannot be used (kSignIn).
support::Result<Tokens> TokenRequest(const support::Context& parent, support::Clock& clock, const std::string& issuer,
                                     platform::HttpClient& client, const std::map<std::string, std::string>& form) {
  auto [ctx, cancel] = support::WithTimeout(parent, clock, kTokenLimit);
  // Ends the derived context on every return path.
  struct Cancel {
    support::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  platform::HttpRequest request;
  request.method = "POST";
  request.url = issuer + "/oauth/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = FormEncode(form);
  auto sent = client.Send(ctx, request);
  if (!sent) return support::Fail(NewError(code::kNetwork, "cloud_token_network", sent.error()));
  // Declared after sent, so it is destroyed first and the body still exists when it is closed. A
  // response may come without a body, hence the null check.
  struct Close {
    platform::HttpBody* b;
    ~Close() {
      if (b) b->Close();
    }
  } closer{sent->body.get()};
  int status = sent->status;
  if (status == 400 || status == 401 || status == 403) {
    return support::Fail(
        NewError(code::kRejected, "cloud_token_rejected", "token endpoint HTTP " + std::to_string(status)));
  }
  // Redirects land here too: a 302 is reported as a network error, not taken for an answer.
  if (status >= 300) {
    return support::Fail(
        NewError(code::kNetwork, "cloud_token_network", "token endpoint HTTP " + std::to_string(status)));
  }
  // The limit passed is 1 << 20, or 1048576 bytes. A missing body is treated as empty text, which
  // is not valid JSON and so ends as an invalid answer below.
  auto body = sent->body ? platform::ReadAll(*sent->body, std::size_t{1} << 20) : support::Result<std::string>("");
  if (!body) return support::Fail(NewError(code::kNetwork, "cloud_token_network", body.error()));
  auto invalid = [] {
    return support::Fail(NewError(code::kSignIn, "cloud_token_invalid", "token response without an access token"));
  };
  auto parsed = support::ParseJson(*body);
  if (!parsed || !parsed->is_object()) return invalid();
  const nlohmann::json& j = *parsed;
  Tokens t;
  // An absent or null field stays empty, but one of another type spoils the whole answer. Only the
  // access token is required: a body with just access_token a passes with an empty RefreshToken,
  // which Refresh fills in and CredentialFrom refuses.
  for (auto [key, field] : {std::pair{"id_token", &t.IDToken}, {"access_token", &t.AccessToken},
                            {"refresh_token", &t.RefreshToken}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid();
    *field = it->get<std::string>();
  }
  if (t.AccessToken.empty()) return invalid();
  return t;
}

support::Result<Tokens> Refresh(const support::Context& ctx, support::Clock& clock, const std::string& issuer,
                                platform::HttpClient& client, const std::string& refresh_token) {
  auto t = TokenRequest(ctx, clock, issuer, client,
                        {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", kClientID}});
  // An issuer may answer without a new refresh token, and the one sent then stays in use. Without
  // this line the caller would receive an empty token.
  if (t && t->RefreshToken.empty()) t->RefreshToken = refresh_token;
  return t;
}

// Gives nullopt for a malformed token and also for a payload that is valid JSON but no object,
// such as [1], because the callers look up names in it.
std::optional<nlohmann::json> JwtClaims(std::string_view token) {
  auto bytes = support::JwtPayload(token);
  if (!bytes) return std::nullopt;
  auto j = support::ParseJson(*bytes);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Fills each field from the first token that has it, the ID token before the access token. If the
// ID token has only an email and the access token has both, the email comes from the first and the
// account from the second. A missing email is accepted, a missing account is not.
support::Result<Credential> CredentialFrom(const Tokens& tokens, const std::string& account_claim) {
  if (tokens.RefreshToken.empty()) return support::Fail(NewError(code::kSignIn, "", "no refresh token"));
  Credential c;
  c.Provider = kChatGPT;
  c.RefreshToken = tokens.RefreshToken;
  for (const std::string* token : {&tokens.IDToken, &tokens.AccessToken}) {
    auto claims = JwtClaims(*token);
    // An unreadable token is passed over. If neither can be read, the account stays empty and the
    // result is kNoSubscription.
    if (!claims) continue;
    if (c.AccountID.empty()) {
      auto auth = claims->find(account_claim);
      if (auth != claims->end() && auth->is_object()) {
        auto id = auth->find("chatgpt_account_id");
        if (id != auth->end() && id->is_string()) c.AccountID = id->get<std::string>();
      }
    }
    if (c.Email.empty()) {
      auto email = claims->find("email");
      if (email != claims->end() && email->is_string()) c.Email = email->get<std::string>();
    }
  }
  if (c.AccountID.empty()) {
    return support::Fail(NewError(code::kNoSubscription, "", "no ChatGPT account in the token"));
  }
  return c;
}

// Runs the sign-in under one limit, kSignInLimit, which also covers the token exchange. The
// listener has to be up before the browser opens, since the redirect can arrive while the browser
// call is still running. Guards close the listener and cancel the context on every way out.
support::Result<Credential> SignIn(const support::Context& parent, support::Clock& clock, const std::string& issuer,
                                   platform::HttpClient& client, const Browser& browser, const Page& page,
                                   const std::string& account_claim) {
  auto [ctx, cancel] = support::WithTimeout(parent, clock, kSignInLimit);
  struct Cancel {
    support::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto pkce = oauthloopback::NewPKCE();
  if (!pkce) return support::Fail(NewError(code::kSignIn, "", pkce.error()));
  auto state = oauthloopback::NewState();
  if (!state) return support::Fail(NewError(code::kSignIn, "", state.error()));
  auto started = oauthloopback::Server::Start(ctx, kListenAddress, kCallbackPath, page, *state);
  if (!started) {
    // Starting also fails when the context has ended, and that must not be reported as an occupied
    // port.
    if (ctx.Done()) return support::Fail(Stopped(ctx));
    return support::Fail(NewError(code::kPortInUse, "", started.error()));
  }
  auto server = std::move(started->first);
  struct CloseServer {
    oauthloopback::Server* s;
    ~CloseServer() { s->Close(); }
  } closer{server.get()};
  if (support::Err err = browser(AuthorizeURL(issuer, *state, pkce->second))) {
    return support::Fail(NewError(code::kSignIn, "", err));
  }
  auto callback = server->Wait(ctx);
  if (!callback) return support::Fail(Stopped(ctx));
  // The sizes are compared first because CRYPTO_memcmp reads state->size() bytes from both sides.
  // Its running time does not depend on where the two differ.
  if (callback->State.empty() || callback->State.size() != state->size() ||
      CRYPTO_memcmp(callback->State.data(), state->data(), state->size()) != 0) {
    return support::Fail(NewError(code::kSignIn, "", "state mismatch"));
  }
  // A refusal such as access_denied is quoted in the cause. A callback with neither error nor code
  // ends here as well, with an empty quote.
  if (!callback->Error.empty() || callback->Code.empty()) {
    return support::Fail(NewError(code::kSignIn, "", "authorization " + support::Quote(callback->Error)));
  }
  // The exchange repeats the redirect address from the authorize request and adds the verifier,
  // pkce->first, which lets the issuer check it against the challenge it was given.
  auto tokens = TokenRequest(ctx, clock, issuer, client,
                             {{"grant_type", "authorization_code"},
                              {"code", callback->Code},
                              {"redirect_uri", kRedirectURI},
                              {"client_id", kClientID},
                              {"code_verifier", pkce->first}});
  // A cancel or the time limit during the exchange is reported as such, not as a network failure.
  if (!tokens) return support::Fail(ctx.Done() ? Stopped(ctx) : tokens.error());
  return CredentialFrom(*tokens, account_claim);
}

}  // namespace tovami::cloudpolish::chatgpt
