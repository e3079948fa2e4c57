#include "platform/process_group.h"

#include "platform/proc/proc_entry.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool Gone(int pid) {
  auto state = ProcessState(pid);
  return !state || *state == 'Z';
}

bool GoneWithin(int pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Gone(pid);
}

std::string ReadLine(ProcessGroup& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(ProcessGroup, PipesCarryBothDirections) {
  auto p = ProcessGroup::Start({{"/bin/cat"}});
  ASSERT_TRUE(p) << p.error()->Message();
  ASSERT_EQ((*p)->Write("hello\n"), nullptr);
  EXPECT_EQ(ReadLine(**p), "hello");
  (*p)->CloseInput();
  char c;
  EXPECT_EQ(*(*p)->Read(&c, 1), 0u);
  EXPECT_EQ((*p)->Wait(), 0);
}

TEST(ProcessGroup, OnlyTheStandardDescriptorsReachTheChild) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // left open across exec, as a library might leave it
  const std::string script = "for n in 0 1 2 " + std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) +
                             "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo";
  auto p = ProcessGroup::Start({{"/bin/sh", "-c", script}});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLine(**p), "0 1 2 ");
  close(leaked[0]);
  close(leaked[1]);
}

TEST(ProcessGroup, StartOfAMissingProgramFails) {
  auto p = ProcessGroup::Start({{"/nonexistent/tovami-llm"}});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error()->Message().find("/nonexistent/tovami-llm"), std::string::npos);
}

TEST(ProcessGroup, StopLeavesNoProcessOfTheGroup) {
  // The shell starts a grandchild in the background and reports its pid.
  auto p = ProcessGroup::Start({{"/bin/sh", "-c", "sleep 60 & echo $!; wait"}});
  ASSERT_TRUE(p);
  int grandchild = std::stoi(ReadLine(**p));
  ASSERT_FALSE(Gone(grandchild));
  (*p)->Stop();
  (*p)->Stop();  // only the first acts
  EXPECT_EQ((*p)->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(GoneWithin(grandchild, std::chrono::seconds(30)));
}

TEST(ProcessGroup, ChildDiesWithItsKilledParent) {
  auto parent = ProcessGroup::Start({{TOVAMI_PROCESS_GROUP_HELPER, "/bin/sleep", "60"}});
  ASSERT_TRUE(parent);
  int child = std::stoi(ReadLine(**parent));
  ASSERT_FALSE(Gone(child));
  kill((*parent)->Pid(), SIGKILL);
  EXPECT_EQ((*parent)->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(30)));
}

TEST(ProcessGroup, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ProcessGroup> p;
  std::thread([&] {
    auto started = ProcessGroup::Start({{"/bin/cat"}});
    ASSERT_TRUE(started);
    p = std::move(*started);
  }).join();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(p->Write("still here\n"), nullptr);
  EXPECT_EQ(ReadLine(*p), "still here");
}

}  // namespace
}  // namespace tovami::platform
