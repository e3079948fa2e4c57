// The program's self-updater: checks a signed feed, stages a release beside the installed
// program, switches to it and relaunches. The Linux form is in platform/updater.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::platform {

// The three conditions callers tell apart; each may arrive wrapped or joined.
const support::Err& ErrUpdatesDisabled();  // "updates are not enabled for this build"
const support::Err& ErrNoRelease();        // "no release is published for this channel"
const support::Err& ErrNeedsRecovery();    // "an update transaction needs recovery"

// An error that holds several in order and counts as each of them.
support::Err JoinErrors(std::vector<support::Err> parts);

struct UpdateInfo {
  std::string Version;
  std::string Notes;
  bool Prerelease = false;  // found on the beta channel
};

// A staged release.
class PreparedUpdate {
 public:
  virtual ~PreparedUpdate() = default;
  // Completes the transaction after Apply; the stage may then be removed.
  virtual support::Err Acknowledge() = 0;
  // The release is in place (read back after a restart too).
  virtual bool Applied() = 0;
  virtual support::Err Apply() = 0;
  // Removes the stage and its record.
  virtual support::Err Discard() = 0;
  // The stage record, by which a later run reopens the stage.
  virtual std::string Path() = 0;
  virtual std::string Version() = 0;
};

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool Enabled() = 0;
  // None without error: nothing newer than the running version.
  virtual support::Result<std::optional<UpdateInfo>> Check(const support::Context& ctx, bool prerelease) = 0;
  virtual support::Result<std::shared_ptr<PreparedUpdate>> Prepare(const support::Context& ctx,
                                                                   const UpdateInfo& update,
                                                                   ProgressFunc progress) = 0;
  // Reopens a stage by its record path.
  virtual support::Result<std::shared_ptr<PreparedUpdate>> Open(const std::string& path) = 0;
  // Removes stages whose record is not in `keep`, so a stage the caller forgot does not stay.
  virtual support::Err RemoveStagesExcept(const std::vector<std::string>& keep) = 0;
  // Asks `may_quit` (the quit listeners), then starts the installed program again.
  virtual support::Err Relaunch(const std::vector<std::string>& args, const std::function<bool()>& may_quit) = 0;
};

}  // namespace tovami::platform
