/*
 * Computes what the usage dashboard shows, without drawing anything. LastWeeks fetches the days,
 * GridFor fits a number of week columns to a width, and DayAt joins the two by aligning the
 * current week with the last column. ActiveWords and Level then shade the cells, while the reveal
 * and month label functions work on the same columns.
 */
#include "desktop/ui/widgets/usage/dashboard.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tovami::ui::usage {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Floor, unlike a plain cast, also rounds times before 1970 down to their day. 22:30 UTC with an
// offset of +2 h falls on the next day.
sys_days CivilDay(const domain::LocalTime& t) { return std::chrono::floor<days>(t.instant + t.offset); }

// "2026-12-23" gives 12; a date too short gives 0, which MonthLabels never labels.
int MonthOf(const std::string& date) { return date.size() >= 7 ? std::stoi(date.substr(5, 2)) : 0; }

}  // namespace

std::string_view Label(Range r) {
  switch (r) {
    case Range::Today:
      return "UsageRangeToday";
    case Range::Week:
      return "UsageRangeWeek";
    case Range::All:
      return "UsageRangeAll";
  }
  // Reached only by a value outside the enum.
  return "UsageRangeToday";
}

domain::LocalTime Start(Range r, const domain::LocalTime& now) {
  switch (r) {
    case Range::Today:
      return now;
    case Range::Week: {
      // Same offset, six whole days back: the civil date moves by exactly six.
      domain::LocalTime t = now;
      t.instant -= days{6};
      return t;
    }
    case Range::All:
      return {};
  }
  return now;
}

// Counts sessions, not words, so a dictation without words also shows the dashboard.
bool ShowsDashboard(const domain::UsageDay& total) { return total.Sessions != 0; }

int ArriveDelayMs(int index, bool reducedMotion) { return reducedMotion ? 0 : index * 45; }

int WeekdayOf(const domain::LocalTime& time) {
  const unsigned iso = std::chrono::weekday{CivilDay(time)}.iso_encoding();  // Monday 1 … Sunday 7
  return int(iso) - 1;
}

HeatDays LastWeeks(const domain::UsageLog& log, const domain::LocalTime& now) {
  return {log.Days(now, 365 + WeekdayOf(now)), now};
}

CellRect Grid::Rect(int column, int row) const {
  return {left + float(column) * pitch, 18 + float(row) * pitch, cell, cell};
}

std::optional<std::pair<int, int>> Grid::At(float x, float y) const {
  // Checked before the casts, which round toward zero and would take a point just left of the grid
  // for column 0.
  if (x < left || y < 18) return std::nullopt;
  const int column = int((x - left) / pitch), row = int((y - 18) / pitch);
  if (column >= weeks || row >= 7) return std::nullopt;
  return std::pair{column, row};
}

Grid GridFor(float width) {
  if (width <= 0) width = 470;
  // The last column's gap of 3 may fall outside the width.
  const float inner = width - 30 + 3;
  Grid g;
  // Width 470 gives 443 / 14, so 31 weeks. At least one week keeps the division below valid.
  g.weeks = std::clamp(int(inner / 14), 1, 53);
  g.pitch = std::min(inner / float(g.weeks), 18.0f);
  g.cell = g.pitch - 3;
  // When the pitch is capped at 18, the spare width goes to the left.
  g.left = 30 + inner - float(g.weeks) * g.pitch;
  return g;
}

const domain::UsageDay* DayAt(const HeatDays& h, int weeks, int column, int row) {
  // 371 is 53 weeks of 7. On a Wednesday the list has 367 days, and the last column's row 2 gives
  // 371 - 7 + 2 = 366, today.
  const long index = 371 + 7L * (column - weeks) + row;
  if (index < 0 || index >= long(h.days.size())) return nullptr;
  return &h.days[std::size_t(index)];
}

std::vector<int> ActiveWords(const HeatDays& h, const Grid& g) {
  std::vector<int> words;
  for (int c = 0; c < g.weeks; ++c)
    for (int r = 0; r < 7; ++r)
      if (const domain::UsageDay* d = DayAt(h, g.weeks, c, r); d != nullptr && d->Words > 0) words.push_back(d->Words);
  std::sort(words.begin(), words.end());
  return words;
}

int Level(int words, const std::vector<int>& sorted) {
  if (words <= 0 || sorted.empty()) return 0;
  // The number of entries up to and including words: 3 in {3, 3, 9} ranks 2, and ceil(4 × 2 / 3)
  // is level 3.
  const auto r = std::lower_bound(sorted.begin(), sorted.end(), words + 1) - sorted.begin();
  const int l = int(std::ceil(4.0 * double(r) / double(sorted.size())));
  return std::clamp(l, 1, 4);
}

float CellProgress(float t, int column, int row, int weeks) {
  // Starts are spread over the first 0.75 and each cell takes 0.25, so all are done by t = 1.
  const float p = (t - (float(column) + 0.35f * float(row)) * 0.75f / (float(weeks) + 2.45f)) / 0.25f;
  return std::clamp(p, 0.0f, 1.0f);
}

float RevealedSize(float p, float cell) {
  const float q = 1 - p;
  return (0.4f + 0.6f * (1 - q * q * q)) * cell;
}

std::vector<MonthLabel> MonthLabels(const HeatDays& h, const Grid& g, float width,
                                    const std::function<float(int)>& textWidth) {
  std::vector<MonthLabel> out;
  float last = -1;
  int previous = 0;
  for (int c = 0; c < g.weeks; ++c) {
    const domain::UsageDay* d = DayAt(h, g.weeks, c, 0);
    if (d == nullptr) continue;
    const int month = MonthOf(d->Date);
    if (month == previous) continue;
    // Remembered even if the label does not fit, so it is not tried again a column later.
    previous = month;
    const float x = g.left + float(c) * g.pitch, w = textWidth(month);
    if (x > last + 6 && x + w <= width) {
      out.push_back({c, x, month});
      last = x + w;
    }
  }
  return out;
}

std::vector<Share> SharesOf(const domain::UsageDay& totals) {
  std::vector<Share> out;
  for (const auto& [scene, words] : totals.Scenes) out.push_back({scene.Text(), words});
  std::sort(out.begin(), out.end(), [](const Share& a, const Share& b) {
    if (a.words != b.words) return a.words > b.words;
    return a.key < b.key;
  });
  // Added after the sort, so it stays last whatever its size.
  const int plain = totals.Words - totals.PolishedWords();
  if (plain > 0) out.push_back({"plain", plain});
  return out;
}

// A small share still fills a width equal to the bar's height.
float BarFill(float v, float w, float h) { return v > 0 ? std::max(v * w, h) : 0; }

}  // namespace tovami::ui::usage
