// The notification-area icon: a StatusNotifierItem on the session bus, registered with the
// StatusNotifierWatcher and again whenever a watcher appears. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/app/app.h"

namespace tovami::platform::app {

class Tray {
 public:
  // Fails when there is no session bus or the item cannot be exported; the program then has
  // no tray icon. `png` is the icon (any size; 32 x 32 expected).
  static Result<std::unique_ptr<Tray>> Create(Application& app, const std::string& id, const std::string& png,
                                              const std::string& tooltip);
  virtual ~Tray() = default;
  virtual Err SetIcon(const std::string& png) = 0;
  virtual void SetToolTip(const std::string& text) = 0;
  // A click and a secondary (right or middle) click, with the point the host gave.
  virtual void OnActivate(std::function<void(Point)> fn) = 0;
  virtual void OnSecondaryActivate(std::function<void(Point)> fn) = 0;
  // The bus name the item is exported under.
  virtual std::string Service() const = 0;
};

}  // namespace tovami::platform::app
