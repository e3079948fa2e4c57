// The pinyin keyboard's settings as the input method reads them, their repair and the colour
// rules of the selected candidate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/json.h"

namespace tovami::application {

using CandidateSize = std::string;        // "small", "medium", "large"
using CandidateAppearance = std::string;  // "system", "light", "dark"
using CandidateAccent = std::string;      // an accent of the table, or "custom"
using CandidateTextColor = std::string;   // "black", "white" or empty
using LanguageSwitch = std::string;       // "shift", "caps_lock" or empty

// Fuzzy pronunciation bits: a set bit lets the two readings stand for each other.
enum FuzzyPinyinBit : std::uint32_t {
  kFuzzyZZh = 1,
  kFuzzyCCh = 2,
  kFuzzySSh = 4,
  kFuzzyNL = 8,
  kFuzzyFH = 16,
  kFuzzyRL = 32,
  kFuzzyAnAng = 64,
  kFuzzyEnEng = 128,
  kFuzzyInIng = 256,
  kFuzzyIanIang = 512,
  kFuzzyUanUang = 1024,
};
inline constexpr std::uint32_t kFuzzyPinyinMask = 2047;

struct Highlight {
  std::string Fill;
  std::string Text;
  friend bool operator==(const Highlight&, const Highlight&) = default;
};

struct KeyboardPreferences {
  int PageSize = 6;
  application::CandidateSize CandidateSize = "medium";
  CandidateAppearance Appearance = "system";
  CandidateAccent Accent = "yellow";
  std::string AccentColor;
  CandidateTextColor TextColor;
  bool EmojiSuggestions = true;
  bool TypoCorrection = false;
  bool NeuralRanking = false;
  bool ContextCursor = true;
  bool ContextScreen = true;
  std::uint32_t FuzzyPinyin = 0;
  application::LanguageSwitch LanguageSwitch;

  // The repaired record, and whether anything was repaired.
  std::pair<KeyboardPreferences, bool> Normalize() const;
  std::string Fill(bool dark) const;
  application::Highlight Highlight(bool dark) const;
  CandidateTextColor RecommendedTextColor(bool dark) const;
  CandidateTextColor ActiveTextColor(bool dark) const;
  application::LanguageSwitch ActiveLanguageSwitch() const;

  friend bool operator==(const KeyboardPreferences&, const KeyboardPreferences&) = default;
};

KeyboardPreferences DefaultKeyboardPreferences();

// The accepted accents in order: the eight of the colour table, then "custom".
const std::vector<CandidateAccent>& CandidateAccents();
// Light and dark colour of an accent; false for "custom" and unknown accents.
bool AccentColors(std::string_view accent, std::string& light, std::string& dark);
// "#14110f" for "black", "#ffffff" for "white", else empty.
std::string TextColorValue(std::string_view color);

bool ValidAccentColor(std::string_view color);

struct Rgb {
  double R = 0, G = 0, B = 0;
};
// "#rrggbb"; false when it does not parse, with the channels read so far kept.
bool ParseRgb(std::string_view color, Rgb& out);
double Luminance(std::string_view color);
double Contrast(std::string_view a, std::string_view b);

// The record as stored under "keyboard" and in keyboard.json: keys in field order, the
// optional texts left out when empty.
nlohmann::ordered_json ToJson(const KeyboardPreferences& prefs);
// Reads the declared keys into `prefs`, keeping what is absent.
void ReadKeyboardPreferences(support::ObjectReader& r, KeyboardPreferences& prefs);
nlohmann::ordered_json ToJson(const Highlight& highlight);

}  // namespace tovami::application
