/*
 * Runs the append file and the rotation helpers against real files in a temporary directory. The
 * first test takes one file through open, read, append, sync and close, then tries a link to it;
 * the second separates a missing file, which removing and renaming accept, from failures that must
 * be reported.
 */
#include "platform/diagnostics_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::platform {
namespace {

using tovami::testsupport::ReadFile;

TEST(DiagnosticsFiles, AppendFileIsOwnerOnlyAndRefusesALink) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/events.0.jsonl";
  std::ofstream(path) << "torn";
  // Loosened on purpose, so that the 0600 found at the end can only come from Open tightening an
  // existing file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto file = AppendFile::Open(path);
  ASSERT_TRUE(file) << file.error()->Message();
  EXPECT_EQ((*file)->size(), 4);
  char last = 0;
  ASSERT_TRUE((*file)->ReadByteAt(3, &last));
  EXPECT_EQ(last, 'n');
  auto wrote = (*file)->Append("\nline\n");
  ASSERT_TRUE(wrote);
  // Two newlines and the four letters between them.
  EXPECT_EQ(*wrote, 6u);
  EXPECT_EQ((*file)->Sync(), nullptr);
  EXPECT_EQ((*file)->Close(), nullptr);
  EXPECT_EQ((*file)->Close(), nullptr);
  EXPECT_EQ(ReadFile(path), "torn\nline\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto refused = AppendFile::Open(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error()->Message().find("open " + link), std::string::npos);
}

TEST(DiagnosticsFiles, RotationStepsTolerateMissingFilesOnly) {
  testing::TempDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b";
  EXPECT_EQ(RemoveIfPresent(a), nullptr);
  EXPECT_EQ(RenameIfPresent(a, b), nullptr);
  std::ofstream(a) << "a";
  EXPECT_EQ(RenameIfPresent(a, b), nullptr);
  EXPECT_EQ(ReadFile(b), "a");
  EXPECT_EQ(SetOwnerOnly(b), nullptr);
  EXPECT_EQ(RemoveIfPresent(b), nullptr);
  EXPECT_FALSE(std::filesystem::exists(b));
  // The file at a was renamed away earlier, and chmod, unlike the other two helpers, reports a
  // missing file.
  auto chmod = SetOwnerOnly(a);
  ASSERT_NE(chmod, nullptr);
  EXPECT_TRUE(IsNotFound(chmod));
  // A directory makes unlink fail with something other than ENOENT, so the error must come
  // through.
  std::filesystem::create_directories(dir.Path() + "/full/x");
  auto removed = RemoveIfPresent(dir.Path() + "/full");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Message().rfind("remove ", 0), 0u);
}

}  // namespace
}  // namespace tovami::platform
