/*
 * Carries a prepared release across runs and decides when to check, install and relaunch. Schedule
 * loads the saved state, takes up or drops the stage it names and starts a one-second tick; Tick
 * starts due checks and, after two idle seconds, a queued restart. RestartUpdate takes both holds,
 * waits for running work on a task and has the state machine apply the release; Done then
 * relaunches or frees the holds. Tasks and the ticker change policy state only by posting to the
 * UI thread, where alive_ is tested first.
 */
#include "desktop/bootstrap/update_policy.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/stored_files.h"

namespace tovami::bootstrap {

using Grant = UpdateShell::Grant;

namespace {

using namespace std::chrono_literals;

// UTC without colons or spaces, so it can end a file name; 16 characters and the closing null fit
// in buf.
std::string Stamp(support::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

UpdatePolicy::UpdatePolicy(Updates& updates, std::shared_ptr<platform::Updater> updater, UpdateShell& shell,
                           std::string data_dir, std::string running_version, PostFunc post, support::Clock& clock)
    : updates_(updates),
      updater_(std::move(updater)),
      shell_(shell),
      store_(platform::JoinPath(data_dir, updatestate::kFileName)),
      running_version_(std::move(running_version)),
      post_(std::move(post)),
      clock_(clock) {
  saved_.Schema = 1;
}

UpdatePolicy::~UpdatePolicy() {
  if (ticker_) ticker_->Stop();
}

// Skips fn once the policy is gone. The test is enough only while the policy is destroyed on the
// thread that runs the posts.
void UpdatePolicy::Post(std::function<void()> fn) {
  post_([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void UpdatePolicy::Schedule() {
  updates_.record = [this](const std::string& e, const support::Err& err) { shell_.Record(e, err); };
  if (!updates_.HasSource()) return;
  last_busy_ = clock_.WallNow();
  auto loaded = store_.Load();
  updatestate::State stored;
  if (!loaded) {
    support::Err err = loaded.error();
    failed_ = true;
    updates_.State().StateError = true;
    shell_.Record("update_state", err);
    updates_.RecoveryFailure(err);
    Grant grant = shell_.TryMaintenance();
    // Kept in release_ rather than given back, so UpdateApplying stays true and RunResource turns
    // work away.
    if (grant.granted) release_ = grant.release;
    // The file lives in the kept data folder: left in place it would hold dictation at every
    // start. Moved aside, this run stays held and the next one starts empty.
    std::string aside = store_.Path() + ".bad-" + Stamp(clock_.WallNow());
    std::error_code ec;
    std::filesystem::rename(store_.Path(), aside, ec);
    if (!ec) {
      moved_aside_ = aside;
      shell_.Record("update_state", support::Wrap("unreadable update state moved aside", err));
    }
  } else {
    saved_ = *loaded;
    stored = *loaded;
  }
  updates_.persist = [this](PreparedPtr r, bool a) { return Persist(std::move(r), a); };
  updates_.Preferences(shell_.CheckUpdates(), shell_.AutoInstallUpdates());
  if (!stored.Stage.empty()) {
    updates_.recovering = true;
    // This hold covers the recovery alone: it goes to Recover as an argument and release_ stays
    // empty.
    Grant grant = shell_.TryMaintenance();
    if (grant.granted) {
      Recover(stored, grant.release);
    } else {
      updates_.RecoveryFailure(support::NewError("input started before update recovery"));
      updates_.recovering = false;
    }
  } else if (loaded) {
    // Not reached after a failed load, when the file may name a stage that saved_ does not know.
    RemoveForgottenStages();
  }
  Tick(clock_.WallNow());
  // The timer callback only posts, through its own copy of post_; the policy is touched once alive
  // has been tested.
  ticker_ = support::Every(clock_, 1s, [this, post = post_, alive = std::weak_ptr<int>(alive_)] {
    post([this, alive] {
      if (alive.lock()) Tick(clock_.WallNow());
    });
  });
}

void UpdatePolicy::RemoveForgottenStages() {
  if (!updater_ || failed_) return;
  std::vector<std::string> keep;
  if (!saved_.Stage.empty()) keep.push_back(saved_.Stage);
  if (support::Err err = updater_->RemoveStagesExcept(keep)) shell_.Record("update_install", err);
}

// Builds the new state from saved_, so reminders survive a change of stage; a null release clears
// the stage. saved_ changes only after the write succeeded, so a failed save leaves the last good
// state in memory.
support::Err UpdatePolicy::Persist(PreparedPtr release, bool automatic) {
  updatestate::State next = saved_;
  next.Stage.clear();
  next.Version.clear();
  next.Notes.clear();
  next.Automatic = false;
  if (release) {
    next.Stage = release->Path();
    next.Version = release->Version();
    next.Notes = updates_.State().Notes;
    next.Beta = updates_.IncludePrereleases();
    next.Automatic = automatic;
  }
  if (support::Err err = store_.Save(next)) {
    failed_ = true;
    updates_.State().StateError = true;
    return err;
  }
  saved_ = next;
  failed_ = false;
  updates_.State().StateError = false;
  return nullptr;
}

support::Err UpdatePolicy::SaveReminder(const std::string& key,
                                        const std::function<void(updatestate::Reminder&)>& change) {
  updatestate::State next = saved_;
  auto it = std::find_if(next.Reminders.begin(), next.Reminders.end(),
                         [&](const updatestate::Reminder& r) { return r.Key == key; });
  if (it == next.Reminders.end()) {
    if (next.Reminders.size() >= updatestate::kMaxReminders) next.Reminders.erase(next.Reminders.begin());
    next.Reminders.push_back(updatestate::Reminder{key, {}, {}, false});
    // The erase and push_back above invalidate the iterator, so it is set again to the new last
    // record.
    it = next.Reminders.end() - 1;
  }
  change(*it);
  if (support::Err err = store_.Save(next)) {
    failed_ = true;
    updates_.State().StateError = true;
    shell_.Record("update_state", err);
    return err;
  }
  saved_ = next;
  failed_ = false;
  updates_.State().StateError = false;
  return nullptr;
}

// Opens the stage on a task, then settles it on the UI thread: an applied one is acknowledged, a
// usable one resumed, and others are dropped or kept for recovery.
void UpdatePolicy::Recover(updatestate::State stored, std::function<void()> release) {
  UpdateTasks().Spawn([this, updater = updater_, path = stored.Stage, post = post_, alive = std::weak_ptr<int>(alive_),
               stored, release] {
    auto opened = updater ? updater->Open(path)
                          : support::Result<PreparedPtr>(support::Fail(support::NewError("no updater")));
    post([this, alive, opened = std::move(opened), stored, release] {
      if (!alive.lock()) return;
      updates_.recovering = false;
      // Every outcome ends here. A blocked state machine keeps the hold, so dictation stays off.
      auto finish = [&] {
        if (!updates_.Blocked() && release) release();
        RemoveForgottenStages();
      };
      if (updates_.Stopped()) return finish();
      if (!opened) {
        UnusableStage(opened.error(), stored);
        return finish();
      }
      PreparedPtr r = *opened;
      if (r->Version() != stored.Version) {
        UnusableStage(support::NewError("staged version identity changed"), stored);
        return finish();
      }
      Update& st = updates_.State();
      if (r->Applied()) {
        if (r->Version() != running_version_) {
          UnusableStage(support::NewError("completed update does not match the running host"), stored);
          return finish();
        }
        // The new version is already the one running, so verified_installed_ stops a blocked state
        // from counting as applying. The hold is freed here even when blocked; finish may call
        // release again, so it must bear two calls.
        if (support::Err err = updates_.AcknowledgeApplied(r, stored.Automatic)) {
          verified_installed_ = true;
          st.Version = stored.Version;
          st.Notes = stored.Notes;
          updates_.RecoveryFailure(err);
          failed_ = true;
          st.StateError = true;
          if (release) release();
          return finish();
        }
        bool error = st.StateError;
        st = Update{};
        st.Phase = "idle";
        st.StateError = error;
        return finish();
      }
      bool auto_ok = shell_.CheckUpdates() && shell_.AutoInstallUpdates();
      // A stage is resumed only on the channel it came from, and an automatic one only while both
      // settings are still on. With Beta false in the file and prereleases now included, it is
      // discarded.
      if (stored.Beta == updates_.IncludePrereleases() && (!stored.Automatic || auto_ok)) {
        updates_.Resume(r, stored.Automatic);
        bool error = st.StateError;
        st = Update{};
        st.Phase = "staged";
        st.Version = stored.Version;
        st.Notes = stored.Notes;
        st.StateError = error;
        return finish();
      }
      // Discarding comes before clearing the file: if it fails, the file still names the stage for
      // the next start.
      if (support::Err err = r->Discard()) {
        shell_.Record("update_install", err);
        failed_ = true;
        st.StateError = true;
        return finish();
      }
      shell_.Record("update_state", Persist(nullptr, false));
      finish();
    });
  });
}

// An error that needs recovery leaves the stage in the file, and failed_ keeps
// RemoveForgottenStages away from it. Other errors clear the entry.
void UpdatePolicy::UnusableStage(const support::Err& err, const updatestate::State& stored) {
  if (support::IsIn(err, *platform::ErrNeedsRecovery())) {
    updates_.State().Version = stored.Version;
    updates_.State().Notes = stored.Notes;
    updates_.RecoveryFailure(err);
    failed_ = true;
    updates_.State().StateError = true;
    return;
  }
  shell_.Record("update_install", err);
  shell_.Record("update_state", Persist(nullptr, false));
}

bool UpdatePolicy::UpdateBusy() { return resource_jobs_->load() > 0 || shell_.Busy(); }

// release_ counts too: after a failed relaunch applying_ is false but the hold remains.
bool UpdatePolicy::UpdateApplying() const {
  return applying_ || static_cast<bool>(release_) || (updates_.Blocked() && !verified_installed_);
}

void UpdatePolicy::RunResource(std::function<void()> task) {
  if (UpdateApplying()) return;
  // Counted before the thread starts, so a restart asked for right afterwards already sees the
  // job. The shared counter lets the detached thread outlive the policy.
  resource_jobs_->fetch_add(1);
  std::thread([jobs = resource_jobs_, task = std::move(task)] {
    task();
    jobs->fetch_sub(1);
  }).detach();
}

void UpdatePolicy::Tick(support::WallTime now) {
  Update& st = updates_.State();
  st.StateError = failed_;
  if (updates_.Stopped() || applying_) return;
  if (shell_.CheckUpdates() && now >= next_check_ && updates_.Due(now)) {
    // Set before the check, so a failing check is not repeated on each tick.
    next_check_ = now + 15min;
    updates_.Check(now, false);
  }
  if (UpdateBusy()) {
    last_busy_ = now;
    shell_.CloseReminder();
    return;
  }
  // With the last busy tick at second 10, second 11 returns here and second 12 goes on.
  if (now - last_busy_ < 2s) return;
  if (st.RestartQueued) {
    RestartUpdate();
    return;
  }
  shell_.RemindStep(now);
}

void UpdatePolicy::RestartUpdate() {
  if (applying_) return;
  Update& st = updates_.State();
  // The release is already in place and the hold still kept, so only the start is tried again.
  if (release_ && st.Phase == "restart-failed") {
    RelaunchUpdate();
    return;
  }
  if (!updates_.Prepared() && st.Phase != "ready") return;
  // Stays set when the shell is busy or a hold is refused, and a later idle tick then calls this
  // again.
  st.RestartQueued = true;
  if (UpdateBusy()) return;
  Grant coordinator = shell_.TryMaintenance();
  if (!coordinator.granted) return;
  Grant input = shell_.TryInputMaintenance();
  if (!input.granted) {
    // Both holds or neither: keeping one would block dictation without an update running.
    if (coordinator.release) coordinator.release();
    return;
  }
  applying_ = true;
  verified_installed_ = false;
  release_ = [input = input.release, coordinator = coordinator.release] {
    if (input) input();
    if (coordinator) coordinator();
  };
  shell_.CloseForRestart();
  if (st.Phase == "ready") {
    st.RestartQueued = false;
    RelaunchUpdate();
    return;
  }
  shell_.SettleEdits();
  // The waits would freeze the UI thread, so they run on a task. It uses the shell and clock by
  // reference, and both must outlive it.
  UpdateTasks().Spawn([this, jobs = resource_jobs_, post = post_, alive = std::weak_ptr<int>(alive_), &clock = clock_,
               &shell = shell_] {
    shell.WaitEditWorkers();
    auto until = clock.Now() + 30s;
    auto running = [&] { return jobs->load() > 0 || shell.RunningResourceJobs() > 0; };
    while (running() && clock.Now() < until) support::Sleep(support::Context::Background(), clock, 10ms);
    // Read again after the loop, so a job that ended right at the deadline does not count as
    // stuck.
    bool stuck = running();
    post([this, alive, stuck] {
      if (!alive.lock()) return;
      if (stuck) {
        support::Err err = support::NewError("resource shutdown did not finish");
        shell_.Record("update_install", err);
        Done(err);
        return;
      }
      updates_.Apply([this](support::Err err) { Done(std::move(err)); });
    });
  });
}

void UpdatePolicy::Done(support::Err err) {
  updates_.State().RestartQueued = false;
  if (!err) {
    RelaunchUpdate();
    return;
  }
  // The installation is in doubt, so applying_ and the holds stay and no dictation or resource
  // work can start on it.
  if (support::IsIn(err, *platform::ErrNeedsRecovery())) return;
  if (release_) release_();
  release_ = nullptr;
  applying_ = false;
}

void UpdatePolicy::RelaunchUpdate() {
  applying_ = true;
  updates_.State().Phase = "ready";
  Post([this] {
    support::Err err = updater_ ? updater_->Relaunch({}, [this] { return MayQuit(); })
                                : support::NewError("no updater");
    if (err) {
      // release_ is kept on purpose: it sends the next RestartUpdate straight to the relaunch.
      applying_ = false;
      updates_.State().Phase = "restart-failed";
      shell_.Invalidate();
    }
  });
}

// A restart that is only queued does not stop a quit. Once applying_ is set, quitting waits until
// RestartQueued is cleared, which Done does before the relaunch asks here.
bool UpdatePolicy::MayQuit() const {
  const Update& st = updates_.State();
  return st.Phase != "applying" && !(applying_ && st.RestartQueued);
}

void UpdatePolicy::CancelUpdateRestart() {
  if (!applying_) updates_.State().RestartQueued = false;
}

void UpdatePolicy::Finished() {
  if (ticker_) ticker_->Stop();
  updates_.Close();
}

}  // namespace tovami::bootstrap
