#include "platform/speech_store_os.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

bool sigpipe_ignored() {
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler == SIG_IGN;
}

// Starting a program leaves the process's SIGPIPE action as it found it; the program sets it once.
TEST(SpeechStoreOs, StartingAProgramLeavesSigpipeAlone) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  signal(SIGPIPE, SIG_DFL);
  {
    SpawnedProgram program("/bin/true", {}, true);
    uint32_t status = 1;
    ASSERT_TRUE(program.wait(-1, status));
    EXPECT_EQ(status, 0u);
    close_descriptor(program.stdout_fd());
    close_descriptor(program.stderr_fd());
  }
  EXPECT_FALSE(sigpipe_ignored());
  ignore_broken_pipes();
  EXPECT_TRUE(sigpipe_ignored());
  sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace tovami::platform
