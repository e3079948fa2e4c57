#include "platform/ipc/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tovami::platform::ipc {
namespace {

TEST(WorkerProcess, OnlyTheStandardDescriptorsReachTheWorker) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // left open across exec, as a library might leave it
  const std::string script = "for n in 0 1 2 " + std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) +
                             "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; exit 0";
  auto child = ChildProcess::Start("/bin/sh", {"-c", script});
  ASSERT_TRUE(child) << support::MessageOf(child.error());
  EXPECT_EQ((*child)->ReadAll(1024), "0 1 2 ");
  EXPECT_EQ((*child)->Wait(), 0);
  close(leaked[0]);
  close(leaked[1]);
}

}  // namespace
}  // namespace tovami::platform::ipc
