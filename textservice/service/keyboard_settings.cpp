/*
 * Builds keyboard settings from a JSON file and the system theme. It starts from the defaults and
 * lets each key replace its own value only when kind and range fit, so one bad key does not spoil
 * the others. The palette is settled in layers whose order matters: the light or dark scheme, then
 * the file's highlight for that scheme, then the system's high-contrast colours over everything.
 */
#include "textservice/service/keyboard_settings.h"

#include "textservice/service/json_reader.h"

namespace tovami::textservice {

namespace {

struct Scheme {
  Colour background, text, secondaryText, border;
};
constexpr Scheme kDark{Rgb(0x20, 0x20, 0x20), Rgb(0xF5, 0xF5, 0xF5), Rgb(0xAA, 0xAA, 0xAA), Rgb(0x46, 0x46, 0x46)};
// Must equal the defaults in CandidatePalette, or a missing file would no longer give the same
// result as KeyboardSettings{}.
constexpr Scheme kLight{Rgb(0xFF, 0xFF, 0xFF), Rgb(0x14, 0x11, 0x0F), Rgb(0x69, 0x69, 0x69), Rgb(0xD7, 0xD7, 0xD7)};

// Writes out only after all six digits have been read. The caller ignores the result and relies on
// a bad value leaving the default in place.
bool hexColour(const Json* v, Colour& out) {
  if (!v || v->kind != Json::Kind::string || v->string.size() != 7 || v->string[0] != u'#') return false;
  std::uint32_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    std::uint32_t byte = 0;
    for (int k = 0; k < 2; ++k) {
      // Skips the '#': pair i starts at 1 + 2i, so the last digit is at index 6.
      char16_t c = v->string[1 + i * 2 + k];
      std::uint32_t d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return false;
      // For "A1" this gives 10, then 10 * 16 + 1 = 161.
      byte = byte * 16 + d;
    }
    rgb[i] = byte;
  }
  out = Rgb(rgb[0], rgb[1], rgb[2]);
  return true;
}

}  // namespace

KeyboardSettings readKeyboardSettings(const std::string& path, const SystemTheme& theme) {
  KeyboardSettings s;
  // An unknown system theme counts as light; the appearance key may still override it below.
  bool light = theme.known ? theme.light : true;
  Json root;
  bool ok = !path.empty() && readJsonFile(path, root) && root.kind == Json::Kind::object;
  if (ok) {
    // A number out of range is ignored, not clamped: 10 leaves the default of 6.
    if (const Json* v = root.get(u"pageSize"); v && v->kind == Json::Kind::number && v->number >= 1 && v->number <= 9)
      s.pageSize = v->number;
    if (const Json* v = root.get(u"candidateSize"); v && v->kind == Json::Kind::string) {
      if (v->string == u"small") s.candidateSize = 14;
      else if (v->string == u"large") s.candidateSize = 20;
    }
    auto flag = [&](const char16_t* key, bool& out) {
      if (const Json* v = root.get(key); v && v->kind == Json::Kind::boolean) out = v->boolean;
    };
    flag(u"emojiSuggestions", s.emojiSuggestions);
    flag(u"typoCorrection", s.typoCorrection);
    flag(u"neuralRanking", s.neuralRanking);
    if (const Json* v = root.get(u"fuzzyPinyin"); v && v->kind == Json::Kind::number && v->number <= 2047)
      s.fuzzyPinyin = static_cast<std::uint32_t>(v->number);
    // Any string is kept as written, unlike languageSwitch, which takes just two values.
    if (const Json* v = root.get(u"dictationKey"); v && v->kind == Json::Kind::string) s.dictationKey = v->string;
    if (const Json* v = root.get(u"languageSwitch");
        v && v->kind == Json::Kind::string && (v->string == u"shift" || v->string == u"caps_lock"))
      s.languageSwitch = v->string;
    // Other words, such as "system", leave the choice with the theme.
    if (const Json* v = root.get(u"appearance"); v && v->kind == Json::Kind::string) {
      if (v->string == u"dark") light = false;
      else if (v->string == u"light") light = true;
    }
  }
  const Scheme& scheme = light ? kLight : kDark;
  s.palette.background = scheme.background;
  s.palette.text = scheme.text;
  s.palette.secondaryText = scheme.secondaryText;
  s.palette.border = scheme.border;
  if (ok) {
    const Json* highlight = root.get(u"highlight");
    // Only the member for the scheme in effect is read; a highlight given for the other one has no
    // influence.
    const Json* forScheme = highlight ? highlight->get(light ? u"light" : u"dark") : nullptr;
    if (forScheme && forScheme->kind == Json::Kind::object) {
      hexColour(forScheme->get(u"fill"), s.palette.highlight);
      hexColour(forScheme->get(u"text"), s.palette.highlightText);
    }
  }
  // Comes last so that the file's colours cannot weaken high contrast. Secondary text and border
  // share the window text colour.
  if (theme.highContrast) {
    s.palette.background = theme.window;
    s.palette.text = s.palette.secondaryText = s.palette.border = theme.windowText;
    s.palette.highlight = theme.highlight;
    s.palette.highlightText = theme.highlightText;
  }
  return s;
}

}  // namespace tovami::textservice
