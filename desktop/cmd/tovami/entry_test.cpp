#include "desktop/cmd/tovami/entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "core/support/json.h"
#include "desktop/internal/center/center.h"

namespace tovami::cmd {
namespace {

TEST(Entry, PrintsTheProfileWithItsFingerprint) {
  // The real program, as a child process.
  FILE* pipe = popen(TOVAMI_PROGRAM " --print-center-profile", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 512> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  auto json = support::ParseJson(out);
  ASSERT_TRUE(json);
  auto profile = center::Parse(center::ActiveDocument());
  ASSERT_TRUE(profile);
  EXPECT_EQ((*json)["fingerprint"], center::Fingerprint(*profile));
  EXPECT_EQ((*json)["profile"]["clientID"], "tovami-desktop");
  EXPECT_EQ(json->size(), 2u);
}

TEST(Entry, OtherArgumentsDoNotPrintTheProfile) {
  std::string out, err;
  EXPECT_NE(cmd::Run({"--print-center-profile", "x"}, out, err), 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tovami::cmd
