/*
 * Maps key names and characters to a virtual key, its shift state and the character typed.
 * KeyFromName() tries the named keys first, hands one-character names to KeyFromCharacter(), then
 * searches the same digit and punctuation tables by name. Both return nothing for input the layout
 * does not cover.
 */
#include "platform/tsf/tsf_keys.h"

#include <map>

namespace tovami::platform::tsf {

namespace {

// One physical key with its two characters and their names; `vk` is the same with or without
// shift.
struct Punct {
  std::uint32_t vk;
  char16_t plain, shifted;
  const char* name;
  const char* shiftedName;
};

constexpr Punct kPunct[] = {
    {0xBA, u';', u':', "semicolon", "colon"},     {0xBB, u'=', u'+', "equal", "plus"},
    {0xBC, u',', u'<', "comma", "less"},          {0xBD, u'-', u'_', "minus", "underscore"},
    {0xBE, u'.', u'>', "period", "greater"},      {0xBF, u'/', u'?', "slash", "question"},
    {0xC0, u'`', u'~', "grave", "asciitilde"},    {0xDB, u'[', u'{', "bracketleft", "braceleft"},
    {0xDC, u'\\', u'|', "backslash", "bar"},      {0xDD, u']', u'}', "bracketright", "braceright"},
    {0xDE, u'\'', u'"', "apostrophe", "quotedbl"},
};

// The index is the digit on the key, so this array and the next must keep the same order: index 5
// is "percent" and '%', typed with shift and '5'.
constexpr const char* kDigitShifted[] = {"parenright", "exclam", "at",        "numbersign", "dollar",
                                          "percent",    "asciicircum", "ampersand", "asterisk", "parenleft"};
constexpr char16_t kDigitShiftedChar[] = {u')', u'!', u'@', u'#', u'$', u'%', u'^', u'&', u'*', u'('};

}  // namespace

std::optional<KeyStroke> KeyFromCharacter(char16_t c) {
  // Letter keys use the upper-case ASCII code as virtual key: 'b' gives 0x42 without shift, 'B'
  // gives 0x42 with it.
  if (c >= u'a' && c <= u'z') return KeyStroke{static_cast<std::uint32_t>('A' + (c - u'a')), false, c};
  if (c >= u'A' && c <= u'Z') return KeyStroke{static_cast<std::uint32_t>(c), true, c};
  if (c >= u'0' && c <= u'9') return KeyStroke{static_cast<std::uint32_t>(c), false, c};
  if (c == u' ') return KeyStroke{0x20, false, c};
  // The character stays 0, the same stroke that the name "Return" gives.
  if (c == u'\n') return KeyStroke{0x0D, false, 0};
  for (int d = 0; d < 10; ++d)
    if (kDigitShiftedChar[d] == c) return KeyStroke{static_cast<std::uint32_t>('0' + d), true, c};
  for (const Punct& p : kPunct) {
    if (p.plain == c) return KeyStroke{p.vk, false, c};
    if (p.shifted == c) return KeyStroke{p.vk, true, c};
  }
  return std::nullopt;
}

std::optional<KeyStroke> KeyFromName(const std::string& name) {
  static const std::map<std::string, std::uint32_t> named = {
      {"space", 0x20},     {"Return", 0x0D},    {"BackSpace", 0x08}, {"Tab", 0x09},       {"Escape", 0x1B},
      {"Left", 0x25},      {"Up", 0x26},        {"Right", 0x27},     {"Down", 0x28},      {"Home", 0x24},
      {"End", 0x23},       {"Prior", 0x21},     {"Next", 0x22},      {"Page_Up", 0x21},   {"Page_Down", 0x22},
      {"Delete", 0x2E},    {"Shift_L", 0xA0},
      {"Shift_R", 0xA1},   {"Control_L", 0xA2}, {"Control_R", 0xA3}, {"Alt_L", 0xA4},     {"Alt_R", 0xA5},
      {"Caps_Lock", 0x14},
  };
  // Of the named keys only space types a character.
  if (auto it = named.find(name); it != named.end())
    return KeyStroke{it->second, false, it->second == 0x20 ? u' ' : u'\0'};
  // "A" gives a shifted stroke and "a" a plain one.
  if (name.size() == 1) return KeyFromCharacter(static_cast<char16_t>(static_cast<unsigned char>(name[0])));
  for (int d = 0; d < 10; ++d)
    if (name == kDigitShifted[d]) return KeyStroke{static_cast<std::uint32_t>('0' + d), true, kDigitShiftedChar[d]};
  for (const Punct& p : kPunct) {
    if (name == p.name) return KeyStroke{p.vk, false, p.plain};
    if (name == p.shiftedName) return KeyStroke{p.vk, true, p.shifted};
  }
  return std::nullopt;
}

}  // namespace tovami::platform::tsf
