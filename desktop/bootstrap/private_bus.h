// For tests: a private session bus (dbus-run-session) running `command`, whose first output
// line is the bus address; the whole session ends with the object.
#pragma once

#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/process_group.h"

namespace tovami::bootstrap::testing {

struct PrivateBus {
  std::unique_ptr<platform::ProcessGroup> group;
  std::string address;
  explicit PrivateBus(const std::string& command) {
    auto program = platform::ResolveProgram("dbus-run-session");
    if (!program) return;
    auto started = platform::ProcessGroup::Start({{*program, "--", "sh", "-c", command}, false});
    if (!started) return;
    group = std::move(*started);
    char c;
    for (;;) {
      auto got = group->Read(&c, 1);
      if (!got || *got != 1 || c == '\n') break;
      address.push_back(c);
    }
  }
  // The group is stopped, then reaped.
  ~PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

// The test notification server of platform/notifications, logging to `log`.
inline std::string NotificationServerCommand(const std::string& log) {
  return std::string("exec '") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
         "/platform/notifications/notification_server.py' '" + log + "'";
}

}  // namespace tovami::bootstrap::testing
