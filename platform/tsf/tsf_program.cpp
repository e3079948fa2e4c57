#include "platform/tsf/tsf_program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process_start.h"

namespace tovami::platform::tsf {

BackgroundProgram::~BackgroundProgram() { end(); }

bool BackgroundProgram::start(const std::vector<std::string>& argv) {
  if (pid_ > 0 || argv.empty()) return false;
  process::StartOptions launch;
  launch.argv = argv;
  pid_t pid = -1;
  if (process::Spawn(launch, pid) != 0) return false;
  pid_ = static_cast<int>(pid);
  return true;
}

std::optional<int> BackgroundProgram::poll() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t got;
  do got = waitpid(pid_, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  pid_ = -1;
  if (got < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BackgroundProgram::end() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tovami::platform::tsf
