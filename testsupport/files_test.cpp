/*
 * Checks WriteFile and ReadFile on real files under a temporary folder: exact bytes, full
 * replacement and failure.
 */
#include "testsupport/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace tovami::testsupport {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path dir_{dir.Path()};
};

TEST_F(Files, BytesRoundTripUnchanged) {
  // NUL, CR LF, a lone CR and bytes that are not UTF-8: nothing is translated or cut.
  const std::string bytes("a\0b\r\nc\rd\xff\xfe\x80 end", 15);
  ASSERT_TRUE(WriteFile(dir_ / "f", bytes));
  EXPECT_EQ(ReadFile(dir_ / "f"), bytes);
  // The size on disk is checked too: a translation undone again on reading would still compare
  // equal above.
  EXPECT_EQ(fs::file_size(dir_ / "f"), bytes.size());
}

TEST_F(Files, WritingReplacesTheWholeFile) {
  ASSERT_TRUE(WriteFile(dir_ / "f", "a much longer first version"));
  ASSERT_TRUE(WriteFile(dir_ / "f", "short"));
  EXPECT_EQ(ReadFile(dir_ / "f"), "short");
  ASSERT_TRUE(WriteFile(dir_ / "f", ""));
  EXPECT_EQ(fs::file_size(dir_ / "f"), 0u);
}

TEST_F(Files, MissingPlacesReadEmptyAndRefuseWrites) {
  EXPECT_EQ(ReadFile(dir_ / "absent"), "");
  // A folder has no bytes to read, so it gives the same empty string as a missing file.
  EXPECT_EQ(ReadFile(dir_), "");
  EXPECT_FALSE(WriteFile(dir_ / "no-such-folder" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

}  // namespace
}  // namespace tovami::testsupport
