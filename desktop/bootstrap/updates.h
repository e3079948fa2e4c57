// The update state machine over the program's updater: when a check, a download or an
// installation may start, what each result does to the Update record the windows render, and
// how a result that a newer decision overtook is dropped. Every member runs on the UI thread;
// the updater's calls run on tasks of their own and come back through `post`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/updater.h"

namespace tovami::bootstrap {

// The update part of the interface state: the machine writes the record the windows render.
using Update = ui::runtime::Update;

using PreparedRelease = platform::PreparedUpdate;
using PreparedPtr = std::shared_ptr<PreparedRelease>;

struct Release {
  std::string Version;
  std::string Notes;
  std::function<support::Result<PreparedPtr>(const support::Context&, platform::ProgressFunc)> Prepare;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // None without error: nothing newer is published.
  virtual support::Result<std::optional<Release>> Check(const support::Context& ctx, bool prereleases) = 0;
  virtual bool Enabled() = 0;
};

// The source over the platform updater.
class PlatformUpdates : public UpdateSource {
 public:
  explicit PlatformUpdates(std::shared_ptr<platform::Updater> updater) : updater_(std::move(updater)) {}
  support::Result<std::optional<Release>> Check(const support::Context& ctx, bool prereleases) override;
  bool Enabled() override { return updater_ && updater_->Enabled(); }

 private:
  std::shared_ptr<platform::Updater> updater_;
};

using PostFunc = std::function<void(std::function<void()>)>;

// Short-lived tasks of the update code, counted so that an ending program (or a test) can
// wait until none runs.
class Tasks {
 public:
  explicit Tasks(support::Clock& clock = support::Clock::Real()) : clock_(&clock) {}
  void Spawn(std::function<void()> fn);
  std::int64_t Running() const { return running_->load(); }
  // Waits until no task runs, at most `limit` by the clock.
  bool Wait(std::chrono::milliseconds limit) const;

 private:
  support::Clock* clock_;
  std::shared_ptr<std::atomic<std::int64_t>> running_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The tasks of every update object of the program.
Tasks& UpdateTasks();

class Updates {
 public:
  // A source whose Enabled is false is dropped; without one the phase stays "unsupported".
  Updates(std::shared_ptr<UpdateSource> source, Update& state, PostFunc post,
          support::Clock& clock = support::Clock::Real());
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  void SetPrereleases(bool value);
  // Cancels the running operation and removes a staged release; false when removing failed.
  bool Invalidate();
  void Preferences(bool check, bool install);
  bool Due(support::WallTime now) const;
  void Check(support::WallTime now, bool manual);
  void Prepare(bool automatic);
  void Apply(std::function<void(support::Err)> done);
  void Close();
  void RecoveryFailure(support::Err err);
  support::Err AcknowledgeApplied(PreparedPtr release, bool automatic);

  // Hooks the update policy sets: the diagnostics event and the stage's place in updates.json.
  std::function<void(const std::string& event, const support::Err& err)> record;
  std::function<support::Err(PreparedPtr release, bool automatic)> persist;
  // The policy is recovering a stage of an earlier run.
  bool recovering = false;

  bool Blocked() const { return blocked_; }
  bool Stopped() const { return stopped_; }
  bool Automatic() const { return automatic_; }
  bool IncludePrereleases() const { return include_prereleases_; }
  bool HasSource() const { return source_ != nullptr; }
  std::uint64_t Generation() const { return generation_; }
  const std::optional<Release>& Found() const { return found_; }
  const PreparedPtr& Prepared() const { return prepared_; }
  // Used by the start-up recovery, which resumes a stage of an earlier run.
  void Resume(PreparedPtr release, bool automatic);
  Update& State() { return state_; }

 private:
  void Record(const std::string& event, const support::Err& err);
  void Become(std::string phase);
  void Checked(const support::Result<std::optional<Release>>& result, bool manual, const Update& previous);
  void Post(std::function<void()> fn);

  std::shared_ptr<UpdateSource> source_;
  Update& state_;
  PostFunc post_;
  support::Clock& clock_;
  std::optional<Release> found_;
  support::WallTime attempt_{};
  bool include_prereleases_ = false;
  std::uint64_t generation_ = 0;
  std::optional<support::CancelFunc> cancel_;
  PreparedPtr prepared_;
  bool automatic_ = false;
  bool auto_check_ = false;
  bool auto_install_ = false;
  bool manual_check_ = false;
  bool stopped_ = false;
  bool blocked_ = false;
  // Posted steps run only while the machine lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovami::bootstrap
