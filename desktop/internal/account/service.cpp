/*
 * Runs sign-in, refresh and sign-out over one stored refresh token and one session in memory.
 * Start claims the single operation slot, the Op function does the work, and Finish frees the
 * slot. Stop raises epoch_, and an operation that began under an older epoch may no longer commit
 * its result. commit_mu_ guards the store and is taken before mu_, which guards the fields in
 * memory and is not held during store, browser or network calls.
 */
#include "desktop/internal/account/service.h"

#include <openssl/crypto.h>

#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/infrastructure/oauthloopback/oauthloopback.h"

namespace tovami::account {
namespace {

// Two failures reported together: the text holds both, one a line; the first leads the chain.
class JoinedError : public support::ErrorBase {
 public:
  JoinedError(support::Err a, support::Err b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Message() const override { return a_->Message() + "\n" + b_->Message(); }
  support::Err Cause() const override { return a_; }

 private:
  support::Err a_, b_;
};

// Null means no failure, so a lone error comes back unwrapped and two nulls give null. JoinedError
// reads both of its parts without a check and must get two real errors.
support::Err Join(support::Err a, support::Err b) {
  if (!a) return b;
  if (!b) return a;
  return std::make_shared<const JoinedError>(std::move(a), std::move(b));
}

}  // namespace

support::Result<std::unique_ptr<Service>> Service::New(std::shared_ptr<RefreshTokenStore> store, BrowserFunc browser,
                                                       support::Clock* clock, PageFunc page, account::Config config) {
  auto normalized = Normalized(std::move(config));
  if (!normalized) return support::Fail(normalized.error());
  if (!store) return support::Fail(accounterror::NewError("SECURE_STORE", "missing"));
  if (!browser) return support::Fail(accounterror::NewError("BROWSER", "missing"));
  if (!clock) clock = &support::Clock::Real();
  return std::unique_ptr<Service>(
      new Service(std::move(store), std::move(browser), clock, std::move(page), std::move(*normalized)));
}

std::pair<Session, bool> Service::CurrentSession() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {session_, has_session_};
}

// The session is returned even while blocked, so the caller has to look at the flags. The third
// value is true during a sign-out, the fourth also while a sign-in or refresh runs. One lock makes
// all four belong to the same moment.
Service::Guarded Service::SessionUnlessBlocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {session_, has_session_, blocked_ > 0, blocked_ > 0 || inflight_};
}

// The slot is checked and claimed under one lock, so two callers can't both get it. Each success
// must be paired with Finish, or later starts fail as in progress and WaitIdle never returns.
support::Result<Service::Op> Service::Start(const support::Context& caller, bool interactive) {
  if (Config().Disabled) return support::Fail(accounterror::ErrSecureStoreUnsupported());
  std::lock_guard<std::mutex> lock(mu_);
  if (blocked_ > 0 || caller.Done()) return support::Fail(accounterror::ErrSignInCancelled());
  if (inflight_) return support::Fail(accounterror::ErrSignInInProgress());
  Op op;
  op.caller = caller;
  // The sign-in timeout covers the wait for a person in the browser; a refresh has just the
  // caller's own limits.
  if (interactive && Config().SignInTimeout > support::Duration::zero()) {
    std::tie(op.ctx, op.cancel) = support::WithTimeout(caller, *clock_, Config().SignInTimeout);
  } else {
    std::tie(op.ctx, op.cancel) = support::WithCancel(caller);
  }
  inflight_ = true;
  cancel_ = op.cancel;
  // Cleared so that Commit can't read the reason of an earlier sign-out. If this caller then
  // cancelled, the leftover reason would make Commit leave the new token in the store.
  stop_reason_ = kNone;
  op.epoch = epoch_;
  return op;
}

// Runs after the result is settled, so a sign-out woken here finds an operation that no longer
// touches the store or session.
void Service::Finish(Op& op) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_.reset();
    inflight_ = false;
  }
  idle_.notify_all();
  op.cancel();
}

// The cancel function is copied under the lock and called after it, so the call doesn't hold mu_
// and the copy stays usable if Finish clears cancel_ meanwhile.
void Service::Stop(StopReason reason) {
  std::optional<support::CancelFunc> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++epoch_;
    stop_reason_ = reason;
    cancel = cancel_;
  }
  if (cancel) (*cancel)();
}

void Service::Cancel() { Stop(kCancelled); }

void Service::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return !inflight_; });
}

// The epoch is tested besides the context because Stop raises it first and cancels afterwards. An
// operation started at epoch 4 is stale as soon as Stop makes it 5.
bool Service::Stale(const Op& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_ != op.epoch || op.ctx.Done();
}

// A passed deadline counts as a timeout if the caller's context is still live; when the caller's
// own context ended, the answer is cancelled.
support::Err Service::StopResult(const Op& op) const {
  if (support::IsDeadlineExceeded(op.ctx.Error()) && !op.caller.Done()) return accounterror::ErrSignInTimeout();
  return accounterror::ErrSignInCancelled();
}

// Once the context has ended, err is probably just a result of that, so the stop is reported
// instead.
support::Err Service::Aborted(const Op& op, support::Err err) const { return op.ctx.Done() ? StopResult(op) : err; }

// Writes the store first and the session second, so a failed write leaves the session in memory as
// it was. Staleness is tested before and after Put because Stop doesn't wait for commit_mu_ and
// can arrive during the write.
support::Err Service::Commit(const Op& op, const std::string& refresh, const std::string& revocation_endpoint,
                             const Session& session) {
  std::unique_lock<std::mutex> commit(commit_mu_);
  if (Stale(op)) return accounterror::ErrSignInCancelled();
  if (refresh.empty()) return accounterror::NewError("TOKEN", "missing_refresh_token");
  if (support::Err e = store_->Put(refresh)) {
    if (support::IsIn(e, *accounterror::ErrRefreshTokenTooLarge())) return accounterror::ErrRefreshTokenTooLarge();
    return accounterror::NewError("SECURE_STORE", "write", e);
  }
  if (Stale(op)) {
    StopReason reason;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reason = stop_reason_;
    }
    // A waiting sign-out revokes and deletes the token right after.
    if (reason == kSigningOut) return accounterror::ErrSignInCancelled();
    (void)store_->Delete();
    // The store is settled, so the lock is released before the network call.
    commit.unlock();
    // Uses a background context because the operation's own may already be cancelled, which would
    // stop the revocation too.
    if (support::Err e = oidc_.Revoke(support::Context::Background(), revocation_endpoint, refresh))
      return accounterror::NewError("SIGN_IN_CANCELLED", "revoke", e);
    return accounterror::ErrSignInCancelled();
  }
  std::lock_guard<std::mutex> lock(mu_);
  session_ = session;
  has_session_ = true;
  return nullptr;
}

// Does nothing if a Stop came since the given epoch. It takes commit_mu_ itself, so the caller
// must have released it.
void Service::DropIfCurrent(std::uint64_t epoch) {
  std::lock_guard<std::mutex> commit(commit_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (epoch_ != epoch) return;
  }
  (void)store_->Delete();
  std::lock_guard<std::mutex> lock(mu_);
  session_ = Session{};
  has_session_ = false;
}

support::Result<Session> Service::SignIn(const support::Context& ctx) {
  auto op = Start(ctx, true);
  if (!op) return support::Fail(op.error());
  auto result = SignInOp(*op);
  Finish(*op);
  return result;
}

support::Result<Session> Service::SignInOp(Op& op) {
  auto provider = oidc_.Discover(op.ctx);
  if (!provider) return support::Fail(Aborted(op, provider.error()));
  auto pkce = oauthloopback::NewPKCE();
  if (!pkce) return support::Fail(accounterror::NewError("TOKEN", "pkce", pkce.error()));
  auto state = oauthloopback::NewState();
  if (!state) return support::Fail(accounterror::NewError("TOKEN", "state", state.error()));
  // Port 0 lets the system pick a free port, so the redirect address is known after the start. The
  // same address goes into the authorization URL and the code exchange.
  auto listener = oauthloopback::Server::Start(op.ctx, "127.0.0.1:0", "/callback", page_, *state);
  if (!listener) {
    if (support::MessageOf(listener.error()) == oauthloopback::kNotLoopback)
      return support::Fail(accounterror::NewError("BROWSER", "loopback"));
    if (op.ctx.Done()) return support::Fail(StopResult(op));
    return support::Fail(accounterror::NewError("BROWSER", "listen", listener.error()));
  }
  auto& [server, redirect] = *listener;
  auto url = AuthorizeURL(*provider, Config(), redirect, *state, pkce->second);
  if (!url) return support::Fail(url.error());
  if (op.ctx.Done()) return support::Fail(StopResult(op));
  if (support::Err e = browser_(*url)) return support::Fail(Aborted(op, accounterror::NewError("BROWSER", "open", e)));
  if (op.ctx.Done()) return support::Fail(StopResult(op));
  auto cb = server->Wait(op.ctx);
  server->Close();
  if (!cb) return support::Fail(StopResult(op));
  // CRYPTO_memcmp needs equal lengths and takes the same time wherever the bytes differ. The state
  // is tested before the callback's error and code are used.
  if (cb->State.empty() || cb->State.size() != state->size() ||
      CRYPTO_memcmp(cb->State.data(), state->data(), state->size()) != 0)
    return support::Fail(accounterror::ErrStateMismatch());
  if (!cb->Error.empty()) return support::Fail(accounterror::NewError("AUTHORIZATION", cb->Error));
  if (cb->Code.empty()) return support::Fail(accounterror::NewError("TOKEN", "missing_code"));
  if (op.ctx.Done()) return support::Fail(StopResult(op));
  auto tokens = oidc_.Exchange(op.ctx, redirect, cb->Code, pkce->first, *provider);
  if (!tokens) return support::Fail(Aborted(op, tokens.error()));
  auto session = SessionFromTokens(Config().Issuer, clock_->WallNow(), *tokens);
  if (!session) return support::Fail(session.error());
  session->Entitlement = Config().Entitlement;
  oidc_.UserInfo(op.ctx, *session, *provider);
  if (support::Err e = Commit(op, tokens->RefreshToken, provider->RevocationEndpoint, *session))
    return support::Fail(e);
  return session;
}

support::Result<Session> Service::Refresh(const support::Context& ctx) {
  auto op = Start(ctx, false);
  if (!op) return support::Fail(op.error());
  auto result = RefreshOp(*op);
  Finish(*op);
  return result;
}

support::Result<Session> Service::RefreshOp(Op& op) {
  std::unique_lock<std::mutex> commit(commit_mu_);
  auto got = store_->Get();
  commit.unlock();
  if (!got) {
    if (support::IsIn(got.error(), *accounterror::ErrSecureStoreNotFound())) {
      DropIfCurrent(op.epoch);
      return support::Fail(accounterror::NewError("REFRESH", "not_found", got.error()));
    }
    return support::Fail(accounterror::NewError("SECURE_STORE", "read", got.error()));
  }
  std::string stored = *got;
  auto provider = oidc_.Discover(op.ctx);
  if (!provider) return support::Fail(Aborted(op, provider.error()));
  auto tokens = oidc_.RefreshToken(op.ctx, stored, *provider);
  if (!tokens) {
    if (op.ctx.Done()) return support::Fail(StopResult(op));
    const accounterror::Error* first = accounterror::FirstError(tokens.error());
    std::string detail = first != nullptr ? first->Detail() : "";
    // Just invalid_grant drops the stored token. After other failures, such as http_400 or
    // transport, it stays for a later try.
    if (detail == "invalid_grant") DropIfCurrent(op.epoch);
    return support::Fail(accounterror::NewError("REFRESH", detail, tokens.error()));
  }
  auto session = SessionFromTokens(Config().Issuer, clock_->WallNow(), *tokens);
  if (!session) return support::Fail(session.error());
  session->Entitlement = Config().Entitlement;
  {
    auto [current, has] = CurrentSession();
    // Fills gaps in the new profile from the old one, but not across accounts.
    if (has && current.Subject == session->Subject) {
      auto keep = [](std::string& now, const std::string& before) {
        if (now.empty()) now = before;
      };
      keep(session->Profile.Name, current.Profile.Name);
      keep(session->Profile.Email, current.Profile.Email);
      keep(session->Profile.Picture, current.Profile.Picture);
      keep(session->Profile.Locale, current.Profile.Locale);
    }
  }
  // A provider may answer without a new refresh token; the stored one then stays in use.
  const std::string& refresh = tokens->RefreshToken.empty() ? stored : tokens->RefreshToken;
  // Commits before user info, unlike sign-in, so that a replaced refresh token is saved before an
  // optional network call.
  if (support::Err e = Commit(op, refresh, provider->RevocationEndpoint, *session)) return support::Fail(e);
  oidc_.UserInfo(op.ctx, *session, *provider);
  std::lock_guard<std::mutex> lock(mu_);
  // Repeats the test of Stale inline, since Stale locks mu_, which is already held here. A stop
  // during user info keeps the completed session from being written back.
  if (epoch_ != op.epoch || op.ctx.Done()) return support::Fail(accounterror::ErrSignInCancelled());
  session_ = *session;
  has_session_ = true;
  return session;
}

std::pair<SignOutResult, support::Err> Service::SignOut(const support::Context& ctx, std::function<void()> stopped) {
  if (Config().Disabled) return {SignOutResult{}, accounterror::ErrSecureStoreUnsupported()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Blocks new operations before the running one is stopped, so none can slip in between. A
    // count lets sign-outs overlap: when one of two ends, 2 becomes 1 and starts stay blocked.
    ++blocked_;
  }
  struct Unblock {
    Service* s;
    ~Unblock() {
      std::lock_guard<std::mutex> lock(s->mu_);
      --s->blocked_;
    }
  } unblock{this};
  Stop(kSigningOut);
  if (stopped) stopped();
  // Must come before commit_mu_ is taken, because the running operation may need that lock to
  // finish.
  WaitIdle();

  std::lock_guard<std::mutex> commit(commit_mu_);
  SignOutResult result;
  auto got = store_->Get();
  bool stored = false;
  if (!got) {
    if (!support::IsIn(got.error(), *accounterror::ErrSecureStoreNotFound()))
      return {SignOutResult{}, accounterror::NewError("SECURE_STORE", "read", got.error())};
  } else {
    stored = !got->empty();
  }
  if (stored) {
    result.RevokeAttempted = true;
    auto provider = oidc_.Discover(ctx);
    if (!provider) {
      result.RevokeError = accounterror::NewError("REVOKE", "discovery", provider.error());
    } else {
      result.RevokeError = oidc_.Revoke(ctx, provider->RevocationEndpoint, *got);
      result.Revoked = result.RevokeError == nullptr;
    }
  }
  support::Err delete_error;
  // Deletion is tried even if revocation failed or nothing was stored. If revocation fails and
  // deletion works, the session is cleared and the revocation error alone is returned; if deletion
  // fails, the session stays.
  if (support::Err e = store_->Delete()) {
    delete_error = accounterror::NewError("SECURE_STORE", "delete", e);
  } else {
    result.RefreshTokenDeleted = true;
    std::lock_guard<std::mutex> lock(mu_);
    session_ = Session{};
    has_session_ = false;
  }
  return {result, Join(result.RevokeError, delete_error)};
}

// A missing or empty token both count as not stored. The call can wait on the network, because a
// sign-out holds commit_mu_ while it revokes.
support::Result<bool> Service::Stored() {
  if (Config().Disabled) return support::Fail(accounterror::ErrSecureStoreUnsupported());
  std::lock_guard<std::mutex> commit(commit_mu_);
  auto got = store_->Get();
  if (!got) {
    if (support::IsIn(got.error(), *accounterror::ErrSecureStoreNotFound())) return false;
    if (support::IsIn(got.error(), *accounterror::ErrSecureStoreUnsupported()))
      return support::Fail(accounterror::NewError("SECURE_STORE", "unsupported", got.error()));
    return support::Fail(accounterror::NewError("SECURE_STORE", "read", got.error()));
  }
  return !got->empty();
}

}  // namespace tovami::account
