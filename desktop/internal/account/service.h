// The user's sign-in to the product's account server: browser sign-in with PKCE through a
// loopback redirect, the refresh token in the credential store, the session in memory, renewal
// and sign-out. At most one sign-in or refresh runs; a cancel or a sign-out supersedes it, and a
// superseded operation never leaves a session or a token behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/internal/account/oidc.h"
#include "desktop/internal/account/session.h"

namespace tovami::account {

struct UsageConsent {
  bool Accepted = false;
  bool Decided = false;
};

struct WaitlistResult {
  std::string Status;  // "joined_pending", "already_entitled", "closed" or "error"
  std::string EntryID;
  int HTTPStatus = 0;
  std::string Code;
};

// The join answer mapped to a result (status, body, whether the session holds hosted sync).
WaitlistResult MapWaitlist(int status, const std::string& body, bool entitled);

class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // Nothing stored is SECURE_STORE/not_found.
  virtual support::Result<std::string> Get() = 0;
  virtual support::Err Put(const std::string& token) = 0;
  virtual support::Err Delete() = 0;
};

using BrowserFunc = std::function<support::Err(const std::string& url)>;
using PageFunc = std::function<std::string()>;

struct SignOutResult {
  bool RefreshTokenDeleted = false;
  bool RevokeAttempted = false;
  bool Revoked = false;
  support::Err RevokeError;
};

class Service {
 public:
  // Without a clock the real one. The page may be absent.
  static support::Result<std::unique_ptr<Service>> New(std::shared_ptr<RefreshTokenStore> store, BrowserFunc browser,
                                                       support::Clock* clock, PageFunc page, account::Config config);

  std::pair<Session, bool> CurrentSession() const;
  support::Result<bool> Stored();
  void Cancel();
  support::Result<Session> SignIn(const support::Context& ctx);
  support::Result<Session> Refresh(const support::Context& ctx);
  // `stopped` runs once the running operation was told to stop, before waiting for it.
  std::pair<SignOutResult, support::Err> SignOut(const support::Context& ctx, std::function<void()> stopped = nullptr);

  const account::Config& Config() const { return oidc_.Config(); }
  const OIDC& Oidc() const { return oidc_; }
  support::WallTime Now() const { return clock_->WallNow(); }

  // The session with whether a sign-out (`blocked`) or any operation (`busy`) runs.
  struct Guarded {
    Session session;
    bool has = false;
    bool blocked = false;
    bool busy = false;
  };
  Guarded SessionUnlessBlocked() const;

  // The account's consent to share usage data, read or recorded on the account server.
  support::Result<std::pair<Session, UsageConsent>> ReadUsageConsent(const support::Context& ctx);
  support::Result<Session> RecordUsageConsent(const support::Context& ctx, bool accepted);
  // Joins the hosted-sync waitlist; a refused join gives a result with Status "error" and an error.
  std::pair<WaitlistResult, support::Err> JoinHostedSyncWaitlist(const support::Context& ctx);

 private:
  Service(std::shared_ptr<RefreshTokenStore> store, BrowserFunc browser, support::Clock* clock, PageFunc page,
          account::Config config)
      : store_(std::move(store)), browser_(std::move(browser)), clock_(clock), page_(std::move(page)),
        oidc_(std::move(config)) {}

  enum StopReason { kNone = 0, kCancelled = 1, kSigningOut = 2 };
  struct Op {
    support::Context caller = support::Context::Background();
    support::Context ctx = support::Context::Background();
    support::CancelFunc cancel;
    std::uint64_t epoch = 0;
  };
  support::Result<Op> Start(const support::Context& caller, bool interactive);
  void Finish(Op& op);
  void Stop(StopReason reason);
  void WaitIdle();
  bool Stale(const Op& op) const;
  support::Err StopResult(const Op& op) const;
  support::Err Aborted(const Op& op, support::Err err) const;
  support::Err Commit(const Op& op, const std::string& refresh, const std::string& revocation_endpoint,
                      const Session& session);
  void DropIfCurrent(std::uint64_t epoch);
  support::Result<Session> SignInOp(Op& op);
  support::Result<Session> RefreshOp(Op& op);
  support::Result<Session> Snapshot() const;
  support::Result<std::pair<Session, UsageConsent>> Consent(const support::Context& ctx, std::optional<bool> record);

  std::shared_ptr<RefreshTokenStore> store_;
  BrowserFunc browser_;
  support::Clock* clock_;
  PageFunc page_;
  OIDC oidc_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool inflight_ = false;
  std::optional<support::CancelFunc> cancel_;
  std::uint64_t epoch_ = 0;
  StopReason stop_reason_ = kNone;
  Session session_;
  bool has_session_ = false;
  int blocked_ = 0;
  // Taken before mu_ whenever both are needed.
  std::mutex commit_mu_;
};

}  // namespace tovami::account
