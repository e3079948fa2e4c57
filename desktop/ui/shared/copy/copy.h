// Every text the desktop program shows, in English and Simplified Chinese, under stable keys,
// and the formatters that turn numbers, sizes, times and versions into such texts. Both
// catalogues are embedded, loaded and checked once; afterwards they are read-only, so any
// thread may use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::copy {

// A message key ("ClipboardWriteFailed"); empty means no message. `keys::X` names each one.
using Key = std::string;
// "en" or "zh-CN".
using Locale = std::string;

using Messages = std::map<std::string, std::string, std::less<>>;

// One placeholder's value; a list of these is what `format` fills, so names and values always
// come in pairs.
struct Arg {
  std::string_view name;
  std::string value;
};

// A point in time with the time zone it is read in; no offset means UTC.
struct ZonedTime {
  support::WallTime instant{};
  std::optional<std::chrono::seconds> offset;  // east of UTC
};

// A duration as a number and its unit text.
struct DurationText {
  std::string number;
  std::string unit;
  friend bool operator==(const DurationText&, const DurationText&) = default;
};

// One language's messages: a reference to the shared map, passed by value.
class Catalog {
 public:
  Catalog() = default;
  Catalog(copy::Locale locale, std::shared_ptr<const Messages> messages)
      : locale_(std::move(locale)), messages_(std::move(messages)) {}

  const copy::Locale& Locale() const { return locale_; }
  bool Has(std::string_view key) const;
  // The message; "" for the empty key. A key the catalogue lacks is reported once on standard
  // error and gives the key itself: tests make sure no such key is used.
  std::string Text(std::string_view key) const;
  // The message with each "{name}" of the arguments replaced in one pass from left to right:
  // the first argument whose placeholder matches at a position wins, inserted values are not
  // scanned again, and a placeholder no argument names stays as it is.
  std::string Format(std::string_view key, std::initializer_list<Arg> args) const;

  std::string Bytes(std::int64_t n) const;
  std::string ClipboardSize(std::int64_t n) const;
  std::string Progress(std::int64_t done, std::int64_t total) const;
  std::string DownloadSize(std::int64_t n) const;
  std::string Percent(double fraction) const;
  std::string Millis(double ms) const;
  std::string Version(std::string_view v) const;
  std::string UpdateAvailable(std::string_view v) const;
  std::string UpdateTo(std::string_view v) const;
  std::string UpdateDownloaded(std::string_view v) const;
  std::string UpdateReadyVersion(std::string_view v) const;
  std::string WhatsNewVersion(std::string_view v) const;
  std::string AutomaticTextColor(std::string_view name) const;
  std::string Decibels(int n) const;
  std::string Centimeters(int n) const;
  std::string GainStop(int db, int cm) const;
  std::string SelectionPause(std::chrono::nanoseconds d) const;
  std::string SelectionDisableSite(std::string_view site) const;
  std::string SelectionDisableApp(std::string_view app) const;
  std::string MoreContributors(int n) const;
  std::string RemoveVocab(std::string_view text) const;
  std::string VocabVariantAction(std::string_view term) const;
  std::string VocabReadingAction(std::string_view term) const;
  std::string VocabReadingVariant(std::string_view term, std::string_view variant) const;
  std::string Step(int index, int total) const;
  // Decimal with "," between groups of three; negatives give "0"; the same in both languages.
  static std::string Count(std::int64_t n);
  std::string PillWords(std::int64_t n) const;
  std::string ClipboardEntries(std::int64_t n) const;
  DurationText Duration(std::int64_t ms) const;
  // 0 = Sunday … 6 = Saturday.
  std::string Weekday(int d) const;
  // 1 … 12.
  std::string Month(int m) const;
  std::string MonthDay(const ZonedTime& t) const;
  std::string DayWords(const ZonedTime& t, std::int64_t n) const;
  // When a clip was copied, relative to now in now's time zone: the time of day today, the
  // weekday one to seven days before, else the month and day.
  std::string ClipboardTime(support::WallTime at, const ZonedTime& now) const;
  std::string FeedbackPrompt(std::string_view url, std::string_view version, std::string_view platform) const;
  std::string FeedbackDemoAsk(std::string_view agent) const;

 private:
  copy::Locale locale_;
  std::shared_ptr<const Messages> messages_;
};

// The catalogue of a locale; the empty locale means "en". Any other locale is a programming
// error that stops the program with "unsupported UI locale %q". The first call loads the
// embedded files; a broken file stops the program naming it.
Catalog For(std::string_view locale);
// Loads the embedded catalogues now, so that a broken one stops the program at start.
void Prepare();

// The loaded pair.
struct Catalogs {
  Catalog English;
  Catalog Chinese;
};

// Decodes one catalogue file strictly: an object of non-empty, unique keys whose values are
// non-blank strings with valid placeholders, and nothing after it.
support::Result<Messages> Decode(std::string_view json);
// The placeholder names of a message, sorted, repeats kept.
support::Result<std::vector<std::string>> Placeholders(std::string_view message);
// Checks the translation against English: the same keys with the same placeholders.
support::Err CheckTranslation(const Messages& english, const Messages& chinese);
// Both files decoded and checked; errors are worded as the start-up failure.
support::Result<Catalogs> Load(std::string_view english_json, std::string_view chinese_json);

// The embedded files.
std::string_view EmbeddedEnglish();
std::string_view EmbeddedChinese();

// A label cut at the texts of its links, for consent rows: each piece is plain text (link -1)
// or the text of link i. A link text the label lacks is left out of the pieces (the label then
// reads as plain text there); `LinksPresent` is what the tests check over both catalogues.
struct LabelPiece {
  std::string text;
  int link = -1;
  friend bool operator==(const LabelPiece&, const LabelPiece&) = default;
};
std::vector<LabelPiece> SplitAtLinks(std::string_view label, const std::vector<std::string>& links);
bool LinksPresent(std::string_view label, const std::vector<std::string>& links);

}  // namespace tovami::ui::copy
