#include "desktop/bootstrap/permissions.h"

#include <utility>
#include <vector>


namespace tovami::bootstrap {

namespace {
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

bool refreshPermissions(const ui::runtime::Permissions& now, ui::runtime::Permissions& state,
                        const PermissionHooks& hooks) {
  const ui::runtime::Permissions before = state;
  const bool changed = now.Microphone != before.Microphone || now.Accessibility != before.Accessibility ||
                       now.InputMonitoring != before.InputMonitoring ||
                       now.ScreenRecording != before.ScreenRecording;
  if (before.Microphone == kGranted && now.Microphone != kGranted && hooks.ResetCapture) hooks.ResetCapture();
  if (changed && now.Microphone == kGranted && before.Microphone != kGranted && hooks.RefreshDevices) {
    hooks.RefreshDevices();
  }
  if (changed && hooks.RecordChange) {
    hooks.RecordChange("microphone", now.Microphone);
    hooks.RecordChange("accessibility", now.Accessibility);
    hooks.RecordChange("input_monitoring", now.InputMonitoring);
    hooks.RecordChange("screen_recording", now.ScreenRecording);
  }
  state = now;
  if (hooks.RefreshHoldConsent) hooks.RefreshHoldConsent(before.InputMonitoring);
  return changed;
}

bool refreshPermissions(Platform& platform, ui::runtime::Permissions& state, const PermissionHooks& hooks) {
  return refreshPermissions(ReadConsents(platform), state, hooks);
}

void setInputMethodState(ui::runtime::State& state, const std::string& word,
                         const std::function<void(const std::string&, const std::string&)>& record) {
  if (state.InputMethod == word) return;
  state.InputMethod = word;
  if (record) record("ime_source_state", word);
}

void refreshInputMethod(const InputMethodObservation* im, ui::runtime::State& state,
                        const std::function<void(const std::string&, const std::string&)>& record,
                        const std::function<void()>& updateAutomatically) {
  if (im == nullptr || state.InputMethodInstalling || state.InputMethodRemoving) return;
  if (im->State) setInputMethodState(state, im->State(), record);
  const support::Err failure = im->ObservationError ? im->ObservationError() : nullptr;
  if (failure) {
    state.InputMethodError = kObservationFailed;
  } else if (state.InputMethodError == kObservationFailed) {
    state.InputMethodError = {};
  }
  if (updateAutomatically) updateAutomatically();
}

void refreshDevicesAsync(Platform& platform, ui::runtime::State& state,
                         const std::function<void(const std::string&, const support::Err&)>& record,
                         const std::function<void(std::function<void()>)>& post) {
  auto listed = platform.Devices();
  if (record) record("devices_list", listed ? nullptr : listed.error());
  if (!listed) return;
  post([&state, devices = std::move(*listed)]() mutable { state.Devices = std::move(devices); });
}

PermissionPoll::PermissionPoll(Post post, Gather gather, std::chrono::milliseconds period)
    : post_(std::move(post)), gather_(std::move(gather)), period_(period) {}

PermissionPoll::~PermissionPoll() { Stop(); }

void PermissionPoll::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void PermissionPoll::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

bool PermissionPoll::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !stop_;
}

void PermissionPoll::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) break;
    lock.unlock();
    std::function<void()> closure = gather_ ? gather_() : nullptr;
    lock.lock();
    // Checked again under the lock: nothing is posted once Stop has begun.
    if (stop_) break;
    if (closure) post_(std::move(closure));
  }
}

}  // namespace tovami::bootstrap
