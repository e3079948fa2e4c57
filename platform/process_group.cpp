#include "platform/process_group.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

extern char** environ;

namespace tovami::platform {

namespace {

support::Err Errno(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

// The parent-death signal follows the thread that forked, not the process: a child forked
// from a task thread would be killed when that task ends. So every fork happens on this one
// thread, which lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread outlives static teardown
    return *s;
  }
  void Run(const std::function<void()>& job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        job();
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

struct Pipe {
  int r = -1, w = -1;
  support::Err Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe", errno);
    r = fds[0];
    w = fds[1];
    return nullptr;
  }
  void Close() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
};

}  // namespace

support::Result<std::unique_ptr<ProcessGroup>> ProcessGroup::Start(const ProcessGroupSpec& spec) {
  if (spec.Argv.empty()) return support::Fail(support::NewError("process: no program given"));
  // A worker that dies must fail our next write, not end this process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] {
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });

  Pipe in, out, report;
  if (auto err = in.Open()) return support::Fail(err);
  if (auto err = out.Open()) {
    in.Close();
    return support::Fail(err);
  }
  if (auto err = report.Open()) {
    in.Close();
    out.Close();
    return support::Fail(err);
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

  // Everything the child touches is prepared before the fork.
  std::vector<char*> argv;
  for (const auto& a : spec.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const bool discard = spec.DiscardStderr;

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::Get().Run([&] {
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
      signal(SIGPIPE, SIG_DFL);
      dup2(in.r, 0);
      dup2(out.w, 1);
      if (discard && null_fd >= 0) dup2(null_fd, 2);
      // Only 0 to 2 pass to the program; the report pipe stays open until the exec.
      syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(argv[0], argv.data(), environ);
      int e = errno;
      ssize_t ignored = write(report.w, &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    if (pid < 0) fork_errno = errno;
  });
  if (null_fd >= 0) close(null_fd);
  close(in.r);
  close(out.w);
  close(report.w);
  if (pid < 0) {
    close(in.w);
    close(out.r);
    close(report.r);
    return support::Fail(Errno("fork", fork_errno));
  }
  // Also from this side, so that a Stop right after Start reaches the group.
  setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(report.r, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(report.r);
  if (got > 0) {
    int status;
    waitpid(pid, &status, 0);
    close(in.w);
    close(out.r);
    return support::Fail(Errno("start " + spec.Argv[0], exec_errno));
  }
  return std::unique_ptr<ProcessGroup>(new ProcessGroup(pid, in.w, out.r));
}

ProcessGroup::~ProcessGroup() {
  Stop();
  CloseInput();
  Wait();
  close(out_);
}

support::Err ProcessGroup::Write(std::string_view bytes) {
  std::lock_guard lock(in_mu_);
  if (in_ < 0) return support::NewError("process input closed");
  while (!bytes.empty()) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write to process", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

support::Result<std::size_t> ProcessGroup::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = read(out_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return support::Fail(Errno("read from process", errno));
  }
}

void ProcessGroup::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ProcessGroup::Wait() {
  std::lock_guard lock(wait_mu_);
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 0;
  }
  return status_;
}

void ProcessGroup::Stop() {
  std::call_once(stopped_, [this] { kill(-pid_, SIGKILL); });
}

}  // namespace tovami::platform
