#include "platform/ipc/process_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/ipc/file_protection.h"
#include "platform/proc/proc_entry.h"

namespace tovami::platform::ipc {
namespace {

TEST(ProcessIdentity, OwnTokenAndModules) {
  auto token = ProcessIdentity::System().Token(OwnProcessId());
  ASSERT_TRUE(token) << support::MessageOf(token.error());
  EXPECT_EQ(token->Uid, OwnUserId());
  auto modules = MappedFiles(OwnProcessId());
  ASSERT_TRUE(modules) << support::MessageOf(modules.error());
  EXPECT_NE(std::find_if(modules->begin(), modules->end(),
                         [](const std::string& m) { return m.find("tovami_platform_ipc_test") != std::string::npos; }),
            modules->end());
}

// Children that end while they are read: a whole answer or a failure, never an exception; once a
// child has ended it maps nothing, which must not pass for a process with no modules.
TEST(ProcessIdentity, AProcessEndingWhileReadIsAnOrdinaryFailure) {
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    const auto pid = static_cast<std::uint32_t>(child);
    for (bool zombie = false; !zombie;) {
      (void)ProcessIdentity::System().Token(pid);
      auto modules = MappedFiles(pid);
      if (modules) {
        EXPECT_FALSE(modules->empty());
      }
      auto state = ProcessState(child);
      ASSERT_TRUE(state);
      zombie = *state == 'Z';
    }
    EXPECT_FALSE(MappedFiles(pid));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(MappedFiles(pid));
    EXPECT_FALSE(ProcessIdentity::System().Token(pid));
  }
}

}  // namespace
}  // namespace tovami::platform::ipc
