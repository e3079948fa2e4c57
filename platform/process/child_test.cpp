/*
 * Runs real shell scripts through Child and checks the text, statuses and error numbers that come
 * back. One helper builds the plan and starts it. The other reads a descriptor until its end or an
 * error, so on a pipe it normally returns only after the last writer has closed.
 */
#include "platform/process/child.h"

#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace tovami::platform::process {
namespace {

std::unique_ptr<Child> Shell(const std::string& script, Stream error = Stream::kNull, bool group = false) {
  ChildPlan plan;
  plan.argv = {"/bin/sh", "-c", script};
  plan.error = error;
  plan.own_group = group;
  StartError failure{};
  auto child = Child::Start(plan, &failure);
  EXPECT_NE(child, nullptr) << failure.error;
  return child;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[256];
  for (long n; (n = Child::Read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(Child, PipesStatusAndTheEndOfInput) {
  auto child = Shell("read line; echo \"got $line\"; echo oops >&2; cat; exit 3", Stream::kToOutput);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->ErrorFd(), -1);
  // The shell's read takes "one"; "two", without a newline, is left for cat, which ends only once
  // the input is closed.
  EXPECT_EQ(child->Write("one\ntwo"), 0);
  child->CloseInput();
  EXPECT_FALSE(child->InputOpen());
  EXPECT_EQ(child->Write("more"), EBADF);
  EXPECT_EQ(ReadAll(child->OutputFd()), "got one\noops\ntwo");
  EXPECT_EQ(child->Wait(), 3);
  EXPECT_EQ(child->Wait(), 3) << "the same status again";
  // The child is reaped by now, so this and TryWait answer from the stored state, not from the
  // system.
  EXPECT_TRUE(child->Exited());
  EXPECT_EQ(child->TryWait(), 3);
}

TEST(Child, KillWaitAndTheErrorPipe) {
  // With exec, sleep takes over the shell's own process, so Kill hits it and no grandchild stays
  // behind.
  auto child = Shell("echo err >&2; exec sleep 600", Stream::kPipe);
  ASSERT_NE(child, nullptr);
  char buf[16];
  // The 4 bytes are "err" and its newline; waiting for them shows that the script is running.
  EXPECT_EQ(Child::Read(child->ErrorFd(), buf, sizeof buf), 4);
  EXPECT_EQ(child->TryWait(), std::nullopt);
  EXPECT_FALSE(child->Exited());
  child->Kill();
  EXPECT_EQ(child->Wait(), 128 + SIGKILL);
  child->Kill();  // after the reap: nothing is signalled
}

TEST(Child, AGroupEndsAsAWhole) {
  // The shell's child keeps the output open; only a signal to the group ends both.
  auto child = Shell("sleep 600 & wait", Stream::kNull, true);
  ASSERT_NE(child, nullptr);
  child->Signal(SIGTERM, true);
  EXPECT_EQ(child->Wait(), 128 + SIGTERM);
  // This read ends only when sleep has let go of the output too; a surviving sleep would hold it
  // for up to 600 seconds.
  EXPECT_EQ(ReadAll(child->OutputFd()), "");
}

TEST(Child, AProgramThatCannotRunFailsAtTheStart) {
  ChildPlan plan;
  plan.argv = {"/nonexistent/program"};
  StartError failure{};
  EXPECT_EQ(Child::Start(plan, &failure), nullptr);
  EXPECT_EQ(failure.step, StartStep::kStart);
  EXPECT_EQ(failure.error, ENOENT);
}

TEST(Child, AnAddedVariableReplacesThisProcesssOwn) {
  ASSERT_EQ(setenv("TOVAMI_CHILD_TEST", "old", 1), 0);
  std::vector<std::string> env = EnvironmentWith({"TOVAMI_CHILD_TEST=new"});
  // Unset before the start, so "new" can reach the shell only through plan.environment.
  unsetenv("TOVAMI_CHILD_TEST");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TOVAMI_CHILD_TEST="); }), 1);
  EXPECT_EQ(env.back(), "TOVAMI_CHILD_TEST=new");
  ChildPlan plan;
  plan.argv = {"/bin/sh", "-c", "printf %s \"$TOVAMI_CHILD_TEST\""};
  plan.environment = &env;
  auto child = Child::Start(plan, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ReadAll(child->OutputFd()), "new");
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace tovami::platform::process
