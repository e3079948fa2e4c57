/*
 * Checks the dashboard's rules on fixed dates and hand-computed numbers. Local builds a time from
 * civil fields and an offset, and LogOf builds a log from dates and word counts, so no test reads
 * the real clock or a time zone database. The grid tests follow a day from the log through
 * LastWeeks and DayAt into its cell; the others call one rule at a time with small inputs.
 */
#include "desktop/ui/widgets/usage/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tovami::ui::usage {
namespace {

using namespace std::chrono;

// A local time: the civil date and time with the zone's offset at that moment.
domain::LocalTime Local(int y, unsigned m, unsigned d, int hour, int minute, int offsetHours) {
  const sys_days date = std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
  // Subtracting the offset turns civil time into the instant: 00:30 on 30 March at +2 is 22:30 UTC
  // on 29 March.
  return {sys_seconds{date} + hours{hour} + minutes{minute} - hours{offsetHours}, hours{offsetHours}};
}

// Each record is one session with the given words and no scenes. The tests pass dates out of order
// as well.
domain::UsageLog LogOf(std::vector<std::pair<std::string, int>> days) {
  domain::UsageLog log;
  for (auto& [date, words] : days) log.Records.push_back({date, 1, 1000, words, {}});
  return log;
}

// At 800 the inner width of 773 would hold 55 columns and is held to 53. At 2000 the pitch stops
// at 18 and the rest moves the grid right. At 40 no full column fits, yet one remains with a pitch
// of 13. Zero and negative widths count as 470.
TEST(UsageGrid, WeeksPitchAndAlignment) {
  struct Case {
    float width;
    int weeks;
    float pitch, left;
  } cases[] = {{470, 31, 443.0f / 31, 30}, {800, 53, 773.0f / 53, 30}, {2000, 53, 18, 30 + 1973 - 53 * 18},
               {0, 31, 443.0f / 31, 30},   {-5, 31, 443.0f / 31, 30}, {40, 1, 13, 30}};
  for (const Case& c : cases) {
    const Grid g = GridFor(c.width);
    EXPECT_EQ(g.weeks, c.weeks) << c.width;
    EXPECT_NEAR(g.pitch, c.pitch, 1e-4) << c.width;
    EXPECT_NEAR(g.cell, c.pitch - 3, 1e-4) << c.width;
    EXPECT_NEAR(g.left, c.left, 1e-3) << c.width;
  }
  const Grid g = GridFor(470);
  EXPECT_NEAR(g.pitch, 14.29f, 0.005f);
  EXPECT_NEAR(GridFor(800).pitch, 14.58f, 0.005f);
  EXPECT_NEAR(g.Height(), 18 + 7 * g.pitch - 3, 1e-4);
  // One unit inside the corner of column 2, row 3, so rounding cannot tip the point into a
  // neighbouring cell.
  EXPECT_EQ(g.At(g.left + 2 * g.pitch + 1, 18 + 3 * g.pitch + 1), (std::pair{2, 3}));
  EXPECT_FALSE(g.At(g.left - 1, 30));
  EXPECT_FALSE(g.At(g.left + 1, 17));
  // Just below the seventh row, where the row index would be 7.
  EXPECT_FALSE(g.At(g.left + 1, 18 + 7 * g.pitch + 1));
  EXPECT_NEAR(g.Rect(1, 2).x, g.left + g.pitch, 1e-4);
}

// Wednesday is weekday 2, so the list has 365 + 2 = 367 days and begins on a Monday 52 weeks
// before the current week's.
TEST(UsageGrid, LastColumnIsTheCurrentWeek) {
  const domain::LocalTime wednesday = Local(2026, 12, 23, 15, 0, 1);
  EXPECT_EQ(WeekdayOf(wednesday), 2);
  const HeatDays h = LastWeeks(LogOf({{"2026-12-23", 7}, {"2025-12-22", 3}}), wednesday);
  // Stops the test here if the count is wrong, before front and back are read.
  ASSERT_EQ(h.days.size(), 367u);
  EXPECT_EQ(h.days.back().Date, "2026-12-23");
  EXPECT_EQ(h.days.front().Date, "2025-12-22");  // a Monday
  for (int row = 0; row < 3; ++row) EXPECT_NE(DayAt(h, 53, 52, row), nullptr) << row;
  // Thursday of the current week is still to come, so its cell has no record.
  EXPECT_EQ(DayAt(h, 53, 52, 3), nullptr);
  EXPECT_EQ(DayAt(h, 53, 52, 2)->Words, 7);
  EXPECT_EQ(DayAt(h, 53, 0, 0)->Date, "2025-12-22");
  // A narrower grid drops the oldest columns; today stays in the last one.
  EXPECT_EQ(DayAt(h, 31, 30, 2)->Date, "2026-12-23");
  EXPECT_EQ(ActiveWords(h, GridFor(2000)), (std::vector<int>{3, 7}));
  // With 31 weeks the first cell is index 371 - 217 = 154, so the record of December 2025, at
  // index 0, is off the grid and does not count towards the levels.
  EXPECT_EQ(ActiveWords(h, GridFor(470)), (std::vector<int>{7}));
}

TEST(UsageGrid, ShortAndLongLocalDaysShiftNothing) {
  // Monday after a 23-hour Sunday, and a 25-hour Sunday late in the evening.
  struct Case {
    // In the first case the UTC date is still Sunday while the civil date is Monday, so leaving
    // the offset out would give the wrong day.
    domain::LocalTime now;
    std::string today, weekStart, sunday;
  } cases[] = {{Local(2026, 3, 30, 0, 30, 2), "2026-03-30", "2026-03-24", "2026-03-29"},
               {Local(2026, 10, 25, 23, 30, 1), "2026-10-25", "2026-10-19", "2026-10-25"}};
  for (const Case& c : cases) {
    EXPECT_EQ(domain::DayKey(Start(Range::Today, c.now)), c.today);
    EXPECT_EQ(domain::DayKey(Start(Range::Week, c.now)), c.weekStart);
    EXPECT_TRUE(Start(Range::All, c.now).IsZero());
    const HeatDays h = LastWeeks(LogOf({{c.sunday, 9}}), c.now);
    EXPECT_EQ(h.days.back().Date, c.today);
    const Grid g = GridFor(800);
    // Counting the matches shows that the Sunday is neither lost nor repeated.
    int found = 0;
    for (int col = 0; col < g.weeks; ++col)
      for (int row = 0; row < 7; ++row)
        if (const auto* d = DayAt(h, g.weeks, col, row); d && d->Date == c.sunday) {
          EXPECT_EQ(row, 6);  // Sundays stay in the bottom row
          ++found;
        }
    EXPECT_EQ(found, 1);
  }
  domain::UsageLog log = LogOf({{"2026-03-24", 5}, {"2026-03-23", 4}, {"2026-03-30", 1}});
  // The week starts on 24 March, so 5 + 1 count and the 4 of 23 March do not.
  EXPECT_EQ(log.Since(Start(Range::Week, cases[0].now)).Words, 6);
}

TEST(UsageLevels, Quantiles) {
  const std::vector<int> four{1, 5, 10, 20};
  EXPECT_EQ(Level(1, four), 1);
  EXPECT_EQ(Level(5, four), 2);
  EXPECT_EQ(Level(10, four), 3);
  EXPECT_EQ(Level(20, four), 4);
  EXPECT_EQ(Level(0, four), 0);
  EXPECT_EQ(Level(8, {}), 0);
  // A single active day has rank 1 of 1 and gets the top level.
  EXPECT_EQ(Level(8, {8}), 4);
  const std::vector<int> three{3, 3, 9};
  // Equal values share the highest rank among them: 3 has rank 2 of 3, and ceil(8 / 3) is 3.
  EXPECT_EQ(Level(3, three), 3);
  EXPECT_EQ(Level(9, three), 4);
}

TEST(UsageReveal, SweepsLeftToRight) {
  EXPECT_EQ(CellProgress(-0.18f, 0, 0, 53), 0);
  // The bottom right cell starts last, at about 0.73 for 53 weeks, and is complete near 0.98.
  EXPECT_EQ(CellProgress(1, 52, 6, 53), 1);
  EXPECT_EQ(CellProgress(1, 30, 6, 31), 1);
  // Within a column lower rows start later: at t = 0.1 row 0 is at 0.4 and row 3 at about 0.31.
  EXPECT_GT(CellProgress(0.1f, 0, 0, 31), CellProgress(0.1f, 0, 3, 31));
  EXPECT_GT(CellProgress(0.3f, 2, 0, 31), CellProgress(0.3f, 6, 0, 31));
  EXPECT_FLOAT_EQ(RevealedSize(0, 10), 4);
  EXPECT_FLOAT_EQ(RevealedSize(1, 10), 10);
}

TEST(UsageReveal, MonthLabelsSkipCrowdedAndClippedNames) {
  const domain::LocalTime now = Local(2026, 12, 23, 12, 0, 0);
  // The log is empty, yet the days still carry their dates, which is all the labels need.
  const HeatDays h = LastWeeks({}, now);
  const Grid g = GridFor(800);
  const auto labels = MonthLabels(h, g, 800, [](int) { return 20.0f; });
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front().month, 12);  // the first column starts on Monday 22 December 2025
  for (std::size_t i = 1; i < labels.size(); ++i) {
    EXPECT_GT(labels[i].x, labels[i - 1].x + 20 + 6);
    // The remainder carries December over to January: 12 % 12 + 1 = 1. At a width of 20 no month
    // is left out.
    EXPECT_EQ(labels[i].month, labels[i - 1].month % 12 + 1);
  }
  for (const auto& l : labels) {
    EXPECT_EQ(DayAt(h, g.weeks, l.column, 0)->Date.substr(5, 2),
              std::string(l.month < 10 ? "0" : "").append(std::to_string(l.month)));
  }
  // Wide names crowd their neighbours out; the remembered month still counts.
  const auto wide = MonthLabels(h, g, 800, [](int) { return 70.0f; });
  // Month starts lie four or five columns apart, about 58 to 73 at this pitch, while a name 70
  // wide needs more than 76.
  EXPECT_LT(wide.size(), labels.size());
  // The first label would start at 30 and end at 50, past the width of 30.
  EXPECT_TRUE(MonthLabels(h, g, 30, [](int) { return 20.0f; }).empty());
}

// The scenes add up to 110 of 150 words, which leaves 40 plain. Chat and email tie at 30 and fall
// back to key order; plain comes last although 40 is more than 30.
TEST(UsageScenes, SharesAndBars) {
  domain::UsageDay totals;
  totals.Words = 150;
  totals.Scenes = {{domain::Scene{"email"}, 30}, {domain::Scene{"chat"}, 30}, {domain::Scene{"work"}, 50}};
  const auto shares = SharesOf(totals);
  ASSERT_EQ(shares.size(), 4u);
  const char* keys[] = {"work", "chat", "email", "plain"};
  const int words[] = {50, 30, 30, 40};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shares[i].key, keys[i]);
    EXPECT_EQ(shares[i].words, words[i]);
  }
  totals.Words = 110;
  EXPECT_EQ(SharesOf(totals).size(), 3u);  // all polished: no "plain" row
  // 0.01 × 300 is 3, raised to the bar's height of 6; a share of zero stays empty.
  EXPECT_FLOAT_EQ(BarFill(0.01f, 300, 6), 6);
  EXPECT_FLOAT_EQ(BarFill(0.5f, 300, 6), 150);
  EXPECT_FLOAT_EQ(BarFill(0, 300, 6), 0);
}

TEST(UsageOverview, VocabularyPeriodsAndEntrance) {
  // Seven items exceed the limit of five, and two show that a short list is reversed without
  // padding.
  EXPECT_EQ(LastFive(std::vector<int>{1, 2, 3, 4, 5, 6, 7}), (std::vector<int>{7, 6, 5, 4, 3}));
  EXPECT_EQ(LastFive(std::vector<int>{1, 2}), (std::vector<int>{2, 1}));
  EXPECT_EQ(Label(Range::Today), "UsageRangeToday");
  EXPECT_EQ(Label(Range::Week), "UsageRangeWeek");
  EXPECT_EQ(Label(Range::All), "UsageRangeAll");
  domain::UsageDay total;
  EXPECT_FALSE(ShowsDashboard(total));
  total.Sessions = 1;
  EXPECT_TRUE(ShowsDashboard(total));
  EXPECT_EQ(ArriveDelayMs(6, false), 270);
  EXPECT_EQ(ArriveDelayMs(6, true), 0);
}

}  // namespace
}  // namespace tovami::ui::usage
