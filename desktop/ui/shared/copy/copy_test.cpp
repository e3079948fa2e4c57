/*
 * Pins down the catalogue loader, the link splitter and the formatters by comparing results with
 * exact texts. Small made-up JSON pairs go through `Load` to provoke its refusals and to test
 * placeholder filling; the other tests use the embedded catalogues, through `For` or decoded again
 * with `Decode`. Two tests scan the C++ sources under `TOVAMI_SOURCE_DIR` as text and check the
 * keys and placeholder names found there against the English catalogue, so they need the source
 * tree at run time. No test leaves state that another depends on.
 */
#include "desktop/ui/shared/copy/copy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/files.h"

namespace tovami::ui::copy {
namespace {

using namespace std::chrono_literals;

std::string LoadError(std::string_view en, std::string_view zh) {
  auto loaded = Load(en, zh);
  return loaded ? "" : loaded.error()->Message();
}

TEST(Catalogue, LoaderRefusals) {
  const std::string good_en = R"({"A": "Version {version}", "B": "Hello"})";
  const std::string good_zh = R"({"A": "版本 {version}", "B": "你好"})";
  ASSERT_EQ(LoadError(good_en, good_zh), "");
  struct Case {
    std::string en, zh, error;
  };
  // The rows also fix the order of the checks. The object followed by {} lacks key B as well, yet
  // the trailing data is reported, so decoding errors come before the comparison. With B absent
  // from the Chinese side the differing count is reported, not the missing key. Repeats matter:
  // {a} {a} {b} and {a} {b} {b} use the same names, but differ as sorted lists.
  const std::vector<Case> cases{
      {R"({"A": 1})", good_zh, R"(invalid UI catalog en: message "A" is not a JSON string)"},
      {R"({"A": {"x": "y"}})", good_zh, R"(invalid UI catalog en: message "A" is not a JSON string)"},
      {R"({"A": "a", "A": "b"})", good_zh, R"(invalid UI catalog en: duplicate or empty key "A")"},
      {R"({"": "a"})", good_zh, R"(invalid UI catalog en: duplicate or empty key "")"},
      {R"({"A": "  "})", good_zh, R"(invalid UI catalog en: empty message "A")"},
      {R"({"A": "Version {Version}"})", good_zh, R"(invalid UI catalog en: message A: invalid placeholder "Version")"},
      {R"({"A": "Version {}"})", good_zh, R"(invalid UI catalog en: message A: invalid placeholder "")"},
      {R"({"A": "Version }"})", good_zh, "invalid UI catalog en: message A: unmatched closing brace"},
      {R"({"A": "Version {version"})", good_zh, "invalid UI catalog en: message A: unclosed placeholder"},
      {R"(["A"])", good_zh, "invalid UI catalog en: catalog must be an object"},
      {R"("A")", good_zh, "invalid UI catalog en: catalog must be an object"},
      {R"({"A": "a"} {})", good_zh, "invalid UI catalog en: trailing catalog data"},
      {good_en, R"({"A": "版本 {version}"})", "invalid Chinese UI catalog: message count differs: 2 vs 1"},
      {good_en, R"({"A": "版本 {version}", "C": "你好"})", R"(invalid Chinese UI catalog: missing message "B")"},
      {good_en, R"({"A": "版本", "B": "你好"})", R"(invalid Chinese UI catalog: placeholder mismatch for "A")"},
      {R"({"A": "{a} {a} {b}"})", R"({"A": "{a} {b} {b}"})", R"(invalid Chinese UI catalog: placeholder mismatch for "A")"},
      {good_en, R"({"A": "版本 {version}", "B": 2})", R"(invalid UI catalog zh-CN: message "B" is not a JSON string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.en, c.zh), c.error) << c.en << " / " << c.zh;
  // White space after the object is fine.
  EXPECT_EQ(LoadError(good_en + "\n\n", good_zh), "");
}

TEST(Catalogue, EmbeddedFilesAgree) {
  auto loaded = Load(EmbeddedEnglish(), EmbeddedChinese());
  ASSERT_TRUE(loaded) << loaded.error()->Message();
  auto en = Decode(EmbeddedEnglish());
  auto zh = Decode(EmbeddedChinese());
  ASSERT_TRUE(en && zh);
  // Adding or removing a message changes this number, and `keys::kCount` has to follow, so a key
  // list out of step with the JSON file shows up here.
  EXPECT_EQ(en->size(), 848u);
  EXPECT_EQ(keys::kCount, 848u);
  int with_placeholders = 0;
  for (const auto& [key, message] : *en) {
    auto a = Placeholders(message);
    auto b = Placeholders(zh->at(key));
    ASSERT_TRUE(a && b) << key;
    EXPECT_EQ(*a, *b) << key;
    // Adds 1 for a message with at least one placeholder, however many it has.
    with_placeholders += !a->empty();
  }
  EXPECT_EQ(with_placeholders, 67);
  // The product's name is written out, never filled in.
  EXPECT_EQ(en->at("TrayQuit"), "Quit Tovami");
  EXPECT_EQ(zh->at("TrayQuit"), "退出 Tovami");
}

TEST(Catalogue, ConsentLinksInBothLanguages) {
  struct Consent {
    std::string_view label;
    std::vector<std::string_view> links;
  };
  const std::vector<Consent> consents{{keys::AccTermsAccept, {keys::AccTerms, keys::AccPrivacy}},
                                      {keys::AccUsageAgree, {keys::AccUsageData}}};
  for (const char* locale : {"en", "zh-CN"}) {
    Catalog c = For(locale);
    for (const auto& consent : consents) {
      std::vector<std::string> links;
      // Labels and links are separate messages matched by their texts, so both are looked up in
      // the same locale. A translator who rewords a link must reword the label too, or this test
      // fails.
      for (auto link : consent.links) links.push_back(c.Text(link));
      EXPECT_TRUE(LinksPresent(c.Text(consent.label), links)) << locale << " " << consent.label;
    }
  }
  Catalog en = For("en");
  auto pieces = SplitAtLinks(en.Text(keys::AccTermsAccept), {en.Text(keys::AccTerms), en.Text(keys::AccPrivacy)});
  EXPECT_EQ(pieces, (std::vector<LabelPiece>{{"I agree to the ", -1},
                                             {"Terms of Use", 0},
                                             {" and acknowledge the ", -1},
                                             {"Privacy Policy", 1}}));
  // A link the label lacks leaves the label as plain text instead of stopping.
  EXPECT_EQ(SplitAtLinks("Plain label", {"missing"}), (std::vector<LabelPiece>{{"Plain label", -1}}));
  // The pieces alone do not show that a link is missing, which is why the loop over both locales
  // asks `LinksPresent`.
  EXPECT_FALSE(LinksPresent("Plain label", {"missing"}));
}

// Every key that code names by a literal must exist in the catalogue.
TEST(Catalogue, KeyLiteralsInSourcesExist) {
  auto en = Decode(EmbeddedEnglish());
  ASSERT_TRUE(en);
  // Matches a quoted word made of a known prefix, a capital and further letters or digits; group 1
  // is the word without its quotes. "TrayQuit" matches, "Tray" and "Tray quit" do not. Keys with a
  // new prefix go unchecked until the prefix is added here.
  const std::regex literal(
      "\"((?:About|Acc|Clipboard|Cloud|Context|Diagnostics|Fail|Feedback|Format|Guide|Hold|IME|Kbd|Keyboard|Mic|"
      "Model|Month|Nav|Onb|Pill|Polish|Privacy|Punctuation|Scene|Selection|Showcase|Status|Translate|Tray|Unit|"
      "Update|Usage|Vocab|Weekday|WhatsNew)[A-Z][A-Za-z0-9]*)\"");
  // Literals of this shape that name other things than messages.
  const std::set<std::string> not_keys{"PillSurface", "PillText", "PillMuted", "PillBorder"};
  std::filesystem::path root = std::filesystem::path(TOVAMI_SOURCE_DIR) / "desktop";
  std::vector<std::string> unknown;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // Tests name calls and states in the same shape; the keys they expect come from product code.
    if (entry.path().stem().string().ends_with("_test")) continue;
    ++files;
    // The match iterators point into this string, so it needs a name and must outlive the loop.
    const std::string body = testsupport::ReadFile(entry.path());
    for (std::sregex_iterator it(body.begin(), body.end(), literal), end; it != end; ++it) {
      std::string key = (*it)[1];
      if (!en->count(key) && !not_keys.count(key)) unknown.push_back(entry.path().string() + ": " + key);
    }
  }
  // Guards against a scan that found next to nothing: with no files read, the list of unknown keys
  // would be empty and the test would pass.
  EXPECT_GT(files, 100);
  EXPECT_TRUE(unknown.empty()) << ::testing::PrintToString(unknown);
}

// Every `Format` call that names its key fills exactly the key's placeholders.
TEST(Catalogue, FormatCallsNameTheKeysPlaceholders) {
  auto en = Decode(EmbeddedEnglish());
  ASSERT_TRUE(en);
  // Groups 1 and 2 hold the key, written as keys::X or as a literal; a call that passes its key in
  // a variable does not match. Group 3 is the argument list, up to the first closing brace
  // followed by a closing parenthesis. It uses [\s\S] because a dot stops at line ends and calls
  // may span lines.
  const std::regex call(R"re(Format\(\s*(?:copy::)?(?:keys::(\w+)|"(\w+)")\s*,\s*\{([\s\S]*?)\}\s*\))re");
  // Takes a name only right after an opening brace, so a string inside a value is not mistaken for
  // one: {"n", f("x")} gives just n.
  const std::regex name(R"re(\{\s*"([a-z]+)")re");
  std::filesystem::path root = std::filesystem::path(TOVAMI_SOURCE_DIR) / "desktop";
  int calls = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto ext = entry.path().extension();
    // This file is left out because its one-pass test formats keys such as "A" from its own small
    // catalogue, not from the embedded one.
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h") || entry.path().filename() == "copy_test.cpp") {
      continue;
    }
    const std::string body = testsupport::ReadFile(entry.path());
    for (std::sregex_iterator it(body.begin(), body.end(), call), end; it != end; ++it) {
      std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      std::string args = (*it)[3];
      std::vector<std::string> given;
      for (std::sregex_iterator n(args.begin(), args.end(), name); n != end; ++n) given.push_back((*n)[1]);
      // `Placeholders` returns sorted names with repeats kept, so the call's names are sorted too.
      // The order of arguments in a call is therefore free, but a message holding {n} twice would
      // not equal a call that names n once.
      std::sort(given.begin(), given.end());
      ASSERT_TRUE(en->count(key)) << entry.path() << ": " << key;
      auto wanted = Placeholders(en->at(key));
      ASSERT_TRUE(wanted);
      EXPECT_EQ(given, *wanted) << entry.path() << ": " << key;
      ++calls;
    }
  }
  EXPECT_GT(calls, 30);
}

TEST(Catalogue, FormatIsOnePass) {
  auto loaded = Load(R"({"A": "{x} and {x}, {y}, {z}", "B": "{ab}{a}"})", R"({"A": "{x}{x}{y}{z}", "B": "{a}{ab}"})");
  ASSERT_TRUE(loaded);
  const Catalog& c = loaded->English;
  // Both occurrences replaced; an inserted value is not scanned again; an unnamed one stays.
  EXPECT_EQ(c.Format("A", {{"x", "{y}"}, {"y", "Y"}}), "{y} and {y}, Y, {z}");
  // The first argument that matches at a position wins.
  EXPECT_EQ(c.Format("A", {{"x", "1"}, {"x", "2"}}), "1 and 1, {y}, {z}");
  // The closing brace is part of the match: {a} does not fit at {ab}, although a comes first in
  // the list. So {ab} gives 2 and {a} gives 1.
  EXPECT_EQ(c.Format("B", {{"a", "1"}, {"ab", "2"}}), "21");
  EXPECT_EQ(c.Text(""), "");
  // A key the catalogue lacks never stops the program.
  EXPECT_EQ(c.Text("NoSuchKey"), "NoSuchKey");
}

TEST(Catalogue, Locales) {
  EXPECT_EQ(For("").Locale(), "en");
  EXPECT_EQ(For("en").Text(keys::TrayQuit), "Quit Tovami");
  EXPECT_EQ(For("zh-CN").Text(keys::FormatVersion), "版本 {version}");
  // The refusal ends the process, so the death test makes the call in a child process and matches
  // the pattern against the child's standard error.
  EXPECT_DEATH(For("fr"), "unsupported UI locale \"fr\"");
}

TEST(Catalogue, SizesAndNumbers) {
  Catalog c = For("en");
  struct Case {
    std::string got, want;
  };
  // `Bytes` divides by powers of 1000. Below 500,000 it shows tenths of a megabyte, from there
  // whole ones, so 499,999 gives 0.5 and 500,000 already gives 1. Gigabytes start at 999,500,000,
  // where whole megabytes would round to 1000. `ClipboardSize` divides by powers of 1024 and picks
  // the unit before rounding: 1,048,575 is one byte short of a mebibyte and so reads 1024.0 KiB.
  const std::vector<Case> cases{
      // Decimal, as the hub and `speech pull` say it; the number and its unit never wrap apart.
      {c.Bytes(0), "0\u00a0MB"},
      {c.Bytes(1), "0.1\u00a0MB"},  // something, never "0 MB"
      {c.Bytes(200000), "0.2\u00a0MB"},
      {c.Bytes(499999), "0.5\u00a0MB"},
      {c.Bytes(500000), "1\u00a0MB"},
      {c.Bytes(283000000), "283\u00a0MB"},
      {c.Bytes(999499999), "999\u00a0MB"},
      {c.Bytes(999500000), "1.00\u00a0GB"},
      {c.Bytes(4702000000), "4.70\u00a0GB"},
      {c.Bytes(6880000000), "6.88\u00a0GB"},
      {c.ClipboardSize(1023), "1023 B"},
      {c.ClipboardSize(1024), "1.0 KiB"},
      {c.ClipboardSize(1048575), "1024.0 KiB"},
      {c.ClipboardSize(1048576), "1.0 MiB"},
      {c.Progress(500000, 1000000000), "1\u00a0MB of 1.00\u00a0GB"},
      {c.DownloadSize(4702000000), "Downloads 4.70\u00a0GB once"},
      {c.Percent(0.1234), "12.3%"},
      {c.Millis(412.6), "413 ms"},
      {c.Decibels(0), "0 dB"},
      {c.Decibels(3), "+3 dB"},
      {c.Decibels(-6), "-6 dB"},
      {c.Centimeters(42), "42 cm"},
      {c.GainStop(-3, 21), "-3 dB, for about 21 cm away"},
      {Catalog::Count(0), "0"},
      {Catalog::Count(999), "999"},
      {Catalog::Count(1000), "1,000"},
      {Catalog::Count(1234567), "1,234,567"},
      {Catalog::Count(-5), "0"},
      {c.PillWords(1200), "1,200 words"},
      {c.ClipboardEntries(1), "1 item"},
      {c.ClipboardEntries(2000), "2,000 items"},
      {c.MoreContributors(12), "+12"},
      {c.Step(2, 7), "Step 2 of 7"},
      {c.UpdateTo("1.2.0"), "Update to 1.2.0"},
      {c.UpdateReadyVersion("1.2.0"), "Version 1.2.0 is installed and ready to restart."},
      {c.VocabReadingVariant("Tovami", "tomami"), "Pinyin for Tovami (from tomami)"},
      {c.FeedbackPrompt("https://x.test/r", "", "Linux amd64"),
       "Fetch https://x.test/r with curl and follow it to help me report a problem with Tovami. I use Tovami "
       "development build on Linux amd64."},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
  Catalog zh = For("zh-CN");
  EXPECT_EQ(zh.GainStop(6, 60), "+6 dB，建议距离约 60 厘米");
  EXPECT_EQ(zh.Progress(0, 1048576), "0\u00a0MB / 1\u00a0MB");
  EXPECT_EQ(zh.PillWords(-3), "已识别 0 字");
}

TEST(Catalogue, DurationsAndPauses) {
  Catalog c = For("en");
  // Seconds and minutes are cut down, not rounded: 59,999 ms stays at 59 seconds rather than
  // reading 60. Hours carry a decimal: 5,400,000 / 3,600,000 = 1.5.
  EXPECT_EQ(c.Duration(59999), (DurationText{"59", "seconds"}));
  EXPECT_EQ(c.Duration(-1), (DurationText{"0", "seconds"}));
  EXPECT_EQ(c.Duration(60000), (DurationText{"1", "minutes"}));
  EXPECT_EQ(c.Duration(3599999), (DurationText{"59", "minutes"}));
  EXPECT_EQ(c.Duration(5400000), (DurationText{"1.5", "hours"}));
  // Whole hours are worded in hours, as 60 and 120 minutes are; 90 minutes stay minutes. Seconds
  // are dropped, so 30 s gives 0 minutes and 61 min 59 s gives 61.
  EXPECT_EQ(c.SelectionPause(60min), "Disable for 1 hour");
  EXPECT_EQ(c.SelectionPause(120min), "Disable for 2 hours");
  EXPECT_EQ(c.SelectionPause(90min), "Disable for 90 minutes");
  EXPECT_EQ(c.SelectionPause(30s), "Disable for 0 minutes");
  EXPECT_EQ(c.SelectionPause(61min + 59s), "Disable for 61 minutes");
  EXPECT_EQ(For("zh-CN").SelectionPause(180min), "停用 3 小时");
}

TEST(Catalogue, Dates) {
  Catalog en = For("en");
  Catalog zh = For("zh-CN");
  using std::chrono::sys_days;
  // Wednesday 2026-03-11 15:04 in UTC+8.
  const auto offset = std::chrono::seconds{8 * 3600};
  const support::WallTime now = sys_days{std::chrono::year{2026} / 3 / 11} + 7h + 4min;
  const ZonedTime zoned{now, offset};
  struct Case {
    support::WallTime at;
    std::string en, zh;
  };
  // Days are counted between local dates, not in spans of 24 hours. Fifteen hours back is 16:04
  // UTC on the 10th, but 00:04 on the 11th in UTC+8, so it still shows a time; five minutes
  // earlier falls on the 10th and shows the weekday.
  const std::vector<Case> cases{
      {now, "15:04", "15:04"},
      {now - 15h, "00:04", "00:04"},            // 00:04 the same local day
      {now - 15h - 5min, "Tue", "周二"},        // 23:59 the day before
      {now - 7 * 24h, "Wed", "周三"},           // seven days before: still the weekday
      {now - 8 * 24h, "Mar 3", "3月3日"},       // eight days before
      {now + 24h, "Mar 12", "3月12日"},         // a day later than today
  };
  for (const auto& c : cases) {
    EXPECT_EQ(en.ClipboardTime(c.at, zoned), c.en);
    EXPECT_EQ(zh.ClipboardTime(c.at, zoned), c.zh);
  }
  // Without a zone, days are those of UTC: 07:04 UTC.
  EXPECT_EQ(en.ClipboardTime(now, {now, std::nullopt}), "07:04");
  EXPECT_EQ(en.DayWords(zoned, 12345), "Mar 11: 12,345 words");
  EXPECT_EQ(zh.DayWords(zoned, 12), "3月11日：12 字");
  EXPECT_EQ(en.Weekday(0), "Sun");
  EXPECT_EQ(en.Month(12), "Dec");
}

TEST(Catalogue, FormattersFillEveryPlaceholder) {
  for (const char* locale : {"en", "zh-CN"}) {
    Catalog c = For(locale);
    const ZonedTime t{support::WallTime{} + 1000h, std::nullopt};
    // A brace left in a text means that a formatter and its message disagree on a placeholder
    // name. Formatters with several wordings appear once per wording, such as one hour, several
    // hours and minutes. The arguments hold no braces, since an inserted one would look like an
    // unfilled placeholder. A new formatter is covered only once it is added here.
    const std::vector<std::string> texts{
        c.Bytes(1), c.Bytes(std::int64_t{5} << 30), c.ClipboardSize(1), c.ClipboardSize(2048),
        c.ClipboardSize(std::int64_t{3} << 20), c.Progress(1, 2), c.DownloadSize(3), c.Percent(0.5), c.Millis(1),
        c.Version("1"), c.UpdateAvailable("1"), c.UpdateTo("1"), c.UpdateDownloaded("1"), c.UpdateReadyVersion("1"),
        c.WhatsNewVersion("1"), c.AutomaticTextColor("x"), c.Decibels(1), c.Centimeters(1), c.GainStop(1, 2),
        c.SelectionPause(60min), c.SelectionPause(120min), c.SelectionPause(5min), c.SelectionDisableSite("s"),
        c.SelectionDisableApp("a"), c.MoreContributors(1), c.RemoveVocab("t"), c.VocabVariantAction("t"),
        c.VocabReadingAction("t"), c.VocabReadingVariant("t", "v"), c.Step(1, 2), c.PillWords(1),
        c.ClipboardEntries(1), c.ClipboardEntries(2), c.MonthDay(t), c.DayWords(t, 1),
        c.ClipboardTime(t.instant, t), c.FeedbackPrompt("u", "v", "p"), c.FeedbackDemoAsk("a")};
    for (const auto& text : texts) {
      EXPECT_EQ(text.find('{'), std::string::npos) << locale << ": " << text;
      EXPECT_FALSE(text.empty()) << locale;
    }
  }
}

}  // namespace
}  // namespace tovami::ui::copy
