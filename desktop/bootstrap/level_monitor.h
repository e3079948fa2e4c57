// The settings' level meter: the microphone running outside a dictation, each frame's level
// coalesced into one pending post that leaves the newest 48 in State.MonitorLevels. The stream is stopped on a resource job
// so the UI thread never waits for the audio device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/ports/ports.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

class LevelMonitor {
 public:
  struct Options {
    std::shared_ptr<ports::AudioCapture> Microphone;
    std::function<std::string()> NewID;  // a fresh session id for the meter's identity
    // Runs the job on a task counted in the App's ResourceJobs; the count must be taken before
    // it returns. The App joins its tasks before it goes.
    std::function<void(std::function<void()>)> RunResource;
  };
  using Post = std::function<void(std::function<void()>)>;
  // `state` is the UI thread's and outlives the monitor; `post` never runs inline.
  LevelMonitor(Options options, Post post, ui::runtime::State& state);
  ~LevelMonitor();
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  // UI thread. The meter is wanted from here until `stop`. Opens nothing while an update holds
  // the machine (`updateHolds`: applying, a release waiting for a restart, or the scheduler
  // blocked with an unverified install), while a monitor runs, without the microphone consent,
  // or while a dictation is capturing or preparing. A microphone that cannot start leaves no
  // monitor, shows nothing and is no longer wanted.
  void Start(bool updateHolds);
  // UI thread. Stops a running monitor on a resource job; always empties the levels; the meter
  // is no longer wanted.
  void Stop();
  // UI thread. A dictation takes the microphone: the monitor stops as with `stop`, but the meter
  // stays wanted.
  void Pause();
  // UI thread. A wanted meter without a monitor starts again once no dictation is under way,
  // under the rules of `start`.
  void Resume(bool updateHolds);
  bool Running() const { return stream_ != nullptr; }
  bool Wanted() const { return wanted_; }

 private:
  Options o_;
  ui::runtime::State& state_;
  Post post_;
  struct Levels;  // the newest levels of the current meter and its one pending post
  std::shared_ptr<Levels> levels_;
  std::shared_ptr<ports::AudioStream> stream_;
  bool wanted_ = false;

  void Open(bool updateHolds);
  void Halt();
};

}  // namespace tovami::bootstrap
