// A watch on the releases of the left mouse button anywhere on the desktop: raw XInput2 button
// events on the root, on a thread and connection of its own. It only observes; no grab.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/support/error.h"

namespace tovami::platform::desktop {

class ButtonHook {
 public:
  // `released` runs on the hook's thread for each release of button 1.
  static support::Result<std::unique_ptr<ButtonHook>> Start(std::function<void()> released,
                                                            const std::string& display = "");
  virtual ~ButtonHook() = default;  // ends the thread and waits for it
};

}  // namespace tovami::platform::desktop
