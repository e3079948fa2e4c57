// The per-day usage log of the dashboard and the word counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/scene.h"
#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::domain {

// A point in time with the UTC offset of its own time zone (callers pass both; the domain
// reads no clock). A default-made value is the zero time.
struct LocalTime {
  support::WallTime instant = support::WallTime::min();
  std::chrono::seconds offset{0};  // east of UTC

  bool IsZero() const { return instant == support::WallTime::min(); }
};

// One dictation's contribution.
struct Usage {
  std::int64_t SpeechMs = 0;
  int Words = 0;
  domain::Scene Scene;  // empty when the text was not polished
};

struct UsageDay {
  std::string Date;  // YYYY-MM-DD
  int Sessions = 0;
  std::int64_t SpeechMs = 0;
  int Words = 0;
  std::map<domain::Scene, int> Scenes;  // words per scene

  // The sum of the per-scene word counts.
  int PolishedWords() const;
  // Rounded words per minute of speech; 0 without speech.
  int WordsPerMinute() const;

  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};

// The calendar date of the time in its own time zone, YYYY-MM-DD.
std::string DayKey(const LocalTime& time);

// Records sorted by date, one per date.
struct UsageLog {
  std::vector<UsageDay> Records;

  // A new log with the usage added to the day of `time`.
  UsageLog Add(const LocalTime& time, const Usage& usage) const;
  // Totals of every day on or after the day of `time` (all days for the zero time); no date.
  UsageDay Since(const LocalTime& time) const;
  // Exactly n records, the n calendar days ending with the day of `time`, oldest first.
  std::vector<UsageDay> Days(const LocalTime& time, int n) const;

  friend bool operator==(const UsageLog&, const UsageLog&) = default;
};

// Han, Hiragana, Katakana and Hangul characters count one word each; runs of letters, digits
// and marks count one, joined across ' - . ’ when a letter or digit follows.
int CountWords(std::string_view text);

// The usage file: a JSON array of day objects ("date", "sessions", "speechMs", "words",
// "scenes" left out when empty). Reading is lenient.
nlohmann::json ToJson(const UsageDay& day);
nlohmann::json ToJson(const UsageLog& log);
support::Result<UsageDay> UsageDayFromJson(const nlohmann::json& json);
support::Result<UsageLog> UsageLogFromJson(const nlohmann::json& json);

}  // namespace tovami::domain
