/*
 * Spreads cancellation from a context to its children through a mutex-guarded state. Finish is the
 * one way a state becomes done, whether called by a cancel function, a deadline timer or the
 * parent's callback, and the first call wins. WithCancel links a child to its parent and
 * WithDeadline adds a timer to that. Timer and parent callbacks hold the child weakly, so they do
 * not keep an abandoned child alive.
 */
#include "core/support/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace tovami::support {

std::string ContextError::Message() const {
  return kind_ == Kind::kCancelled ? "context canceled" : "context deadline exceeded";
}

// Matches by kind, so a separately made error of the same kind counts too.
bool ContextError::Is(const ErrorBase& target) const {
  auto* t = dynamic_cast<const ContextError*>(&target);
  return t != nullptr && t->kind_ == kind_;
}

const Err& Cancelled() {
  static const Err err = Make<ContextError>(ContextError::Kind::kCancelled);
  return err;
}

const Err& DeadlineExceeded() {
  static const Err err = Make<ContextError>(ContextError::Kind::kDeadlineExceeded);
  return err;
}

bool IsCancelled(const Err& err) { return IsIn(err, *Cancelled()); }
bool IsDeadlineExceeded(const Err& err) { return IsIn(err, *DeadlineExceeded()); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Err err;
  Err cause;
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  // Links that keep the parent's callback and the deadline timer alive as long as this state.
  std::unique_ptr<Context::Registration> parent_link;
  std::unique_ptr<Timer> timer;

  ~State() {
    // Destroying a clock's one-shot timer does not cancel it, so it is stopped explicitly.
    if (timer) timer->Stop();
  }

  // Marks the context done once; runs callbacks outside the lock.
  void Finish(Err e, Err why) {
    std::map<uint64_t, std::function<void()>> run;
    std::unique_ptr<Timer> pending;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      // The fallback reads err, not e, which the line above has moved from.
      cause = why ? std::move(why) : err;
      // Swapping the callbacks out makes each run once and lets them run without mu, which they
      // may need to take, for example by calling Done.
      run.swap(callbacks);
      pending = std::move(timer);
    }
    cv.notify_all();
    if (pending) pending->Stop();
    for (auto& [id, fn] : run) fn();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id;
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    // Once Finish has taken the callbacks this erases nothing: the callback still runs, and Reset
    // does not wait for it.
    s->callbacks.erase(impl_->id);
  }
  impl_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> never = std::make_shared<State>();
  return Context(never);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->err != nullptr;
}

Err Context::Error() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Err Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err != nullptr; });
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->err != nullptr; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    // Checking and adding under one lock means a callback is either taken by Finish or run below,
    // never lost between them.
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{s_, id});
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()(Err cause) const {
  if (s_) s_->Finish(Cancelled(), std::move(cause));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  // The captured parent keeps the parent's state alive while the callback is registered. If the
  // parent is already done this runs at once, and the child is done before it is returned.
  auto reg = parent.OnDone([weak, parent] {
    if (auto child = weak.lock()) child->Finish(parent.Error(), parent.Cause());
  });
  {
    std::lock_guard lock(s->mu);
    s->parent_link = std::make_unique<Context::Registration>(std::move(reg));
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent's timer will finish the child in time, so no second timer is set.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  TimePoint now = clock.Now();
  if (deadline <= now) {
    s->Finish(DeadlineExceeded(), nullptr);
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = s;
  auto timer = clock.AfterFunc(deadline - now, [weak] {
    if (auto st = weak.lock()) st->Finish(DeadlineExceeded(), nullptr);
  });
  std::lock_guard lock(s->mu);
  s->timer = std::move(timer);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock, clock.Now() + timeout);
}

bool Sleep(const Context& ctx, Clock& clock, Duration delay) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool elapsed = false;
  };
  // Shared with the callbacks, since one may still be running when Sleep returns.
  auto w = std::make_shared<Waiter>();
  auto timer = clock.AfterFunc(delay, [w] {
    std::lock_guard lock(w->mu);
    w->elapsed = true;
    w->cv.notify_all();
  });
  // Must come before w->mu is locked here: with a context already done the callback runs on this
  // thread and takes that mutex.
  auto reg = ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  // Done takes the context's mutex while w->mu is held. That cannot deadlock with Finish, which
  // releases its mutex before running callbacks.
  w->cv.wait(lock, [&] { return w->elapsed || ctx.Done(); });
  bool elapsed = w->elapsed;
  lock.unlock();
  timer->Stop();
  return elapsed;
}

}  // namespace tovami::support
