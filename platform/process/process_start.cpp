/*
 * Turns start options into one posix_spawn call. Spawn gathers the descriptor actions, the signal
 * and group attributes and the null-terminated argument and environment arrays, and frees the
 * spawn objects after the call. The error number is the return value, not errno; Start turns it
 * into a message.
 */
#include "platform/process/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tovami::platform::process {

int Spawn(const StartOptions& launch, pid_t& pid) {
  // The program path is argv[0], so an empty list has to end here.
  if (launch.argv.empty()) return EINVAL;
  const std::string& program = launch.argv[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  static constexpr int kFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    const int fd = launch.stdio[target];
    // With no action the descriptor stays as it is; the close below begins at 3 and does not touch
    // it.
    if (fd == kInherited) continue;
    if (fd == kNullDevice) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", kFlags[target], 0);
    } else {
      // Actions run in the order added, so the copy is made before the close below takes the
      // original.
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  // Descriptors others opened without close-on-exec stay here too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // This program ignores SIGPIPE to see failed writes as errors; the child starts with the
  // default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Nor does it inherit the signals the starting thread blocks (a signal thread's, say).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The signal set and mask given above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new session brings its own group, so own_group is not looked at then.
  if (launch.own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (launch.own_group) {
    // Group 0 stands for the child's own id, which makes it the leader.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  std::vector<char*> argv;
  // These pointers borrow the strings in launch, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (launch.environment) {
    for (const auto& e : *launch.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                             launch.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

support::Result<pid_t> Start(const StartOptions& launch) {
  pid_t pid = -1;
  const int rc = Spawn(launch, pid);
  const std::string program = launch.argv.empty() ? std::string() : launch.argv[0];
  if (rc != 0) return support::Fail(support::NewError("cannot start " + program + ": " + std::strerror(rc)));
  return pid;
}

}  // namespace tovami::platform::process
