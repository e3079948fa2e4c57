// For tests: a private session bus (dbus-run-session) running `command`, whose first output
// line is the bus address; the whole session ends with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tovami::bootstrap::testing {

struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  explicit PrivateBus(const std::string& command) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

// The test notification server of platform/notifications, logging to `log`.
inline std::string NotificationServerCommand(const std::string& log) {
  return std::string("exec '") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
         "/platform/notifications/notification_server.py' '" + log + "'";
}

}  // namespace tovami::bootstrap::testing
