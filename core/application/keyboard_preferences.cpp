#include "core/application/keyboard_preferences.h"

#include <cmath>
#include <cstdlib>

namespace tovami::application {
namespace {

struct AccentRow {
  const char* accent;
  const char* light;
  const char* dark;
};

constexpr AccentRow kAccentTable[] = {
    {"yellow", "#ffcc00", "#ffcc00"},   {"orange", "#ff9500", "#ff9f0a"},
    {"red", "#ff3b30", "#ff453a"},      {"pink", "#ff2d55", "#ff375f"},
    {"purple", "#af52de", "#bf5af2"},   {"blue", "#0088ff", "#0099f2"},
    {"green", "#34c759", "#30d158"},    {"graphite", "#8e8e93", "#98989d"},
};

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

KeyboardPreferences DefaultKeyboardPreferences() { return KeyboardPreferences{}; }

const std::vector<CandidateAccent>& CandidateAccents() {
  static const std::vector<CandidateAccent> accents = [] {
    std::vector<CandidateAccent> v;
    for (const AccentRow& row : kAccentTable) v.emplace_back(row.accent);
    v.emplace_back("custom");
    return v;
  }();
  return accents;
}

bool AccentColors(std::string_view accent, std::string& light, std::string& dark) {
  for (const AccentRow& row : kAccentTable) {
    if (accent == row.accent) {
      light = row.light;
      dark = row.dark;
      return true;
    }
  }
  return false;
}

std::string TextColorValue(std::string_view color) {
  if (color == "black") return "#14110f";
  if (color == "white") return "#ffffff";
  return "";
}

bool ParseRgb(std::string_view color, Rgb& out) {
  out = Rgb{};
  if (color.size() != 7 || color[0] != '#') return false;
  double* channels[] = {&out.R, &out.G, &out.B};
  for (int i = 0; i < 3; ++i) {
    int hi = HexDigit(color[1 + 2 * i]), lo = HexDigit(color[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    *channels[i] = (hi * 16 + lo) / 255.0;
  }
  return true;
}

bool ValidAccentColor(std::string_view color) {
  Rgb c;
  return ParseRgb(color, c);
}

double Luminance(std::string_view color) {
  Rgb c;
  ParseRgb(color, c);
  return 0.2126 * Linear(c.R) + 0.7152 * Linear(c.G) + 0.0722 * Linear(c.B);
}

double Contrast(std::string_view a, std::string_view b) {
  double la = Luminance(a), lb = Luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

std::pair<KeyboardPreferences, bool> KeyboardPreferences::Normalize() const {
  KeyboardPreferences p = *this;
  bool changed = false;
  auto repair = [&changed](auto& field, auto value) {
    field = value;
    changed = true;
  };
  if (p.FuzzyPinyin > kFuzzyPinyinMask) repair(p.FuzzyPinyin, p.FuzzyPinyin & kFuzzyPinyinMask);
  if (!(p.PageSize == 5 || p.PageSize == 6 || p.PageSize == 7 || p.PageSize == 9)) repair(p.PageSize, 6);
  if (!OneOf(p.CandidateSize, {"small", "medium", "large"})) repair(p.CandidateSize, "medium");
  if (!OneOf(p.Appearance, {"system", "light", "dark"})) repair(p.Appearance, "system");
  if (!p.AccentColor.empty() && !ValidAccentColor(p.AccentColor)) repair(p.AccentColor, "");
  bool accepted = false;
  for (const CandidateAccent& a : CandidateAccents()) accepted = accepted || a == p.Accent;
  if (!accepted || (p.Accent == "custom" && p.AccentColor.empty())) repair(p.Accent, "yellow");
  if (!p.TextColor.empty() && !OneOf(p.TextColor, {"black", "white"})) repair(p.TextColor, "");
  if (!p.LanguageSwitch.empty() && !OneOf(p.LanguageSwitch, {"shift", "caps_lock"})) {
    repair(p.LanguageSwitch, "");
  }
  return {std::move(p), changed};
}

std::string KeyboardPreferences::Fill(bool dark) const {
  if (Accent == "custom") return AccentColor;
  std::string light, darker;
  if (!AccentColors(Accent, light, darker)) return "";
  return dark ? darker : light;
}

Highlight KeyboardPreferences::Highlight(bool dark) const {
  return application::Highlight{Fill(dark), TextColorValue(ActiveTextColor(dark))};
}

CandidateTextColor KeyboardPreferences::RecommendedTextColor(bool dark) const {
  // A ratio that is not a number fails the comparison and so counts as below 3.
  return Contrast(Fill(dark), "#ffffff") >= 3 ? "white" : "black";
}

CandidateTextColor KeyboardPreferences::ActiveTextColor(bool dark) const {
  if (TextColor == "black" || TextColor == "white") return TextColor;
  return RecommendedTextColor(dark);
}

LanguageSwitch KeyboardPreferences::ActiveLanguageSwitch() const {
  return LanguageSwitch == "caps_lock" ? "caps_lock" : "shift";
}

nlohmann::ordered_json ToJson(const KeyboardPreferences& p) {
  nlohmann::ordered_json j;
  j["pageSize"] = p.PageSize;
  j["candidateSize"] = p.CandidateSize;
  j["appearance"] = p.Appearance;
  j["accent"] = p.Accent;
  if (!p.AccentColor.empty()) j["accentColor"] = p.AccentColor;
  if (!p.TextColor.empty()) j["textColor"] = p.TextColor;
  j["emojiSuggestions"] = p.EmojiSuggestions;
  j["typoCorrection"] = p.TypoCorrection;
  j["neuralRanking"] = p.NeuralRanking;
  j["contextCursor"] = p.ContextCursor;
  j["contextScreen"] = p.ContextScreen;
  j["fuzzyPinyin"] = p.FuzzyPinyin;
  if (!p.LanguageSwitch.empty()) j["languageSwitch"] = p.LanguageSwitch;
  return j;
}

nlohmann::ordered_json ToJson(const Highlight& h) {
  nlohmann::ordered_json j;
  j["fill"] = h.Fill;
  j["text"] = h.Text;
  return j;
}

void ReadKeyboardPreferences(support::ObjectReader& r, KeyboardPreferences& p) {
  r.Field("pageSize", p.PageSize);
  r.Field("candidateSize", p.CandidateSize);
  r.Field("appearance", p.Appearance);
  r.Field("accent", p.Accent);
  r.Field("accentColor", p.AccentColor);
  r.Field("textColor", p.TextColor);
  r.Field("emojiSuggestions", p.EmojiSuggestions);
  r.Field("typoCorrection", p.TypoCorrection);
  r.Field("neuralRanking", p.NeuralRanking);
  r.Field("contextCursor", p.ContextCursor);
  r.Field("contextScreen", p.ContextScreen);
  std::uint64_t fuzzy = p.FuzzyPinyin;
  r.Field("fuzzyPinyin", fuzzy);
  // A value beyond 32 bits keeps the earlier one rather than wrapping.
  if (fuzzy <= 0xffffffffULL) p.FuzzyPinyin = static_cast<std::uint32_t>(fuzzy);
  r.Field("languageSwitch", p.LanguageSwitch);
}

}  // namespace tovami::application
