#include "platform/ipc/child_process.h"

#include "platform/process/process_start.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovami::platform::ipc {

support::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   bool merge_errors) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return support::Fail(support::NewError(std::string("pipe: ") + std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return support::Fail(support::NewError(std::string("pipe: ") + std::strerror(errno)));
  }
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdio[0] = in[0];
  launch.stdio[1] = out[1];
  launch.stdio[2] = merge_errors ? out[1] : process::kNullDevice;
  auto started = process::Start(launch);
  close(in[0]);
  close(out[1]);
  if (!started) {
    close(in[1]);
    close(out[0]);
    return support::Fail(started.error());
  }
  const pid_t pid = *started;
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    close(out[0]);
    return support::Fail(support::NewError(std::string("cannot watch the worker: ") + std::strerror(errno)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, static_cast<int>(pidfd), in[1], out[0]));
}

ChildProcess::~ChildProcess() {
  CloseInput();
  Kill();
  Wait();
  close(out_);
  close(pidfd_);
}

support::Err ChildProcess::Write(std::string_view bytes) {
  std::lock_guard lock(in_mu_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (in_ < 0) return support::NewError("worker input closed");
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::NewError(std::string("write to the worker: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

void ChildProcess::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ >= 0) close(in_);
  in_ = -1;
}

support::Result<std::string> ChildProcess::ReadLine(std::size_t max_bytes) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      if (nl > max_bytes) return support::Fail(support::NewError("worker line too long"));
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > max_bytes) return support::Fail(support::NewError("worker line too long"));
    char chunk[1024];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::Fail(support::NewError(std::string("read from the worker: ") + std::strerror(errno)));
    if (n == 0) return support::Fail(support::NewError("worker output ended"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::ReadAll(std::size_t max_bytes) {
  std::string out = std::move(buffer_);
  buffer_.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < max_bytes) out.append(chunk, std::min(static_cast<std::size_t>(n), max_bytes - out.size()));
  }
  return out;
}

void ChildProcess::Kill() {
  // Through the pidfd, so a reaped worker's id reused by another process is never hit.
  syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

int ChildProcess::Wait() {
  std::lock_guard lock(wait_mu_);
  if (!reaped_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  return status_;
}

}  // namespace tovami::platform::ipc
