/*
 * Runs command lines in process against string streams and checks the status with the text: 0 for
 * known commands, 2 for an unknown or empty one.
 */
#include "speech/cli/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace speech::cli {
namespace {

TEST(Commands, VersionDevicesAndUnknownCommands) {
  std::ostringstream out, err;
  EXPECT_EQ(run({"version"}, out, err), 0);
  EXPECT_EQ(out.str(), "speech 0.8.11\n");
  // Empties the stream for the next command.
  out.str("");
  EXPECT_EQ(run({"devices"}, out, err), 0);
  EXPECT_NE(out.str().find("CPU"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("default CPU threads: "), std::string::npos);
  EXPECT_EQ(run({"nonsense"}, out, err), 2);
  EXPECT_NE(err.str().find("there is no command nonsense"), std::string::npos);
  EXPECT_EQ(run({}, out, err), 2);
}

}  // namespace
}  // namespace speech::cli
