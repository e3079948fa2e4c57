/*
 * Forks a child that runs the program with its output discarded, then waits for that one child and
 * takes its exit status and peak memory from the same wait4 call.
 */
#include "speech/testing/timed_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace speech::fixtures {

TimedRun timed_run(std::vector<std::string> argv, const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> entries = env;
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // putenv keeps the pointer instead of a copy, so `entries` must last until execv.
    for (std::string& e : entries) ::putenv(e.data());
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  TimedRun ran;
  if (pid < 0) return ran;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in kilobytes.
  ran.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // A child ended by signal 9 gives 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace speech::fixtures
