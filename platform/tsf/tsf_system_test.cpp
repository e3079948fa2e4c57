#include "platform/tsf/tsf_system.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovami::platform::tsf {
namespace {

// A process that ends while its session is read is an ordinary answer: its session while it is
// there, none once it has gone.
TEST(TsfSystem, TheSessionOfAProcessThatEnds) {
  EXPECT_TRUE(ProcessSession(CurrentProcessId()));
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    for (int i = 0; i < 20; ++i) (void)ProcessSession(static_cast<std::uint32_t>(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ProcessSession(static_cast<std::uint32_t>(child)));
  }
}

}  // namespace
}  // namespace tovami::platform::tsf
