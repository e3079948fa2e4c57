/*
 * Checks the usage store against real files in a temporary folder for each test. The tests cover
 * the exact saved text, the version rule, the repair of damaged files and the cases where nothing
 * is or can be moved. The damage test also saves after the repair and loads strictly, which shows
 * that the two loaders and Save work together without losing the old file.
 */
#include "desktop/infrastructure/usage/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::usage {
namespace {

using tovami::testsupport::ReadFile;

TEST(UsageStore, SavesCompactlyInKeyOrderAndLoadsBack) {
  platform::testing::TempDir dir;
  Store store(dir.Path() + "/d/usage.json");
  // Neither the file nor its folder "d" exists yet; the load still gives an empty log, and the
  // save below has to succeed without the folder being made here.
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
  EXPECT_EQ(ReadFile(store.Path()),
            R"({"version":1,"days":[{"date":"2026-12-26","sessions":2,"speechMs":3000,"words":12,"scenes":{"email":5}}]})");
  EXPECT_EQ(*store.Load(), log);
}

TEST(UsageStore, VersionMustBeOne) {
  platform::testing::TempDir dir;
  Store store(dir.Path() + "/usage.json");
  // The accepted cases show that null days count as none, that key case is ignored and that
  // unknown fields are skipped. A missing version is refused like a wrong one.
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
    // The last case has the right version and fails in the parser, so only the other refused cases
    // must carry the version message.
    if (!c.ok && std::string(c.text).find("version\":1") == std::string::npos) {
      EXPECT_EQ(got.error()->Message(), "usage file has an unknown version") << c.text;
    }
  }
}

// Every kind of damage moves the file aside whole before anything is saved, and keeps the
// days that read; the next save then holds those days and the old file is still there.
TEST(UsageStore, ADamagedFileIsSetAsideAndItsReadableDaysKept) {
  const std::string good1 = R"({"date":"2026-12-01","sessions":1,"speechMs":10,"words":3})";
  const std::string good2 = R"({"date":"2026-12-02","sessions":2,"speechMs":20,"words":4})";
  const auto doc = [](const std::string& days) { return R"({"version":1,"days":[)" + days + "]}"; };
  // Damage to the document as a whole keeps 0 days, damage inside one day keeps the other 2. The
  // truncated text is cut inside the first day: the opening takes 21 characters and the day 58, so
  // 70 ends before its closing brace. The oversized text is valid JSON followed by 50 MiB of
  // spaces, so only the 8 MiB cap can refuse it.
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"truncated", doc(good1 + "," + good2).substr(0, 70), 0},
      {"one mistyped value", doc(good1 + R"(,{"date":"2026-12-03","words":"many"},)" + good2), 2},
      {"invalid UTF-8", doc(good1 + ",{\"date\":\"2026-12-03\",\"scenes\":{\"\xff\":1}}," + good2), 2},
      {"invalid UTF-8 in a date", doc(good1 + ",{\"date\":\"2026-\xc0\"}," + good2), 2},
      {"100,000 levels deep", doc(good1 + "," + std::string(100000, '[') + std::string(100000, ']')), 0},
      {"larger than the cap", doc(good1) + std::string(50 << 20, ' '), 0},
      {"another version", R"({"version":2,"days":[)" + good1 + "]}", 0},
  };
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    Store store(dir.Path() + "/usage.json");
    std::ofstream(store.Path(), std::ios::binary) << c.text;
    Loaded loaded = store.LoadRepairing();
    EXPECT_NE(loaded.Damage, nullptr) << c.name;
    EXPECT_EQ(loaded.SetAsideFailure, nullptr) << c.name;
    EXPECT_EQ(loaded.Log.Records.size(), c.kept) << c.name;
    // rfind with position 0 is a prefix test; the rest of the name varies with the time.
    ASSERT_EQ(loaded.SetAside.rfind(store.Path() + ".invalid-", 0), 0u) << c.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which can be 50 MiB
    // long.
    EXPECT_TRUE(ReadFile(loaded.SetAside) == c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store.Path())) << c.name;
    // The bad day sits between the two good ones, so this also shows that reading goes on after it
    // and keeps the order.
    if (c.kept >= 2) {
      EXPECT_EQ(loaded.Log.Records.front().Date, "2026-12-01") << c.name;
      EXPECT_EQ(loaded.Log.Records.back().Date, "2026-12-02") << c.name;
    }
    // A new day saved afterwards loses nothing.
    domain::UsageLog log = loaded.Log;
    log.Records.push_back(domain::UsageDay{"2026-12-09", 1, 1, 1, {}});
    ASSERT_EQ(store.Save(log), nullptr) << c.name;
    // The strict Load succeeds only if the new file is whole; the count is the kept days plus the
    // one just added.
    EXPECT_EQ(store.Load()->Records.size(), c.kept + 1) << c.name;
    EXPECT_TRUE(ReadFile(loaded.SetAside) == c.text) << c.name;
  }
}

TEST(UsageStore, AWholeOrMissingFileIsNotSetAsideAndAnUnmovableOneIsReported) {
  platform::testing::TempDir dir;
  Store store(dir.Path() + "/d/usage.json");
  Loaded missing = store.LoadRepairing();
  EXPECT_EQ(missing.Damage, nullptr);
  EXPECT_TRUE(missing.Log.Records.empty());
  domain::UsageLog log;
  log.Records.push_back(domain::UsageDay{"2026-12-09", 1, 1, 1, {}});
  ASSERT_EQ(store.Save(log), nullptr);
  Loaded whole = store.LoadRepairing();
  EXPECT_EQ(whole.Damage, nullptr);
  EXPECT_EQ(whole.Log, log);
  EXPECT_TRUE(whole.SetAside.empty());

  // A folder that cannot be written keeps the damaged file where it is, and says so.
  if (::geteuid() == 0) return;  // root writes anyway
  // A lone brace is incomplete JSON, so the file counts as damaged.
  std::ofstream(store.Path(), std::ios::trunc) << "{";
  ::chmod((dir.Path() + "/d").c_str(), 0500);
  // Mode 0500 still lets the file be read, but renaming it needs write permission on the folder.
  // The permission is given back before the expectations run.
  Loaded kept = store.LoadRepairing();
  ::chmod((dir.Path() + "/d").c_str(), 0700);
  EXPECT_NE(kept.Damage, nullptr);
  EXPECT_NE(kept.SetAsideFailure, nullptr);
  EXPECT_TRUE(kept.SetAside.empty());
  EXPECT_EQ(ReadFile(store.Path()), "{");
}

}  // namespace
}  // namespace tovami::usage
