/*
 * Runs a program with all three standard streams on pipes and talks to it in lines. Output is
 * gathered in one buffer and handed out line by line; error text collects in another, which
 * read_line and wait keep filling as they go, so that the child does not stall on it. The status
 * is set once the child is reaped, and from then on its pid is no longer used.
 */
#include "platform/speech_child.h"

#include "platform/process/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace tovami::platform {
namespace {

// Close-on-exec keeps these ends out of other programs started meanwhile, which would otherwise
// hold a pipe open after its child ended.
void pipe_pair(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  pipe_pair(in);
  pipe_pair(out);
  pipe_pair(err);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    // The comparison includes the equals sign, so a given PATH replaces PATH=... but leaves
    // PATHEXT=... alone.
    for (const auto& [k, v] : environment) replaced = replaced || std::strncmp(*e, (k + "=").c_str(), k.size() + 1) == 0;
    if (!replaced) env_text.emplace_back(*e);
  }
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  process::StartOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.environment = &env_text;
  launch.stdio[0] = in[0];
  launch.stdio[1] = out[1];
  launch.stdio[2] = err[1];
  pid_t pid = -1;
  const int rc = process::Spawn(launch, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Repeats after partial writes and blocks while the pipe is full; with SIGPIPE ignored, a child
// that has gone gives false.
bool ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing a number that may have been reused.
  in_ = -1;
}

void ChildProcess::drain_error(int timeout_ms) {
  pollfd p{err_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    err_buffer_.append(buf, static_cast<size_t>(n));
    // Only the first piece is waited for; after it, just what is already there is taken.
    timeout_ms = 0;
  }
}

// After reading "a\nb" it returns "a" and keeps "b" for later. Nothing is returned both at the
// timeout and at the end of output, and text without a newline stays in the buffer.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Keep the child's standard error flowing, so that it never blocks on a full pipe.
    drain_error(0);
    pollfd p{out_, POLLIN, 0};
    // Waits at most 50 ms at a time, so that standard error is emptied even while no output comes.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (r <= 0) continue;
    char buf[1 << 16];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      out_closed_ = true;
    } else {
      out_buffer_.append(buf, static_cast<size_t>(n));
    }
  }
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    // Also serves as the pause between two checks.
    drain_error(10);
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Picks up what the child wrote just before it ended.
  drain_error(50);
  return *status_;
}

std::string ChildProcess::error_output() {
  drain_error(0);
  return err_buffer_;
}

}  // namespace tovami::platform
