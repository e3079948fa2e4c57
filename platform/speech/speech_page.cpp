/*
 * Opens an address in the user's browser and creates private files that must not exist yet. The
 * browser launcher is waited for on a detached thread, so the caller goes on at once and learns
 * the result through a callback.
 */
#include "platform/speech/speech_page.h"

#include "platform/process/process_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace tovami::platform {

// done runs on the calling thread, before the return, when the launch fails, and otherwise later
// on another thread; what it captures must live that long.
void open_in_browser(const std::string& address, std::function<void(int status)> done) {
  auto program = ResolveProgram("xdg-open");
  if (!program) {
    done(127);
    return;
  }
  const std::string path = *program;
  // Its input and output are not the server's: only its complaints reach the log.
  process::StartOptions launch;
  launch.argv = {path, address};
  launch.stdio[2] = process::kInherited;
  pid_t pid = 0;
  const int rc = process::Spawn(launch, pid);
  if (rc != 0 || pid <= 0) {
    done(127);
    return;
  }
  std::thread([pid, done = std::move(done)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    done(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }).detach();
}

// created stays true when a later write fails, which tells the caller that a partial file is left.
support::Err write_new_private_file(const std::string& path, std::string_view bytes, bool* created) {
  *created = false;
  // O_EXCL refuses any existing name, even a dangling link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::NewError("cannot create " + path + ": " + std::strerror(errno));
  *created = true;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may change errno.
      const int code = errno;
      ::close(fd);
      return support::NewError("cannot write " + path + ": " + std::strerror(code));
    }
    at += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return support::NewError("cannot write " + path + ": " + std::strerror(errno));
  return nullptr;
}

}  // namespace tovami::platform
