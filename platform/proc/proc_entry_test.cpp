#include "platform/proc/proc_entry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(ProcEntry, ReadsOwnEntriesAndListsProcesses) {
  const int self = static_cast<int>(::getpid());
  auto cmdline = ReadProcEntry(self, "cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->find("tovami_platform_proc_test"), std::string::npos);
  EXPECT_EQ(ProcessState(self), 'R');
  auto ids = ProcessIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());
  EXPECT_FALSE(ReadProcEntry(self, "no-such-entry"));
}

// Children that end while their entries are read: every read gives whole text or nothing.
TEST(ProcEntry, AProcessEndingMidReadIsNothing) {
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    bool zombie = false;
    while (!zombie) {
      for (const char* entry : {"stat", "cmdline", "environ", "status", "maps"}) (void)ReadProcEntry(child, entry);
      auto state = ProcessState(child);
      ASSERT_TRUE(state);  // not reaped yet, so still listed
      zombie = *state == 'Z';
    }
    // A zombie's memory is gone: reading its environment is an ordinary failure or empty.
    auto environ = ReadProcEntry(child, "environ");
    EXPECT_TRUE(!environ || environ->empty());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ReadProcEntry(child, "stat"));
    EXPECT_FALSE(ProcessState(child));
  }
}

}  // namespace
}  // namespace tovami::platform
