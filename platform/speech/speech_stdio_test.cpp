#include "platform/speech/speech_stdio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace tovami::platform {
namespace {

// In a child of its own: taking standard output changes the process's descriptors for good.
TEST(SpeechStdio, AClosedStandardOutputFailsTheStartWithItsMessage) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDOUT_FILENO);
    try {
      take_standard_output();
    } catch (const std::system_error& e) {
      _exit(std::string(e.what()).rfind("cannot send stdout to stderr: ", 0) == 0 ? 0 : 2);
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another message, 3: no failure";
}

}  // namespace
}  // namespace tovami::platform
