/*
 * Checks a temporary folder's place, name, permissions and removal, using two that live side by
 * side in an inner scope.
 */
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovami::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, AFreshOwnerOnlyFolderRemovedWithAllItHolds) {
  std::string kept;
  {
    TempDir a;
    TempDir b("other-prefix");
    // A copy, as Path() refers into an object that is gone when the check after the scope needs
    // it.
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));
    EXPECT_TRUE(fs::is_empty(a.Path()));
    EXPECT_EQ(fs::path(a.Path()).parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::path(b.Path()).filename().string().rfind("other-prefix-", 0), 0u) << b.Path();
    EXPECT_EQ(fs::status(a.Path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(a.File("x.txt"), a.Path() + "/x.txt");
    // Nested content makes the removal prove itself recursive.
    fs::create_directories(a.File("deep/er"));
    std::ofstream(a.File("deep/er/f")) << "bytes";
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tovami::testsupport
