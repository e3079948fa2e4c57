// Account maintenance: restores a stored sign-in at start, renews the session shortly before it
// expires and retries transient failures with a growing, jittered delay.
#include <charconv>

#include "desktop/bootstrap/account.h"
#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::bootstrap {

using namespace std::chrono_literals;

bool AccountSide::MaintenanceOff() const {
  return state_.Account.Disabled || options_.Offline || options_.Harness || !accounts_;
}

void AccountSide::StartAccountMaintenance() {
  if (MaintenanceOff() || quitting_) return;
  // A zero time means that nothing is scheduled, so the first run has to be made due now or
  // MaintainAccount would return at once.
  maintenance_.next = clock_.WallNow();
  MaintainAccount(clock_.WallNow());
  std::weak_ptr<int> alive = alive_;
  // The tick posts instead of calling, which keeps the work on the UI thread. A posted call can
  // still be queued when the side is destroyed, so it checks the weak token before touching any
  // member.
  maintenance_ticker_ = support::Every(clock_, 5s, [this, alive] {
    Post([this, alive] {
      if (alive.lock()) MaintainAccount(clock_.WallNow());
    });
  });
}

void AccountSide::MaintainAccount(support::WallTime now) {
  if (MaintenanceOff() || maintenance_.stopped) return;
  if (maintenance_.next == support::WallTime{} || now < maintenance_.next) return;
  const AccountView& a = state_.Account;
  // `next` stays as it is while another account operation runs, so a later tick tries again.
  if (a.Phase == "signing_in" || a.Phase == "refreshing" || a.Phase == "signing_out" || a.Credential == "checking") {
    return;
  }
  // An empty credential means the store has not been looked at yet; that check comes before a
  // renewal.
  if (a.Credential.empty() && a.Phase == "signed_out") {
    CheckStoredAccount();
    return;
  }
  if (a.Credential != "absent") {
    RefreshAccount(true);
    return;
  }
  maintenance_.next = {};
}

void AccountSide::Renewed(support::WallTime now, const account::Session& session) {
  maintenance_.retry = {};
  maintenance_.next = {};
  if (session.Expiry == support::WallTime{}) return;
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(session.Expiry - now);
  // Renews ahead of the expiry by a tenth of the remaining time, at most 60 s: 300 s left gives
  // 270 s, 3600 s gives 3540 s. A session already expired is caught by the 1 s floor on the next
  // line.
  remaining -= std::min<std::chrono::nanoseconds>(remaining / 10, 60s);
  maintenance_.next = now + std::max<std::chrono::nanoseconds>(remaining, 1s);
}

void AccountSide::Failed(support::WallTime now) {
  using std::chrono::nanoseconds;
  // Doubles from 5 s up to 160 s; the next doubling, 320 s, is capped at 300 s.
  maintenance_.retry = maintenance_.retry == support::Duration{} ? support::Duration(5s)
                                                                  : std::min<support::Duration>(maintenance_.retry * 2, 300s);
  const auto half = std::chrono::duration_cast<nanoseconds>(maintenance_.retry) / 2;
  // Uniform over [0, half] at nanosecond resolution.
  const auto span = static_cast<std::uint64_t>(half.count()) + 1;
  // The wait falls between half the step and the whole step, so 5 s becomes 2.5 to 5 s. The one
  // added to `span` makes the upper end reachable and keeps the divisor from being zero.
  const auto jitter = nanoseconds(static_cast<std::int64_t>(parts_.Jitter() % span));
  maintenance_.next = now + std::chrono::duration_cast<support::WallTime::duration>(half + jitter);
}

bool AccountSide::AccountRetryable(const support::Err& err) {
  const accounterror::Error* e = accounterror::FirstError(err);
  const std::string code = e ? e->Code() : "";
  const std::string detail = e ? e->Detail() : "";
  if (code == "SIGN_IN_IN_PROGRESS") return true;
  // Answers here for the store's errors, so their other details are not read as a status below.
  if (code == "SECURE_STORE") return detail == "read" || detail == "write";
  if (detail == "transport" || detail == "request" || detail == "server_error" || detail == "temporarily_unavailable") {
    return true;
  }
  std::string_view number = detail;
  if (number.rfind("http_", 0) == 0) number.remove_prefix(5);
  int status = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), status);
  // The whole rest must be a number: "http_503" gives 503, while "invalid_grant" or "503x" gives 0
  // and is not retried.
  if (ec != std::errc() || end != number.data() + number.size()) status = 0;
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

void AccountSide::FinishBackgroundRefresh(const support::Err& err, const account::Session& session) {
  if (!err) {
    FinishAccount(nullptr, session);
    return;
  }
  if (AccountRetryable(err)) {
    Failed(clock_.WallNow());
    // "stored" sends the next due run to RefreshAccount rather than to a new look at the store.
    // The error fields are left alone, so the retry stays quiet.
    state_.Account.Credential = "stored";
    if (auto s = ServiceSession()) {
      ApplySession("signed_in", *s);
    } else {
      state_.Account.Phase = "signed_out";
    }
    return;
  }
  // A failure that a retry cannot cure clears the schedule before the common ending shows the
  // error.
  maintenance_.next = {};
  FinishAccount(err, session);
  if (state_.Account.Credential.empty()) state_.Account.Credential = "stored";
}

}  // namespace tovami::bootstrap
