// Coordinator events into the dictation part of the interface state: the usage log, the
// dictation view of the newest session, the start and stop cues, and the Escape shortcut
// that is registered exactly while a dictation can be cancelled.
#pragma once

#include <functional>
#include <string>

#include "core/application/coordinator.h"
#include "core/application/usage_meter.h"
#include "core/contracts/contracts.h"
#include "core/domain/usage.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

namespace runtime = ui::runtime;

// What `apply` needs of the shell; every member runs on the UI thread. Absent members do
// nothing (predicates answer false, the snapshot is empty).
struct ApplyHooks {
  std::function<domain::LocalTime()> Now;  // the current time with its zone offset
  std::function<support::Err(const domain::UsageLog&)> SaveUsage;
  std::function<void(const domain::Usage&, const domain::LocalTime&)> RecordUsageUpload;
  std::function<void(const std::string& event, const support::Err&)> Record;  // diagnostics
  std::function<bool()> IsTranslating;
  std::function<void()> DismissLearned, CloseUpdateReminder, StopMonitor, PositionOverlay;
  std::function<void(const contracts::Event&)> RecordClipboardDictation;
  std::function<std::string(const contracts::Event&)> PolishNote;
  std::function<void(const std::string& note)> PolishNoteTold;
  std::function<application::Snapshot()> Snapshot;  // the coordinator's
  std::function<void(bool start)> PlayCue;           // only when that cue exists
  // The global shortcut "Escape": true when registered; the handler runs on the UI thread.
  std::function<bool(std::function<void()> handler)> RegisterEscape;
  std::function<void()> UnregisterEscape;
  std::function<void()> CancelAny;  // the coordinator's cancel with no mode
  std::function<void()> UpdateTray;
};

// The "no verified model" failure left in the view goes once the model is ready and nothing
// else was shown; the session id stays.
void ClearUnavailableModelFailure(runtime::State& state, const application::Snapshot& snapshot);

class DictationEvents {
 public:
  DictationEvents(runtime::State& state, ApplyHooks hooks) : state_(state), hooks_(std::move(hooks)) {}

  void Apply(const contracts::Event& event);
  // Escape is active exactly while the view is preparing, capturing or finalizing; a failed
  // registration is tried again on the next call.
  void UpdateEscape();
  bool EscapeActive() const { return escape_active_; }

 private:
  void ChangeState(const domain::SessionState& to);
  application::Snapshot CoordinatorSnapshot() const;

  runtime::State& state_;
  ApplyHooks hooks_;
  application::UsageMeter meter_;
  bool escape_active_ = false;
};

}  // namespace tovami::bootstrap
