/*
 * Takes notifications from fetch to click for the session last given to Configure. Poll fetches
 * pages and hands unexpired messages to Submit, which reserves a ledger record, shows the message
 * and lets Received settle its receipt; Activate turns a click into a receipt and, for a link, an
 * opened page. mu_ guards the shared state but is released around network calls and Show, so
 * LiveLocked must confirm the generation before results are written back. Nothing runs until
 * Configure enables it, and Stop is final.
 */
#include "desktop/infrastructure/productnotifications/service.h"

#include <algorithm>
#include <charconv>

namespace tovami::productnotifications {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollSpacing = 60s;
// Covers a whole Poll or Activate, so two fetches and their receipts share 20 seconds.
constexpr auto kCallLimit = 20s;
constexpr std::size_t kMaxRecords = 4096;

bool Ended(const support::Err& err) { return support::IsCancelled(err) || support::IsDeadlineExceeded(err); }

bool SameSession(const Session& a, const Session& b) {
  return a.Issuer == b.Issuer && a.Subject == b.Subject && a.Token == b.Token;
}

support::WallTime Wall(const Time& t) { return storeformat::ToWall(t); }

// The index of "button-<n>" written in its shortest decimal form, or -1.
int ButtonIndex(const std::string& action) {
  constexpr std::string_view kPrefix = "button-";
  if (action.size() <= kPrefix.size() || action.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  std::string_view digits = std::string_view(action).substr(kPrefix.size());
  if (digits.size() > 1 && digits.front() == '0') return -1;
  int n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars reports a number too large for int through ec, and the end check refuses text left
  // over, as in "button-1x".
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  return n;
}

}  // namespace

support::Result<std::unique_ptr<Service>> Service::New(std::shared_ptr<Inbox> inbox, std::shared_ptr<Repository> store,
                                                       std::shared_ptr<Transport> transport, OpenFunc open,
                                                       ChangedFunc changed, support::Clock* clock) {
  if (!inbox || !store || !transport || !open) return support::Fail(ErrPayload());
  auto ledger = store->Load();
  if (!ledger || ValidateLedger(*ledger)) return support::Fail(ErrStore());
  return std::unique_ptr<Service>(new Service(std::move(inbox), std::move(store), std::move(transport),
                                              std::move(open), std::move(changed),
                                              clock ? *clock : support::Clock::Real(), std::move(*ledger)));
}

Service::Service(std::shared_ptr<Inbox> inbox, std::shared_ptr<Repository> store, std::shared_ptr<Transport> transport,
                 OpenFunc open, ChangedFunc changed, support::Clock& clock, Ledger ledger)
    : inbox_(std::move(inbox)), store_(std::move(store)), transport_(std::move(transport)), open_(std::move(open)),
      changed_(std::move(changed)), clock_(clock), ledger_(std::move(ledger)) {
  std::tie(ctx_, cancel_) = support::WithCancel(support::Context::Background());
}

Service::~Service() { Stop(); }

// ctx_ is copied under the lock because Configure replaces it. If that happens just before this
// call, the work gets the new context with an old generation, and the LiveLocked checks end it.
void Service::Bound(const support::Context& caller, Work& w) {
  support::Context base = support::Context::Background();
  {
    std::lock_guard lock(mu_);
    base = ctx_;
  }
  std::tie(w.ctx, w.cancel) = support::WithTimeout(base, clock_, kCallLimit);
  w.caller.reset(new support::Context::Registration(caller.OnDone([cancel = w.cancel] { cancel(); })));
}

bool Service::LiveLocked(std::uint64_t generation, const std::string& key) const {
  return !stopped_ && generation == generation_ && enabled_ && allowed_ && session_.Valid() && session_.Key() == key;
}

// Drops the outcome of overtaken work, so one account's error cannot land in another's status. The
// callback gets a copy after mu_ is released, so it may call CurrentStatus.
void Service::NotifyFor(std::uint64_t generation, const std::string& key, const support::Err& err) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || session_.Key() != key) return;
    status_.AccountKey = key;
    status_.Error = err;
    copy = status_;
  }
  if (changed_) changed_(copy);
}

support::Err Service::SaveLocked() {
  if (store_->Save(ledger_)) return ErrStore();
  return nullptr;
}

void Service::Configure(const Session& session, bool enabled, bool allowed, bool safe) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu_);
    // A change of safe_ alone keeps the generation and running work; Submit reads safe_ again
    // before each new reservation.
    if (SameSession(session, session_) && enabled == enabled_ && allowed == allowed_) {
      safe_ = safe;
      return;
    }
    const std::string old_key = session_.Key();
    const std::string new_key = session.Key();
    if (old_key != new_key) status_ = Status{};
    cancel_();
    ++generation_;
    std::tie(ctx_, cancel_) = support::WithCancel(support::Context::Background());
    next_ = {};
    cursor_.clear();
    busy_ = false;
    // A new token for the same account keeps its notifications. Otherwise the old account's
    // undismissed records leave the screen, including those only reserved, since Show may be
    // running for them.
    if (!(old_key == new_key && enabled && allowed)) {
      for (const auto& [id, r] : ledger_.Records) {
        if (r.Account == old_key && !r.Dismissed) removed.push_back(id);
      }
    }
    session_ = session;
    enabled_ = enabled;
    allowed_ = allowed;
    safe_ = safe;
  }
  for (const std::string& id : removed) transport_->Remove(id);
}

// Moving the generation on makes work in flight fail its next LiveLocked check. Nothing resets
// stopped_, so a later Configure cannot revive the service.
void Service::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cancel_();
  ++generation_;
}

Status Service::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

Ledger Service::CurrentLedger() const {
  std::lock_guard lock(mu_);
  return ledger_;
}

std::string Service::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

support::Err Service::Poll(const support::Context& caller, support::WallTime now) {
  std::string key;
  std::uint64_t generation = 0;
  Session session;
  std::string cursor;
  {
    std::lock_guard lock(mu_);
    key = session_.Key();
    if (busy_ || !LiveLocked(generation_, key) || !safe_ || now < next_) return ErrDeferred();
    generation = generation_;
    session = session_;
    cursor = cursor_;
    busy_ = true;
    // Set before fetching, so a failed poll waits too: after one at 10:00:00 the next runs from
    // 10:01:00, unless Configure resets next_.
    next_ = now + kPollSpacing;
  }
  Work work;
  Bound(caller, work);
  struct Done {
    Service* self;
    Work& work;
    std::uint64_t generation;
    // Configure has already reset busy_ for a newer generation, whose own poll may have set it
    // again, so older work must not clear it. Inner lock scopes end before this takes mu_.
    ~Done() {
      work.cancel();
      std::lock_guard lock(self->mu_);
      if (self->generation_ == generation) self->busy_ = false;
    }
  } done{this, work, generation};

  std::vector<std::string> cursors = {""};
  if (!cursor.empty()) cursors.push_back(cursor);
  std::vector<std::string> next_cursors;
  for (const std::string& c : cursors) {
    auto page = inbox_->Fetch(work.ctx, session, c);
    support::Err err = page ? ValidatePage(*page, now) : page.error();
    if (err) {
      if (!work.ctx.Done()) NotifyFor(generation, key, err);
      return err;
    }
    {
      std::lock_guard lock(mu_);
      if (!LiveLocked(generation, key)) return ErrStale();
    }
    if (!page->Enabled) return nullptr;
    for (const Message& m : page->Items) {
      if (m.ExpiresAt && Wall(*m.ExpiresAt) <= now) continue;
      if (support::Err failed = Submit(work.ctx, generation, key, page->AllowedActionHosts, session, m, now)) {
        // Messages after a failed one wait for a later poll, and the cursor stays where it was.
        // Overtaken, postponed or cancelled work is returned but not reported in the status.
        if (failed != ErrDeferred() && failed != ErrStale() && !Ended(failed)) NotifyFor(generation, key, failed);
        return failed;
      }
    }
    next_cursors.push_back(page->NextCursor.value_or(""));
  }
  std::string stored = next_cursors.back();
  // Each poll reads the first page plus the stored one, so the cursor walks the list and then
  // wraps. If the first page leads to "A" and the stored page "B" is the last, "A" is stored and
  // the walk restarts.
  if (stored.empty() && next_cursors.size() == 2) stored = next_cursors.front();
  {
    std::lock_guard lock(mu_);
    if (LiveLocked(generation, key)) cursor_ = stored;
  }
  NotifyFor(generation, key, nullptr);
  return nullptr;
}

support::Err Service::Submit(const support::Context& ctx, std::uint64_t generation, const std::string& key,
                             const std::vector<std::string>& hosts, const Session& session, const Message& message,
                             support::WallTime now) {
  const std::string native = NativeID(key, message.ID);
  std::string evicted;
  bool resend = false;
  {
    std::lock_guard lock(mu_);
    if (!LiveLocked(generation, key) || ctx.Done()) return ErrStale();
    auto it = ledger_.Records.find(native);
    if (Handled(message.Receipt)) {
      if (it != ledger_.Records.end() && it->second.ReceiptPending) {
        it->second.ReceiptPending = false;
        return SaveLocked();
      }
      return nullptr;
    }
    if (it != ledger_.Records.end()) {
      const Record& r = it->second;
      if (!r.SubmittedAt) {
        // Reserved by a run that ended before showing it: it may or may not be on screen.
        status_.Uncertain = true;
        return nullptr;
      }
      if (!r.ReceiptPending || r.Dismissed) return nullptr;
      // Shown before; only the receipt is still owed.
      resend = true;
    } else {
      if (!safe_) return ErrDeferred();
      std::erase_if(ledger_.Records, [&](const auto& entry) {
        return entry.second.ExpiresAt && Wall(*entry.second.ExpiresAt) < now - 24h;
      });
      // Only a shown record with no receipt owed may make room, the earliest reserved first. Bare
      // reservations and owed receipts are never evicted, so a ledger full of them refuses new
      // messages with ErrStore.
      if (ledger_.Records.size() >= kMaxRecords) {
        auto oldest = ledger_.Records.end();
        for (auto r = ledger_.Records.begin(); r != ledger_.Records.end(); ++r) {
          if (!r->second.SubmittedAt || r->second.ReceiptPending) continue;
          if (oldest == ledger_.Records.end() || Wall(r->second.ReservedAt) < Wall(oldest->second.ReservedAt)) {
            oldest = r;
          }
        }
        if (oldest == ledger_.Records.end()) return ErrStore();
        evicted = oldest->first;
        ledger_.Records.erase(oldest);
      }
      Record r;
      r.Account = key;
      r.MessageID = message.ID;
      r.NativeID = native;
      r.Buttons = message.Buttons;
      r.Hosts = hosts;
      r.ExpiresAt = message.ExpiresAt;
      r.ReservedAt = storeformat::FromWall(now);
      ledger_.Records[native] = r;
      // The reservation must be on disk before Show. If it cannot be saved it is withdrawn and
      // nothing is shown.
      if (SaveLocked()) {
        ledger_.Records.erase(native);
        return ErrStore();
      }
    }
  }
  if (resend) return Received(ctx, generation, key, native, session, message.ID);
  if (!evicted.empty()) transport_->Remove(evicted);
  {
    support::Err shown = transport_->Show(ctx, message, native);
    std::unique_lock lock(mu_);
    // Overtaken or cancelled during Show, so its result no longer counts and the notification is
    // taken down. The status is touched only in the same generation, as it may now describe
    // another account. The record keeps no SubmittedAt, so later polls do not show it.
    if (!LiveLocked(generation, key) || ctx.Done()) {
      if (generation == generation_) status_.Uncertain = true;
      lock.unlock();
      transport_->Remove(native);
      return ErrStale();
    }
    if (shown) {
      ledger_.Records.erase(native);
      if (SaveLocked()) return ErrStore();
      return shown;
    }
    Record& r = ledger_.Records[native];
    r.SubmittedAt = storeformat::FromWall(now);
    r.ReceiptPending = true;
    // The file still holds only the reservation although the message is on screen. This run goes
    // on from memory and can send the receipt; a restart would find the record unsubmitted.
    if (SaveLocked()) {
      status_.Uncertain = true;
      return ErrStore();
    }
  }
  return Received(ctx, generation, key, native, session, message.ID);
}

support::Err Service::Received(const support::Context& ctx, std::uint64_t generation, const std::string& key,
                               const std::string& native_id, const Session& session, const std::string& message_id) {
  auto receipt = inbox_->SendReceipt(ctx, session, message_id, "received", "");
  if (!receipt) return receipt.error();
  if (!receipt->ReceivedAt) return ErrPayload();
  std::lock_guard lock(mu_);
  // Any return before the flag is cleared leaves the receipt owed, and a later Poll sends it again
  // through Submit without showing the message.
  if (!LiveLocked(generation, key) || ctx.Done()) return ErrStale();
  auto it = ledger_.Records.find(native_id);
  if (it == ledger_.Records.end()) return ErrStale();
  it->second.ReceiptPending = false;
  return SaveLocked();
}

// Checks everything against the ledger record before any network call. With two buttons,
// "button-1" picks the second, while "button-2" is refused because 2 is not below the size.
support::Err Service::Activate(const support::Context& caller, const std::string& native_id,
                               const std::string& action, support::WallTime now) {
  std::string key;
  std::uint64_t generation = 0;
  Session session;
  Record record;
  std::string event, action_id, url;
  {
    std::lock_guard lock(mu_);
    key = session_.Key();
    generation = generation_;
    session = session_;
    auto it = ledger_.Records.find(native_id);
    if (!LiveLocked(generation, key) || it == ledger_.Records.end()) return ErrPayload();
    record = it->second;
    if (record.Account != key || record.Dismissed) return ErrPayload();
    if (record.ExpiresAt && Wall(*record.ExpiresAt) <= now) return ErrPayload();
    if (action.empty()) {
      event = "read";
    } else {
      int index = ButtonIndex(action);
      if (index < 0 || static_cast<std::size_t>(index) >= record.Buttons.size()) return ErrPayload();
      const Button& b = record.Buttons[static_cast<std::size_t>(index)];
      if (b.Action == "dismiss") {
        event = "dismissed";
      } else if (b.Action == "open_url" && !ValidateURL(b.URL, record.Hosts)) {
        event = "action";
        action_id = b.ID;
        url = b.URL;
      } else {
        return ErrPayload();
      }
    }
  }
  Work work;
  Bound(caller, work);
  struct CancelAtEnd {
    Work& work;
    ~CancelAtEnd() { work.cancel(); }
  } cancel_at_end{work};
  auto receipt = inbox_->SendReceipt(work.ctx, session, record.MessageID, event, action_id);
  if (!receipt) {
    NotifyFor(generation, key, receipt.error());
    return receipt.error();
  }
  // The server's answer must show the very event that was sent; a successful reply without it
  // changes nothing in the ledger.
  bool confirmed = event == "read"        ? receipt->ReadAt.has_value()
                   : event == "dismissed" ? receipt->DismissedAt.has_value()
                                          : std::find(receipt->ActionIDs.begin(), receipt->ActionIDs.end(),
                                                      action_id) != receipt->ActionIDs.end();
  if (!confirmed) return ErrPayload();
  support::Err failure;
  {
    std::lock_guard lock(mu_);
    auto it = ledger_.Records.find(native_id);
    // Two clicks can both pass the first check while the lock is free. The later one finds
    // Dismissed set here and stops before opening the page again.
    if (!LiveLocked(generation, key) || work.ctx.Done() || it == ledger_.Records.end() || it->second.Dismissed) {
      return ErrStale();
    }
    it->second.ReceiptPending = false;
    it->second.Dismissed = true;
    // Dismissed is saved before the page opens, so a crash in between cannot leave a used
    // notification active. open_ runs with mu_ held because a failure must undo the flag in the
    // same step; it must not call back into this service.
    if (SaveLocked()) {
      failure = ErrStore();
    } else if (!url.empty() && open_(url)) {
      // The page did not open: the notification stays active.
      it->second.Dismissed = false;
      failure = SaveLocked() ? ErrStore() : ErrOpen();
    }
  }
  if (failure) {
    NotifyFor(generation, key, failure);
    return failure;
  }
  transport_->Remove(native_id);
  NotifyFor(generation, key, nullptr);
  return nullptr;
}

}  // namespace tovami::productnotifications
