#include "platform/reader_process.h"

#include "platform/process/child.h"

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

namespace tovami::platform {
namespace {

support::Err SysError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

}  // namespace

std::unique_ptr<ReaderProcess> ReaderProcess::Start(const ReaderCommand& command, StartFailure* failure) {
  IgnoreBrokenPipes();
  auto fail = [&](StartStep step, support::Err err) -> std::unique_ptr<ReaderProcess> {
    if (failure) *failure = {step, std::move(err)};
    return nullptr;
  };
  // The pipe that wakes blocked readers, made first so the child never outlives a failure here.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(StartStep::kStart, SysError("create pipe", errno));
  process::ChildPlan plan;
  plan.argv = {command.Program};
  plan.argv.insert(plan.argv.end(), command.Args.begin(), command.Args.end());
  const std::vector<std::string> env = process::EnvironmentWith(command.ExtraEnv);
  plan.environment = &env;
  plan.error = process::Stream::kPipe;
  process::StartError start{};
  auto child = process::Child::Start(plan, &start);
  if (!child) {
    ::close(wake[0]), ::close(wake[1]);
    switch (start.step) {
      case process::StartStep::kInput: return fail(StartStep::kInput, SysError("create pipe", start.error));
      case process::StartStep::kStart: return fail(StartStep::kStart, SysError("start " + command.Program, start.error));
      default: return fail(StartStep::kOutput, SysError("create pipe", start.error));
    }
  }
  return std::unique_ptr<ReaderProcess>(new ReaderProcess(std::move(child), wake[0], wake[1]));
}

ReaderProcess::ReaderProcess(std::unique_ptr<process::Child> child, int wake_read, int wake_write)
    : child_(std::move(child)), wake_read_(wake_read), wake_write_(wake_write) {}

support::Result<std::size_t> ReaderProcess::ReadOutput(char* buf, std::size_t n) { return ReadFrom(child_->OutputFd(), buf, n); }

support::Result<std::size_t> ReaderProcess::ReadError(char* buf, std::size_t n) { return ReadFrom(child_->ErrorFd(), buf, n); }

ReaderProcess::~ReaderProcess() {
  child_.reset();
  ::close(wake_read_);
  ::close(wake_write_);
}

support::Err ReaderProcess::Write(std::string_view bytes) {
  const int rc = child_->Write(bytes);
  if (rc == EBADF) return support::NewError("write to child: input closed");
  return rc == 0 ? nullptr : SysError("write to child", rc);
}

void ReaderProcess::CloseInput() { child_->CloseInput(); }

support::Result<std::size_t> ReaderProcess::ReadFrom(int fd, char* buf, std::size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return support::Fail(SysError("wait for child output", errno));
    }
    if (fds[1].revents) return std::size_t{0};
    const long got = process::Child::Read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    return support::Fail(SysError("read from child", static_cast<int>(-got)));
  }
}

void ReaderProcess::Abort() { (void)!::write(wake_write_, "x", 1); }

void ReaderProcess::Kill() { child_->Kill(); }

int ReaderProcess::Wait() { return child_->Wait(); }

bool ReaderProcess::Exited() { return child_->Exited(); }

std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, std::size_t(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace tovami::platform
