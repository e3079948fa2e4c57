#include "core/application/edit_tracker.h"

#include <condition_variable>
#include <optional>

#include "core/support/context.h"
#include "core/support/text.h"

namespace tovami::application {

struct EditTracker::Tracking {
  std::shared_ptr<ports::FieldReader> reader;
  contracts::TargetToken token;
  contracts::Identity identity;
  std::string inserted;

  // The one-slot settle queue and the ticker's one pending tick.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<EditSettlement> settle;
  std::optional<support::TimePoint> tick;

  void Offer(const EditSettlement& s) {
    {
      std::lock_guard lock(mu);
      if (settle) return;  // the slot is taken: nothing more happens
      settle = s;
    }
    cv.notify_all();
  }
  // Like a ticker, a tick that was not taken yet is enough.
  void Tick(support::TimePoint at) {
    {
      std::lock_guard lock(mu);
      if (!tick) tick = at;
    }
    cv.notify_all();
  }
  // The settlement when one was offered, else the time of the next tick.
  std::pair<std::optional<EditSettlement>, support::TimePoint> Next() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return settle || tick; });
    if (settle) return {settle, {}};
    support::TimePoint at = *tick;
    tick.reset();
    return {std::nullopt, at};
  }
};

struct EditTracker::Answer {
  ports::FieldRead read;
  support::Err err;
};

EditTracker::~EditTracker() {
  Settle();
  Wait();
  reads_.Wait();
}

void EditTracker::Track(std::shared_ptr<ports::FieldReader> reader, const contracts::TargetToken& token,
                        const contracts::Identity& identity, const std::string& inserted) {
  Settle();
  auto watch = std::make_shared<Tracking>();
  watch->reader = std::move(reader);
  watch->token = token;
  watch->identity = identity;
  watch->inserted = inserted;
  {
    std::lock_guard lock(mu_);
    current_ = watch;
  }
  workers_.Go([this, watch] { Run(watch); });
}

void EditTracker::Settle() {
  std::shared_ptr<Tracking> watch;
  {
    std::lock_guard lock(mu_);
    watch = std::move(current_);
    current_.reset();
  }
  if (watch) watch->Offer(kSettleNextDictation);
}

void EditTracker::Wait() { workers_.Wait(); }

EditTracker::Answer EditTracker::Read(const std::shared_ptr<Tracking>& watch, support::Clock& clock) {
  // Independent of any dictation: the dictation is complete by now.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock, kReadDeadline);
  auto slot = std::make_shared<support::BoundedQueue<Answer>>(1);
  reads_.Go([reader = watch->reader, token = watch->token, ctx = ctx, slot] {
    auto read = reader->ReadField(ctx, token);
    slot->TryPush(read ? Answer{*read, nullptr} : Answer{{}, read.error()});
  });
  std::optional<Answer> got = slot->Pop(ctx);
  // An answer that came together with the deadline still counts.
  if (!got) got = slot->TryPop();
  support::Err late = ctx.Error();
  cancel();
  if (!got) return Answer{{}, late ? late : support::DeadlineExceeded()};
  return *got;
}

void EditTracker::Run(const std::shared_ptr<Tracking>& watch) {
  support::Clock& clk = Clock();
  const support::TimePoint start = clk.Now();
  const support::Duration poll = Poll > support::Duration::zero() ? Poll : kDefaultPoll;
  const support::Duration idle = Idle > support::Duration::zero() ? Idle : kDefaultIdle;
  const support::Duration max = Max > support::Duration::zero() ? Max : kDefaultMax;
  std::unique_ptr<support::Timer> ticker = support::Every(clk, poll, [watch, &clk] { watch->Tick(clk.Now()); });

  std::optional<std::string> baseline;
  std::string last;
  support::TimePoint last_change = start;
  int consecutive = 0;
  EditReport report;
  report.Identity = watch->identity;
  EditSettlement settlement;
  while (settlement.empty()) {
    auto [settle, tick] = watch->Next();
    if (settle) {
      settlement = *settle;
      break;
    }
    // Times are those of the tick, so a slow read does not move the limits.
    const support::TimePoint now = tick;
    Answer answer = Read(watch, clk);
    ++report.Reads;
    if (answer.err) {
      ++report.Failures;
      if (++consecutive >= 3) settlement = kSettleAbandoned;
      continue;
    }
    consecutive = 0;
    const ports::FieldRead& field = answer.read;
    if (!baseline) {
      if (field.Text.find(watch->inserted) != std::string::npos) {
        baseline = field.Text;
        last = field.Text;
        last_change = now;
      } else if (!field.Focused || now - start > kBaselineWait) {
        settlement = kSettleNoBaseline;
      }
    } else if (!field.Focused) {
      settlement = kSettleFocusLost;
    } else if (support::TrimSpace(field.Text).empty()) {
      settlement = kSettleCleared;  // the blank text never becomes the last one
    } else {
      if (field.Text != last) {
        last = field.Text;
        last_change = now;
      }
      if (now - last_change >= idle) {
        settlement = kSettleIdle;
      } else if (now - start >= max) {
        settlement = kSettleMaxTime;
      }
    }
  }
  if (baseline && settlement != kSettleAbandoned) {
    report.Outcome = domain::ExtractCorrections(watch->inserted, *baseline, last, Segmenter.get());
  }
  if (settlement == kSettleNextDictation && !baseline) settlement = kSettleNoBaseline;
  report.Settlement = settlement;

  ticker->Stop();
  {
    std::lock_guard lock(mu_);
    if (current_ == watch) current_.reset();
  }
  if (Report) Report(report);
  watch->reader->Release(watch->token);
}

}  // namespace tovami::application
