/*
 * Runs small system programs through Child to check what they inherit, how their pipes behave and
 * how their end is reported, and then tries the path helpers on well-known files. The process
 * tests share one order: start, exchange data, then Wait for the exit status. ReadAll collects the
 * output until the child's end of the pipe is closed.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tovami::platform {
namespace {

std::string ReadAll(Child& child) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = child.Read(buf, sizeof buf);
    // A read error ends the loop just as the end of output does, so a test would see it as missing
    // text.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ChildProcess, InheritsOnlyStandardDescriptorsAndExtraEnvironment) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto child = Child::Start({"/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo \"$TOVAMI_CHILD_TEST\""},
                             {"TOVAMI_CHILD_TEST=yes"}});
  ASSERT_TRUE(child) << support::MessageOf(child.error());
  // ls itself opens one descriptor for /proc/self/fd.
  EXPECT_EQ(ReadAll(**child), "0 1 2 3 yes\n");
  EXPECT_EQ((*child)->Wait(), 0);
  ::close(stray);
}

TEST(ChildProcess, EchoesInputAndSeesItsEnd) {
  auto child = Child::Start({"/bin/cat", {}, {}});
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->Write("line\n"), nullptr);
  (*child)->CloseInput();
  // cat runs until its input ends, so without the CloseInput before it this read would wait
  // forever.
  EXPECT_EQ(ReadAll(**child), "line\n");
  EXPECT_EQ((*child)->Wait(), 0);
}

TEST(ChildProcess, WritingToAnEndedChildIsAnErrorNotASignal) {
  auto child = Child::Start({"/bin/true", {}, {}});
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->Wait(), 0);
  support::Err err;
  // One write might only fill a pipe's buffer, so up to 100 blocks of 64 KiB are sent, stopping at
  // the first error.
  for (int i = 0; i < 100 && err == nullptr; ++i) err = (*child)->Write(std::string(65536, 'x'));
  EXPECT_NE(err, nullptr);
}

TEST(ChildProcess, KillEndsTheChildAndExecFailuresAreReported) {
  auto child = Child::Start({"/bin/sleep", {"60"}, {}});
  ASSERT_TRUE(child);
  (*child)->Kill();
  // SIGKILL is signal 9, so the status is 137; a sleep that ran its full minute would give 0.
  EXPECT_EQ((*child)->Wait(), 128 + 9);
  (*child)->Kill();  // after reaping: nothing

  auto missing = Child::Start({"/nonexistent/program", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(support::MessageOf(missing.error()).find("No such file"), std::string::npos);
}

TEST(ChildProcess, ResolvesProgramsLikeACommandLine) {
  auto sh = ResolveProgram("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(ResolveProgram("no-such-program-tovami"));
  EXPECT_FALSE(ResolveProgram("/etc/passwd"));  // not executable
  EXPECT_FALSE(ResolveProgram("/tmp"));         // a folder
  EXPECT_TRUE(IsFileNotFolder("/etc/passwd"));
  EXPECT_FALSE(IsFileNotFolder("/tmp"));
}

}  // namespace
}  // namespace tovami::platform
