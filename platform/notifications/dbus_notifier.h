// Notifications through the desktop's notification server on the session bus.
#pragma once

#include <memory>
#include <string>

#include "platform/notifications.h"

namespace tovami::platform {

class DBusNotifier : public Notifier {
 public:
  // `address` names a bus; empty means the session bus.
  static support::Result<std::unique_ptr<DBusNotifier>> Connect(const std::string& app_name,
                                                                const std::string& address = "");
  ~DBusNotifier() override;
  std::string Permission() override;
  support::Err Show(const SystemNotification& n) override;
  support::Err Remove(const std::string& id) override;
  void OnAction(std::function<void(const std::string& id, const std::string& action)> listener) override;

  struct Impl;

 private:
  explicit DBusNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovami::platform
