// System notifications: show with an identifier of ours, remove, and one listener for the
// actions the user picks. The Linux form speaks org.freedesktop.Notifications.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

struct SystemNotification {
  std::string id;  // ours; showing an id again replaces what it showed
  std::string title;
  std::string body;
  bool silent = false;
  std::string group;
  std::vector<std::pair<std::string, std::string>> actions;  // action id, label
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // "allowed" when a notification server answers, else "unsupported".
  virtual std::string Permission() = 0;
  virtual support::Err Show(const SystemNotification& n) = 0;
  virtual support::Err Remove(const std::string& id) = 0;
  // Called on the notifier's own thread with our id and the action id ("" for the body).
  virtual void OnAction(std::function<void(const std::string& id, const std::string& action)> listener) = 0;
};

}  // namespace tovami::platform
