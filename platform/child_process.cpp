#include "platform/child_process.h"

#include "platform/process/process_start.h"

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

extern char** environ;

namespace tovami::platform {
namespace {

support::Err SysError(const std::string& what, int err) {
  return support::NewError(what + ": " + std::strerror(err));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

support::Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& config) {
  IgnoreBrokenPipes();
  process::StartOptions launch;
  launch.argv = {config.Program};
  launch.argv.insert(launch.argv.end(), config.Args.begin(), config.Args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : config.ExtraEnv) {
      const auto eq = extra.find('=');
      if (entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, eq)) replaced = true;
    }
    if (!replaced) env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), config.ExtraEnv.begin(), config.ExtraEnv.end());
  launch.environment = &env_s;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return support::Fail(SysError("create pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return support::Fail(SysError("create pipe", e));
  }
  launch.stdio[0] = in[0];
  launch.stdio[1] = out[1];
  pid_t pid = -1;
  const int rc = process::Spawn(launch, pid);
  ::close(in[0]), ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]);
    return support::Fail(SysError("start " + config.Program, rc));
  }
  return std::unique_ptr<Child>(new Child(pid, in[1], out[0]));
}

Child::~Child() {
  Kill();
  Wait();
  CloseInput();
  ::close(out_);
}

support::Err Child::Write(std::string_view bytes) {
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

support::Result<std::size_t> Child::Read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(out_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return support::Fail(SysError("read from child", errno));
  }
}

void Child::CloseInput() {
  std::lock_guard lock(in_mu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Kill() {
  std::lock_guard lock(wait_mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int Child::Wait() {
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

support::Result<std::string> ResolveProgram(std::string_view program) {
  const std::string name(program);
  if (name.empty()) return support::Fail(support::NewError("empty program name"));
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) return support::Fail(support::NewError("not an executable file: " + name));
    return AbsolutePath(name);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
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
