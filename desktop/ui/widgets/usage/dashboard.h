// The usage overview's rules that do not depend on the toolkit: periods, the heat map's
// days, geometry, levels, reveal and month labels, the scene shares and the newest terms.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/usage.h"

namespace tovami::ui::usage {

// The scenes card's period.
enum class Range { Today = 0, Week = 1, All = 2 };

std::string_view Label(Range r);
// The first day of the period as a time in the same zone as now: whole calendar days
// back, so a 23- or 25-hour day in between moves nothing.
domain::LocalTime Start(Range r, const domain::LocalTime& now);

// The dashboard replaces the first-use card from the first recorded dictation on.
bool ShowsDashboard(const domain::UsageDay& total);
// The entrance delay of card i: 45 ms a card, none under reduced motion.
int ArriveDelayMs(int index, bool reducedMotion);

struct HeatDays {
  std::vector<domain::UsageDay> days;  // oldest first; the last is today
  domain::LocalTime end;
};

// 365 days plus those of the current week before today, so the first column starts on a Monday.
HeatDays LastWeeks(const domain::UsageLog& log, const domain::LocalTime& now);
// Monday 0 … Sunday 6 of the calendar day of the time.
int WeekdayOf(const domain::LocalTime& time);

struct CellRect {
  float x, y, w, h;
};

struct Grid {
  int weeks = 1;
  float pitch = 0, cell = 0, left = 0;

  float Height() const { return 18 + 7 * pitch - 3; }
  CellRect Rect(int column, int row) const;
  // The cell under a point, when the point is on the grid.
  std::optional<std::pair<int, int>> At(float x, float y) const;
};

Grid GridFor(float width);

// The record shown in a cell; none for cells before the list or after today.
const domain::UsageDay* DayAt(const HeatDays& h, int weeks, int column, int row);
// The words of every cell of the grid with words, ascending.
std::vector<int> ActiveWords(const HeatDays& h, const Grid& g);
int Level(int words, const std::vector<int>& sorted);
// How far a cell's reveal is at reveal time t (−0.18 … 1), and the size of its square.
float CellProgress(float t, int column, int row, int weeks);
float RevealedSize(float progress, float cell);

struct MonthLabel {
  int column;
  float x;
  int month;  // 1 … 12
};
// Month names above the columns where a month begins, skipped when they would crowd the
// previous label or run past the width; textWidth measures a month's name.
std::vector<MonthLabel> MonthLabels(const HeatDays& h, const Grid& g, float width,
                                    const std::function<float(int month)>& textWidth);

struct Share {
  std::string key;
  int words = 0;
};
// Scene shares by words descending, then key; then "plain" for the unpolished words.
std::vector<Share> SharesOf(const domain::UsageDay& totals);
// The filled part of a bar of width w and height h for a fraction v.
float BarFill(float v, float w, float h);

// The newest five of a list kept newest last, newest first.
template <typename T>
std::vector<T> LastFive(const std::vector<T>& items) {
  std::vector<T> out;
  for (std::size_t i = items.size(); i > 0 && out.size() < 5; --i) out.push_back(items[i - 1]);
  return out;
}

}  // namespace tovami::ui::usage
