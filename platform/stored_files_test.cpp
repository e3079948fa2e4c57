/*
 * Exercises the stored-file functions on real files in temporary folders. The checks cover modes
 * and leftovers of writes, the size cap with links and missing files, and moves onto a taken name.
 * The last test forks a child that rewrites one file without pause, kills it at different moments
 * and reads what is left.
 */
#include "platform/stored_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::platform {
namespace {

using tovami::testsupport::ReadFile;

TEST(StoredFiles, WriteReplacingMakesPrivateFoldersAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  WriteOptions random_name;
  random_name.temp_prefix = ".x-";
  random_name.temp_suffix = ".zip";
  for (const WriteOptions& opts : {WriteOptions{}, random_name}) {
    // The suffix gives each round a folder of its own, "b" and then "b.zip", which the first write
    // has to create.
    const std::string path = dir.Path() + "/a/b" + opts.temp_suffix + "/file";
    ASSERT_EQ(WriteReplacing(path, "one", opts), nullptr);
    ASSERT_EQ(WriteReplacing(path, "two", opts), nullptr);
    EXPECT_EQ(ReadFile(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(DirName(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A single entry means that no temporary file was left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(DirName(path)), {}), 1);
  }
}

TEST(StoredFiles, ReadCappedReadsOneByteOverTheCapAndReportsMissingFiles) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/f";
  { std::ofstream(path) << "0123456789"; }
  EXPECT_EQ(*ReadCapped(path, 4), "01234");
  EXPECT_EQ(*ReadCapped(path, 100), "0123456789");
  auto missing = ReadCapped(dir.Path() + "/none", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ::symlink(path.c_str(), (dir.Path() + "/link").c_str());
  auto link = ReadCapped(dir.Path() + "/link", 4);
  ASSERT_FALSE(link);
  // Opening a link with O_NOFOLLOW fails with ELOOP, which must not pass for a missing file.
  EXPECT_FALSE(IsNotFound(link.error()));
  EXPECT_EQ(Inspect(dir.Path() + "/link")->kind, FileKind::kLink);
  EXPECT_EQ(Inspect(dir.Path() + "/none")->kind, FileKind::kMissing);
}

// A writer killed at any moment leaves the old or the new content, never a mix.
TEST(StoredFiles, MoveNoReplaceNeverOverwrites) {
  testing::TempDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b", c = dir.Path() + "/c";
  std::ofstream(a) << "first";
  std::ofstream(b) << "second";
  Err taken = MoveNoReplace(a, b);
  ASSERT_NE(taken, nullptr);
  ASSERT_NE(support::FindIn<FileError>(taken), nullptr);
  EXPECT_EQ(support::FindIn<FileError>(taken)->Code(), EEXIST);
  EXPECT_EQ(ReadFile(a), "first");
  EXPECT_EQ(ReadFile(b), "second");
  ASSERT_EQ(MoveNoReplace(a, c), nullptr);
  EXPECT_EQ(ReadFile(c), "first");
  EXPECT_FALSE(std::filesystem::exists(a));
  // `a` was moved away above, so this rename fails with ENOENT.
  EXPECT_TRUE(IsNotFound(MoveNoReplace(a, dir.Path() + "/d")));
}

TEST(StoredFiles, AWriterKilledMidWriteLeavesAWholeFile) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/store";
  const std::string old_content(1 << 20, 'o');
  // Both contents are 1 MiB long and differ in every byte, so a mix or a short file equals
  // neither.
  const std::string new_content(1 << 20, 'n');
  ASSERT_EQ(WriteReplacing(path, old_content), nullptr);
  // The parent waits 2 ms in round 0 and 12.5 ms in round 7, so the kills fall at different points
  // of the child's work.
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteOptions fast;
      // Without fsync the child fits more renames into its short life.
      fast.sync = false;
      for (;;) {
        (void)WriteReplacing(path, new_content, fast);
        (void)WriteReplacing(path, old_content, fast);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string got = ReadFile(path);
    EXPECT_TRUE(got == old_content || got == new_content) << "round " << round << " size " << got.size();
  }
}

}  // namespace
}  // namespace tovami::platform
