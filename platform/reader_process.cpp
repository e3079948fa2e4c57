#include "platform/reader_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_process.h"

extern char** environ;

namespace tovami::platform {
namespace {

support::Err SysError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

void CloseBoth(int p[2]) {
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace

std::unique_ptr<ReaderProcess> ReaderProcess::Start(const ReaderCommand& command, StartFailure* failure) {
  IgnoreBrokenPipes();
  auto fail = [&](StartStep step, support::Err err) -> std::unique_ptr<ReaderProcess> {
    if (failure) *failure = {step, std::move(err)};
    return nullptr;
  };
  std::vector<std::string> argv_s{command.Program};
  argv_s.insert(argv_s.end(), command.Args.begin(), command.Args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : command.ExtraEnv)
      if (entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, extra.find('='))) replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), command.ExtraEnv.begin(), command.ExtraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2], wake[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(StartStep::kInput, SysError("create pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseBoth(in);
    return fail(StartStep::kOutput, SysError("create pipe", e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseBoth(in), CloseBoth(out);
    return fail(StartStep::kOutput, SysError("create pipe", e));
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseBoth(in), CloseBoth(out), CloseBoth(err);
    return fail(StartStep::kStart, SysError("create pipe", e));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseBoth(in), CloseBoth(out), CloseBoth(err), CloseBoth(wake);
    return fail(StartStep::kStart, SysError("create pipe", e));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::syscall(SYS_close_range, 3U, keep - 1, 0U);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(in[0]), ::close(out[1]), ::close(err[1]), ::close(report[1]);
  auto close_ours = [&] { ::close(in[1]), ::close(out[0]), ::close(err[0]), CloseBoth(wake); };
  if (pid < 0) {
    close_ours();
    ::close(report[0]);
    return fail(StartStep::kStart, SysError("start " + command.Program, fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    close_ours();
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(StartStep::kStart, SysError("start " + command.Program, child_errno));
  }
  return std::unique_ptr<ReaderProcess>(new ReaderProcess(pid, in[1], out[0], err[0], wake[0], wake[1]));
}

ReaderProcess::~ReaderProcess() {
  Kill();
  Wait();
  CloseInput();
  ::close(out_);
  ::close(err_);
  ::close(wake_read_);
  ::close(wake_write_);
}

support::Err ReaderProcess::Write(std::string_view bytes) {
  std::lock_guard lock(in_mu_);
  if (in_ < 0) return support::NewError("write to child: input closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write to child", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

void ReaderProcess::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

support::Result<std::size_t> ReaderProcess::ReadFrom(int fd, char* buf, std::size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return support::Fail(SysError("wait for child output", errno));
    }
    if (fds[1].revents) return std::size_t{0};
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return support::Fail(SysError("read from child", errno));
  }
}

void ReaderProcess::Abort() { (void)!::write(wake_write_, "x", 1); }

void ReaderProcess::Kill() {
  std::lock_guard lock(wait_mu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int ReaderProcess::Wait() {
  // Wait without reaping first, so that Kill never signals a reused process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(wait_mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    reaped_ = true;
  }
  return status_;
}

bool ReaderProcess::Exited() {
  std::lock_guard lock(wait_mu_);
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, std::size_t(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace tovami::platform
