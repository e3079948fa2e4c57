/*
 * Tests font registration both with the real font files, which must be installed at their fixed
 * paths, and with files that have to be refused.
 */
#include "desktop/ui/shared/typography/typography.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "platform/ui/ui.h"
#include "testsupport/temp_dir.h"

namespace tovami::ui::typography {
namespace {

TEST(Typography, RegistersOnceUnderTheFamilyByWeight) {
  support::Err first, second;
  // Two threads race for the first call; the results are read only after both joins.
  std::thread a([&] { first = Register(); });
  std::thread b([&] { second = Register(); });
  a.join();
  b.join();
  ASSERT_EQ(first, nullptr) << support::MessageOf(first);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Register(), nullptr);
  const std::vector<int> weights = platform::ui::FamilyWeights(kFamily);
  // 400 is the Regular weight and 500 the Medium.
  EXPECT_NE(std::find(weights.begin(), weights.end(), 400), weights.end());
  EXPECT_NE(std::find(weights.begin(), weights.end(), 500), weights.end());
  // Only the Simplified Chinese faces of the two files took the name.
  EXPECT_EQ(weights.size(), 2u);
}

TEST(Typography, AFileWithAnotherDigestFails) {
  testsupport::TempDir temp("tovami-font");
  const auto path = std::filesystem::path(temp.Path()) / "font.otf";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // hashed.
  std::ofstream(path) << "not the font";
  const support::Err err = RegisterFiles({{path.string(), std::string(64, '0'), ""}});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(support::MessageOf(err).rfind("register interface font: ", 0), 0u) << support::MessageOf(err);
  // The prefix is a wrapper; the digest mismatch sits beneath it as the cause.
  ASSERT_NE(err->Cause(), nullptr);
  // A missing file already fails at hashing, before any digest is compared, and carries the same
  // prefix.
  const support::Err missing = RegisterFiles({{"/nonexistent/font.otf", "", ""}});
  EXPECT_EQ(support::MessageOf(missing).rfind("register interface font: ", 0), 0u);
}

}  // namespace
}  // namespace tovami::ui::typography
