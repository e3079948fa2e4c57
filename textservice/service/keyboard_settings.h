// Keyboard preferences the desktop program writes to keyboard.json, read with safe defaults.
#pragma once

#include <cstdint>
#include <string>

namespace tovami::textservice {

// Colours as red | green << 8 | blue << 16.
using Colour = std::uint32_t;
constexpr Colour Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | (g << 8) | (b << 16); }

struct CandidatePalette {
  Colour background = Rgb(0xFF, 0xFF, 0xFF);
  Colour text = Rgb(0x14, 0x11, 0x0F);
  Colour secondaryText = Rgb(0x69, 0x69, 0x69);
  Colour border = Rgb(0xD7, 0xD7, 0xD7);
  Colour highlight = Rgb(0xFF, 0xCC, 0x00);
  Colour highlightText = Rgb(0x14, 0x11, 0x0F);
  bool operator==(const CandidatePalette&) const = default;
};

struct KeyboardSettings {
  std::uint64_t pageSize = 6;
  std::int32_t candidateSize = 16;
  bool emojiSuggestions = true;
  bool typoCorrection = false;
  bool neuralRanking = false;
  std::uint32_t fuzzyPinyin = 0;
  CandidatePalette palette;
  std::u16string dictationKey;
  std::u16string languageSwitch;
  bool operator==(const KeyboardSettings&) const = default;
};

// What the system says about its theme; on this system there is no such setting, so the
// light theme without high contrast is what it reports unless a caller says otherwise.
struct SystemTheme {
  bool known = false;  // whether the light-theme value could be read
  bool light = true;
  bool highContrast = false;
  Colour window = Rgb(0xFF, 0xFF, 0xFF);
  Colour windowText = Rgb(0, 0, 0);
  Colour highlight = Rgb(0x00, 0x78, 0xD7);
  Colour highlightText = Rgb(0xFF, 0xFF, 0xFF);
};

KeyboardSettings readKeyboardSettings(const std::string& path, const SystemTheme& theme = {});

}  // namespace tovami::textservice
