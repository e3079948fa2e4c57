// Schedules the input method's ranking requests over one ranker: at most one request waits and
// one runs, a newer request replaces and cancels older ones, an optional debounce comes before
// the ranker is called, each request has a time budget, and an answer is checked against the
// request that is current when it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/contracts/contracts.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/sync.h"

namespace tovami::application {

struct KeyboardRankOutcome {
  std::uint64_t Ticket = 0;
  contracts::KeyboardRankResult Result;
  support::Err Err;  // none when the result may be applied
};

// Delivers exactly one outcome and is then closed.
using KeyboardRankAnswer = std::shared_ptr<support::BoundedQueue<KeyboardRankOutcome>>;

const support::Err& ErrInvalidKeyboardRankingConfiguration();  // "invalid keyboard ranking configuration"
const support::Err& ErrKeyboardRankerClosed();                 // "keyboard ranker closed"
const support::Err& ErrStaleKeyboardRanking();                 // "stale or invalid keyboard ranking"

// Whether a ranker's order keeps every candidate outside the first candidate's span where the
// domain's own ordering puts it.
bool ValidKeyboardOrder(const std::vector<domain::RankedCandidate>& ranked,
                        const contracts::KeyboardRankRequest& request);

class KeyboardRanking {
 public:
  // Budget positive, debounce zero or positive. Starts the worker.
  static support::Result<std::unique_ptr<KeyboardRanking>> New(std::shared_ptr<ports::KeyboardRanker> ranker,
                                                                support::Duration budget,
                                                                support::Duration debounce,
                                                                support::Clock& clock = support::Clock::Real());
  // Closes and waits for the worker.
  ~KeyboardRanking();
  KeyboardRanking(const KeyboardRanking&) = delete;
  KeyboardRanking& operator=(const KeyboardRanking&) = delete;

  KeyboardRankAnswer Submit(const contracts::KeyboardRankRequest& request);
  // Drops pending and running work and refuses results until the next Submit.
  void Freeze();
  // For good; the worker ends after the request it is running.
  void Close();
  bool CanApply(const KeyboardRankOutcome& outcome);

 private:
  struct Work {
    std::uint64_t ticket = 0;
    contracts::KeyboardRankRequest request;
    KeyboardRankAnswer answer;
  };

  KeyboardRanking(std::shared_ptr<ports::KeyboardRanker> ranker, support::Duration budget, support::Duration debounce,
                  support::Clock& clock);
  void Run();
  void InvalidateLocked();
  bool CanApplyLocked(const KeyboardRankOutcome& outcome) const;
  static void Deliver(const KeyboardRankAnswer& answer, KeyboardRankOutcome outcome);

  std::mutex mu_;
  std::shared_ptr<ports::KeyboardRanker> ranker_;
  const support::Duration budget_;
  const support::Duration debounce_;
  support::Clock& clock_;
  support::Signal wake_;
  // Done when the scheduler closes.
  std::pair<support::Context, support::CancelFunc> done_;
  std::optional<Work> pending_;
  std::optional<support::CancelFunc> cancel_;
  contracts::KeyboardRankRequest current_;
  std::uint64_t ticket_ = 0;
  bool closed_ = false;
  bool frozen_ = false;
  support::TaskGroup worker_;
};

}  // namespace tovami::application
