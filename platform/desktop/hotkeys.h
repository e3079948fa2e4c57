// Global shortcuts by name: a key grab on the root window, with and without Caps Lock and
// Num Lock, held on a display connection and thread of their own. A callback never runs on
// the grab thread's stack directly: it is handed to the caller's post function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/support/error.h"

namespace tovami::platform::desktop {

class Hotkeys {
 public:
  using Post = std::function<void(std::function<void()>)>;
  static support::Result<std::unique_ptr<Hotkeys>> Open(Post post, const std::string& display = "");
  virtual ~Hotkeys() = default;

  // `accelerator` is a key name with optional modifiers: "Escape", "Ctrl+Shift+V", "Alt+Space"
  // (Ctrl/Control, Shift, Alt, Super). Registering a name again replaces its shortcut. Fails
  // when the key is unknown or another program holds the grab.
  virtual support::Err Register(const std::string& name, const std::string& accelerator,
                                std::function<void()> callback) = 0;
  virtual void Unregister(const std::string& name) = 0;
  virtual bool Registered(const std::string& name) = 0;
};

}  // namespace tovami::platform::desktop
