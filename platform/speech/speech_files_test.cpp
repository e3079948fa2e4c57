/*
 * Checks the file helpers against real files, links and a pipe in a temporary folder. The
 * replacing test looks at the target's content, its mode and the number of folder entries, so that
 * a leftover temporary file shows as well as a wrong result. The descriptor test runs one path
 * through several open modes and then tries a pipe.
 */
#include "platform/speech/speech_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::platform {
namespace {

using tovami::testsupport::ReadFile;

// Names that start with a dot are counted too, which matters because the temporary files have such
// names.
size_t entries_in(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(SpeechFiles, ReplacingFileTakesTheNewFileModeAndReplacesOnlyWhenPublished) {
  testing::TempDir dir;
  const std::string target = dir.Path() + "/out.wav";
  std::ofstream(target) << "old";
  {
    // Goes out of scope without publish, so the old content must survive and the temporary file
    // must be gone.
    ReplacingFile file(target);
    ASSERT_TRUE(file.opened());
    ASSERT_TRUE(write_all(file.descriptor(), "new", 3));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(entries_in(dir.Path()), 1u);
  // The umask can only be read by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    ReplacingFile file(target);
    ASSERT_TRUE(file.opened());
    ASSERT_TRUE(write_all(file.descriptor(), "new", 3));
    ASSERT_TRUE(file.publish());
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(entries_in(dir.Path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // mkstemp cannot create a file in a folder that does not exist.
  EXPECT_FALSE(ReplacingFile(dir.Path() + "/missing/out.wav").opened());
}

TEST(SpeechFiles, OnlyAPlainFileAtItsStartIsRewindable) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/f";
  struct Case {
    int flags;
    bool written_first;
    bool rewindable;
  };
  // The cases share one file. The append case stands at position 0 and is refused for its flag
  // alone; the last case is refused because its one written byte moved the position to 1.
  for (const Case& c : {Case{O_WRONLY | O_CREAT | O_TRUNC, false, true}, Case{O_WRONLY | O_CREAT | O_APPEND, false, false},
                        Case{O_WRONLY | O_CREAT | O_TRUNC, true, false}}) {
    const int fd = ::open(path.c_str(), c.flags, 0600);
    ASSERT_GE(fd, 0);
    if (c.written_first) {
      ASSERT_TRUE(write_all(fd, "x", 1));
    }
    EXPECT_EQ(is_rewindable_file(fd), c.rewindable) << c.flags << " " << c.written_first;
    EXPECT_TRUE(sync_if_regular_file(fd));
    ::close(fd);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(is_rewindable_file(fds[1]));
  // A pipe is not a regular file, so there is nothing to sync and that counts as success, while
  // seeking on it fails.
  EXPECT_TRUE(sync_if_regular_file(fds[1]));
  EXPECT_FALSE(rewind_file(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SpeechFiles, SameExistingFileFollowsLinksAndNeedsBoth) {
  testing::TempDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b", link = dir.Path() + "/l";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // stat follows the link, so both names lead to the same device and inode.
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  EXPECT_TRUE(same_existing_file(a, link));
  EXPECT_FALSE(same_existing_file(a, b));
  EXPECT_FALSE(same_existing_file(a, dir.Path() + "/none"));
}

}  // namespace
}  // namespace tovami::platform
