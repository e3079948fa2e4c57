/*
 * Tests how a test that needs the publishers' files behaves with and without them, and where those
 * files are looked for. The first fixture test runs this same program again as a child, because a
 * skip or failure of the probe would otherwise count as this run's own result. The second calls
 * the lookup functions directly and steers them through environment variables. Both build their
 * folders in a temporary tree.
 */
#include "testsupport/published.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::testsupport {
namespace {

namespace fs = std::filesystem;

// The child's part of Published.ATestWithoutThemIsSkippedOrFailsWhereRequired: run alone by it,
// it passes where it is not asked for.
TEST(PublishedProbe, NeedsThem) {
  if (std::getenv("TOVAMI_PUBLISHED_PROBE") == nullptr) return;
  TOVAMI_NEEDS_PUBLISHED(PublishedFilesMissing());
}

class Published : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level down, so that the parent, which the tests fill with shared/ and the probe's
    // output, is still inside the temporary folder and goes with it.
    tree_ = fs::path(dir_.Path()) / "clone";
    fs::create_directories(tree_);
  }

  // The probe run as a child of this program in a tree of its own, with `env` besides.
  int Probe(const std::string& env, std::string& out) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path log = tree_.parent_path() / "probe.log", status = tree_.parent_path() / "probe.status";
    // The inherited variables are dropped before `env` is applied, so the caller's settings do not
    // leak into a case. The shell's last command is echo, so std::system tells whether the status
    // was written; the child's own exit code is read from the status file.
    const std::string command = "env -u TOVAMI_PUBLISHED -u TOVAMI_DESIGN_DIR -u TOVAMI_REQUIRE_PUBLISHED "
                                "TOVAMI_PUBLISHED_PROBE=1 TOVAMI_SOURCE_DIR='" + tree_.string() + "' " + env + " '" +
                                self.string() + "' --gtest_filter=PublishedProbe.NeedsThem >'" + log.string() +
                                "' 2>&1; echo $? >'" + status.string() + "'";
    if (std::system(command.c_str()) != 0) return -1;
    out = ReadFile(log);
    return std::atoi(ReadFile(status).c_str());
  }
  TempDir dir_{"published"};
  fs::path tree_;
};

TEST_F(Published, ATestWithoutThemIsSkippedOrFailsWhereRequired) {
  const std::string line = "the publishers' files are not here: no shared/design/published in " + tree_.string() +
                           " or a folder above it";
  std::string out;
  EXPECT_EQ(Probe("", out), 0) << out;
  EXPECT_NE(out.find("[  SKIPPED ] PublishedProbe.NeedsThem"), std::string::npos) << out;
  EXPECT_NE(out.find(line), std::string::npos) << out;

  // The same tree and message, but the variable turns the skip into a failure, for which
  // GoogleTest exits with 1.
  EXPECT_EQ(Probe("TOVAMI_REQUIRE_PUBLISHED=1", out), 1) << out;
  EXPECT_NE(out.find("[  FAILED  ] PublishedProbe.NeedsThem"), std::string::npos) << out;
  EXPECT_NE(out.find(line), std::string::npos) << out;

  const std::string elsewhere = (tree_.parent_path() / "none").string();
  EXPECT_EQ(Probe("TOVAMI_PUBLISHED='" + elsewhere + "'", out), 0) << out;
  EXPECT_NE(out.find("TOVAMI_PUBLISHED names " + elsewhere + ", which is no folder"), std::string::npos) << out;

  // Beside the tree's folder, as a checkout beside shared/ has them: the test runs.
  fs::create_directories(tree_.parent_path() / "shared" / "design" / "published");
  EXPECT_EQ(Probe("TOVAMI_REQUIRE_PUBLISHED=1", out), 0) << out;
  EXPECT_NE(out.find("[       OK ] PublishedProbe.NeedsThem"), std::string::npos) << out;
}

TEST_F(Published, TheFolderIsFoundAboveTheTreeOrWhereTheVariablesSay) {
  const fs::path design = tree_.parent_path() / "shared" / "design";
  fs::create_directories(design / "published");
  WriteFile(design / "published-files.md", "# facts\n");
  const char* given = std::getenv("TOVAMI_SOURCE_DIR");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string source = given != nullptr ? given : "";
  ::setenv("TOVAMI_SOURCE_DIR", (tree_ / "build" / "..").c_str(), 1);
  ::unsetenv("TOVAMI_PUBLISHED");
  ::unsetenv("TOVAMI_DESIGN_DIR");
  // The variable ends in build/.., yet the plain path is expected, with no build folder on disk.
  EXPECT_EQ(DesignFolder(), design.string());
  EXPECT_EQ(PublishedFolder(), (design / "published").string());
  EXPECT_EQ(PublishedFactsMissing(), "");
  EXPECT_EQ(PublishedFilesMissing(), "");

  // Without the facts file the design folder no longer counts as found, although published/ is
  // still in it.
  fs::remove(design / "published-files.md");
  EXPECT_EQ(DesignFolder(), "");
  EXPECT_NE(PublishedFactsMissing().find("no shared/design/published-files.md in " + tree_.string()),
            std::string::npos)
      << PublishedFactsMissing();
  ::setenv("TOVAMI_DESIGN_DIR", tree_.c_str(), 1);
  // A folder named outright is returned even without the facts file; the message tells that it is
  // lacking.
  EXPECT_EQ(DesignFolder(), tree_.string());
  EXPECT_NE(PublishedFactsMissing().find("TOVAMI_DESIGN_DIR names " + tree_.string() + ", which holds no"),
            std::string::npos);
  ::unsetenv("TOVAMI_DESIGN_DIR");
  ::setenv("TOVAMI_SOURCE_DIR", source.c_str(), 1);
}

}  // namespace
}  // namespace tovami::testsupport
