/*
 * Starts and drives a child program by forwarding to process::Child, turning its error numbers
 * into support errors with readable text. Child::Start builds the launch plan, and the object it
 * returns owns the process child that Write, Read, Kill and Wait then act on. Beside it stand the
 * path helpers: ResolveProgram finds an executable and passes it through AbsolutePath, and two
 * checks ask only whether a file is there.
 */
#include "platform/child_process.h"

#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace tovami::platform {
namespace {

support::Err SysError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts. The regular-file test is needed because a
  // folder with search permission also passes X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void IgnoreBrokenPipes() {
  // A signal's disposition belongs to the whole process, so setting it once covers every thread,
  // and each Start can ask again at no cost.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

support::Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& config) {
  IgnoreBrokenPipes();
  process::ChildPlan launch;
  // The program's path is also argv[0]: "/bin/sh" with the arguments "-c" and "ls" gives three
  // entries.
  launch.argv = {config.Program};
  launch.argv.insert(launch.argv.end(), config.Args.begin(), config.Args.end());
  const std::vector<std::string> env_s = process::EnvironmentWith(config.ExtraEnv);
  // The plan holds only a pointer, so env_s must stay alive until the start below has returned.
  launch.environment = &env_s;
  process::StartError failure{};
  auto child = process::Child::Start(launch, &failure);
  if (!child) {
    if (failure.step == process::StartStep::kStart) return support::Fail(SysError("start " + config.Program, failure.error));
    return support::Fail(SysError("create pipe", failure.error));
  }
  return std::unique_ptr<Child>(new Child(std::move(child)));
}

Child::Child(std::unique_ptr<process::Child> child) : child_(std::move(child)) {}

int Child::Pid() const { return child_->Pid(); }

Child::~Child() = default;

support::Err Child::Write(std::string_view bytes) {
  const int rc = child_->Write(bytes);
  if (rc == EBADF) return support::NewError("write to child: input closed");
  return rc == 0 ? nullptr : SysError("write to child", rc);
}

support::Result<std::size_t> Child::Read(char* buf, std::size_t n) {
  const long got = process::Child::Read(child_->OutputFd(), buf, n);
  // A negative count is an error number with its sign turned: -5 is reported as error 5. Zero
  // passes through as the end of the output.
  if (got < 0) return support::Fail(SysError("read from child", static_cast<int>(-got)));
  return static_cast<std::size_t>(got);
}

void Child::CloseInput() { child_->CloseInput(); }

void Child::Kill() { child_->Kill(); }

int Child::Wait() { return child_->Wait(); }

support::Result<std::string> ResolveProgram(std::string_view program) {
  const std::string name(program);
  if (name.empty()) return support::Fail(support::NewError("empty program name"));
  // A slash anywhere makes the name a path, so "./tool" is tried only in the current folder and
  // PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) return support::Fail(support::NewError("not an executable file: " + name));
    return AbsolutePath(name);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // With PATH "/a::/b" this tries /a, the current folder, then /b, which has no colon after it and
  // so ends the loop. An unset or empty PATH is one empty entry, hence the current folder.
  while (true) {
    const auto colon = dirs.find(':');
    // An empty entry is the current folder. Built in steps: GCC 12's -Wrestrict misreads the
    // assignment of a literal here in a release build.
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return AbsolutePath(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return support::Fail(support::NewError("program not found on PATH: " + name));
}

support::Result<std::string> AbsolutePath(std::string_view path) {
  if (path.empty()) return support::Fail(support::NewError("empty path"));
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return support::Fail(support::NewError("absolute path of " + std::string(path) + ": " + ec.message()));
  // Dots are folded by text alone, so "/a/./b/../c" becomes "/a/c" and the path need not exist.
  return abs.lexically_normal().string();
}

bool IsFileNotFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool VulkanLoaderPresent() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib64", "/lib"}) {
    struct stat st {};
    if (::stat((std::string(dir) + "/libvulkan.so.1").c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace tovami::platform
