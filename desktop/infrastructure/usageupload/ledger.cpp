/*
 * Does the bookkeeping for daily usage totals on a ledger that the caller owns, loads and saves.
 * Record adds to a day, checks it against its limits and prunes days that Keep rejects; Pending
 * then compares the remaining days with their acknowledged copies to find what has to be sent.
 * Dates are handled as YYYY-MM-DD text and turned into day numbers only to measure distances.
 */
#include "desktop/infrastructure/usageupload/ledger.h"

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <regex>

namespace tovami::usageupload {
namespace {

// Days since 1970-01-01 of a real YYYY-MM-DD date, or nothing.
std::optional<long> DayNumber(const std::string& text) {
  // The pattern guarantees that the substr and stoi calls below get digits. It lets 2025-02-30
  // through, which ok() then refuses.
  static const std::regex re("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  if (!std::regex_match(text, re)) return std::nullopt;
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace

std::string Key(const Session& s) {
  // The NUL bytes separate the fields, so that "ab" with "c" and "a" with "bc" give different
  // keys. They are hashed too, because the length comes from size().
  std::string input = s.Issuer;
  input += '\0';
  input += s.Subject;
  input += '\0';
  input += "tovami";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string LocalDate(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool Keep(const std::string& date, const std::string& today) {
  auto a = DayNumber(date), b = DayNumber(today);
  if (!a || !b) return false;
  // The difference must be 0 to 30. For today 2025-03-31, 2025-03-01 is 30 days back and stays,
  // 2025-02-28 is 31 back and goes; a later date is refused as well.
  return *a <= *b && *b - *a < 31;
}

support::Err Record(Ledger& ledger, const std::string& date, const domain::Usage* usage) {
  // The sums are made on a copy, which is written back only after Valid has passed; a refused day
  // therefore leaves the ledger untouched.
  Day day;
  if (auto it = ledger.Days.find(date); it != ledger.Days.end()) day = it->second;
  day.Date = date;
  day.Visited = true;
  if (usage != nullptr) {
    day.Sessions += 1;
    // A negative duration counts as 0, while the session and its words are still added.
    day.SpeechMs += std::max<std::int64_t>(usage->SpeechMs, 0);
    day.Words += usage->Words;
  }
  if (!day.Valid()) return ErrPayload();
  ledger.Days[date] = day;
  for (auto it = ledger.Days.begin(); it != ledger.Days.end();) {
    if (!Keep(it->first, date)) {
      // The acknowledgement goes first because its key is read through the iterator that the next
      // line invalidates.
      ledger.Acked.erase(it->first);
      it = ledger.Days.erase(it);
    } else {
      ++it;
    }
  }
  return nullptr;
}

support::Err Record(Ledger& ledger, std::chrono::system_clock::time_point at, const domain::Usage* usage) {
  return Record(ledger, LocalDate(at), usage);
}

std::vector<Day> Pending(const std::vector<Day>& days, const std::map<std::string, Day>& acked) {
  std::vector<Day> out;
  for (const Day& d : days) {
    if (!d.Valid()) continue;
    auto it = acked.find(d.Date);
    // Equality covers all fields, so any change after the acknowledgement makes the day pending
    // again.
    if (it != acked.end() && it->second == d) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<Day> Pending(const Ledger& ledger) {
  std::vector<Day> days;
  for (const auto& [date, day] : ledger.Days) days.push_back(day);
  std::stable_sort(days.begin(), days.end(), [](const Day& a, const Day& b) { return a.Date < b.Date; });
  return Pending(days, ledger.Acked);
}

}  // namespace tovami::usageupload
