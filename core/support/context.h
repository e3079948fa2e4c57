// Cancellation contexts: every blocking call takes one. A context is done when it is cancelled,
// when its deadline passes or when its parent is done; its error then says which.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::support {

// The error of a context that was cancelled, or whose deadline passed.
class ContextError : public ErrorBase {
 public:
  enum class Kind { kCancelled, kDeadlineExceeded };
  explicit ContextError(Kind kind) : kind_(kind) {}
  Kind Reason() const { return kind_; }
  std::string Message() const override;
  bool Is(const ErrorBase& target) const override;

 private:
  Kind kind_;
};

// Shared values, so that callers can test with IsIn(err, *Cancelled()).
const Err& Cancelled();
const Err& DeadlineExceeded();
bool IsCancelled(const Err& err);
bool IsDeadlineExceeded(const Err& err);

class Context {
 public:
  // Never done.
  static Context Background();

  bool Done() const;
  // Null while not done; then Cancelled() or DeadlineExceeded().
  Err Error() const;
  // Why it was cancelled: the cause given to the cancel function, else Error().
  Err Cause() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done; WaitFor gives up after a real-time `timeout` and says whether done.
  void Wait() const;
  bool WaitFor(Duration timeout) const;

  // Runs `fn` once when the context is done (at once, on this thread, when it already is).
  // The callback runs on the thread that cancels, so it must be short. Destroying the
  // registration removes a callback that has not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline);
  std::shared_ptr<State> s_;
};

// Cancels its context (with an optional cause); safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Err cause = nullptr) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done at `deadline` by `clock`, or earlier when the parent has an earlier one.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout);

// Waits `delay` by `clock`; false (and early) when the context is done first.
bool Sleep(const Context& ctx, Clock& clock, Duration delay);

}  // namespace tovami::support
