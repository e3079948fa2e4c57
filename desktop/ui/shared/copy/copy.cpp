/*
 * Supplies the interface's messages in English and Chinese and fills values into them. `Load`
 * decodes each catalogue through `StrictReader`, which stops at the first fault, and then requires
 * both to have the same keys and placeholders. `Loaded` does this once for the embedded texts and
 * aborts the program if they fail; `For` and `Prepare` go through it. The `Catalog` methods turn
 * numbers, times and names into text, mostly through `Format`, which takes its message from
 * `Text`. A key without a message comes back as itself.
 */
#include "desktop/ui/shared/copy/copy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/support/text.h"

namespace tovami::ui::copy {
namespace {

using support::Quote;

// Flushes first, since `abort` need not write out buffered output.
[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// `fmt` must take exactly one double; output beyond 63 characters is cut.
std::string Printf(const char* fmt, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Reads one catalogue as a stream of JSON events, so that repeated keys, non-string values
// and trailing data are seen (a parsed document would hide the first two).
class StrictReader : public nlohmann::json::json_sax_t {
 public:
  // To be used only if the parse succeeded and `error` is empty; a stopped parse leaves part of
  // the messages here.
  Messages messages;
  std::string error;

  // Returning false from a handler stops the parser, so the first value that is not a string ends
  // the reading.
  bool null() override { return NotString(); }
  bool boolean(bool) override { return NotString(); }
  bool number_integer(number_integer_t) override { return NotString(); }
  bool number_unsigned(number_unsigned_t) override { return NotString(); }
  bool number_float(number_float_t, const string_t&) override { return NotString(); }
  bool binary(binary_t&) override { return NotString(); }
  bool start_array(std::size_t) override { return NotString(); }
  bool end_array() override { return false; }
  bool start_object(std::size_t) override {
    // Only the outermost object is accepted; a nested one counts as a value that is not a string.
    if (state_ == kStart) {
      state_ = kKey;
      return true;
    }
    return NotString();
  }
  bool key(string_t& k) override {
    // Checked here because `emplace` below would silently keep the first of two equal keys.
    if (k.empty() || messages.count(k) != 0) return Fail("duplicate or empty key " + Quote(k));
    key_ = k;
    state_ = kValue;
    return true;
  }
  bool string(string_t& value) override {
    // A bare string as the whole document arrives before any object and is refused here.
    if (state_ != kValue) return NotString();
    if (support::TrimSpace(value).empty()) return Fail("empty message " + Quote(key_));
    // Every stored message has passed this scan, so its braces are well formed when
    // `CheckTranslation` compares it.
    auto names = Placeholders(value);
    if (!names) return Fail("message " + key_ + ": " + names.error()->Message());
    messages.emplace(key_, value);
    state_ = kKey;
    return true;
  }
  bool end_object() override {
    // Lets `parse_error` recognise data after the closing brace.
    state_ = kDone;
    return true;
  }
  // The state tells what went wrong: empty input fails in kStart as not an object, `{} x` fails in
  // kDone as trailing data, and anything between gets the parser's own text. A fault already
  // recorded stays.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error.empty()) return false;
    if (state_ == kStart) return Fail("catalog must be an object");
    if (state_ == kDone) return Fail("trailing catalog data");
    return Fail(ex.what());
  }

 private:
  enum State { kStart, kKey, kValue, kDone };

  bool NotString() {
    if (state_ == kStart) return Fail("catalog must be an object");
    return Fail("message " + Quote(key_) + " is not a JSON string");
  }
  // Keeps the first message and returns false, so a handler can report and stop in one statement.
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  State state_ = kStart;
  std::string key_;
};

// Names consist of the letters a to z, so the comma cannot be part of one and equal results mean
// equal lists.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

const Catalogs& Loaded() {
  // A static local is initialised once even if several threads arrive together; the others wait
  // for it.
  static const Catalogs catalogs = [] {
    auto loaded = Load(EmbeddedEnglish(), EmbeddedChinese());
    if (!loaded) Stop(loaded.error()->Message());
    return *loaded;
  }();
  return catalogs;
}

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  int year;
  unsigned month, day;
  long long days;  // days since the epoch
  int weekday;     // 0 = Sunday
};

CivilDate DateOf(support::WallTime instant, std::chrono::seconds offset) {
  // The offset is added before the cut to days, so the date is the local one. `floor` rounds
  // towards the past: one second before 1970 at offset 0 is day -1, 1969-12-31, where truncation
  // would give day 0.
  auto local = std::chrono::floor<std::chrono::seconds>(instant) + offset;
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{days};
  long long count = days.time_since_epoch().count();
  int weekday = static_cast<int>(std::chrono::weekday{days}.c_encoding());
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), count,
          weekday};
}

}  // namespace

bool Catalog::Has(std::string_view key) const {
  // A catalogue without a message table has no keys.
  return messages_ && messages_->find(key) != messages_->end();
}

std::string Catalog::Text(std::string_view key) const {
  if (key.empty()) return "";
  if (messages_) {
    auto it = messages_->find(key);
    if (it != messages_->end()) return it->second;
  }
  // Never a stop at run time; the key tests keep this path unused.
  static std::mutex mu;
  // Shared by all catalogues and threads, hence the lock; a missing key is reported once per run,
  // not at each redraw.
  static std::set<std::string, std::less<>> reported;
  std::lock_guard<std::mutex> lock(mu);
  if (reported.insert(std::string(key)).second) {
    std::fprintf(stderr, "missing UI message %s\n", Quote(key).c_str());
  }
  return std::string(key);
}

// One pass from left to right. Inserted values are not scanned again, so a file name containing
// "{size}" stays as it is, and a placeholder without a matching argument is left in the text.
std::string Catalog::Format(std::string_view key, std::initializer_list<Arg> args) const {
  std::string message = Text(key);
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    bool replaced = false;
    if (message[i] == '{') {
      for (const Arg& arg : args) {
        std::size_t n = arg.name.size();
        // For "value" n is 5 and the whole placeholder takes 7 characters. The length test comes
        // first, as it keeps the index of the closing brace in range.
        if (i + n + 2 <= message.size() && message.compare(i + 1, n, arg.name) == 0 && message[i + n + 1] == '}') {
          out += arg.value;
          i += n + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += message[i++];
  }
  return out;
}

std::string Catalog::Bytes(std::int64_t n) const {
  // Decimal units, as the model hub and `speech pull` give sizes.
  constexpr std::int64_t kMB = 1000000, kGB = 1000000000;
  // Under half a megabyte a whole number would say "0 MB" of something that is there.
  if (n > 0 && n < kMB / 2) {
    // 400000 bytes give "0.4"; 30000 would round to "0.0", so the lower bound makes it "0.1".
    return Format(keys::FormatBytesMB, {{"value", Printf("%.1f", std::max(0.1, static_cast<double>(n) / kMB))}});
  }
  // Rounds to the nearest whole megabyte: 1500000 gives "2". The limit lies half a megabyte below
  // a gigabyte because 999500000 would otherwise read as 1000 MB; it goes on to the next line and
  // gives "1.00".
  if (n < kGB - kMB / 2) return Format(keys::FormatBytesMB, {{"value", std::to_string((n + kMB / 2) / kMB)}});
  return Format(keys::FormatBytesGB, {{"value", Printf("%.2f", static_cast<double>(n) / kGB)}});
}

// Binary units here, unlike `Bytes`: 1536 gives "1.5" KiB, and anything below 1024 is shown as an
// exact count.
std::string Catalog::ClipboardSize(std::int64_t n) const {
  if (n >= 1048576) {
    return Format(keys::FormatClipboardMiB, {{"value", Printf("%.1f", static_cast<double>(n) / 1048576.0)}});
  }
  if (n >= 1024) return Format(keys::FormatClipboardKiB, {{"value", Printf("%.1f", static_cast<double>(n) / 1024.0)}});
  return Format(keys::FormatClipboardBytes, {{"value", std::to_string(n)}});
}

// Each amount picks its own unit, so the two sides can differ early in a large download.
std::string Catalog::Progress(std::int64_t done, std::int64_t total) const {
  return Format(keys::FormatProgress, {{"done", Bytes(done)}, {"total", Bytes(total)}});
}

std::string Catalog::DownloadSize(std::int64_t n) const { return Format(keys::FormatDownloadSize, {{"size", Bytes(n)}}); }

// Takes a fraction, not a percentage: 0.256 gives "25.6". Values outside 0 to 1 are not clamped.
std::string Catalog::Percent(double fraction) const {
  return Format(keys::FormatPercent, {{"value", Printf("%.1f", fraction * 100)}});
}

std::string Catalog::Millis(double ms) const { return Format(keys::FormatMillis, {{"value", Printf("%.0f", ms)}}); }

std::string Catalog::Version(std::string_view v) const {
  return Format(keys::FormatVersion, {{"version", std::string(v)}});
}
std::string Catalog::UpdateAvailable(std::string_view v) const {
  return Format(keys::FormatUpdateAvailable, {{"version", std::string(v)}});
}
std::string Catalog::UpdateTo(std::string_view v) const {
  return Format(keys::FormatUpdateTo, {{"version", std::string(v)}});
}
std::string Catalog::UpdateDownloaded(std::string_view v) const {
  return Format(keys::FormatUpdateDownloaded, {{"version", std::string(v)}});
}
std::string Catalog::UpdateReadyVersion(std::string_view v) const {
  return Format(keys::FormatUpdateReady, {{"version", std::string(v)}});
}
std::string Catalog::WhatsNewVersion(std::string_view v) const {
  return Format(keys::FormatWhatsNewVersion, {{"version", std::string(v)}});
}
std::string Catalog::AutomaticTextColor(std::string_view name) const {
  return Format(keys::FormatAutomaticTextColor, {{"value", std::string(name)}});
}

std::string Catalog::Decibels(int n) const {
  // Only positive values need a sign added; negative ones bring their own and zero has none.
  std::string value = n > 0 ? "+" : "";
  value += std::to_string(n);
  return Format(keys::FormatDecibels, {{"value", value}});
}

std::string Catalog::Centimeters(int n) const {
  return Format(keys::FormatCentimeters, {{"value", std::to_string(n)}});
}

std::string Catalog::GainStop(int db, int cm) const {
  return Format(keys::FormatGainStop, {{"gain", Decibels(db)}, {"distance", Centimeters(cm)}});
}

std::string Catalog::SelectionPause(std::chrono::nanoseconds d) const {
  // Cuts to whole minutes, so 90 seconds count as 1.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes == 60) return Text(keys::SelectionPauseHour);
  // Exactly one hour has its own message; 90 minutes stay "90" minutes and 120 become "2" hours.
  // Zero must be caught by the first test, since 0 % 60 is 0 and it would otherwise be shown in
  // hours.
  if (minutes <= 0 || minutes % 60 != 0) {
    return Format(keys::FormatSelectionPauseMinutes, {{"count", std::to_string(minutes)}});
  }
  return Format(keys::FormatSelectionPauseHours, {{"count", std::to_string(minutes / 60)}});
}

std::string Catalog::SelectionDisableSite(std::string_view site) const {
  return Format(keys::FormatSelectionDisableSite, {{"site", std::string(site)}});
}
std::string Catalog::SelectionDisableApp(std::string_view app) const {
  return Format(keys::FormatSelectionDisableApp, {{"app", std::string(app)}});
}
std::string Catalog::MoreContributors(int n) const {
  return Format(keys::FormatMoreContributors, {{"count", std::to_string(n)}});
}
std::string Catalog::RemoveVocab(std::string_view text) const {
  return Format(keys::FormatRemoveVocab, {{"text", std::string(text)}});
}
std::string Catalog::VocabVariantAction(std::string_view term) const {
  return Format(keys::FormatVocabVariantAction, {{"term", std::string(term)}});
}
std::string Catalog::VocabReadingAction(std::string_view term) const {
  return Format(keys::FormatVocabReadingAction, {{"term", std::string(term)}});
}
std::string Catalog::VocabReadingVariant(std::string_view term, std::string_view variant) const {
  return Format(keys::FormatVocabReadingVariant, {{"term", std::string(term)}, {"variant", std::string(variant)}});
}
std::string Catalog::Step(int index, int total) const {
  return Format(keys::FormatStep, {{"index", std::to_string(index)}, {"total", std::to_string(total)}});
}

// Negative counts show as 0. Grouping by thousands is the same in both languages.
std::string Catalog::Count(std::int64_t n) {
  if (n < 0) return "0";
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left and
    // one with 3 left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Catalog::PillWords(std::int64_t n) const { return Format(keys::FormatPillWords, {{"words", Count(n)}}); }

std::string Catalog::ClipboardEntries(std::int64_t n) const {
  // Only exactly 1 takes the singular message; 0 takes the plural.
  return Format(n == 1 ? keys::FormatClipboardEntry : keys::FormatClipboardEntries, {{"value", Count(n)}});
}

// Seconds and minutes are cut, hours rounded to one decimal: 59999 ms give 59 seconds, 119999 ms
// give 1 minute and 5400000 ms give "1.5" hours. Negative input counts as 0.
DurationText Catalog::Duration(std::int64_t ms) const {
  if (ms < 0) ms = 0;
  std::int64_t s = ms / 1000;
  if (s < 60) return {std::to_string(s), Text(keys::UnitSeconds)};
  if (s >= 3600) return {Printf("%.1f", static_cast<double>(s) / 3600.0), Text(keys::UnitHours)};
  return {std::to_string(ms / 60000), Text(keys::UnitMinutes)};
}

std::string Catalog::Weekday(int d) const {
  static constexpr std::string_view kDays[] = {keys::WeekdaySun, keys::WeekdayMon, keys::WeekdayTue, keys::WeekdayWed,
                                               keys::WeekdayThu, keys::WeekdayFri, keys::WeekdaySat};
  // Days count from 0 for Sunday, as in `CivilDate`. A value outside the table is a programming
  // error and aborts.
  if (d < 0 || d > 6) Stop("weekday out of range: " + std::to_string(d));
  return Text(kDays[d]);
}

std::string Catalog::Month(int m) const {
  static constexpr std::string_view kMonths[] = {keys::MonthJan, keys::MonthFeb, keys::MonthMar, keys::MonthApr,
                                                 keys::MonthMay, keys::MonthJun, keys::MonthJul, keys::MonthAug,
                                                 keys::MonthSep, keys::MonthOct, keys::MonthNov, keys::MonthDec};
  // Months count from 1, unlike weekdays, hence the shift in the index below.
  if (m < 1 || m > 12) Stop("month out of range: " + std::to_string(m));
  return Text(kMonths[m - 1]);
}

std::string Catalog::MonthDay(const ZonedTime& t) const {
  // Without an offset the date is taken in UTC.
  CivilDate date = DateOf(t.instant, t.offset.value_or(std::chrono::seconds{0}));
  return Format(keys::FormatMonthDay,
                {{"month", Month(static_cast<int>(date.month))}, {"day", std::to_string(date.day)}});
}

std::string Catalog::DayWords(const ZonedTime& t, std::int64_t n) const {
  return Format(keys::FormatDayWords, {{"date", MonthDay(t)}, {"words", Count(n)}});
}

std::string Catalog::ClipboardTime(support::WallTime at, const ZonedTime& now) const {
  // Both instants are shifted by the offset of `now`, so their days can be compared.
  auto offset = now.offset.value_or(std::chrono::seconds{0});
  CivilDate day = DateOf(at, offset);
  CivilDate today = DateOf(now.instant, offset);
  // Counts calendar days, not spans of 24 hours: something copied at 23:50 and viewed at 00:10 is
  // already one day old.
  long long before = today.days - day.days;
  if (before == 0) {
    auto local = std::chrono::floor<std::chrono::seconds>(at) + offset;
    // `local` already includes the offset, so this is the local time of day.
    auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count();
    char hour[8], minute[8];
    std::snprintf(hour, sizeof hour, "%02d", static_cast<int>(minutes / 60));
    std::snprintf(minute, sizeof minute, "%02d", static_cast<int>(minutes % 60));
    return Format(keys::FormatClipboardTime, {{"hour", hour}, {"minute", minute}});
  }
  // One to seven days back shows the weekday. Older entries, and those dated after today, fall
  // through to month and day.
  if (before >= 1 && before <= 7) return Weekday(day.weekday);
  return MonthDay({at, offset});
}

std::string Catalog::FeedbackPrompt(std::string_view url, std::string_view version, std::string_view platform) const {
  // An empty version stands for a development build and gets that message instead.
  std::string shown = version.empty() ? Text(keys::FeedbackDevelopmentBuild) : std::string(version);
  return Format(keys::FormatFeedbackPrompt,
                {{"url", std::string(url)}, {"version", shown}, {"platform", std::string(platform)}});
}

std::string Catalog::FeedbackDemoAsk(std::string_view agent) const {
  return Format(keys::FormatFeedbackDemoAsk, {{"agent", std::string(agent)}});
}

// An empty locale means English. The match is exact, so any other spelling aborts the program.
Catalog For(std::string_view locale) {
  if (locale.empty() || locale == "en") return Loaded().English;
  if (locale == "zh-CN") return Loaded().Chinese;
  Stop("unsupported UI locale " + Quote(locale));
}

// Forces decoding and checking now, so that a faulty catalogue stops the program here and not at
// the first lookup.
void Prepare() { (void)Loaded(); }

support::Result<std::vector<std::string>> Placeholders(std::string_view message) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Closing braces of placeholders are skipped below, so one met here has no partner. There is
    // no escape for a literal brace.
    if (message[i] == '}') return support::Fail(support::NewError("unmatched closing brace"));
    if (message[i] != '{') continue;
    std::size_t close = message.find('}', i + 1);
    if (close == std::string_view::npos) return support::Fail(support::NewError("unclosed placeholder"));
    std::string_view name = message.substr(i + 1, close - i - 1);
    // A nested brace is caught here too: "{a{b}" yields the name "a{b", which is invalid.
    bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!valid) return support::Fail(support::NewError("invalid placeholder " + Quote(name)));
    names.emplace_back(name);
    // Moves onto the closing brace; the loop's increment then passes it.
    i = close;
  }
  // Sorted so that a translation may use another word order. Repeats are kept, so using a name
  // twice differs from using it once.
  std::sort(names.begin(), names.end());
  return names;
}

support::Result<Messages> Decode(std::string_view json) {
  StrictReader reader;
  // The last argument makes the parser reject anything after the document.
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.error.empty()) {
    return support::Fail(support::NewError(reader.error.empty() ? "catalog must be an object" : reader.error));
  }
  return std::move(reader.messages);
}

support::Err CheckTranslation(const Messages& english, const Messages& chinese) {
  // Equal sizes, together with every English key being found in Chinese, mean that the key sets
  // are the same; neither check is enough alone.
  if (english.size() != chinese.size()) {
    return support::NewError("message count differs: " + std::to_string(english.size()) + " vs " +
                             std::to_string(chinese.size()));
  }
  for (const auto& [key, message] : english) {
    auto it = chinese.find(key);
    if (it == chinese.end()) return support::NewError("missing message " + Quote(key));
    // Both were scanned while decoding.
    auto a = Placeholders(message);
    auto b = Placeholders(it->second);
    if (!a || !b || Joined(*a) != Joined(*b)) return support::NewError("placeholder mismatch for " + Quote(key));
  }
  return nullptr;
}

support::Result<Catalogs> Load(std::string_view english_json, std::string_view chinese_json) {
  auto english = Decode(english_json);
  if (!english) return support::Fail(support::Wrap("invalid UI catalog en", english.error()));
  auto chinese = Decode(chinese_json);
  if (!chinese) return support::Fail(support::Wrap("invalid UI catalog zh-CN", chinese.error()));
  if (auto err = CheckTranslation(*english, *chinese)) {
    return support::Fail(support::Wrap("invalid Chinese UI catalog", err));
  }
  // The messages are moved out only now, after the comparison has read them.
  return Catalogs{Catalog("en", std::make_shared<const Messages>(std::move(*english))),
                  Catalog("zh-CN", std::make_shared<const Messages>(std::move(*chinese)))};
}

// Joined in order, the pieces give back the label exactly. "Read Terms and Privacy" with the links
// "Terms" and "Privacy" splits into "Read " (-1), "Terms" (0), " and " (-1) and "Privacy" (1).
std::vector<LabelPiece> SplitAtLinks(std::string_view label, const std::vector<std::string>& links) {
  std::vector<LabelPiece> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    // An empty text would be found at once and add an empty link piece.
    if (links[i].empty()) continue;
    // Searches on from the end of the previous link, so the links must be listed in label order;
    // one that stands earlier is not found and stays plain text.
    std::size_t found = label.find(links[i], at);
    if (found == std::string_view::npos) continue;
    if (found > at) pieces.push_back({std::string(label.substr(at, found - at)), -1});
    pieces.push_back({links[i], static_cast<int>(i)});
    at = found + links[i].size();
  }
  if (at < label.size()) pieces.push_back({std::string(label.substr(at)), -1});
  return pieces;
}

// False if a link is missing, empty or out of order, since each of these yields no link piece;
// true for an empty list.
bool LinksPresent(std::string_view label, const std::vector<std::string>& links) {
  std::size_t linked = 0;
  for (const auto& piece : SplitAtLinks(label, links)) linked += piece.link >= 0;
  return linked == links.size();
}

}  // namespace tovami::ui::copy
