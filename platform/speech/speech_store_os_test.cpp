#include "platform/speech/speech_store_os.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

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

// A folder not made yet has the free space of the disk it will be made on; every kind of path
// is told apart without opening it (a FIFO would block an open).
TEST(SpeechStoreOs, FreeSpaceAndKindsOfPaths) {
  tovami::testsupport::TempDir temp("speech-store-os");
  const std::string dir = temp.Path();
  uint64_t here = 0, later = 0;
  ASSERT_TRUE(free_space(dir, here));
  ASSERT_TRUE(free_space(dir + "/not/yet/made/", later));
  EXPECT_GT(here, 0u);
  // Other builds write meanwhile: the same disk within 1 GB.
  EXPECT_LT(here > later ? here - later : later - here, uint64_t{1} << 30);

  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  FILE* f = std::fopen((dir + "/file").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("12345", f);
  std::fclose(f);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    std::string path;
    PathKind kind;
    uint64_t size;
  };
  const Case cases[] = {{dir + "/file", PathKind::regular, 5}, {dir + "/link", PathKind::regular, 5},
                        {dir + "/fifo", PathKind::other, 0},   {dir + "/zero", PathKind::other, 0},
                        {dir, PathKind::folder, 0},            {dir + "/none", PathKind::missing, 0}};
  for (const Case& c : cases) {
    uint64_t size = 99;
    EXPECT_EQ(path_kind(c.path, size), c.kind) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
  }
  for (const char* name : {"/fifo", "/file", "/zero", "/link"}) std::remove((dir + name).c_str());
  rmdir(dir.c_str());
}

// A secret given as input reaches the program's standard input whole and never its arguments.
TEST(SpeechStoreOs, InputReachesStandardInput) {
  const std::string input = "Authorization: Bearer hf_x\n";
  SpawnedProgram program("/bin/cat", {}, true, input);
  const std::string out = read_descriptor_to_end(program.stdout_fd());
  close_descriptor(program.stderr_fd());
  uint32_t status = 1;
  ASSERT_TRUE(program.wait(-1, status));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out, input);
  // Without input: /dev/null, so a reader ends at once.
  SpawnedProgram empty("/bin/cat", {}, true);
  EXPECT_EQ(read_descriptor_to_end(empty.stdout_fd()), "");
  close_descriptor(empty.stderr_fd());
  ASSERT_TRUE(empty.wait(-1, status));
}

}  // namespace
}  // namespace tovami::platform
