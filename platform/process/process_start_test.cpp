#include "platform/process/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tovami::platform::process {
namespace {

// Runs a shell script with its output on a pipe; gives what it printed.
std::string Output(StartOptions launch, const std::string& script) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  launch.argv = {"/bin/sh", "-c", script};
  launch.stdio[1] = out[1];
  auto pid = Start(launch);
  close(out[1]);
  EXPECT_TRUE(pid) << support::MessageOf(pid.error());
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(out[0]);
  if (pid) waitpid(*pid, nullptr, 0);
  return text;
}

TEST(ProcessStart, OnlyTheStandardDescriptorsReachTheChild) {
  // Descriptors left open across exec, as a library might leave them.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  const int high = dup2(leaked[0], 200);
  ASSERT_EQ(high, 200);
  const std::string list = std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) + " 200";
  // The child lists which of its descriptors are open, its standard ones and ours.
  const std::string script = "for n in 0 1 2 " + list + "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done";
  EXPECT_EQ(Output({}, script), "0 1 2 ");
  for (int fd : {leaked[0], leaked[1], high}) close(fd);
}

TEST(ProcessStart, StandardDescriptorsEnvironmentAndGroup) {
  StartOptions launch;
  std::vector<std::string> env = {"TOVAMI_START_TEST=here"};
  launch.environment = &env;
  launch.own_group = true;
  // The fifth field of the stat line is the process group.
  const std::string group = "set -- $(cat /proc/$$/stat); [ $5 = $$ ]";
  EXPECT_EQ(Output(launch, "echo $TOVAMI_START_TEST; " + group + " && echo leader; readlink /proc/$$/fd/0"),
            "here\nleader\n/dev/null\n");
  EXPECT_EQ(Output({}, group + " || echo member"), "member\n");
  // The sixth field is the session: a child in its own leads it (and its group).
  StartOptions apart;
  apart.own_session = true;
  EXPECT_EQ(Output(apart, "set -- $(cat /proc/$$/stat); [ $5 = $$ ] && [ $6 = $$ ] && echo apart"), "apart\n");
  // SIGPIPE ignored here is at its default in the child (SigIgn lists the ignored signals).
  signal(SIGPIPE, SIG_IGN);
  // Bit 12 of the mask is signal 13, SIGPIPE.
  EXPECT_EQ(Output({}, "m=$(grep SigIgn /proc/$$/status | cut -f2); echo $(( 0x$m >> 12 & 1 ))"), "0\n");
  auto missing = Start({{"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(support::MessageOf(missing.error()), "cannot start /nonexistent/program: No such file or directory");
}

// A thread that blocks signals for a signal thread of its own still starts children that take
// them: SIGTERM blocked here is not blocked there (SigBlk lists the blocked signals).
TEST(ProcessStart, TheChildBlocksNoSignal) {
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  const std::string blocked = Output({}, "grep SigBlk /proc/$$/status | cut -f2");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(blocked, "0000000000000000\n");
}

}  // namespace
}  // namespace tovami::platform::process
