/*
 * Looks up a helper program and runs it with its standard output on a pipe. CommandOutput starts
 * `program` as given and does not call FindInPath itself. It starts the child, reads until end of
 * file or the time limit, and then reaps the child; every path after a successful start reaches
 * waitpid, so no zombie process is left.
 */
#include "platform/command_output.h"

#include "platform/process/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovami::platform {

std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= all.size()) {
    // With PATH "/usr/bin::bin" the entries are "/usr/bin", "" and "bin", and only the first is
    // tried.
    std::size_t end = all.find(':', start);
    std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

support::Result<std::string> CommandOutput(const support::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                           std::size_t cap) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return support::Fail(support::NewError(std::string("pipe: ") + std::strerror(errno)));
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdio[1] = fds[1];
  auto started = process::Start(launch);
  // The parent must give up its write end, or read would never report end of file after the child
  // exits.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return support::Fail(started.error());
  }
  const pid_t pid = *started;
  std::string out;
  bool timed_out = false;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ctx.Done()) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waiting at most 50 ms at a time lets the loop notice an ended `ctx` soon: with 1200 ms left
    // it waits 50, with 20 left it waits 20.
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past `cap` is still read but dropped, so the child does not block on a full pipe.
    // With 65000 bytes held, a cap of 65536 and 4096 read, 536 are kept.
    if (out.size() < cap) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), cap - out.size()));
  }
  close(fds[0]);
  // The kill must come before waitpid, which would otherwise block until the child ended by
  // itself.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return support::Fail(support::NewError(program + " did not finish in time"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return support::Fail(support::NewError(program + " failed"));
  return out;
}

}  // namespace tovami::platform
