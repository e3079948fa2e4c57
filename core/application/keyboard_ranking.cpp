/*
 * Runs ranking requests one at a time on a worker thread and hands back each outcome through a
 * one-slot queue. Submit stores a request as pending and wakes Run, which takes it, waits out the
 * debounce, calls the ranker and delivers. A ticket raised by Submit, Freeze and Close marks older
 * work as stale; mu_ guards the ticket, the flags, the pending work and the current request. The
 * lock is released while the ranker runs, so the outcome is checked against the current state
 * before delivery.
 */
#include "core/application/keyboard_ranking.h"

#include <unordered_set>

namespace tovami::application {
namespace {

std::vector<domain::Candidate> Plain(const std::vector<domain::KeyboardCandidate>& candidates) {
  return {candidates.begin(), candidates.end()};
}

}  // namespace

const support::Err& ErrInvalidKeyboardRankingConfiguration() {
  static const support::Err e = support::NewError("invalid keyboard ranking configuration");
  return e;
}
const support::Err& ErrKeyboardRankerClosed() {
  static const support::Err e = support::NewError("keyboard ranker closed");
  return e;
}
const support::Err& ErrStaleKeyboardRanking() {
  static const support::Err e = support::NewError("stale or invalid keyboard ranking");
  return e;
}

// Rebuilds the order the domain gives when only the eligible candidates follow the ranker, and
// accepts the ranking if it matches ID by ID. With a and b in the first span and c outside it, b,
// a, c passes; a, c, b yields the preference a, b, whose domain order differs, so it is refused.
bool ValidKeyboardOrder(const std::vector<domain::RankedCandidate>& ranked,
                        const contracts::KeyboardRankRequest& request) {
  const auto& candidates = request.Candidates;
  if (candidates.empty()) return false;
  std::unordered_set<std::string> eligible;
  for (const auto& c : candidates) {
    if (domain::KeyboardRankEligible(candidates.front(), c)) eligible.insert(c.ID);
  }
  std::vector<std::string> preferred;
  for (const auto& r : ranked) {
    if (eligible.count(r.ID)) preferred.push_back(r.ID);
  }
  auto ordered = domain::OrderKeyboardCandidates(candidates, preferred);
  if (!ordered || ordered->size() != ranked.size()) return false;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if ((*ordered)[i].ID != ranked[i].ID) return false;
  }
  return domain::ValidateRanking(Plain(candidates), ranked) == nullptr;
}

support::Result<std::unique_ptr<KeyboardRanking>> KeyboardRanking::New(std::shared_ptr<ports::KeyboardRanker> ranker,
                                                                       support::Duration budget,
                                                                       support::Duration debounce,
                                                                       support::Clock& clock) {
  if (!ranker || budget <= support::Duration::zero() || debounce < support::Duration::zero()) {
    return support::Fail(ErrInvalidKeyboardRankingConfiguration());
  }
  std::unique_ptr<KeyboardRanking> k(new KeyboardRanking(std::move(ranker), budget, debounce, clock));
  KeyboardRanking* self = k.get();
  // The raw pointer stays valid because the object does not move with its unique_ptr and the
  // destructor waits for the worker.
  k->worker_.Go([self] { self->Run(); });
  return k;
}

KeyboardRanking::KeyboardRanking(std::shared_ptr<ports::KeyboardRanker> ranker, support::Duration budget,
                                 support::Duration debounce, support::Clock& clock)
    : ranker_(std::move(ranker)),
      budget_(budget),
      debounce_(debounce),
      clock_(clock),
      done_(support::WithCancel(support::Context::Background())) {}

KeyboardRanking::~KeyboardRanking() {
  // Close must come first: it ends the worker's wait for new requests, without which Wait would
  // not return.
  Close();
  worker_.Wait();
}

void KeyboardRanking::Deliver(const KeyboardRankAnswer& answer, KeyboardRankOutcome outcome) {
  answer->TryPush(std::move(outcome));
  answer->Close();
}

// Called with mu_ held. Raising the ticket makes earlier outcomes inapplicable. A running ranker
// is told to stop and its outcome still comes from Run, while a pending request is answered here
// because Run will not see it.
void KeyboardRanking::InvalidateLocked() {
  ++ticket_;
  if (cancel_) (*cancel_)();
  if (pending_) {
    Deliver(pending_->answer, KeyboardRankOutcome{pending_->ticket, {}, support::Cancelled()});
    pending_.reset();
  }
}

KeyboardRankAnswer KeyboardRanking::Submit(const contracts::KeyboardRankRequest& request) {
  auto answer = std::make_shared<support::BoundedQueue<KeyboardRankOutcome>>(1);
  std::lock_guard lock(mu_);
  if (closed_) {
    Deliver(answer, KeyboardRankOutcome{0, {}, ErrKeyboardRankerClosed()});
    return answer;
  }
  // Has to come before ticket_ is copied into the new work, which must carry the raised number.
  // The first request gets ticket 1, so 0 stays free for refused ones.
  InvalidateLocked();
  current_ = request;  // its own copy of the candidates
  frozen_ = false;
  pending_ = Work{ticket_, request, answer};
  wake_.Notify();
  return answer;
}

void KeyboardRanking::Freeze() {
  std::lock_guard lock(mu_);
  InvalidateLocked();
  frozen_ = true;
}

void KeyboardRanking::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  InvalidateLocked();
  closed_ = true;
  done_.second();
}

bool KeyboardRanking::CanApply(const KeyboardRankOutcome& outcome) {
  std::lock_guard lock(mu_);
  return CanApplyLocked(outcome);
}

bool KeyboardRanking::CanApplyLocked(const KeyboardRankOutcome& outcome) const {
  const contracts::KeyboardRankResult& result = outcome.Result;
  const contracts::KeyboardRankRequest& request = current_;
  if (closed_ || frozen_ || outcome.Err || outcome.Ticket != ticket_ || !(result.Identity == request.Identity) ||
      result.Revision != request.Revision) {
    return false;
  }
  if (!result.Completion) {
    if (request.AllowOrdering) return ValidKeyboardOrder(result.Candidates, request);
    // Without permission to order, the result must still be a valid ranking of the candidates, but
    // behind the front its order is not compared with the spans.
    if (domain::ValidateRanking(Plain(request.Candidates), result.Candidates) != nullptr) return false;
    // Only a candidate of the first candidate's span may come to the front.
    for (const auto& c : request.Candidates) {
      if (c.ID == result.Candidates.front().ID) return domain::KeyboardRankEligible(request.Candidates.front(), c);
    }
    return false;
  }
  if (!request.AllowCompletion || request.Candidates.empty()) return false;
  const auto& first = request.Candidates.front();
  // The span is counted in bytes of the input: for "nihao" the first candidate must run from 0 to
  // 5.
  if (first.Start != 0 || first.End != static_cast<std::int64_t>(request.Input.size())) return false;
  if (!result.Candidates.empty() && (!request.AllowOrdering || !ValidKeyboardOrder(result.Candidates, request))) {
    return false;
  }
  return domain::ValidKeyboardCompletion(*result.Completion, request.Input);
}

void KeyboardRanking::Run() {
  for (;;) {
    bool woken = wake_.Wait(done_.first);
    if (!woken || done_.first.Done()) return;
    // Keep taking work that arrived while the last request ran.
    for (;;) {
      std::unique_lock lock(mu_);
      if (!pending_ || closed_) break;
      Work work = std::move(*pending_);
      pending_.reset();
      // The budget starts before the debounce, so both count against it. Storing cancel lets
      // Submit, Freeze and Close stop this run.
      auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, budget_);
      cancel_ = cancel;
      lock.unlock();

      KeyboardRankOutcome outcome{work.ticket, {}, nullptr};
      bool debounced = debounce_ > support::Duration::zero() ? support::Sleep(ctx, clock_, debounce_) : !ctx.Done();
      if (!debounced) {
        outcome.Err = ctx.Error();
      } else {
        auto ranked = ranker_->RankKeyboard(ctx, work.request);
        if (ranked) outcome.Result = std::move(*ranked);
        else outcome.Err = ranked.error();
      }
      // Read before cancel(), which would otherwise make a good result look cancelled. It also
      // overrides a result from a ranker that ignored the end of its context.
      if (support::Err err = ctx.Error()) outcome.Err = err;
      cancel();

      lock.lock();
      // Catches a request that was replaced between the context check and this lock.
      if (!outcome.Err && !CanApplyLocked(outcome)) outcome.Err = ErrStaleKeyboardRanking();
      Deliver(work.answer, std::move(outcome));
      cancel_.reset();
    }
  }
}

}  // namespace tovami::application
