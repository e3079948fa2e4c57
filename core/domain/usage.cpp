#include "core/domain/usage.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "core/domain/json_read.h"
#include "core/domain/utf8_chars.h"
#include "core/support/text.h"

namespace tovami::domain {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

sys_days LocalDay(const LocalTime& time) {
  if (time.IsZero()) return sys_days{std::chrono::year{1} / 1 / 1};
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
  return static_cast<int>(static_cast<double>(Words) * 60000.0 / static_cast<double>(SpeechMs) +
                          0.5);
}

UsageLog UsageLog::Add(const LocalTime& time, const Usage& usage) const {
  UsageDay add;
  add.Date = DayKey(time);
  add.Sessions = 1;
  add.SpeechMs = std::max<std::int64_t>(usage.SpeechMs, 0);
  add.Words = usage.Words;
  if (!usage.Scene.empty()) add.Scenes[usage.Scene] = usage.Words;

  UsageLog next = *this;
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
  auto chars = internal::Utf8Chars(text);
  int count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const internal::Utf8Char& c = chars[i];
    char32_t cp = c.valid ? c.cp : U'\uFFFD';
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
    if (joiner && in_word && i + 1 < chars.size()) {
      char32_t next = chars[i + 1].valid ? chars[i + 1].cp : U'\uFFFD';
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
  if (auto err = internal::RequireObject(json, "usage day")) return support::Fail(err);
  UsageDay day;
  std::int64_t sessions = 0, words = 0;
  for (auto err : {internal::ReadString(json, "date", day.Date),
                   internal::ReadInt(json, "sessions", sessions),
                   internal::ReadInt(json, "speechMs", day.SpeechMs),
                   internal::ReadInt(json, "words", words)}) {
    if (err) return support::Fail(err);
  }
  auto in_range = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!in_range(sessions)) return support::Fail(internal::WrongType("sessions", "an int"));
  if (!in_range(words)) return support::Fail(internal::WrongType("words", "an int"));
  day.Sessions = static_cast<int>(sessions);
  day.Words = static_cast<int>(words);
  if (const nlohmann::json* scenes = internal::Member(json, "scenes")) {
    if (!scenes->is_object()) return support::Fail(internal::WrongType("scenes", "an object"));
    for (auto it = scenes->begin(); it != scenes->end(); ++it) {
      std::int64_t n = 0;
      if (auto err = internal::ReadInt(*scenes, it.key(), n)) return support::Fail(err);
      if (!in_range(n)) return support::Fail(internal::WrongType(it.key(), "an int"));
      day.Scenes[Scene(it.key())] = static_cast<int>(n);
    }
  }
  return day;
}

support::Result<UsageLog> UsageLogFromJson(const nlohmann::json& json) {
  UsageLog log;
  if (json.is_null()) return log;
  if (!json.is_array()) return support::Fail(support::NewError("json: usage log is not a list"));
  for (const nlohmann::json& item : json) {
    auto day = UsageDayFromJson(item);
    if (!day) return support::Fail(day.error());
    log.Records.push_back(std::move(*day));
  }
  return log;
}

}  // namespace tovami::domain
