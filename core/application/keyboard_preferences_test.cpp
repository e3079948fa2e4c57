/*
 * Pins down how a keyboard settings record is repaired, how a candidate's colours are picked and
 * how the record is written as JSON. The repair and accent tests run a table, with a fresh record
 * per row, so rows share no state and can be added or reordered. The other tests take one variable
 * through several steps, so there the order of the statements matters.
 */
#include "core/application/keyboard_preferences.h"

#include <gtest/gtest.h>

namespace tovami::application {
namespace {

// A row edits the default record, then checks both the repaired field and the changed flag. The
// rows are near misses: 4095 has the bit 2048 above the mask and comes back as 2047, while 2047
// itself passes unreported. Names are compared exactly, so "Large" and "Blue" fail on their
// capital letter.
TEST(KeyboardPreferences, NormalizeRepairs) {
  struct Case {
    const char* name;
    void (*edit)(KeyboardPreferences&);
    void (*check)(const KeyboardPreferences&);
    bool changed;
  } cases[] = {
      {"fuzzy 4095", [](KeyboardPreferences& p) { p.FuzzyPinyin = 4095; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.FuzzyPinyin, 2047u); }, true},
      {"fuzzy 2047", [](KeyboardPreferences& p) { p.FuzzyPinyin = 2047; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.FuzzyPinyin, 2047u); }, false},
      {"page 8", [](KeyboardPreferences& p) { p.PageSize = 8; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.PageSize, 6); }, true},
      {"page 9", [](KeyboardPreferences& p) { p.PageSize = 9; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.PageSize, 9); }, false},
      {"size", [](KeyboardPreferences& p) { p.CandidateSize = "Large"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.CandidateSize, "medium"); }, true},
      {"appearance", [](KeyboardPreferences& p) { p.Appearance = "night"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.Appearance, "system"); }, true},
      {"custom, bad colour",
       [](KeyboardPreferences& p) {
         // A custom accent depends on its colour: when that does not parse, both fields are reset,
         // or the record would name a custom accent that has no fill.
         p.Accent = "custom";
         p.AccentColor = "#ff00zz";
       },
       [](const KeyboardPreferences& p) {
         EXPECT_EQ(p.AccentColor, "");
         EXPECT_EQ(p.Accent, "yellow");
       },
       true},
      {"custom, upper-case colour",
       [](KeyboardPreferences& p) {
         p.Accent = "custom";
         p.AccentColor = "#A1B2C3";
       },
       [](const KeyboardPreferences& p) {
         EXPECT_EQ(p.AccentColor, "#A1B2C3");
         EXPECT_EQ(p.Accent, "custom");
       },
       false},
      {"unknown accent", [](KeyboardPreferences& p) { p.Accent = "Blue"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.Accent, "yellow"); }, true},
      {"text colour", [](KeyboardPreferences& p) { p.TextColor = "Black"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.TextColor, ""); }, true},
      {"caps_lock", [](KeyboardPreferences& p) { p.LanguageSwitch = "caps_lock"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.LanguageSwitch, "caps_lock"); }, false},
      {"capslock", [](KeyboardPreferences& p) { p.LanguageSwitch = "capslock"; },
       [](const KeyboardPreferences& p) { EXPECT_EQ(p.LanguageSwitch, ""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardPreferences p = DefaultKeyboardPreferences();
    c.edit(p);
    auto [fixed, changed] = p.Normalize();
    c.check(fixed);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(KeyboardPreferences, RecommendedTextColor) {
  struct Case {
    const char* accent;
    const char* light;
    const char* dark;
  } cases[] = {
      {"yellow", "black", "black"}, {"orange", "black", "black"}, {"green", "black", "black"},
      {"red", "white", "white"},    {"pink", "white", "white"},   {"purple", "white", "white"},
      {"blue", "white", "white"},   {"graphite", "white", "black"},
  };
  // Both modes are checked because the answer can depend on them: graphite takes white text in
  // light mode and black in dark mode.
  for (const Case& c : cases) {
    KeyboardPreferences p;
    p.Accent = c.accent;
    EXPECT_EQ(p.RecommendedTextColor(false), c.light) << c.accent;
    EXPECT_EQ(p.RecommendedTextColor(true), c.dark) << c.accent;
  }
  EXPECT_NEAR(Contrast("#8e8e93", "#ffffff"), 3.26, 0.01);
  EXPECT_NEAR(Contrast("#98989d", "#ffffff"), 2.87, 0.01);
}

TEST(KeyboardPreferences, HighlightAndSwitch) {
  KeyboardPreferences p = DefaultKeyboardPreferences();
  // No text colour is chosen yet, so the recommended black is used, written as #14110f and not as
  // pure black.
  EXPECT_EQ(p.Highlight(true), (Highlight{"#ffcc00", "#14110f"}));
  EXPECT_EQ(p.ActiveLanguageSwitch(), "shift");
  p.TextColor = "white";
  EXPECT_EQ(p.Highlight(false).Text, "#ffffff");
  p.Accent = "custom";
  p.AccentColor = "#102030";
  EXPECT_EQ(p.Fill(true), "#102030");
  p.Accent = "nope";
  EXPECT_EQ(p.Fill(false), "");
  // An empty fill has the luminance of black: white text.
  EXPECT_EQ(p.RecommendedTextColor(false), "white");
}

TEST(KeyboardPreferences, Rgb) {
  Rgb c;
  EXPECT_FALSE(ParseRgb("#ff00zz", c));
  // The channels are read in order, so ff is kept as 1.0 although the last pair fails. The next
  // call sets it back to 0, even though its text lacks the leading #.
  EXPECT_EQ(c.R, 1.0);
  EXPECT_EQ(c.G, 0.0);
  EXPECT_EQ(c.B, 0.0);
  EXPECT_FALSE(ParseRgb("ff0000", c));
  EXPECT_EQ(c.R, 0.0);
  EXPECT_FALSE(ParseRgb("#ff000000", c));
  EXPECT_TRUE(ParseRgb("#FF8000", c));
  EXPECT_NEAR(c.G, 128 / 255.0, 1e-12);
  EXPECT_NEAR(Luminance("#ffffff"), 1.0, 1e-12);
  // The ratio is (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(Contrast("#000000", "#ffffff"), 21.0, 1e-9);
}

TEST(KeyboardPreferences, Json) {
  KeyboardPreferences p;
  // Comparing the dumped text also fixes the key order and shows that the three empty texts are
  // left out.
  EXPECT_EQ(ToJson(p).dump(),
            R"({"pageSize":6,"candidateSize":"medium","appearance":"system","accent":"yellow",)"
            R"("emojiSuggestions":true,"typoCorrection":false,"neuralRanking":false,"contextCursor":true,)"
            R"("contextScreen":true,"fuzzyPinyin":0})");
  p.AccentColor = "#000000";
  p.TextColor = "white";
  p.LanguageSwitch = "shift";
  auto j = ToJson(p);
  EXPECT_EQ(j["accentColor"], "#000000");
  EXPECT_EQ(j["textColor"], "white");
  EXPECT_EQ(j["languageSwitch"], "shift");
}

}  // namespace
}  // namespace tovami::application
