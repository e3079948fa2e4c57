// The interface state's permissions, input-method state and capture devices, kept up to date
// from the platform: a refresh on the UI thread, the once-a-second poll that posts it, and the
// device listing on a task.
#pragma once

#include <functional>
#include <string>

#include "core/support/error.h"
#include "desktop/bootstrap/platform.h"
#include "desktop/bootstrap/uiqueue/poll.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

// What a permission refresh hands back to the App.
struct PermissionHooks {
  // The microphone consent was withdrawn.
  std::function<void()> ResetCapture;
  // Something changed and the microphone consent became granted: start a task listing devices.
  std::function<void()> RefreshDevices;
  // One "permissions_changed" entry (capability, new consent); nothing without a recorder.
  std::function<void(const std::string& capability, const std::string& outcome)> RecordChange;
  // Always, with the input-monitoring consent before this refresh.
  std::function<void(const Consent& previousInputMonitoring)> RefreshHoldConsent;
};

// The four consents as the platform answers them now. Any thread: the poll asks them on its own
// thread so the UI thread never waits for the system.
ui::runtime::Permissions ReadConsents(Platform& platform);

// UI thread: compares `now` with the state, reacts to the changes and stores them. Whether
// anything changed; the first refresh (the state starts empty) records four changes.
bool RefreshPermissions(const ui::runtime::Permissions& now, ui::runtime::Permissions& state,
                        const PermissionHooks& hooks);
// The same with the consents asked at once.
bool RefreshPermissions(Platform& platform, ui::runtime::Permissions& state, const PermissionHooks& hooks);

// The input method as the poll observes it.
struct InputMethodObservation {
  std::function<std::string()> State;                // the state word
  std::function<support::Err()> ObservationError;    // the last observation's failure
};

// The observation of the text service's IME (it must outlive the result).
InputMethodObservation ObservationOf(tsf::IME& ime);

// The "permissions_changed" entry of one capability.
diagnostics::Entry PermissionChange(const std::string& capability, const std::string& outcome);

// UI thread: sets State.InputMethod and records "ime_source_state" with the word, unless it
// already holds that word.
void SetInputMethodState(ui::runtime::State& state, const std::string& word,
                         const std::function<void(const std::string& event, const std::string& outcome)>& record);

// UI thread: nothing without an input method or while it is installed or removed; else the
// state word, "IMEObservationFailed" while observation fails (cleared when it succeeds; other
// keys stay), then `updateAutomatically`.
void RefreshInputMethod(const InputMethodObservation* im, ui::runtime::State& state,
                        const std::function<void(const std::string& event, const std::string& outcome)>& record,
                        const std::function<void()>& updateAutomatically);

// Any task: lists the capture devices, records "devices_list" with the listing's failure or
// success, and on success posts the replacement of State.Devices (in listed order).
void RefreshDevicesAsync(Platform& platform, ui::runtime::State& state,
                         const std::function<void(const std::string& event, const support::Err& failure)>& record,
                         const std::function<void(std::function<void()>)>& post);

}  // namespace tovami::bootstrap
