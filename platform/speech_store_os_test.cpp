#include "platform/speech_store_os.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// Write-back started on a part of a stream, while more is written after it, leaves every byte in
// place; a stream that is not a file on disk (/dev/null) takes it too.
TEST(SpeechStoreOs, WriteBackDuringWritingKeepsTheBytes) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("writeback-" + std::to_string(::getpid()) + ".bin");
  std::string expected;
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    uint64_t from = 0;
    for (int piece = 0; piece < 5; ++piece) {
      const std::string bytes(300000 + piece, static_cast<char>('a' + piece));
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
      expected += bytes;
      if (piece % 2 == 1) {
        EXPECT_TRUE(start_writeback(file, from, expected.size() - from));
        from = expected.size();
      }
    }
    EXPECT_TRUE(sync_stream(file));
    std::fclose(file);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, expected);
  std::filesystem::remove(path);

  std::FILE* null = std::fopen("/dev/null", "wb");
  ASSERT_NE(null, nullptr);
  std::fputs("x", null);
  EXPECT_TRUE(start_writeback(null, 0, 1));
  std::fclose(null);
}

}  // namespace
}  // namespace tovami::platform
