/*
 * Folds single dictations into per-day totals, reads them back as sums or as a run of calendar
 * days, counts words, and converts the log to and from JSON. Add, Since and Days reduce a time to
 * the same day string, so records are matched by comparing text. This works because the string is
 * zero-padded with the year first, which makes text order date order. Add needs Records sorted by
 * date and keeps them so, while Since and Days read them in any order.
 */
#include "core/domain/usage.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

sys_days LocalDay(const LocalTime& time) {
  // The zero time is the clock's minimum, where adding a negative offset would leave the range, so
  // it gets a fixed day instead.
  if (time.IsZero()) return sys_days{std::chrono::year{1} / 1 / 1};
  // Rounds towards the past, so times before 1970 keep their own day: 1969-12-31 23:00 would
  // become 1970-01-01 if it were truncated.
  return std::chrono::floor<days>(time.instant + time.offset);
}

std::string FormatDay(sys_days day) {
  std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

void AddInto(UsageDay& total, const UsageDay& day) {
  total.Sessions += day.Sessions;
  total.SpeechMs += day.SpeechMs;
  total.Words += day.Words;
  // A scene not yet in the total starts at 0. Date is left alone, which is why the sum made by
  // Since has none.
  for (const auto& [scene, words] : day.Scenes) total.Scenes[scene] += words;
}

bool CjkWord(char32_t cp) {
  return support::IsHan(cp) || support::IsHiragana(cp) || support::IsKatakana(cp) ||
         support::IsHangul(cp);
}

}  // namespace

std::string DayKey(const LocalTime& time) { return FormatDay(LocalDay(time)); }

int UsageDay::PolishedWords() const {
  int sum = 0;
  for (const auto& [scene, words] : Scenes) sum += words;
  return sum;
}

int UsageDay::WordsPerMinute() const {
  if (SpeechMs <= 0) return 0;
  // Adding 0.5 before the cut to int rounds to nearest: 1 word in 90000 ms is 0.67, plus 0.5 is
  // 1.17, giving 1.
  return static_cast<int>(static_cast<double>(Words) * 60000.0 / static_cast<double>(SpeechMs) +
                          0.5);
}

UsageLog UsageLog::Add(const LocalTime& time, const Usage& usage) const {
  UsageDay add;
  add.Date = DayKey(time);
  add.Sessions = 1;
  // A negative duration counts as 0 and cannot shrink the day's total; the session and its words
  // still count.
  add.SpeechMs = std::max<std::int64_t>(usage.SpeechMs, 0);
  add.Words = usage.Words;
  if (!usage.Scene.empty()) add.Scenes[usage.Scene] = usage.Words;

  UsageLog next = *this;
  // Finds either the day's record or the place where a new one keeps the order.
  auto it = std::lower_bound(next.Records.begin(), next.Records.end(), add.Date,
                             [](const UsageDay& d, const std::string& date) { return d.Date < date; });
  if (it != next.Records.end() && it->Date == add.Date) {
    AddInto(*it, add);
  } else {
    next.Records.insert(it, std::move(add));
  }
  return next;
}

UsageDay UsageLog::Since(const LocalTime& time) const {
  std::string threshold = time.IsZero() ? std::string() : DayKey(time);
  UsageDay total;
  for (const UsageDay& day : Records) {
    if (day.Date >= threshold) AddInto(total, day);
  }
  return total;
}

std::vector<UsageDay> UsageLog::Days(const LocalTime& time, int n) const {
  std::unordered_map<std::string, const UsageDay*> by_date;
  for (const UsageDay& day : Records) by_date[day.Date] = &day;
  std::vector<UsageDay> out;
  sys_days last = LocalDay(time);
  for (int i = 0; i < n; ++i) {
    // The oldest day comes first: with n = 7 and 2 March 2024 as the last day, i = 0 goes back 6
    // days to 25 February.
    std::string date = FormatDay(last - days{n - 1 - i});
    if (auto it = by_date.find(date); it != by_date.end()) {
      out.push_back(*it->second);
    } else {
      UsageDay empty;
      empty.Date = date;
      out.push_back(std::move(empty));
    }
  }
  return out;
}

int CountWords(std::string_view text) {
  const std::u32string chars = support::DecodeUtf8(text);
  int count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t cp = chars[i];
    // Tested before the letter rule, so each such character counts alone and ends a running word:
    // "hello" plus two Han characters gives 3.
    if (CjkWord(cp)) {
      ++count;
      in_word = false;
      continue;
    }
    if (support::IsLetter(cp) || support::IsDigit(cp) || support::IsMark(cp)) {
      if (!in_word) ++count;
      in_word = true;
      continue;
    }
    bool joiner = cp == U'\'' || cp == U'-' || cp == U'.' || cp == U'\u2019';
    // A joiner as the last character, or one followed by a space, ends the word: "3.14" is one
    // word, "end. Next" two.
    if (joiner && in_word && i + 1 < chars.size()) {
      char32_t next = chars[i + 1];
      if ((support::IsLetter(next) || support::IsDigit(next)) && !CjkWord(next)) continue;
    }
    in_word = false;
  }
  return count;
}

nlohmann::json ToJson(const UsageDay& day) {
  nlohmann::json j = nlohmann::json::object();
  j["date"] = day.Date;
  j["sessions"] = day.Sessions;
  j["speechMs"] = day.SpeechMs;
  j["words"] = day.Words;
  if (!day.Scenes.empty()) {
    nlohmann::json scenes = nlohmann::json::object();
    for (const auto& [scene, words] : day.Scenes) scenes[scene.Text()] = words;
    j["scenes"] = std::move(scenes);
  }
  return j;
}

nlohmann::json ToJson(const UsageLog& log) {
  nlohmann::json j = nlohmann::json::array();
  for (const UsageDay& day : log.Records) j.push_back(ToJson(day));
  return j;
}

support::Result<UsageDay> UsageDayFromJson(const nlohmann::json& json) {
  UsageDay day;
  // Stays null when the field is absent, so a day written without scenes reads back with an empty
  // map.
  nlohmann::json scenes;
  support::ObjectReader r(json, support::Decoding::kLenient);
  r.Field("date", day.Date);
  r.Field("sessions", day.Sessions);
  r.Field("speechMs", day.SpeechMs);
  r.Field("words", day.Words);
  r.Field("scenes", scenes);
  if (support::Err err = r.Finish()) return support::Fail(err);
  if (!scenes.is_null()) {
    support::ObjectReader s(scenes, support::Decoding::kLenient, "scenes");
    for (auto it = scenes.begin(); scenes.is_object() && it != scenes.end(); ++it) {
      int words = 0;
      s.Field(it.key(), words);
      day.Scenes[Scene(it.key())] = words;
    }
    if (support::Err err = s.Finish()) return support::Fail(err);
  }
  return day;
}

// Records keep the order of the array, so it must already be sorted by date for a later Add. One
// unreadable day fails the whole log.
support::Result<UsageLog> UsageLogFromJson(const nlohmann::json& json) {
  UsageLog log;
  if (json.is_null()) return log;
  if (!json.is_array()) return support::Fail(support::NewError("json usage log is not an array"));
  for (const nlohmann::json& item : json) {
    auto day = UsageDayFromJson(item);
    if (!day) return support::Fail(day.error());
    log.Records.push_back(std::move(*day));
  }
  return log;
}

}  // namespace tovami::domain
