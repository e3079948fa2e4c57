// Starting a program as a child: descriptors 0 to 2 are the ones given (or /dev/null, or this
// process's own), and no other descriptor of this process reaches the child, whoever opened
// it and however; it starts with SIGPIPE at its default and no signal blocked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::process {

inline constexpr int kNullDevice = -1;  // /dev/null in that place
inline constexpr int kInherited = -2;   // this process's own descriptor of that number

struct StartOptions {
  std::vector<std::string> argv;            // argv[0] is the program's path
  const std::vector<std::string>* environment = nullptr;  // "NAME=value" each; null: this process's
  int stdio[3] = {kNullDevice, kNullDevice, kNullDevice};
  bool own_group = false;                   // a process group of its own, led by the child
  // A session of its own (and so a group of its own): no signal meant for this process's
  // group or terminal reaches it, and it outlives this process.
  bool own_session = false;
};

// The child's id; "cannot start PROGRAM: reason" when it cannot be started.
support::Result<pid_t> Start(const StartOptions& launch);
// The same with the system's error number: 0 and the child's id in `pid`, or the error.
int Spawn(const StartOptions& launch, pid_t& pid);

}  // namespace tovami::platform::process
