/*
 * Starts programs for tests and turns the way they end into one number. A run builds its
 * environment and arguments, opens three files, forks and waits; the capturing form fills in
 * missing paths, runs the same way and reads the files back. Restarting the test program goes
 * through the process launcher instead and returns without waiting, so the caller has to collect
 * the child.
 */
#include "platform/testing/file_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/process/process_start.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace tovami::platform::testing {
namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

int RunWithFiles(const FileRun& run) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& e) { return NameOf(e) == name; });
  };
  // Removal comes first, so a name in both lists ends up set.
  for (const std::string& name : run.unset) drop(name);
  for (const std::string& entry : run.set) {
    // Dropping the earlier entry makes "A=1" followed by "A=2" leave only "A=2".
    drop(NameOf(entry));
    env.push_back(entry);
  }
  std::vector<char*> envp;
  // These pointers reach into the strings of `env`, which must not change from here to the exec.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec applies to these descriptors, while the copies that dup2 makes on 0, 1 and 2
  // stay open in the program.
  const int fi = ::open(run.input.c_str(), O_RDONLY | O_CLOEXEC);
  const int fo = ::open(run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int fe = ::open(run.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The wait status of exit code 127, which stands when a file cannot be opened or the fork fails.
  int status = 127 << 8;
  if (fi >= 0 && fo >= 0 && fe >= 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  for (int fd : {fi, fo, fe}) {
    if (fd >= 0) ::close(fd);
  }
  // A program ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunOutput RunCapturing(FileRun run) {
  // Declared out here so that the folder outlives both the run and the reading back.
  std::optional<testsupport::TempDir> folder;
  if (run.output.empty() || run.error.empty()) {
    folder.emplace("tovami-run");
    if (run.output.empty()) run.output = folder->File("out");
    if (run.error.empty()) run.error = folder->File("err");
  }
  if (run.input.empty()) run.input = "/dev/null";
  RunOutput ran;
  ran.status = RunWithFiles(run);
  ran.out = testsupport::ReadFile(run.output);
  ran.err = testsupport::ReadFile(run.error);
  return ran;
}

pid_t StartSelf(const std::string& test, const std::vector<std::string>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), vars.begin(), vars.end());
  process::StartOptions launch;
  launch.argv = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  launch.environment = &env;
  for (int& fd : launch.stdio) fd = process::kInherited;
  pid_t pid = -1;
  return process::Spawn(launch, pid) == 0 ? pid : -1;
}

}  // namespace tovami::platform::testing
