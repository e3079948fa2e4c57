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

std::string_view label(Range r);
// The first day of the period as a time in the same zone as now: whole calendar days
// back, so a 23- or 25-hour day in between moves nothing.
domain::LocalTime start(Range r, const domain::LocalTime& now);

// The dashboard replaces the first-use card from the first recorded dictation on.
bool showsDashboard(const domain::UsageDay& total);
// The entrance delay of card i: 45 ms a card, none under reduced motion.
int arriveDelayMs(int index, bool reducedMotion);

struct heatDays {
  std::vector<domain::UsageDay> days;  // oldest first; the last is today
  domain::LocalTime end;
};

// 365 days plus those of the current week before today, so the first column starts on a Monday.
heatDays lastWeeks(const domain::UsageLog& log, const domain::LocalTime& now);
// Monday 0 … Sunday 6 of the calendar day of the time.
int weekdayOf(const domain::LocalTime& time);

struct cellRect {
  float x, y, w, h;
};

struct grid {
  int weeks = 1;
  float pitch = 0, cell = 0, left = 0;

  float height() const { return 18 + 7 * pitch - 3; }
  cellRect rect(int column, int row) const;
  // The cell under a point, when the point is on the grid.
  std::optional<std::pair<int, int>> at(float x, float y) const;
};

grid gridFor(float width);

// The record shown in a cell; none for cells before the list or after today.
const domain::UsageDay* dayAt(const heatDays& h, int weeks, int column, int row);
// The words of every cell of the grid with words, ascending.
std::vector<int> activeWords(const heatDays& h, const grid& g);
int level(int words, const std::vector<int>& sorted);
// How far a cell's reveal is at reveal time t (−0.18 … 1), and the size of its square.
float cellProgress(float t, int column, int row, int weeks);
float revealedSize(float progress, float cell);

struct monthLabel {
  int column;
  float x;
  int month;  // 1 … 12
};
// Month names above the columns where a month begins, skipped when they would crowd the
// previous label or run past the width; textWidth measures a month's name.
std::vector<monthLabel> monthLabels(const heatDays& h, const grid& g, float width,
                                    const std::function<float(int month)>& textWidth);

struct share {
  std::string key;
  int words = 0;
};
// Scene shares by words descending, then key; then "plain" for the unpolished words.
std::vector<share> sharesOf(const domain::UsageDay& totals);
// The filled part of a bar of width w and height h for a fraction v.
float barFill(float v, float w, float h);

// The newest five of a list kept newest last, newest first.
template <typename T>
std::vector<T> lastFive(const std::vector<T>& items) {
  std::vector<T> out;
  for (std::size_t i = items.size(); i > 0 && out.size() < 5; --i) out.push_back(items[i - 1]);
  return out;
}

}  // namespace tovami::ui::usage
