/*
 * Runs a throwaway X server and its clients as child processes, with their standard output
 * captured through pipes. Start makes the folders, launches Xvfb through SpawnWith and learns the
 * display number from a pipe; Spawn and Run then use the same SpawnWith with that display and
 * those folders in the environment. A child leads its own process group, which lets its helpers be
 * signalled with it. A pid of -1 stands for a process already reaped or given away, and the ending
 * functions do nothing on it.
 */
#include "platform/x11/testing/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/testing/xvfb_start.h"

namespace tovami::platform::x11::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

void KillGroup(pid_t pid) {
  // kill reads 0 and -1 as whole sets of processes, so an id that is no child must stop here; a
  // moved-from or released Child passes -1.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends the X server as at logout, so that it removes its socket and lock; a server killed
// outright leaves them to the next one that takes its display.
void StopServer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(5);
  // waitpid gives 0 only while the server still runs; its id or an error ends the loop. After five
  // seconds the server is killed instead.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > until) {
      KillGroup(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);  // helpers it left behind
}

// Forks a child in its own process group with `env` added to the environment.
support::Result<Child> SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& input, int keep_fd = -1) {
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // the end of file. The copies that dup2 puts on 0 and 1 do survive exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return support::Fail(support::NewError("pipe failed"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return support::Fail(support::NewError("pipe failed"));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return support::Fail(support::NewError("fork failed"));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0 && ::getenv("TOVAMI_TEST_CHILD_STDERR") == nullptr) ::dup2(devnull, 2);
    // The flag is cleared after the fork, so only this child inherits the descriptor.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    // putenv stores the pointer itself; the strings stay alive in the child's memory until exec
    // replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  return Child(pid, out[0]);
}

}  // namespace

Child::Child(Child&& other) noexcept : pid_(other.pid_), out_fd_(other.out_fd_), out_(std::move(other.out_)) {
  other.pid_ = -1;
  other.out_fd_ = -1;
}

Child::~Child() {
  Kill();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// The destructor then finds -1 and kills nothing, but it still closes the output pipe.
pid_t Child::Release() {
  pid_t pid = pid_;
  pid_ = -1;
  return pid;
}

void Child::Kill() {
  KillGroup(pid_);
  pid_ = -1;
}

RunResult Child::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  auto until = Clock::now() + timeout;
  // Non-blocking reads let the loop switch between emptying the pipe and checking for the exit. A
  // silent child cannot hold it past the deadline, and a talkative one does not block on a full
  // pipe.
  int flags = ::fcntl(out_fd_, F_GETFL);
  ::fcntl(out_fd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      ::fcntl(out_fd_, F_SETFL, flags);
      out_ += ReadAll(out_fd_);
      ::kill(-pid_, SIGKILL);  // helpers it left behind
      pid_ = -1;
      // A child ended by a signal gives -1; a program that could not be executed gives 127.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.out = out_;
      return r;
    }
    if (Clock::now() >= until) {
      Kill();
      r.out = out_;
      return r;
    }
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
}

support::Result<std::unique_ptr<XSession>> XSession::Start() {
  // Owned from the start, so that a failing return below also removes the folder.
  std::unique_ptr<XSession> s(new XSession());
  char tmpl[] = "/tmp/tovami-x-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return support::Fail(support::NewError("mkdtemp failed"));
  s->root_ = tmpl;
  s->home_ = s->root_ + "/home";
  s->runtime_ = s->root_ + "/run";
  ::mkdir(s->home_.c_str(), 0700);
  ::mkdir(s->runtime_.c_str(), 0700);
  const platform::testing::XvfbStartLock one_at_a_time;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return support::Fail(support::NewError("pipe failed"));
    // With -displayfd the server picks a free display and writes its number and a newline to the
    // descriptor: "99\n" becomes display ":99".
    auto server = SpawnWith({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                             "1024x768x24", "-noreset"},
                            {"HOME=" + s->home_, "XDG_RUNTIME_DIR=" + s->runtime_}, "", fds[1]);
    ::close(fds[1]);
    if (!server) {
      ::close(fds[0]);
      return support::Fail(server.error());
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto until = Clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && Clock::now() < until) {
      if (::poll(&p, 1, 100) > 0) {
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // Our write end is closed by now, so a server that dies early ends the read at once rather
        // than after 30 seconds.
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
      return support::Fail(support::NewError("Xvfb did not start; install the package xvfb"));
    number.resize(number.find('\n'));
    // Without the release, the Child's destructor would kill the server at the end of this pass.
    // From here on StopServer has to end it.
    const pid_t pid = server->Release();
    if (!platform::testing::ServesDisplay(pid, number)) {
      StopServer(pid);
      continue;
    }
    s->server_ = pid;
    s->display_ = ":" + number;
    return s;
  }
  return support::Fail(support::NewError("Xvfb's display was served by another server three times"));
}

XSession::~XSession() {
  StopServer(server_);
  // The server is stopped first because its home lies in this folder. With an error code,
  // remove_all reports failures without throwing out of the destructor.
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void XSession::Export() const { ::setenv("DISPLAY", display_.c_str(), 1); }

support::Result<Child> XSession::Spawn(const std::vector<std::string>& argv, const std::string& input) const {
  return SpawnWith(argv,
                   {"DISPLAY=" + display_, "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_, "NO_AT_BRIDGE=1",
                    "GDK_BACKEND=x11"},
                   input);
}

support::Result<RunResult> XSession::Run(const std::vector<std::string>& argv, const std::string& input,
                                         std::chrono::milliseconds timeout) const {
  auto child = Spawn(argv, input);
  if (!child) return support::Fail(child.error());
  return child->Wait(timeout);
}

}  // namespace tovami::platform::x11::testing
