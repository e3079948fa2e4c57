/*
 * Writes small JSON files and checks the settings that come out of them. The first test covers
 * which values are accepted and which fall back to a default, the second how appearance, highlight
 * and system theme combine into a palette. Each result depends only on the text and theme given,
 * because the file is rewritten for every call.
 */
#include "textservice/service/keyboard_settings.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovami::textservice {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
    path_ = (dir_ / "keyboard.json").string();
  }
  // Truncates the file first, so no key from an earlier case can linger.
  KeyboardSettings with(const std::string& json, const SystemTheme& theme = {}) {
    std::ofstream(path_, std::ios::trunc) << json;
    return readKeyboardSettings(path_, theme);
  }
  testsupport::TempDir temp_{"tovami-settings"};
  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsTest, TakesOnlyAcceptedValues) {
  struct Case {
    const char* json;
    std::uint64_t page;
    std::int32_t size;
    std::uint32_t fuzzy;
  };
  // Values sit on both sides of each limit: 0 and 10 fall back to page size 6 while 9 is taken,
  // and 2048 falls back to 0 while 2047 is taken. The string "9" fails on its kind.
  const Case cases[] = {
      {R"({"pageSize":0})", 6, 16, 0},       {R"({"pageSize":10})", 6, 16, 0},
      {R"({"pageSize":9})", 9, 16, 0},       {R"({"pageSize":"9"})", 6, 16, 0},
      {R"({"candidateSize":"small"})", 6, 14, 0}, {R"({"candidateSize":"large"})", 6, 20, 0},
      {R"({"candidateSize":"medium"})", 6, 16, 0}, {R"({"fuzzyPinyin":2047})", 6, 16, 2047},
      {R"({"fuzzyPinyin":2048})", 6, 16, 0}, {"not json", 6, 16, 0},
  };
  for (const Case& c : cases) {
    KeyboardSettings s = with(c.json);
    EXPECT_EQ(s.pageSize, c.page) << c.json;
    EXPECT_EQ(s.candidateSize, c.size) << c.json;
    EXPECT_EQ(s.fuzzyPinyin, c.fuzzy) << c.json;
  }
  // Every value here differs from its default, so a key that was silently skipped would show up.
  KeyboardSettings s = with(R"({"emojiSuggestions":false,"typoCorrection":true,"neuralRanking":true,
    "dictationKey":"Right Alt","languageSwitch":"caps_lock"})");
  EXPECT_FALSE(s.emojiSuggestions);
  EXPECT_TRUE(s.typoCorrection);
  EXPECT_TRUE(s.neuralRanking);
  EXPECT_EQ(s.dictationKey, u"Right Alt");
  EXPECT_EQ(s.languageSwitch, u"caps_lock");
  EXPECT_EQ(with(R"({"languageSwitch":"ctrl"})").languageSwitch, u"");
}

TEST_F(SettingsTest, PalettesAndHighlight) {
  KeyboardSettings missing = readKeyboardSettings((dir_ / "none.json").string());
  // Ties the light scheme to the default palette: a colour changed in only one of the two places
  // fails here.
  EXPECT_EQ(missing, KeyboardSettings{});
  // Mixed-case digits check that both letter ranges are decoded.
  KeyboardSettings dark = with(R"({"appearance":"dark","highlight":{"dark":{"fill":"#A1b2C3","text":"#ffffff"}}})");
  EXPECT_EQ(dark.palette.background, Rgb(0x20, 0x20, 0x20));
  EXPECT_EQ(dark.palette.text, Rgb(0xF5, 0xF5, 0xF5));
  EXPECT_EQ(dark.palette.highlight, Rgb(0xA1, 0xB2, 0xC3));
  EXPECT_EQ(dark.palette.highlightText, Rgb(0xFF, 0xFF, 0xFF));
  // Only light members while dark is selected: the default highlight stays.
  KeyboardSettings onlyLight = with(R"({"appearance":"dark","highlight":{"light":{"fill":"#000000"}}})");
  EXPECT_EQ(onlyLight.palette.highlight, Rgb(0xFF, 0xCC, 0x00));
  // One defect per entry: too short, right length but no '#', a wrong final digit after five good
  // ones, and a number in place of a string.
  for (const char* bad : {R"("#12345")", R"("1234567")", R"("#12345g")", "7"}) {
    KeyboardSettings s = with(std::string(R"({"highlight":{"light":{"fill":)") + bad + "}}}");
    EXPECT_EQ(s.palette.highlight, Rgb(0xFF, 0xCC, 0x00)) << bad;
  }
  SystemTheme darkSystem;
  // Without this the light flag would be ignored and the light scheme used.
  darkSystem.known = true;
  darkSystem.light = false;
  // "system" is no special word to the reader; it simply does not override the theme, whereas
  // "light" on the next line does.
  EXPECT_EQ(with(R"({"appearance":"system"})", darkSystem).palette.background, Rgb(0x20, 0x20, 0x20));
  EXPECT_EQ(with(R"({"appearance":"light"})", darkSystem).palette.background, Rgb(0xFF, 0xFF, 0xFF));
  SystemTheme contrast;
  contrast.highContrast = true;
  // The fill is valid and would be used otherwise, so this shows that high contrast wins over the
  // file.
  KeyboardSettings hc = with(R"({"highlight":{"light":{"fill":"#010203"}}})", contrast);
  EXPECT_EQ(hc.palette.highlight, contrast.highlight);
  EXPECT_EQ(hc.palette.border, contrast.windowText);
}

}  // namespace
}  // namespace tovami::textservice
