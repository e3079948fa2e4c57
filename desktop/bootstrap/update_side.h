// The update side of the shell: the program's updater, the update state machine, the policy with
// its reminders, and the what's-new slides, over the hooks they need of the shell they live in
// (what the policy and the reminders ask, a post that outlives nothing, the framework's quit steps
// and the preferences' save). The App holds one and forwards to it; its tests build one alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/application/preferences.h"
#include "core/support/clock.h"
#include "desktop/bootstrap/account.h"
#include "desktop/bootstrap/update_policy.h"
#include "desktop/bootstrap/update_reminders.h"
#include "desktop/bootstrap/updates.h"
#include "platform/updater.h"

namespace tovami::bootstrap {

// This build's version, set once in the top-level CMakeLists.txt.
inline constexpr const char* kAppVersion = TOVAMI_APP_VERSION;

// What the update side needs of the shell besides what the policy and the reminders ask of it.
class UpdateHooks : public UpdateShell, public ReminderShell {
 public:
  // A post to the UI thread that posts nothing once the shell has gone; from any thread.
  virtual PostFunc GatedPost() = 0;
  // The framework's quit: a final-quit step by name, a veto before it, and the program's
  // activation (another start brought it forward).
  virtual void OnQuit(const char* name, std::function<void()> fn) = 0;
  virtual void OnBeforeQuit(std::function<bool()> fn) = 0;
  virtual void OnActivated(std::function<void(bool)> fn) = 0;
  // Saves the preferences and makes them the state's (false when they could not be saved).
  virtual bool SavePreferences(const application::Preferences& prefs) = 0;
};

// The update side: on the UI thread. `state`, `parts`, `options`, `data_dir`, `version`, `clock`
// and `hooks` outlive it; `Start` fills in the update hooks of `parts` (the calm, the permission
// steps, the router of update notification actions) once the policy exists.
class UpdateSide {
 public:
  UpdateSide(State& state, AppParts& parts, const AppOptions& options, const std::string& data_dir,
             const std::string& version, support::Clock& clock, UpdateHooks& hooks);
  UpdateSide(const UpdateSide&) = delete;
  UpdateSide& operator=(const UpdateSide&) = delete;

  // The program's updater; `Start` makes the build's own when none was given.
  std::shared_ptr<platform::Updater> updater;
  // The update state machine over the updater (or none), its channel, then the policy with its
  // reminders; without a source, the machine alone.
  void Start(bool withSource);
  // None before `Start`; the policy and reminders only with a source.
  bootstrap::Updates* Updates() { return updates_.get(); }
  bootstrap::UpdatePolicy* UpdatePolicy() { return policy_.get(); }
  bootstrap::UpdateReminders* UpdateReminders() { return reminders_.get(); }
  // An update is being put in place, or the machinery is blocked: no resource work starts.
  bool UpdateApplying();
  // The RestartToUpdate action.
  void RestartUpdate();
  void CloseReminder();
  void RemindStep(support::WallTime now);

  // The what's-new slides between the last seen version and this one (start-up), the latest
  // release's (the ShowWhatsNew action) and their dismissal, which moves the seen version only
  // ever forward.
  void ShowWhatsNew();
  void ShowWhatsNewSlides();
  void DismissWhatsNew();

 private:
  State& state_;
  AppParts& parts_;
  const AppOptions& options_;
  const std::string& data_dir_;
  const std::string& version_;
  support::Clock& clock_;
  UpdateHooks& hooks_;
  std::unique_ptr<bootstrap::Updates> updates_;
  std::unique_ptr<bootstrap::UpdatePolicy> policy_;
  std::unique_ptr<bootstrap::UpdateReminders> reminders_;
};

}  // namespace tovami::bootstrap
