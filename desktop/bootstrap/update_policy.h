// The shell's update policy: the staged release kept in updates.json across runs and its
// recovery at start, the one-second tick that runs automatic checks, the idle test, the
// restart into a staged release with dictation held while it is put in place, the relaunch
// and the rule that no resource work starts while an update installs. UI thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/bootstrap/updates.h"
#include "desktop/infrastructure/updatestate/store.h"
#include "platform/updater.h"

namespace tovami::bootstrap {

// What the policy needs of the rest of the shell. The shell implements it over the dictation
// coordinator, the input method, the edit tracker, its windows and the framework.
class UpdateShell {
 public:
  struct Grant {
    std::function<void()> release;
    bool granted = false;
  };
  virtual ~UpdateShell() = default;
  // The coordinator's maintenance hold: granted only while no dictation is live.
  virtual Grant TryMaintenance() = 0;
  // The input method's hold; a shell without one grants it with an empty release.
  virtual Grant TryInputMaintenance() { return {nullptr, true}; }
  // A live dictation, the hold key down, the input method installing or busy, a model loading.
  virtual bool Busy() = 0;
  virtual bool CheckUpdates() = 0;
  virtual bool AutoInstallUpdates() = 0;
  // Settles the edit tracker; WaitEditWorkers blocks (on a task) until its workers ended.
  virtual void SettleEdits() {}
  virtual void WaitEditWorkers() {}
  // Closes the clipboard-access window and the reminder, removes update notifications and
  // stops the microphone level monitor before an installation.
  virtual void CloseForRestart() {}
  virtual void CloseReminder() {}
  // The reminder step of the tick.
  virtual void RemindStep(support::WallTime) {}
  // The windows repaint.
  virtual void Invalidate() {}
  // Resource tasks the shell runs itself (model activation, device resets); a restart waits
  // for them as for the policy's own. Any thread.
  virtual std::int64_t RunningResourceJobs() { return 0; }
  virtual void Record(const std::string& event, const support::Err& err) = 0;
};

class UpdatePolicy {
 public:
  UpdatePolicy(Updates& updates, std::shared_ptr<platform::Updater> updater, UpdateShell& shell,
               std::string data_dir, std::string running_version, PostFunc post,
               support::Clock& clock = support::Clock::Real());
  ~UpdatePolicy();
  UpdatePolicy(const UpdatePolicy&) = delete;
  UpdatePolicy& operator=(const UpdatePolicy&) = delete;

  // Loads the file, recovers a stage, runs one tick and starts the ticker.
  void Schedule();
  void Tick(support::WallTime now);
  bool UpdateBusy();
  bool UpdateApplying() const;
  // Runs `task` on a task of its own unless an update is installing.
  void RunResource(std::function<void()> task);
  void RestartUpdate();
  void RelaunchUpdate();
  void CancelUpdateRestart();
  // The quit listener: false while the quit must not go ahead.
  bool MayQuit() const;
  // The program has finished: the ticker stops and the state machine closes.
  void Finished();
  // The persist hook of the state machine.
  support::Err Persist(PreparedPtr release, bool automatic);
  // Changes (or adds, dropping the oldest of 32) the reminder record with `key` and saves.
  support::Err SaveReminder(const std::string& key, const std::function<void(updatestate::Reminder&)>& change);
  support::WallTime LastBusy() const { return last_busy_; }
  void Record(const std::string& event, const support::Err& err) { shell_.Record(event, err); }

  bool Failed() const { return failed_; }
  bool HoldsRelease() const { return static_cast<bool>(release_); }
  std::int64_t ResourceJobs() const { return resource_jobs_->load(); }
  const updatestate::State& Saved() const { return saved_; }
  // Where an unreadable updates.json was moved, if it was.
  const std::string& MovedAside() const { return moved_aside_; }

 private:
  void Recover(updatestate::State stored, std::function<void()> release);
  void UnusableStage(const support::Err& err, const updatestate::State& stored);
  void Done(support::Err err);
  void RemoveForgottenStages();
  void Post(std::function<void()> fn);

  Updates& updates_;
  std::shared_ptr<platform::Updater> updater_;
  UpdateShell& shell_;
  updatestate::Store store_;
  std::string running_version_;
  PostFunc post_;
  support::Clock& clock_;
  updatestate::State saved_;
  bool failed_ = false;
  support::WallTime last_busy_{};
  support::WallTime next_check_{};
  bool applying_ = false;
  bool verified_installed_ = false;
  std::function<void()> release_;
  std::unique_ptr<support::Timer> ticker_;
  std::string moved_aside_;
  std::shared_ptr<std::atomic<std::int64_t>> resource_jobs_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovami::bootstrap
