/*
 * Takes an update through its phases: Check looks for a release, Prepare downloads it into a
 * stage, and Apply installs that stage. Each of the three changes the phase first, runs the slow
 * call on a detached thread and handles the result in a step sent through post_. A check or
 * download also carries the generation_ it started with; Invalidate and Close raise that number,
 * so an older result no longer matches and is dropped. When Invalidate or a failed installation
 * cannot remove a stage or its saved record, RecoveryFailure blocks further checks and downloads.
 */
#include "desktop/bootstrap/updates.h"

#include <thread>

namespace tovami::bootstrap {

namespace {

using namespace std::chrono_literals;

bool OneOf(const std::string& phase, std::initializer_list<const char*> phases) {
  for (const char* p : phases) {
    if (phase == p) return true;
  }
  return false;
}

// Runs `fn` on a short-lived task; it touches only what it captured.
void Spawn(std::function<void()> fn) { UpdateTasks().Spawn(std::move(fn)); }

}  // namespace

// The count rises before the thread exists, so a Wait right after Spawn already sees the task. The
// thread shares ownership of the counter and can lower it even after this Tasks is gone.
void Tasks::Spawn(std::function<void()> fn) {
  running_->fetch_add(1);
  std::thread([running = running_, fn = std::move(fn)]() mutable {
    {
      // Everything the task captured is gone before it counts as ended.
      auto task = std::move(fn);
      task();
    }
    running->fetch_sub(1);
  }).detach();
}

bool Tasks::Wait(std::chrono::milliseconds limit) const {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), *clock_, limit);
  while (running_->load() > 0) {
    if (!support::Sleep(ctx, *clock_, std::chrono::milliseconds(1))) return running_->load() == 0;
  }
  return true;
}

Tasks& UpdateTasks() {
  static Tasks* tasks = new Tasks();  // outlives every task, also at exit
  return *tasks;
}

support::Result<std::optional<Release>> PlatformUpdates::Check(const support::Context& ctx, bool prereleases) {
  auto found = updater_->Check(ctx, prereleases);
  if (!found) return support::Fail(found.error());
  if (!*found) return std::optional<Release>();
  Release r;
  r.Version = (*found)->Version;
  r.Notes = (*found)->Notes;
  r.Prepare = [updater = updater_, info = **found](const support::Context& c, platform::ProgressFunc progress) {
    return updater->Prepare(c, info, std::move(progress));
  };
  return std::optional<Release>(std::move(r));
}

Updates::Updates(std::shared_ptr<UpdateSource> source, Update& state, PostFunc post, support::Clock& clock)
    : source_(std::move(source)), state_(state), post_(std::move(post)), clock_(clock) {
  if (source_ && !source_->Enabled()) source_.reset();
  state_ = Update{};
  state_.Phase = source_ ? "idle" : "unsupported";
}

Updates::~Updates() {
  if (cancel_) (*cancel_)();
}

void Updates::Post(std::function<void()> fn) {
  post_([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void Updates::Record(const std::string& event, const support::Err& err) {
  if (record) record(event, err);
}

void Updates::Become(std::string phase) {
  // Resets the whole record, including version, notes, progress, check time and StateError;
  // callers put back what should stay visible after this call.
  state_ = Update{};
  state_.Phase = std::move(phase);
}

bool Updates::Invalidate() {
  // Cancelling may come too late for a task that has already posted its result; the new generation
  // makes that result stale as well.
  ++generation_;
  automatic_ = false;
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
  state_.RestartQueued = false;
  if (prepared_) {
    if (support::Err err = prepared_->Discard()) {
      RecoveryFailure(err);
      return false;
    }
    prepared_.reset();
    if (persist) {
      if (support::Err err = persist(nullptr, false)) {
        RecoveryFailure(err);
        return false;
      }
    }
  }
  return true;
}

void Updates::SetPrereleases(bool value) {
  // Invalidate comes last because it has side effects: an unchanged value, or a stage being
  // installed or already installed, must not cancel or discard anything.
  if (value == include_prereleases_ || OneOf(state_.Phase, {"applying", "ready"}) || !Invalidate()) return;
  include_prereleases_ = value;
  found_.reset();
  attempt_ = {};
  if (state_.Phase != "unsupported") Become("idle");
}

void Updates::Preferences(bool check, bool install) {
  bool both_before = auto_check_ && auto_install_;
  auto_check_ = check;
  auto_install_ = install;
  // automatic_ stays true once an automatic download is staged, so switching either preference off
  // removes the finished stage too, not just a running download. The release remains in found_ and
  // is offered again as available.
  if (automatic_ && (!check || !install) && !OneOf(state_.Phase, {"applying", "ready"})) {
    if (!Invalidate()) return;
    if (found_) {
      Become("available");
      state_.Version = found_->Version;
      state_.Notes = found_->Notes;
    } else {
      Become("idle");
    }
  }
  if (!check && !manual_check_ && state_.Phase == "checking") {
    if (!Invalidate()) return;
    Become("idle");
  }
  // Starts on the change from not both to both; repeating the same preferences starts nothing.
  // With (true, false) before and (true, true) now, an available release is downloaded.
  if (!both_before && check && install && state_.Phase == "available") Prepare(true);
}

bool Updates::Due(support::WallTime now) const {
  if (!source_ || stopped_ || blocked_ || recovering) return false;
  if (OneOf(state_.Phase,
            {"restart-failed", "ready", "staged", "applying", "checking", "downloading", "unsupported"})) {
    return false;
  }
  // attempt_ is the start of the last check, whatever came of it, so a failed check also waits six
  // hours: not due at 5h, due at exactly 6h.
  return attempt_ == support::WallTime{} || now - attempt_ >= 6h;
}

void Updates::Check(support::WallTime now, bool manual) {
  if (!source_ || stopped_ || blocked_ || recovering || state_.Phase == "restart-failed") return;
  // Set before the phase test: a manual request during an automatic check starts no second one,
  // but keeps Preferences from cancelling the running one.
  manual_check_ = manual;
  if (OneOf(state_.Phase, {"ready", "staged", "applying", "checking", "downloading", "unsupported"})) return;
  Update previous = state_;
  attempt_ = now;
  state_.Phase = "checking";
  std::uint64_t generation = ++generation_;
  bool prereleases = include_prereleases_;
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 30s);
  cancel_ = cancel;
  Spawn([this, source = source_, ctx = ctx, cancel = cancel, prereleases, manual, previous, generation,
         post = post_, alive = std::weak_ptr<int>(alive_)] {
    auto result = source->Check(ctx, prereleases);
    post([this, alive, result = std::move(result), manual, previous, generation] {
      // alive is tested first because generation_ belongs to this, which may be gone.
      if (!alive.lock() || generation != generation_) return;
      cancel_.reset();
      Checked(result, manual, previous);
      if (!manual && auto_check_ && auto_install_ && state_.Phase == "available") Prepare(true);
    });
    cancel();
  });
}

void Updates::Checked(const support::Result<std::optional<Release>>& result, bool manual, const Update& previous) {
  support::Err err = result ? nullptr : result.error();
  auto now = clock_.WallNow();
  if (err && support::IsIn(err, *platform::ErrUpdatesDisabled())) {
    Become("unsupported");
    return;
  }
  if (err && support::IsIn(err, *platform::ErrNoRelease())) {
    found_.reset();
    Become("no-release");
    state_.Checked = now;
    Record("update_check", nullptr);
    return;
  }
  if (!err) {
    Record("update_check", nullptr);
    found_ = *result;
    Become("current");
    state_.Checked = now;
    if (found_) {
      state_.Phase = "available";
      state_.Version = found_->Version;
      state_.Notes = found_->Notes;
    }
    return;
  }
  Record("update_check", err);
  // found_ is left alone on failure, so Prepare can still download the earlier release. A manual
  // check shows the failure beside the old details; an automatic one restores the whole earlier
  // record.
  if (manual) {
    Become("check-failed");
    state_.Version = previous.Version;
    state_.Notes = previous.Notes;
    state_.Checked = previous.Checked;
  } else {
    state_ = previous;
  }
}

void Updates::Prepare(bool automatic) {
  if (stopped_ || blocked_ || !found_ || !found_->Prepare || prepared_) return;
  if (!OneOf(state_.Phase, {"available", "check-failed", "prepare-failed", "restart-failed", "recovery-failed"})) {
    return;
  }
  std::uint64_t generation = ++generation_;
  automatic_ = automatic;
  state_.Phase = "downloading";
  state_.Downloaded = 0;
  state_.Total = 0;
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 30min);
  cancel_ = cancel;
  Spawn([this, prepare = found_->Prepare, ctx = ctx, cancel = cancel, automatic, generation, post = post_,
         alive = std::weak_ptr<int>(alive_)] {
    auto progress = [this, post, alive, generation](std::int64_t done, std::int64_t total) {
      post([this, alive, generation, done, total] {
        if (!alive.lock() || generation != generation_ || state_.Phase != "downloading") return;
        state_.Downloaded = done;
        state_.Total = total;
      });
    };
    auto result = prepare(ctx, progress);
    post([this, alive, result = std::move(result), automatic, generation] {
      PreparedPtr release = result ? *result : nullptr;
      if (!alive.lock() || generation != generation_ || stopped_) {
        // Overtaken: the stage it made is not wanted.
        if (release && alive.lock()) Record("update_install", release->Discard());
        else if (release) release->Discard();
        return;
      }
      cancel_.reset();
      support::Err err = result ? nullptr : result.error();
      if (!err && !release) err = support::NewError("updater returned no prepared artifact");
      // The stage is saved before prepared_ takes it. If saving fails, the stage is discarded and
      // the phase allows another try.
      if (!err && persist) err = persist(release, automatic);
      if (err) {
        if (release) Record("update_install", release->Discard());
        Record("update_install", err);
        state_.Phase = "prepare-failed";
        return;
      }
      prepared_ = release;
      state_.Phase = "staged";
      Record("update_install", nullptr);
    });
    cancel();
  });
}

void Updates::Apply(std::function<void(support::Err)> done) {
  if (!prepared_ ||
      !OneOf(state_.Phase, {"staged", "check-failed", "prepare-failed", "restart-failed", "recovery-failed"})) {
    done(support::NewError("no staged update"));
    return;
  }
  // An installation sets no cancel_ and compares no generation, so Close neither stops it nor
  // drops its result.
  state_.Phase = "applying";
  PreparedPtr release = prepared_;
  Spawn([this, release, post = post_, alive = std::weak_ptr<int>(alive_), done = std::move(done)] {
    support::Err applied = release->Apply();
    post([this, alive, release, applied, done] {
      if (!alive.lock()) return;
      if (!applied) {
        // The update is installed by now, so a failed acknowledgement still ends in ready unless
        // it needs recovery.
        if (support::Err err = AcknowledgeApplied(release, automatic_)) {
          Record("update_install", err);
          if (support::IsIn(err, *platform::ErrNeedsRecovery())) {
            RecoveryFailure(err);
            done(err);
            return;
          }
        }
        state_.Phase = "ready";
        done(nullptr);
        return;
      }
      Record("update_install", applied);
      support::Err result = applied;
      if (support::IsIn(applied, *platform::ErrNeedsRecovery())) {
        RecoveryFailure(applied);
      } else {
        // An ordinary failure gives up the stage and its saved record. If that fails too, the
        // errors are joined so that the caller can still find the original one.
        support::Err failure = release->Discard();
        if (!failure && persist) failure = persist(nullptr, false);
        if (failure) {
          result = platform::JoinErrors({applied, platform::ErrNeedsRecovery(), failure});
          RecoveryFailure(result);
        } else {
          prepared_.reset();
          state_.Phase = "prepare-failed";
        }
      }
      done(result);
    });
  });
}

// Clears the saved record, then acknowledges, and writes the record back if the acknowledgement
// fails. With the write-back done the caller gets the plain ack error; if it fails as well, or no
// persist hook is set, the joined error contains ErrNeedsRecovery. prepared_ is released on
// success alone.
support::Err Updates::AcknowledgeApplied(PreparedPtr release, bool automatic) {
  prepared_ = release;
  if (persist) {
    if (support::Err err = persist(nullptr, false)) {
      state_.StateError = true;
      return err;
    }
  }
  support::Err ack = release->Acknowledge();
  if (!ack) {
    prepared_.reset();
    return nullptr;
  }
  support::Err back = persist ? persist(release, automatic)
                              : support::NewError("completed receipt persistence is unavailable");
  state_.StateError = true;
  if (!back) return ack;
  return platform::JoinErrors({platform::ErrNeedsRecovery(), ack, back});
}

void Updates::Close() {
  stopped_ = true;
  ++generation_;
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
}

void Updates::RecoveryFailure(support::Err err) {
  // Nothing here clears blocked_, so Due, Check and Prepare refuse for the rest of this object's
  // life. Apply does not test it and may retry a stage still in prepared_.
  blocked_ = true;
  state_.Phase = "recovery-failed";
  state_.RestartQueued = false;
  Record("update_install", err);
}

void Updates::Resume(PreparedPtr release, bool automatic) {
  // Sets no phase: Apply refuses the stage until the record is in one of the phases it accepts.
  prepared_ = std::move(release);
  automatic_ = automatic;
}

}  // namespace tovami::bootstrap
