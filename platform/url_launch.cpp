/*
 * Starts a program on the caller's own standard streams and leaves its exit to a detached thread.
 */
#include "platform/url_launch.h"

#include "platform/process/process_start.h"

#include <sys/wait.h>

#include <cstring>
#include <thread>

namespace tovami::platform {

support::Err StartDetached(const std::string& program, const std::vector<std::string>& args) {
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  for (int& fd : launch.stdio) fd = process::kInherited;
  auto started = process::Start(launch);
  if (!started) return started.error();
  const pid_t pid = *started;
  // waitpid blocks until the child ends, so it must not run on the caller's thread.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return nullptr;
}

}  // namespace tovami::platform
