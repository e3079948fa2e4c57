// Resource work, the capture reset and the dictation's mode choice.
#include "desktop/bootstrap/app.h"

namespace tovami::bootstrap {

void App::runResource(std::function<void()> task) {
  if (resourcesHeld && resourcesHeld()) return;  // an update is being put in place
  resource_jobs_.fetch_add(1);
  spawnJoined([this, task = std::move(task)] {
    task();
    resource_jobs_.fetch_sub(1);
  });
}

void App::resetCapture() {
  // 1. A hold still being decided is dropped, and the held key forgotten.
  clearHold();
  state_.Hold.Holding = false;
  // 2. The live dictation of any mode.
  cancelDictation();
  // 3. The level monitor.
  stopMonitor();
  // 4. The device reset, off the UI thread: the next start gets no stale frames.
  runResource([this] { resetMicrophone(); });
}

}  // namespace tovami::bootstrap
