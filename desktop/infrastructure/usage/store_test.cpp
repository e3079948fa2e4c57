#include "desktop/infrastructure/usage/store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"

namespace tovami::usage {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UsageStore, SavesCompactlyInKeyOrderAndLoadsBack) {
  platform::testing::TempDir dir;
  Store store(dir.path() + "/d/usage.json");
  EXPECT_TRUE(store.Load()->Records.empty());
  domain::UsageLog log;
  domain::UsageDay day;
  day.Date = "2026-12-26";
  day.Sessions = 2;
  day.SpeechMs = 3000;
  day.Words = 12;
  day.Scenes[domain::Scene("email")] = 5;
  log.Records.push_back(day);
  ASSERT_EQ(store.Save(log), nullptr);
  EXPECT_EQ(Slurp(store.Path()),
            R"({"version":1,"days":[{"date":"2026-12-26","sessions":2,"speechMs":3000,"words":12,"scenes":{"email":5}}]})");
  EXPECT_EQ(*store.Load(), log);
}

TEST(UsageStore, VersionMustBeOne) {
  platform::testing::TempDir dir;
  Store store(dir.path() + "/usage.json");
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{R"({"version":1,"days":null})", true},
               {R"({"VERSION":1,"days":[],"extra":true})", true},
               {R"({"version":2,"days":[]})", false},
               {R"({"days":[]})", false},
               {R"({"version":1,"days":[})", false}};
  for (const Case& c : cases) {
    std::ofstream(store.Path(), std::ios::trunc) << c.text;
    auto got = store.Load();
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok && std::string(c.text).find("version\":1") == std::string::npos) {
      EXPECT_EQ(got.error()->Message(), "usage file has an unknown version") << c.text;
    }
  }
}

}  // namespace
}  // namespace tovami::usage
