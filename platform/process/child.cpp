/*
 * Starts a child on up to three pipes, then writes to it, reads from it, signals it and collects
 * its status. Start makes the pipes, gives the child's ends to Spawn and keeps the others in the
 * Child. One mutex guards the input descriptor; a second guards the reaped flag and the status, so
 * a signal and a reap cannot overlap.
 */
#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tovami::platform::process {
namespace {

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0], w = fds[1];
    return true;
  }
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

int Placement(Stream s, int pipe_end) {
  switch (s) {
    case Stream::kPipe: return pipe_end;
    case Stream::kInherit: return kInherited;
    default: return kNullDevice;
  }
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  // An entry without '=' is its own whole name, since find then gives npos.
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name(entry) == name(x);
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::unique_ptr<Child> Child::Start(const ChildPlan& plan, StartError* failure) {
  Pipe in, out, err;
  // The error number arrives by value, so the closes here cannot change it.
  auto fail = [&](StartStep step, int e) -> std::unique_ptr<Child> {
    in.Close(), out.Close(), err.Close();
    if (failure) *failure = {step, e};
    return nullptr;
  };
  if (plan.input == Stream::kPipe && !in.Open()) return fail(StartStep::kInput, errno);
  if (plan.output == Stream::kPipe && !out.Open()) return fail(StartStep::kOutput, errno);
  if (plan.error == Stream::kPipe && !err.Open()) return fail(StartStep::kError, errno);
  StartOptions launch;
  launch.argv = plan.argv;
  launch.environment = plan.environment;
  launch.own_group = plan.own_group;
  launch.stdio[0] = Placement(plan.input, in.r);
  launch.stdio[1] = Placement(plan.output, out.w);
  // With output on a pipe, slots 1 and 2 both get its write end, so the two streams arrive in one
  // order.
  launch.stdio[2] = plan.error == Stream::kToOutput ? launch.stdio[1] : Placement(plan.error, err.w);
  pid_t pid = -1;
  if (const int rc = Spawn(launch, pid); rc != 0) return fail(StartStep::kStart, rc);
  // The child's ends are its own now.
  for (int* fd : {&in.r, &out.w, &err.w}) {
    // A write end left open here would keep reads from ever seeing the end of the output.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  return std::unique_ptr<Child>(new Child(pid, in.w, out.r, err.r));
}

Child::~Child() {
  // The kill comes first, so that the wait also ends for a child that would not stop by itself.
  Kill();
  Wait();
  CloseInput();
  for (int fd : {out_, err_})
    if (fd >= 0) ::close(fd);
}

int Child::Write(std::string_view bytes) {
  // Held for the whole loop, so texts from two threads do not mix and the descriptor is not closed
  // midway.
  std::lock_guard lock(in_mu_);
  if (in_ < 0) return EBADF;
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Child::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::InputOpen() {
  std::lock_guard lock(in_mu_);
  return in_ >= 0;
}

long Child::Read(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -errno;
  }
}

void Child::Signal(int signal, bool whole_group) {
  std::lock_guard lock(wait_mu_);
  // A negative id means the group of that number, so whole_group needs a child started with
  // own_group.
  if (!reaped_) ::kill(whole_group ? -pid_ : pid_, signal);
}

void Child::Kill() { Signal(SIGKILL); }

void Child::Reap(int raw) {
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  reaped_ = true;
}

int Child::Wait() {
  // Wait without reaping first, so that a Signal meanwhile never reaches a reused process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The blocking wait above holds no lock, so Kill can still get in. TryWait may have reaped
  // meanwhile, hence the check.
  std::lock_guard lock(wait_mu_);
  if (!reaped_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    Reap(raw);
  }
  return status_;
}

std::optional<int> Child::TryWait() {
  std::lock_guard lock(wait_mu_);
  if (!reaped_) {
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    if (r < 0) {
      // Reaped elsewhere: the status is lost.
      reaped_ = true;
      status_ = -1;
      return status_;
    }
    Reap(raw);
  }
  return status_;
}

bool Child::Exited() {
  std::lock_guard lock(wait_mu_);
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  // With WNOHANG the call also succeeds while the child runs, leaving si_pid 0; the id tells the
  // two apart.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
}

}  // namespace tovami::platform::process
