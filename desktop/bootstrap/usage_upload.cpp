// The usage upload schedule: marks each day the program runs, adds each finished dictation and
// sends the changed days every five minutes, one day a request; stops on sign-out, refusal or a
// withdrawn consent and backs off when the server cannot be reached.
#include "desktop/bootstrap/account.h"
#include "desktop/infrastructure/usageupload/ledger.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {

using namespace std::chrono_literals;

namespace {

// FinishUsageUpload also applies this spacing after a refusal, though by then the cleared consent
// is what stops further requests.
constexpr auto kFlushSpacing = 5min;
// Bounds of the doubling retry wait. The lower one is also the first wait, because the doubling
// starts from zero.
constexpr auto kMinRetry = 15s;
constexpr auto kMaxRetry = 300s;

usageupload::Session UploadSession(const account::Session& s) {
  return usageupload::Session{s.Issuer, s.Subject, s.AccessToken};
}

}  // namespace

AccountSide::UsageUploadView AccountSide::UsageUpload() const {
  return UsageUploadView{upload_.session.UsageConsent, upload_.busy, upload_.next, upload_.retry, upload_.deniedToken,
                         upload_.path};
}

// Each tick marks the day before it flushes, so a day that has just begun goes out in the same
// pass. The tick is as short as kMinRetry and only offers a chance to send: upload_.next decides
// whether anything happens. The posted step checks alive_ again because the object may be gone by
// the time it runs.
void AccountSide::StartUsageUpload() {
  if (state_.Account.Disabled || options_.Offline || options_.Harness || quitting_) return;
  std::weak_ptr<int> alive = alive_;
  upload_ticker_ = support::Every(clock_, 15s, [this, alive] {
    Post([this, alive] {
      if (!alive.lock()) return;
      RecordUsageUpload(clock_.WallNow(), std::nullopt);
      FlushUsageUpload(clock_.WallNow());
    });
  });
}

void AccountSide::SuspendUsageUpload() {
  if (upload_.cancel) (*upload_.cancel)();
  upload_.cancel.reset();
  // A worker already running still posts its result. The new epoch makes FinishUsageUpload drop
  // it, so it cannot touch the ledger of a session configured later.
  ++upload_.epoch;
  upload_.session = account::Session{};
  upload_.busy = false;
  state_.Account.UsageReporting = false;
}

void AccountSide::ConfigureUsageUpload(const account::Session& session) {
  if (state_.Account.Disabled || options_.Offline || options_.Harness || quitting_ || !session.UsageConsent ||
      session.AccessToken.empty() || state_.Account.UsageSharing != "shared") {
    SuspendUsageUpload();
    return;
  }
  const account::Session& cur = upload_.session;
  // A repeated call with the same session must not cancel a running upload or reset the retry
  // wait. A renewed token differs here and goes on to a fresh start with an immediate flush.
  if (cur.Issuer == session.Issuer && cur.Subject == session.Subject && cur.AccessToken == session.AccessToken &&
      cur.UsageConsent == session.UsageConsent) {
    return;
  }
  // Suspending first means that each early return below leaves reporting off.
  SuspendUsageUpload();
  auto client = usageupload::Client::New(session.Issuer, options_.AccountHTTP);
  if (!client) {
    Record("usage_upload", usageupload::ErrPayload());
    return;
  }
  const std::string key = usageupload::Key(UploadSession(session));
  const std::string path = platform::JoinPath(platform::JoinPath(options_.DataDir, "usage-upload"), key + ".json");
  auto ledger = usageupload::Store(path).Load();
  // An empty Account is accepted and claimed below. A ledger naming another account is refused, so
  // one user's days are not sent under another's session.
  if (!ledger || (!ledger->Account.empty() && ledger->Account != key)) {
    Record("usage_upload", usageupload::ErrStore());
    return;
  }
  ledger->Account = key;
  upload_.session = session;
  upload_.client = std::move(*client);
  upload_.path = path;
  upload_.ledger = std::move(*ledger);
  upload_.next = clock_.WallNow();
  upload_.retry = {};
  state_.Account.UsageReporting = true;
  RecordUsageUpload(clock_.WallNow(), std::nullopt);
  FlushUsageUpload(clock_.WallNow());
}

void AccountSide::RecordUsageUpload(support::WallTime now, const std::optional<domain::Usage>& usage) {
  const std::string& phase = state_.Account.Phase;
  if (!upload_.session.UsageConsent || (phase != "signed_in" && phase != "refreshing")) return;
  if (!usage) {
    // A plain day mark comes with every tick, so a day already marked returns here and spares a
    // save every 15 seconds. A dictation skips this check.
    auto day = upload_.ledger.Days.find(usageupload::LocalDate(now));
    if (day != upload_.ledger.Days.end() && day->second.Visited) return;
  }
  if (support::Err err = usageupload::Record(upload_.ledger, now, usage ? &*usage : nullptr)) {
    Record("usage_upload", err);
    return;
  }
  if (usageupload::Store(upload_.path).Save(upload_.ledger)) Record("usage_upload", usageupload::ErrStore());
}

void AccountSide::FlushUsageUpload(support::WallTime now) {
  const account::Session& s = upload_.session;
  if (upload_.busy || !s.UsageConsent || now < upload_.next) return;
  if (s.AccessToken == upload_.deniedToken) return;
  // An expired token waits for the renewed session.
  if (s.Expiry != support::WallTime{} && now >= s.Expiry) return;
  // The ledger is saved before anything is sent. If that save fails, no request is made and the
  // next try waits the full spacing.
  std::vector<usageupload::Day> days = usageupload::Pending(upload_.ledger);
  if (!days.empty()) {
    if (usageupload::Store(upload_.path).Save(upload_.ledger)) {
      Record("usage_upload", usageupload::ErrStore());
    } else {
      auto [ctx, cancel] = support::WithCancel(support::Context::Background());
      upload_.cancel = cancel;
      upload_.busy = true;
      std::weak_ptr<int> alive = alive_;
      // The worker gets copies of the client, session, source and days, so it does not read
      // upload_ while the schedule goes on changing it.
      Spawn([this, alive, ctx = ctx, cancel = cancel, client = *upload_.client, session = UploadSession(s),
             source = upload_.ledger.Source, days, epoch = upload_.epoch] {
        std::vector<usageupload::Day> accepted;
        support::Err err;
        for (const usageupload::Day& day : days) {
          if (ctx.Done()) {
            err = ctx.Error();
            break;
          }
          auto echo = client.Report(ctx, session, source, day);
          if (!echo) {
            err = echo.error();
            break;
          }
          // The loop ends at the first failure. With days A, B and C and a failure on B, accepted
          // holds A alone and C is not tried.
          accepted.push_back(day);
        }
        Post([this, alive, epoch, accepted, err] {
          if (alive.lock()) FinishUsageUpload(epoch, accepted, err, clock_.WallNow());
        });
        cancel();
      });
      // upload_.next stays as it was: busy blocks further flushes until FinishUsageUpload sets the
      // next time.
      return;
    }
  }
  upload_.next = now + kFlushSpacing;
}

void AccountSide::FinishUsageUpload(std::uint64_t epoch, const std::vector<usageupload::Day>& accepted,
                            const support::Err& err, support::WallTime now) {
  if (epoch != upload_.epoch) return;
  upload_.busy = false;
  upload_.cancel.reset();
  // The day is stored as it was sent, not as the ledger holds it now, so a dictation added during
  // the upload still shows as a difference. The save below runs on failure too and keeps the days
  // accepted before it.
  for (const usageupload::Day& day : accepted) upload_.ledger.Acked[day.Date] = day;
  if (usageupload::Store(upload_.path).Save(upload_.ledger)) Record("usage_upload", usageupload::ErrStore());
  if (err && !support::IsIn(err, *usageupload::ErrAuthorization())) {
    // From zero the waits run 15, 30, 60, 120, 240 and then 300 seconds, as 480 is cut to the
    // maximum. A pass without error resets the wait to zero.
    upload_.retry = std::clamp<support::Duration>(upload_.retry * 2, kMinRetry, kMaxRetry);
    upload_.next = now + upload_.retry;
    Record("usage_upload", usageupload::ErrHTTP());
    return;
  }
  if (err) {
    // Clearing the consent stops both recording and flushing. It also makes the same session look
    // changed to ConfigureUsageUpload, so the token is remembered for FlushUsageUpload to turn
    // away.
    upload_.deniedToken = upload_.session.AccessToken;
    upload_.session.UsageConsent = false;
    state_.Account.UsageReporting = false;
  } else {
    upload_.retry = {};
  }
  upload_.next = now + kFlushSpacing;
}

}  // namespace tovami::bootstrap
