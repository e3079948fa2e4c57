// The dictation keys in the shell: registration with the keyboard hook, the hook's events
// turned into start, stop and cancel, the 300 ms decision for an undecided solo modifier,
// and the input-monitoring consent. Everything runs on the UI thread; the hook thread and the
// timer only stamp and post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/application/coordinator.h"
#include "core/application/hold_keys.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/infrastructure/holdkey/holdkey.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

namespace runtime = ui::runtime;

// The hook's callback: a key and its event, on the hook thread.
using HoldCallback = std::function<void(const application::HoldKey&, holdkey::Event)>;

struct HoldHooks {
  // The platform's hook.
  std::function<support::Err(const std::vector<application::HoldKey>&, HoldCallback)> StartHoldKeys;
  std::function<void()> StopHoldKey;
  // Onto the UI thread, from any thread.
  std::function<void(std::function<void()>)> Post;
  std::function<void()> Invalidate;
  std::function<void(const std::string& event, const support::Err&)> Record;
  // The coordinator.
  std::function<application::Snapshot()> Snapshot;
  std::function<void(const domain::TranslationLanguage&)> StartShortcut;
  std::function<void()> Stop, CancelAny;
  std::function<void(bool)> SetTranslating;
};

class HoldKeys {
 public:
  HoldKeys(runtime::State& state, HoldHooks hooks, support::Clock& clock = support::Clock::Real())
      : state_(state), hooks_(std::move(hooks)), clock_(clock) {}
  // Stops a waiting timer; the hook must have been stopped before.
  ~HoldKeys();
  HoldKeys(const HoldKeys&) = delete;
  HoldKeys& operator=(const HoldKeys&) = delete;

  // (Re)registers the keys of the preferences, or "record_shortcut" while recording.
  void StartHoldKey();
  // One hook event, stamped with the time it was seen on the hook thread.
  void OnHoldKeyEvent(const application::HoldKey& key, holdkey::Event event, support::TimePoint at);
  application::HoldSession HoldSession();
  // Capturing stops, preparing is cancelled, anything else is left alone.
  void FinishDictation();
  // After a permission refresh, given the input-monitoring consent before it.
  void RefreshHoldConsent(const runtime::Consent& previous);
  // The press whose key is still undecided; it becomes a press 300 ms after `at`.
  void DeferHold(const application::HoldKey& key, support::TimePoint at);
  void ClearDeferredHold();
  // The capture reset (suspend, screen lock, ...): the gesture forgets a key still down, whose
  // release may never arrive; the keys stay registered.
  void ResetGesture();

  std::uint64_t Generation() const { return generation_; }

 private:
  struct Deferred {
    std::uint64_t id = 0;
    application::HoldKey key;
    support::TimePoint at{};
    std::unique_ptr<support::Timer> timer;
  };
  void ActivateDeferredHold(std::uint64_t id, std::uint64_t generation);
  void Handle(const application::HoldKey& key, holdkey::Event event, support::TimePoint at);
  void ResetHold();
  support::WallTime WallOf(support::TimePoint at);
  void Record(const std::string& event, const support::Err& err = nullptr);
  void Invalidate();

  runtime::State& state_;
  HoldHooks hooks_;
  support::Clock& clock_;
  application::HoldGesture hold_;
  std::uint64_t generation_ = 0;
  application::HoldKey hold_key_;
  std::unique_ptr<Deferred> pending_;
  std::uint64_t deferred_ids_ = 0;
};

}  // namespace tovami::bootstrap
