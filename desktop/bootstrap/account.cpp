// The account in the shell: the account commands run the service on tasks of their own and
// post their results; a result lands only while its generation is current.
#include "desktop/bootstrap/account.h"

#include "desktop/bootstrap/account_config.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/infrastructure/browser/browser.h"

namespace tovami::bootstrap {

using namespace std::chrono_literals;

namespace {

// The phases in which an account call is under way. SignIn and RefreshAccount return at once
// during them; SignOut and CancelSignIn do not ask and take over.
bool Busy(const std::string& phase) {
  return phase == "signing_in" || phase == "refreshing" || phase == "signing_out";
}

// 2 MiB, passed to ReadAll as the limit for the picture's body.
constexpr std::size_t kMaxPicture = 2097152;
// The loop counts hops from 0 to 5, so up to six requests go out, and a redirect from the sixth
// ends in an error.
constexpr int kMaxRedirects = 5;

}  // namespace

support::Result<std::string> DownloadPicture(const support::Context& ctx, const platform::HttpClientOptions& general,
                                             std::string address) {
  // The general client's settings, but redirects are followed here, and only to https.
  platform::HttpClientOptions options = general;
  options.follow_redirects = false;
  platform::HttpClient http(options);
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Runs for the first address and again for each redirect target, before anything is sent
    // there. A redirect without a Location leaves the address empty and fails here too.
    if (address.rfind("https://", 0) != 0) return support::Fail(support::NewError("account picture: not https"));
    platform::HttpRequest req;
    req.url = address;
    auto res = http.Send(ctx, req);
    if (!res) return support::Fail(res.error());
    // Closes the body on every way out of the iteration, including the continue after a redirect.
    // It is declared after res and so destroyed first, while the body it points to still exists.
    struct Closer {
      platform::HttpBody* body;
      ~Closer() {
        if (body) body->Close();
      }
    } closer{res->body.get()};
    const int status = res->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string location = platform::HeaderValue(res->headers, "Location");
      // A Location starting with two slashes names another host and is left alone, so the https
      // check then refuses it. For h/a/b after the scheme and Location /c, the search from offset
      // 8 stops at the slash after h and gives h/c under the same scheme.
      if (!location.empty() && location.front() == '/' && (location.size() < 2 || location[1] != '/')) {
        // A path on the same origin.
        location = address.substr(0, address.find('/', std::string_view("https://").size())) + location;
      }
      address = location;
      continue;
    }
    if (status != 200) return support::Fail(support::NewError("account picture: status " + std::to_string(status)));
    if (platform::HeaderValue(res->headers, "Content-Type").rfind("image/", 0) != 0) {
      return support::Fail(support::NewError("account picture: not an image"));
    }
    // A 200 without a body counts as an empty picture, not as an error.
    if (!res->body) return std::string();
    return platform::ReadAll(*res->body, kMaxPicture);
  }
  return support::Fail(support::NewError("account picture: too many redirects"));
}

// The returned function owns its copy of the program name. An empty name selects browser::Open.
std::function<support::Err(const std::string& url)> SystemBrowser(std::string program) {
  return [program = std::move(program)](const std::string& url) {
    return program.empty() ? browser::Open(url) : browser::OpenWith(program, url);
  };
}

// Takes the account service out of parts and fills in the fields of the view that depend on the
// profile. The service may be null, which is why the methods below test accounts_ before using it.
AccountSide::AccountSide(const AppOptions& options, AppParts& parts, State& state, support::Clock& clock,
                         AccountHooks& hooks)
    : options_(options), parts_(parts), state_(state), clock_(clock), hooks_(hooks),
      accounts_(std::move(parts_.Accounts)) {
  const center::Profile& p = options_.Profile;
  const bool device = p.AuthMode == "device";
  AccountView& a = state_.Account;
  a.Phase = "signed_out";
  a.Issuer = p.Issuer;
  a.IssuerHost = IssuerHost(p.Issuer);
  a.Disabled = device;
  a.WaitlistDisabled = !options_.Standard;
  if (options_.Standard && !device) {
    // Trailing slashes are removed so that an issuer ending in one does not give a double slash
    // before account. Outside a standard build, or in device mode, Portal keeps its default.
    std::string base = p.Issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    a.Portal = base + "/account";
  }
  // A Jitter supplied by the caller wins. The fallback captures this, so it may be called only
  // while this object lives.
  if (parts_.Jitter == nullptr) {
    parts_.Jitter = [this] { return jitter_(); };
  }
}

void AccountSide::Start() {
  StartProductNotifications();
  StartUsageUpload();
  StartAccountMaintenance();
}

// Runs once; later calls return at the flag. Setting maintenance_.stopped also makes
// RefreshAccount refuse to start. Account calls already running are not ended here, which is the
// work of Cancel.
void AccountSide::Quit() {
  if (quitting_) return;
  quitting_ = true;
  // Iterates over pointers to the members, so reset empties the members themselves and not copies.
  for (auto* t : {&maintenance_ticker_, &upload_ticker_, &product_ticker_}) {
    if (*t) (*t)->Stop();
    t->reset();
  }
  maintenance_.stopped = true;
  SuspendUsageUpload();
  if (product_) product_->Stop();
}

// Cancels the running call without starting a new generation, so the result of that call still
// counts as current and lands.
void AccountSide::Cancel() {
  {
    std::lock_guard lock(account_mu_);
    if (account_cancel_) (*account_cancel_)();
  }
  if (accounts_) accounts_->Cancel();
}

// Asks the service, not the view, whether a session exists. The finishing methods use it after a
// failure to decide between signed in and signed out.
std::optional<account::Session> AccountSide::ServiceSession() const {
  if (!accounts_) return std::nullopt;
  auto [session, has] = accounts_->CurrentSession();
  if (!has) return std::nullopt;
  return session;
}

// Raises the generation and cancels the earlier context under one lock, so the older call is told
// to stop and its result is dropped as well. If a sign-in holds generation 3 and CancelSignIn
// makes it 4, the result posted with 3 fails AccountLive.
std::pair<support::Context, std::uint64_t> AccountSide::BeginAccount() {
  std::lock_guard lock(account_mu_);
  ++account_seq_;
  if (account_cancel_) (*account_cancel_)();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  account_cancel_ = cancel;
  return {ctx, account_seq_};
}

std::uint64_t AccountSide::AccountGeneration() {
  std::lock_guard lock(account_mu_);
  return account_seq_;
}

bool AccountSide::AccountLive(std::uint64_t generation) {
  std::lock_guard lock(account_mu_);
  return generation == account_seq_;
}

// Asked on the task just before the service call, so a task that was overtaken or cancelled while
// waiting to run makes no call.
bool AccountSide::AccountReady(std::uint64_t generation, const support::Context& ctx) {
  std::lock_guard lock(account_mu_);
  return generation == account_seq_ && !ctx.Done();
}

// When the chain holds no accounterror::Error, both fields become empty, so an older pair does not
// stay beside a new failure.
void AccountSide::SetErrorPair(const support::Err& err) {
  const accounterror::Error* e = accounterror::FirstError(err);
  state_.Account.ErrorCode = e ? e->Code() : "";
  state_.Account.ErrorDetail = e ? e->Detail() : "";
}

void AccountSide::SignIn(bool share_usage) {
  if (!accounts_ || bootstrap::Busy(state_.Account.Phase)) return;
  // Kept until FinishAccount reads it, as the consent can be recorded only once there is a
  // session.
  share_on_sign_in_ = share_usage;
  SuspendProductNotifications();
  SuspendUsageUpload();
  auto [ctx, generation] = BeginAccount();
  AccountView& a = state_.Account;
  a.Phase = "signing_in";
  a.Credential.clear();
  a.ErrorCode.clear();
  a.ErrorDetail.clear();
  // The posted function holds a plain this, and the weak pointer tells it whether the object still
  // exists. It must be tested before AccountLive or state_, which are reached through this.
  std::weak_ptr<int> alive = alive_;
  Spawn([this, alive, ctx = ctx, generation = generation] {
    if (!AccountReady(generation, ctx)) return;
    auto result = accounts_->SignIn(ctx);
    Post([this, alive, generation, result] {
      if (!alive.lock() || !AccountLive(generation)) return;
      FinishAccount(result ? nullptr : result.error(), result ? *result : account::Session{});
    });
  });
}

// The new generation makes the result of the running sign-in stale, so nothing else would end the
// signing_in phase; the function posted here does. A session the service still holds brings back
// signed_in.
void AccountSide::CancelSignIn() {
  share_on_sign_in_ = false;
  auto generation = BeginAccount().second;
  if (accounts_) accounts_->Cancel();
  std::weak_ptr<int> alive = alive_;
  Post([this, alive, generation] {
    if (!alive.lock() || !AccountLive(generation)) return;
    AccountView& a = state_.Account;
    a.ErrorCode = "SIGN_IN_CANCELLED";
    a.ErrorDetail.clear();
    a.Credential.clear();
    if (auto s = ServiceSession()) {
      ApplySession("signed_in", *s);
    } else {
      a.Phase = "signed_out";
    }
  });
}

// Posts first, so that state_ is read in the posted function and not on the caller's side.
void AccountSide::RefreshAccount() {
  std::weak_ptr<int> alive = alive_;
  Post([this, alive] {
    if (alive.lock()) RefreshAccount(false);
  });
}

void AccountSide::RefreshAccount(bool background) {
  // A refresh asked for during another account call is dropped, not queued.
  if (!accounts_ || bootstrap::Busy(state_.Account.Phase) || maintenance_.stopped) return;
  auto [ctx, generation] = BeginAccount();
  AccountView& a = state_.Account;
  a.Phase = "refreshing";
  a.Credential.clear();
  a.ErrorCode.clear();
  a.ErrorDetail.clear();
  std::weak_ptr<int> alive = alive_;
  Spawn([this, alive, ctx = ctx, generation = generation, background] {
    if (!AccountReady(generation, ctx)) return;
    auto result = accounts_->Refresh(ctx);
    Post([this, alive, generation, background, result] {
      if (!alive.lock() || !AccountLive(generation)) return;
      support::Err err = result ? nullptr : result.error();
      account::Session session = result ? *result : account::Session{};
      if (background) {
        FinishBackgroundRefresh(err, session);
      } else {
        FinishAccount(err, session);
      }
    });
  });
}

// Has no busy test, so it overrides a running sign-in or refresh, whose result then fails
// AccountLive.
void AccountSide::SignOut() {
  if (!accounts_) return;
  SuspendProductNotifications();
  SuspendUsageUpload();
  maintenance_.next = {};
  state_.Account.Phase = "signing_out";
  state_.Account.Credential.clear();
  std::uint64_t generation = 0;
  {
    // Raises the generation by hand instead of through BeginAccount, because the earlier context
    // is to be cancelled later, in the callback given to the service.
    std::lock_guard lock(account_mu_);
    generation = ++account_seq_;
  }
  std::weak_ptr<int> alive = alive_;
  Spawn([this, alive, generation] {
    // Handed to the service's SignOut. The swap empties account_cancel_, so the function is called
    // at most once, and the call is made after the lock is released so that cancelling does not
    // run under account_mu_.
    auto stopped = [this, alive, generation] {
      std::optional<support::CancelFunc> cancel;
      {
        std::lock_guard lock(account_mu_);
        cancel.swap(account_cancel_);
      }
      if (cancel) (*cancel)();
      Post([this, alive, generation] {
        if (alive.lock() && AccountLive(generation)) state_.Account.Phase = "signing_out";
      });
    };
    // The background context is separate from account_cancel_, so cancelling the earlier call in
    // the callback does not end the sign-out itself.
    auto [result, err] = accounts_->SignOut(support::Context::Background(), stopped);
    Post([this, alive, generation, result = result, err = err] {
      if (alive.lock() && AccountLive(generation)) FinishSignOut(result, err);
    });
  });
}

// Takes no generation: the answer lands even if a sign-in or refresh has begun since.
void AccountSide::JoinHostedSyncWaitlist() {
  if (!accounts_) return;
  std::weak_ptr<int> alive = alive_;
  // Posted before the task is spawned, so "joining" is queued ahead of the result that replaces
  // it.
  Post([this, alive] {
    if (!alive.lock()) return;
    state_.Account.Waitlist.Phase = "joining";
    state_.Account.ErrorCode.clear();
    state_.Account.ErrorDetail.clear();
  });
  Spawn([this, alive] {
    auto [result, err] = accounts_->JoinHostedSyncWaitlist(support::Context::Background());
    Post([this, alive, result = result, err = err] {
      if (alive.lock()) FinishWaitlist(result, err);
    });
  });
}

void AccountSide::CheckStoredAccount() {
  if (!accounts_) return;
  std::weak_ptr<int> alive = alive_;
  Post([this, alive] {
    if (!alive.lock()) return;
    // Only an untouched signed-out view is checked. A second call finds Credential filled and
    // returns.
    if (state_.Account.Phase != "signed_out" || !state_.Account.Credential.empty()) return;
    state_.Account.Credential = "checking";
    // Reads the generation without raising it: the check must not cancel an account call, but a
    // later call must make it stale.
    std::uint64_t generation = AccountGeneration();
    Spawn([this, alive, generation] {
      auto stored = accounts_->Stored();
      Post([this, alive, generation, stored] {
        // With an error the left operand is false, so the missing value is not read.
        if (alive.lock()) FinishCredential(generation, stored && *stored, stored ? nullptr : stored.error());
      });
    });
  });
}

void AccountSide::FinishCredential(std::uint64_t generation, bool stored, const support::Err& err) {
  AccountView& a = state_.Account;
  // SignIn, RefreshAccount and SignOut clear the marker, so an answer that arrives after them is
  // dropped.
  if (a.Credential != "checking") return;
  if (!AccountLive(generation)) {
    // Takes the marker away for a stale answer; left in place, it would block later checks.
    a.Credential.clear();
    return;
  }
  if (err) {
    a.Credential = "unreadable";
    if (AccountRetryable(err)) Failed(clock_.WallNow());
    SetErrorPair(err);
  } else if (stored) {
    a.Credential = "stored";
    // Set before MaintainAccount is posted, so that method finds a next that is already reached,
    // not one in the future.
    maintenance_.next = clock_.WallNow();
    std::weak_ptr<int> alive = alive_;
    Post([this, alive] {
      if (alive.lock()) MaintainAccount(clock_.WallNow());
    });
  } else {
    a.Credential = "absent";
    maintenance_.next = {};
  }
}

// Ends a sign-in or a foreground refresh. On success ApplySession comes first, as the usage calls
// at the end need the new phase and subject.
void AccountSide::FinishAccount(const support::Err& err, const account::Session& session) {
  AccountView& a = state_.Account;
  a.Credential.clear();
  // Read and cleared before any return, so the choice made for a failed sign-in does not carry
  // over to a later one.
  const bool share = share_on_sign_in_;
  share_on_sign_in_ = false;
  if (err) {
    SetErrorPair(err);
    // A failed call does not sign the user out while the service still holds a session; the error
    // is shown beside it.
    if (auto s = ServiceSession()) {
      ApplySession("signed_in", *s);
      return;
    }
    a.Phase = "signed_out";
    const accounterror::Error* e = accounterror::FirstError(err);
    // With these two details the saved name and email are forgotten as well. After other errors
    // they stay in the preferences, although ClearAccountProfile empties the view.
    if (e && (e->Detail() == "invalid_grant" || e->Detail() == "not_found")) {
      a.Credential = "absent";
      PersistAccountDisplay("", "", "", "");
    }
    ClearAccountProfile();
    return;
  }
  ApplySession("signed_in", session);
  Renewed(clock_.WallNow(), session);
  a.ErrorCode.clear();
  a.ErrorDetail.clear();
  a.Waitlist = {};
  a.SignOut = {};
  // SetUsageSharing returns early without a subject or a suitable phase, both set by ApplySession
  // above. A sign-in without the choice records no refusal and just loads the present answer.
  if (share && !session.UsageConsent) {
    SetUsageSharing(true);
  } else {
    LoadUsageSharing();
  }
}

void AccountSide::ApplySession(const std::string& phase, const account::Session& session) {
  AccountView& a = state_.Account;
  // Usage answers for the old subject are dropped when they arrive, so their flags must be reset
  // here or they would stay set.
  if (a.Subject != session.Subject) {
    a.UsageSharing.clear();
    a.UsageLoading = false;
    a.UsageSaving = false;
  }
  a.Phase = phase;
  a.Subject = session.Subject;
  std::string name = session.Profile.Name;
  std::string email = session.Profile.Email;
  // The session's name and email win, and the stored ones fill in only what it leaves empty.
  auto stored = state_.Preferences.DisplayForAccount(session.Issuer, session.Subject);
  if (stored.ok) {
    if (name.empty()) name = stored.name;
    if (email.empty()) email = stored.email;
  }
  a.Name = name;
  a.Email = email;
  // A refresh with the same address keeps the loaded bytes. For a new address the old bytes go at
  // once, so they are not shown for another picture while it loads.
  if (a.Picture != session.Profile.Picture) {
    a.Picture = session.Profile.Picture;
    a.PictureData.clear();
    LoadAccountPicture(a.Picture);
  }
  a.Locale = session.Profile.Locale;
  a.HostedSync = session.HasHostedSync();
  // Saves the merged values; the session's own could be empty and would overwrite the stored name
  // and email.
  PersistAccountDisplay(session.Issuer, session.Subject, name, email);
  ConfigureUsageUpload(session);
  ConfigureProductNotifications();
  PollProductNotifications();
}

void AccountSide::PersistAccountDisplay(const std::string& issuer, const std::string& subject, const std::string& name,
                                const std::string& email) {
  const application::Preferences& cur = state_.Preferences;
  application::Preferences next = cur.WithAccountDisplay(issuer, subject, name, email);
  // ApplySession comes here after each sign-in or refresh, so unchanged values must not cause
  // another save. Four empty strings, as passed after a sign-out, forget the account.
  if (next.AccountIssuer == cur.AccountIssuer && next.AccountSubject == cur.AccountSubject &&
      next.AccountName == cur.AccountName && next.AccountEmail == cur.AccountEmail) {
    return;
  }
  SavePreferences(next);
}

// Leaves Phase, Credential and the error pair to the caller; FinishAccount has set them before
// this call.
void AccountSide::ClearAccountProfile() {
  SuspendProductNotifications();
  SuspendUsageUpload();
  AccountView& a = state_.Account;
  a.Subject.clear();
  a.Name.clear();
  a.Email.clear();
  a.Picture.clear();
  a.PictureData.clear();
  a.Locale.clear();
  a.HostedSync = false;
  a.UsageSharing.clear();
  a.UsageLoading = false;
  a.UsageSaving = false;
}

void AccountSide::FinishSignOut(const account::SignOutResult& result, const support::Err& err) {
  maintenance_.next = {};
  AccountSignOut record;
  record.Attempted = true;
  record.RefreshTokenDeleted = result.RefreshTokenDeleted;
  record.RevokeAttempted = result.RevokeAttempted;
  record.Revoked = result.Revoked;
  if (const accounterror::Error* e = accounterror::FirstError(result.RevokeError)) record.RevokeDetail = e->Detail();
  // If the service still holds a session, the view goes back to signed in, with the record of the
  // attempt and its error.
  if (auto s = ServiceSession()) {
    ApplySession("signed_in", *s);
    state_.Account.SignOut = record;
    SetErrorPair(err);
    return;
  }
  PersistAccountDisplay("", "", "", "");
  const AccountView& old = state_.Account;
  // Starting from a fresh view resets everything that is not copied here. The copied fields are
  // the ones the constructor derives from the options, so a new field of that kind must be added
  // here or a sign-out loses it.
  AccountView fresh;
  fresh.Issuer = old.Issuer;
  fresh.IssuerHost = old.IssuerHost;
  fresh.Portal = old.Portal;
  fresh.Disabled = old.Disabled;
  fresh.WaitlistDisabled = old.WaitlistDisabled;
  fresh.Phase = "signed_out";
  fresh.SignOut = record;
  // Comes after the copies because old refers to this same object, and before SetErrorPair, whose
  // fields it would otherwise wipe.
  state_.Account = fresh;
  if (err) SetErrorPair(err);
}

void AccountSide::FinishWaitlist(const account::WaitlistResult& result, const support::Err& err) {
  // The initialiser is positional and depends on the order of the fields in AccountWaitlist.
  AccountWaitlist w{result.Status, result.EntryID, result.Code, result.HTTPStatus};
  if (err) {
    SetErrorPair(err);
    // Uses the code that SetErrorPair has just written, so the two must stay in this order. Values
    // given by the service are kept.
    if (w.Code.empty()) w.Code = state_.Account.ErrorCode;
    if (w.Phase.empty()) w.Phase = "error";
  }
  state_.Account.Waitlist = w;
}

void AccountSide::LoadUsageSharing() {
  if (!accounts_ || state_.Account.Disabled || options_.Offline || options_.Harness) return;
  std::uint64_t generation = AccountGeneration();
  std::string subject = state_.Account.Subject;
  state_.Account.UsageLoading = true;
  std::weak_ptr<int> alive = alive_;
  Spawn([this, alive, generation, subject] {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 30s);
    auto result = accounts_->ReadUsageConsent(ctx);
    cancel();
    Post([this, alive, generation, subject, result] {
      // The answer belongs to the subject captured at the start, so it is dropped after a change
      // of subject or once a newer account call has begun.
      if (!alive.lock() || !AccountLive(generation) || state_.Account.Subject != subject) return;
      AccountView& a = state_.Account;
      a.UsageLoading = false;
      if (!result) {
        SetErrorPair(result.error());
        return;
      }
      const account::UsageConsent& consent = result->second;
      // Accepted counts only when Decided is set; without a decision the view says undecided.
      a.UsageSharing = !consent.Decided ? "undecided" : consent.Accepted ? "shared" : "not_shared";
      ConfigureUsageUpload(result->first);
    });
  });
}

void AccountSide::SetUsageSharing(bool on) {
  AccountView& a = state_.Account;
  // One save at a time: a second request during a running one is ignored, not queued.
  if (!accounts_ || a.Subject.empty() || a.UsageSaving) return;
  if (a.Phase != "signed_in" && a.Phase != "refreshing" && a.Phase != "signing_out") return;
  std::uint64_t generation = AccountGeneration();
  std::string subject = a.Subject;
  a.UsageSaving = true;
  std::weak_ptr<int> alive = alive_;
  Spawn([this, alive, generation, subject, on] {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 30s);
    auto result = accounts_->RecordUsageConsent(ctx, on);
    cancel();
    Post([this, alive, generation, subject, result, on] {
      if (!alive.lock() || !AccountLive(generation) || state_.Account.Subject != subject) return;
      state_.Account.UsageSaving = false;
      if (!result) {
        SetErrorPair(result.error());
        return;
      }
      // The view changes only after the service has recorded the choice, so a failure leaves the
      // former value with the error beside it.
      state_.Account.UsageSharing = on ? "shared" : "not_shared";
      // Cleared before ConfigureUsageUpload, so that call does not find a token denied under the
      // earlier choice.
      upload_.deniedToken.clear();
      ConfigureUsageUpload(*result);
    });
  });
}

void AccountSide::LoadAccountPicture(const std::string& address) {
  if (address.rfind("https://", 0) != 0) return;
  std::weak_ptr<int> alive = alive_;
  platform::HttpClientOptions general = options_.GeneralHTTP ? options_.GeneralHTTP->Options() : platform::HttpClientOptions{};
  // The address is captured by copy: the parameter refers to the Picture field, which may change
  // while the download runs.
  Spawn([this, alive, general, address] {
    // The 15 seconds cover the whole download, redirects included.
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 15s);
    auto bytes = DownloadPicture(ctx, general, address);
    cancel();
    // A failed download is dropped without an error in the view; PictureData just stays empty.
    if (!bytes) return;
    Post([this, alive, address, data = std::move(*bytes)] {
      // Compares the address and not the generation, so a refresh that keeps the same picture does
      // not throw the download away.
      if (alive.lock() && state_.Account.Picture == address) state_.Account.PictureData = data;
    });
  });
}

}  // namespace tovami::bootstrap
