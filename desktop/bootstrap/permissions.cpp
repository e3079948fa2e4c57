/*
 * Reconciles what the platform reports with the interface state. Permission refreshes take a
 * snapshot of consents, fire hooks for the differences and then store the snapshot. Input-method
 * refreshes go through the two callbacks of an observation, and device listing hands its result to
 * a posted closure instead of writing the state itself.
 */
#include "desktop/bootstrap/permissions.h"

#include <utility>
#include <vector>

#include "desktop/infrastructure/tsf/registration.h"


namespace tovami::bootstrap {

namespace {
// Doubles as a marker: RefreshInputMethod clears an error only when it equals this key, so errors
// set elsewhere survive.
constexpr const char* kObservationFailed = "IMEObservationFailed";
}

ui::runtime::Permissions ReadConsents(Platform& platform) {
  ui::runtime::Permissions p;
  p.Microphone = platform.Microphone();
  p.Accessibility = platform.Accessibility();
  p.InputMonitoring = platform.InputMonitoring();
  p.ScreenRecording = platform.ScreenRecording();
  return p;
}

bool RefreshPermissions(const ui::runtime::Permissions& now, ui::runtime::Permissions& state,
                        const PermissionHooks& hooks) {
  // A copy, because the last hook needs the old input-monitoring consent after the state has been
  // overwritten.
  const ui::runtime::Permissions before = state;
  const bool changed = now.Microphone != before.Microphone || now.Accessibility != before.Accessibility ||
                       now.InputMonitoring != before.InputMonitoring ||
                       now.ScreenRecording != before.ScreenRecording;
  // Only leaving "granted" counts: "denied" to "undetermined" is a change but resets nothing.
  if (before.Microphone == kGranted && now.Microphone != kGranted && hooks.ResetCapture) hooks.ResetCapture();
  if (changed && now.Microphone == kGranted && before.Microphone != kGranted && hooks.RefreshDevices) {
    hooks.RefreshDevices();
  }
  // One difference records all four consents, including the unchanged ones.
  if (changed && hooks.RecordChange) {
    hooks.RecordChange("microphone", now.Microphone);
    hooks.RecordChange("accessibility", now.Accessibility);
    hooks.RecordChange("input_monitoring", now.InputMonitoring);
    hooks.RecordChange("screen_recording", now.ScreenRecording);
  }
  state = now;
  // Runs after the store, so the state already holds the new consents, and runs even when nothing
  // changed.
  if (hooks.RefreshHoldConsent) hooks.RefreshHoldConsent(before.InputMonitoring);
  return changed;
}

bool RefreshPermissions(Platform& platform, ui::runtime::Permissions& state, const PermissionHooks& hooks) {
  return RefreshPermissions(ReadConsents(platform), state, hooks);
}

InputMethodObservation ObservationOf(tsf::IME& ime) {
  return {[&ime] { return InputMethodStateWord(ime.Observed()); }, [&ime] { return ime.ObservationError(); }};
}

diagnostics::Entry PermissionChange(const std::string& capability, const std::string& outcome) {
  diagnostics::Entry e;
  e.Event = "permissions_changed";
  e.Capability = capability;
  e.Outcome = outcome;
  return e;
}

void SetInputMethodState(ui::runtime::State& state, const std::string& word,
                         const std::function<void(const std::string&, const std::string&)>& record) {
  if (state.InputMethod == word) return;
  state.InputMethod = word;
  if (record) record("ime_source_state", word);
}

void RefreshInputMethod(const InputMethodObservation* im, ui::runtime::State& state,
                        const std::function<void(const std::string&, const std::string&)>& record,
                        const std::function<void()>& updateAutomatically) {
  if (im == nullptr || state.InputMethodInstalling || state.InputMethodRemoving) return;
  if (im->State) SetInputMethodState(state, im->State(), record);
  // A missing error callback counts as a successful observation, which also clears an earlier
  // failure key.
  const support::Err failure = im->ObservationError ? im->ObservationError() : nullptr;
  if (failure) {
    state.InputMethodError = kObservationFailed;
  } else if (state.InputMethodError == kObservationFailed) {
    state.InputMethodError = {};
  }
  // Reached after a failed observation too; only the early return skips it.
  if (updateAutomatically) updateAutomatically();
}

void RefreshDevicesAsync(Platform& platform, ui::runtime::State& state,
                         const std::function<void(const std::string&, const support::Err&)>& record,
                         const std::function<void(std::function<void()>)>& post) {
  auto listed = platform.Devices();
  if (record) record("devices_list", listed ? nullptr : listed.error());
  if (!listed) return;
  // The closure owns the list but refers to the state, which must outlive it; mutable lets it move
  // the list out.
  post([&state, devices = std::move(*listed)]() mutable { state.Devices = std::move(devices); });
}

}  // namespace tovami::bootstrap
