/*
 * Keeps the shared clipboard errors and the one-slot gate over clipboard writes. TryTake and Take
 * set a flag under a mutex and return a Hold, whose release clears the flag through Give and wakes
 * one waiter. The mutex guards only the flag and is not kept for the life of a Hold.
 */
#include "platform/clipboard.h"

#include <condition_variable>
#include <mutex>

namespace tovami::platform {

const support::Err& ErrClipUnavailable() {
  static const support::Err e = support::NewError("clipboard representation unavailable");
  return e;
}
const support::Err& ErrClipChanged() {
  static const support::Err e = support::NewError("clipboard contents changed");
  return e;
}
const support::Err& ErrClipboardUnavailable() {
  static const support::Err e = support::NewError("clipboard unavailable");
  return e;
}

struct ClipboardLock::State {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
};

std::shared_ptr<ClipboardLock::State> ClipboardLock::MakeState() { return std::make_shared<State>(); }

ClipboardLock::Hold& ClipboardLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given back first. Clearing the other hold afterwards keeps one slot
    // from being given back twice.
    Release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void ClipboardLock::Hold::Release() {
  if (lock_ != nullptr) {
    lock_->Give();
    lock_ = nullptr;
  }
}

ClipboardLock::Hold ClipboardLock::TryTake() {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->taken) return Hold();
  state_->taken = true;
  return Hold(this);
}

ClipboardLock::Hold ClipboardLock::Take() {
  std::unique_lock<std::mutex> g(state_->mu);
  // The flag is tested again after each wake-up, since a TryTake may have got the slot first.
  state_->cv.wait(g, [&] { return !state_->taken; });
  state_->taken = true;
  return Hold(this);
}

void ClipboardLock::Give() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->taken = false;
  }
  state_->cv.notify_one();
}

ClipboardLock& ProcessClipboardLock() {
  static ClipboardLock lock;
  return lock;
}

}  // namespace tovami::platform
