/*
 * Checks day keys, log totals, word counting and the JSON form against fixed inputs. Times come
 * from a helper that takes local time at UTC+8 and stores the UTC instant with its offset, so a
 * day key is right only if the offset is added back. Logs are built by chaining Add, and earlier
 * logs are kept to show that adding leaves them as they were.
 */
#include "core/domain/usage.h"

#include <gtest/gtest.h>

namespace tovami::domain {
namespace {

using namespace std::chrono;

// Local wall-clock time in a zone eight hours east of UTC.
LocalTime Local(int y, unsigned m, unsigned d, int h, int min) {
  // The offset is taken off to get the UTC instant: 23:59 local on 9 March is stored as 15:59 UTC.
  const seconds offset = hours{8};
  auto local = sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
  return LocalTime{time_point_cast<support::WallTime::duration>(local - offset), offset};
}

TEST(Usage, DayKey) {
  // These two times are 15:59 and 16:01 UTC on the same UTC day, so keys made without the offset
  // would not differ.
  EXPECT_EQ(DayKey(Local(2024, 3, 9, 23, 59)), "2024-03-09");
  EXPECT_EQ(DayKey(Local(2024, 3, 10, 0, 1)), "2024-03-10");
  // 2024-03-09 20:00 UTC is already the 10th at UTC+8.
  LocalTime t = Local(2024, 3, 10, 4, 0);
  EXPECT_EQ(DayKey(LocalTime{t.instant, seconds{0}}), "2024-03-09");
  EXPECT_EQ(DayKey(LocalTime{}), "0001-01-01");
}

TEST(Usage, Add) {
  UsageLog empty;
  UsageLog a = empty.Add(Local(2024, 3, 9, 23, 59), Usage{1000, 5, Scene()});
  UsageLog b = a.Add(Local(2024, 3, 10, 0, 1), Usage{-50, 2, Scene::kEmail});
  EXPECT_TRUE(empty.Records.empty());
  ASSERT_EQ(a.Records.size(), 1u);
  // An assertion that stops the test, because the next lines index Records[1].
  ASSERT_EQ(b.Records.size(), 2u);
  EXPECT_EQ(b.Records[1].Date, "2024-03-10");
  // The duration of -50 was raised to 0, yet the day's words and session were recorded.
  EXPECT_EQ(b.Records[1].SpeechMs, 0);
  UsageLog c = b.Add(Local(2024, 3, 10, 12, 0), Usage{500, 3, Scene::kEmail})
                   .Add(Local(2024, 3, 10, 13, 0), Usage{500, 4, Scene::kChat})
                   .Add(Local(2024, 3, 10, 14, 0), Usage{100, 1, Scene()});
  const UsageDay& day = c.Records[1];
  EXPECT_EQ(day.Sessions, 4);
  // 0 + 500 + 500 + 100 ms, with 2 + 3 + 4 + 1 words. The last dictation has no scene, so the
  // scenes hold 5 + 4 = 9 of the 10 words.
  EXPECT_EQ(day.SpeechMs, 1100);
  EXPECT_EQ(day.Words, 10);
  EXPECT_EQ(day.Scenes, (std::map<Scene, int>{{Scene::kEmail, 5}, {Scene::kChat, 4}}));
  EXPECT_EQ(day.PolishedWords(), 9);
  EXPECT_EQ(b.Records[1].Scenes.size(), 1u);  // the earlier log is unchanged
  // Adds days out of order: the first goes to the front, the second between January and 9 March.
  UsageLog d = c.Add(Local(2024, 1, 1, 9, 0), Usage{1, 1, Scene()})
                   .Add(Local(2024, 3, 1, 9, 0), Usage{1, 1, Scene()});
  std::vector<std::string> dates;
  for (const UsageDay& r : d.Records) dates.push_back(r.Date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-01-01", "2024-03-01", "2024-03-09",
                                             "2024-03-10"}));
}

TEST(Usage, SinceAndDays) {
  UsageLog log = UsageLog{}
                     .Add(Local(2024, 2, 27, 10, 0), Usage{60000, 100, Scene::kWork})
                     .Add(Local(2024, 3, 1, 10, 0), Usage{30000, 50, Scene()});
  UsageDay all = log.Since(LocalTime{});
  EXPECT_EQ(all.Date, "");
  EXPECT_EQ(all.Sessions, 2);
  EXPECT_EQ(all.Words, 150);
  EXPECT_EQ(all.Scenes.at(Scene::kWork), 100);
  // The threshold is 20:00 but the record was made at 10:00; it still counts because days are
  // compared, not instants.
  UsageDay today = log.Since(Local(2024, 3, 1, 20, 0));
  EXPECT_EQ(today.Sessions, 1);
  EXPECT_EQ(today.Words, 50);
  // Seven days ending on 2 March 2024 cross the end of February (a leap year).
  auto days = log.Days(Local(2024, 3, 2, 0, 30), 7);
  ASSERT_EQ(days.size(), 7u);
  std::vector<std::string> dates;
  for (const UsageDay& d : days) dates.push_back(d.Date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-02-25", "2024-02-26", "2024-02-27",
                                             "2024-02-28", "2024-02-29", "2024-03-01",
                                             "2024-03-02"}));
  // Index 0 is 25 February, so the two recorded days sit at 2 and 5, and the days between them are
  // filled with zero records.
  EXPECT_EQ(days[2].Words, 100);
  EXPECT_EQ(days[3].Sessions, 0);
  EXPECT_EQ(days[5].Words, 50);
  EXPECT_TRUE(log.Days(Local(2024, 3, 2, 0, 30), 0).empty());
}

TEST(Usage, WordsPerMinute) {
  // One word in 120001 ms is just under 0.5 a minute and rounds to 0, while one in 90000 ms is
  // 0.67 and rounds to 1. Zero and negative durations skip the division.
  struct Case {
    int words;
    std::int64_t ms;
    int want;
  } cases[] = {{150, 60000, 150}, {1, 90000, 1}, {5, 0, 0}, {5, -10, 0}, {1, 120001, 0}};
  for (const Case& c : cases) {
    UsageDay d;
    d.Words = c.words;
    d.SpeechMs = c.ms;
    EXPECT_EQ(d.WordsPerMinute(), c.want) << c.words << " " << c.ms;
  }
  EXPECT_EQ(UsageDay{}.PolishedWords(), 0);
}

TEST(Usage, CountWords) {
  // In "U.S." the first dot joins because a letter follows, and the last has nothing after it, so
  // the count is 1. Emoji are no letters, digits or marks and add nothing. The stray byte in
  // "x\xFFy" ends the first word, giving 2.
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"", 0},
      {"don't", 1},
      {"e-mail", 1},
      {"3.14", 1},
      {"U.S", 1},
      {"U.S.", 1},
      {"it\xE2\x80\x99s", 1},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", 4},
      {"hello\xE4\xB8\x96\xE7\x95\x8C", 3},
      {"end. Next", 2},
      {"a - b", 2},
      {"a-\xE4\xB8\x96", 2},  // no joiner before a Han character
      {"\xE3\x81\x93\xE3\x82\x93\xE3\x82\xAB\xE3\x83\x8A\xED\x95\x9C", 5},
      {"cafe\xCC\x81 ok", 2},  // combining mark stays in the word
      {"\xF0\x9D\x90\x80\xF0\x9D\x90\x81 x", 2},  // astral letters
      {"\xF0\x9F\x98\x80 hi \xF0\x9F\x98\x80", 1},
      {"x\xFFy", 2},
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 world", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CountWords(c.text), c.want) << c.text;
}

TEST(Usage, Json) {
  UsageLog log = UsageLog{}
                     .Add(Local(2024, 3, 1, 10, 0), Usage{1500, 7, Scene::kEmail})
                     .Add(Local(2024, 3, 2, 10, 0), Usage{100, 1, Scene()});
  nlohmann::json j = ToJson(log);
  // The JSON object sorts its keys by name, so the expected text is alphabetical and not in the
  // order of assignment.
  EXPECT_EQ(j.dump(),
            R"([{"date":"2024-03-01","scenes":{"email":7},"sessions":1,"speechMs":1500,"words":7},)"
            R"({"date":"2024-03-02","sessions":1,"speechMs":100,"words":1}])");
  auto back = UsageLogFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, log);
  // Field names match in other letter case, an unknown field is skipped and null scenes mean none.
  auto lenient = UsageLogFromJson(
      nlohmann::json::parse(R"([{"Date":"2024-01-01","WORDS":3,"extra":true,"scenes":null}])"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Records[0].Words, 3);
  // Lenient reading does not convert types: a number in quotes is an error.
  EXPECT_FALSE(UsageLogFromJson(nlohmann::json::parse(R"([{"words":"3"}])")).has_value());
  EXPECT_FALSE(UsageLogFromJson(nlohmann::json::parse(R"({})")).has_value());
}

}  // namespace
}  // namespace tovami::domain
