// Handing the user's vocabulary to the text service: one exchange, and the delivery task that
// keeps the current client holding the desired list.
#include <chrono>
#include <limits>

#include "core/domain/vocabulary.h"
#include "desktop/infrastructure/imebridge/ime.h"

namespace tovami::imebridge {

using namespace std::chrono_literals;

namespace {

// Compared with the dumped size of a line holding the op and the terms; the line that is sent also
// carries the request, revision and activation.
constexpr std::size_t kMaxPublishBytes = 1044480;

// Passes the terms through the domain's own rules as user-approved entries and returns the list in
// the form they give it. The list is accepted whole or not at all: if three terms go in and two
// come out, the call fails instead of quietly losing one.
Result<std::vector<domain::KeyboardTerm>> Canonical(const std::vector<domain::KeyboardTerm>& terms) {
  if (terms.size() > domain::kMaxKeyboardTerms) return support::Fail(ErrVocabularyBudget());
  std::vector<domain::MemoryEntry> entries;
  entries.reserve(terms.size());
  for (const auto& t : terms) {
    if (t.Reading.empty()) return support::Fail(ErrVocabularyBudget());
    domain::MemoryEntry e;
    e.ID = t.ID;
    e.To = t.Text;
    e.KeyboardPinyin = t.Reading;
    e.Origin = domain::MemoryOrigin::kUserApproved;
    entries.push_back(std::move(e));
  }
  auto list = domain::KeyboardTerms(entries);
  if (!list || list->size() != terms.size()) return support::Fail(ErrVocabularyBudget());
  nlohmann::ordered_json line = {{"op", "vocabulary_publish"}, {"terms", nlohmann::ordered_json::array()}};
  for (const auto& t : *list) line["terms"].push_back({{"id", t.ID}, {"text", t.Text}, {"reading", t.Reading}});
  if (DumpSafe(line).size() > kMaxPublishBytes) return support::Fail(ErrVocabularyBudget());
  return list;
}

}  // namespace

// Shared by SetKeyboardVocabulary and the delivery task. The context and stop are set before the
// task starts; the other fields change under mu_. cancel_attempt is filled while an exchange runs,
// and observer counts the Set calls, so that setting the same list again still earns a report.
struct IME::Delivery {
  std::optional<std::vector<domain::KeyboardTerm>> desired;
  support::Context ctx = Context::Background();
  support::CancelFunc stop;
  std::optional<support::CancelFunc> cancel_attempt;
  std::function<void(Err)> report;
  std::uint64_t observer = 0;
};

// The caller holds mu_. An empty reply releases the step that is waiting, which then finds
// vocabulary_ no longer its own and returns ErrOwnershipChanged. The waiter has its own shared
// pointer, so the exchange outlives the reset.
void IME::AbortVocabularyLocked() {
  if (!vocabulary_) return;
  if (!vocabulary_->reply) vocabulary_->reply = Message{};
  vocabulary_->op.clear();
  vocabulary_.reset();
  cv_.notify_all();
}

Err IME::VocabularyStep(const Context& ctx, const std::shared_ptr<Exchange>& exchange, Message line,
                        const std::string& awaited, Message& reply) {
  auto reg = Watch(ctx);
  std::unique_lock lock(mu_);
  auto current = [&] { return vocabulary_ == exchange && peer_ && peer_->Alive() && !updating_ && token_.empty(); };
  if (!current()) return ErrOwnershipChanged();
  // Set before sending, and the old reply cleared, so that the answer to the query cannot pass for
  // the answer to the publish.
  exchange->op = awaited;
  exchange->reply.reset();
  line.Request = exchange->request;
  if (Err err = SendLocked(ctx, line)) return err;
  // The hour is a formal bound; the caller's context, three seconds in SyncKeyboardVocabulary,
  // ends the wait long before.
  if (Err err = WaitLocked(lock, ctx, support::Clock::Real().Now() + 1h, [&] { return exchange->reply.has_value(); })) {
    return err;
  }
  // Checked again because the client or the session may have changed during the wait.
  if (!current() || !exchange->reply || exchange->reply->Op != awaited) return ErrOwnershipChanged();
  if (exchange->reply->Status == "busy") return ErrVocabularyBusy();
  if (exchange->reply->Status != "ok") return ErrVocabularyRejected();
  reply = *exchange->reply;
  return nullptr;
}

Err IME::SyncKeyboardVocabulary(const Context& ctx, const std::vector<domain::KeyboardTerm>& terms) {
  auto list = Canonical(terms);
  if (!list) return list.error();
  // One limit of three seconds covers the wait for verification and both steps together.
  auto [bounded, cancel] = support::WithTimeout(ctx, support::Clock::Real(), 3s);
  struct CancelOnExit {
    support::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  if (Err err = WaitForClientVerification(bounded)) return err;
  auto exchange = std::make_shared<Exchange>();
  {
    std::lock_guard lock(mu_);
    // An exchange needs an active, capable client with no dictation target held. A vocabulary_
    // that is already set means another exchange is running, so there is one at a time.
    if (closed_ || updating_ || !conn_ || activation_.empty() || !token_.empty() || vocabulary_ ||
        !vocabulary_capable_) {
      return ErrVocabularyBusy();
    }
    if (!ClientTrustedLocked()) return ErrArtifactUnverified();
    // Refuses instead of letting the request number wrap round to 0 and repeat.
    if (vocabulary_request_ == std::numeric_limits<std::uint64_t>::max()) return ErrVocabularyBusy();
    exchange->request = ++vocabulary_request_;
    vocabulary_ = exchange;
  }
  auto run = [&, &bounded = bounded]() -> Err {
    Message query;
    query.Op = "vocabulary_query";
    Message state;
    if (Err err = VocabularyStep(bounded, exchange, query, "vocabulary_state", state)) return err;
    const std::uint64_t held = state.VocabularyRevision;
    if (held == std::numeric_limits<std::uint64_t>::max()) return ErrVocabularyRejected();
    Message publish;
    publish.Op = "vocabulary_publish";
    // The client names the revision it holds and the new list takes the next one: 7 held gives 8
    // published. The answer must name 8 as well, or the snapshot counts as rejected. The check
    // above keeps the sum from wrapping.
    publish.VocabularyRevision = held + 1;
    publish.Terms = *list;
    Message published;
    if (Err err = VocabularyStep(bounded, exchange, publish, "vocabulary_published", published)) return err;
    if (published.VocabularyRevision != held + 1) return ErrVocabularyRejected();
    return nullptr;
  };
  Err result = run();
  {
    std::lock_guard lock(mu_);
    // After an abort another call may have installed its own exchange, which must not be cleared
    // here.
    if (vocabulary_ == exchange) vocabulary_.reset();
  }
  return result;
}

// Records the wanted list and returns without waiting for delivery; the result goes to report
// later. The first call starts the task, and later calls replace the list and the callback.
Err IME::SetKeyboardVocabulary(const std::vector<domain::KeyboardTerm>& terms, std::function<void(Err)> report) {
  auto list = Canonical(terms);
  if (!list) return list.error();
  std::optional<support::CancelFunc> cancel_attempt;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrVocabularyBusy();
    if (!vocabulary_delivery_) {
      auto delivery = std::make_shared<Delivery>();
      auto [ctx, stop] = support::WithCancel(Context::Background());
      delivery->ctx = ctx;
      delivery->stop = stop;
      vocabulary_delivery_ = delivery;
      tasks_.Go([this, delivery] { DeliverVocabulary(delivery); });
    }
    auto& d = *vocabulary_delivery_;
    d.report = std::move(report);
    ++d.observer;
    SignalLocked();
    // The same list again leaves a running attempt alone; the raised observer is enough to get the
    // new callback its report.
    if (d.desired && *d.desired == *list) return nullptr;
    d.desired = std::move(*list);
    cancel_attempt = d.cancel_attempt;
    SignalLocked();
  }
  // Cancelled outside the lock: the attempt's waiters take it when they wake.
  if (cancel_attempt) (*cancel_attempt)();
  return nullptr;
}

void IME::StopDelivery(const std::shared_ptr<Delivery>& delivery) {
  if (delivery) delivery->stop();
}

// Sends the list when it, the admission or the activation differs from the last success, so a new
// client gets it again. A failed attempt is retried, and when nothing can be sent the task sleeps
// until the state changes.
void IME::DeliverVocabulary(std::shared_ptr<Delivery> d) {
  std::optional<std::vector<domain::KeyboardTerm>> last_success;
  std::uint64_t success_admission = 0;
  std::string success_activation;
  std::optional<std::vector<domain::KeyboardTerm>> last_reported;
  std::string last_error;
  std::uint64_t last_observer = 0;
  auto reg = Watch(d->ctx);
  for (;;) {
    std::unique_lock lock(mu_);
    if (closed_ || d->ctx.Done()) return;
    const bool ready = d->desired && conn_ && client_verified_ && vocabulary_capable_ && !activation_.empty() &&
                       !updating_ && token_.empty();
    // desired can be read here without a check: last_success is filled after a delivery, and
    // desired is not emptied once set.
    const bool due = !last_success || *last_success != *d->desired || success_admission != published_admission_ ||
                     success_activation != activation_;
    if (ready && !due && d->observer != last_observer) {
      auto report = d->report;
      last_observer = d->observer;
      // The callback runs without the lock, so it may call SetKeyboardVocabulary itself.
      lock.unlock();
      if (report) report(nullptr);
      continue;
    }
    if (ready && due) {
      auto desired = *d->desired;
      // Noted before the exchange. If the client changes meanwhile, the success is booked to the
      // old one and the list is due again.
      const std::uint64_t admission = published_admission_;
      const std::string activation = activation_;
      auto [attempt, cancel] = support::WithCancel(d->ctx);
      d->cancel_attempt = cancel;
      lock.unlock();
      Err err = SyncKeyboardVocabulary(attempt, desired);
      cancel();
      lock.lock();
      d->cancel_attempt.reset();
      if (closed_ || d->ctx.Done()) return;
      // A newer list arrived during the attempt, so this result is dropped without a report.
      if (!d->desired || *d->desired != desired) continue;
      auto report = d->report;
      const std::uint64_t observer = d->observer;
      // Read before the lock is released, so a change made while report runs ends the wait below
      // at once.
      const std::uint64_t changes = changes_;
      lock.unlock();
      const std::string text = support::MessageOf(err);
      // A failure that repeats with every retry is reported once, until the text, the list or the
      // observer changes.
      if (text != last_error || !last_reported || *last_reported != desired || observer != last_observer) {
        if (report) report(err);
        last_error = text;
        last_reported = desired;
      }
      last_observer = observer;
      if (!err) {
        last_success = desired;
        success_admission = admission;
        success_activation = activation;
        continue;
      }
      lock.lock();
      // Tries again after a second, or sooner if something changes.
      WaitLocked(lock, d->ctx, support::Clock::Real().Now() + 1s, [&] { return changes_ != changes; });
      continue;
    }
    const std::uint64_t changes = changes_;
    WaitLocked(lock, d->ctx, support::Clock::Real().Now() + 1h, [&] { return changes_ != changes; });
  }
}

}  // namespace tovami::imebridge
