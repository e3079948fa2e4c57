/*
 * Draws the translation switch, the target language select and the listener status row. Each call
 * reads the state, lays out its controls and reacts to the input they report in that same call.
 * The state is const here, so a change leaves as an action and shows up once a later call is given
 * the updated state.
 */
#include "desktop/ui/features/holdkey/translation.h"

#include <utility>
#include <vector>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/select.h"

namespace tovami::ui::holdkey {

namespace tk = platform::ui;
namespace keys = copy::keys;

void TranslationToggle(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                       PickerState& translation, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const application::HoldKey& key = state.Preferences.TranslateKey;
  // An empty key and "off" both count as switched off, the same rule roles.cpp applies.
  const bool saved = !key.empty() && key != application::kKeyOff;
  bool on = saved;
  frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
    frame.Text(c.Text(keys::TranslateGroup)).FontSize(13).TextColor(tokens.Text).Grow(1).Shrink(1);
    frame.Key("translation-enabled");
    // The switch flips `on` in place, while Checked reports the saved value. The element therefore
    // stays checked after a click until the state itself changes.
    frame.Switch(on, "").AccessibleName(c.Text(keys::TranslateEnabled)).Checked(saved);
  });
  if (on == saved) return;
  // Close comes before the new key is sent, so a recording still running for this picker is ended
  // first.
  translation.Close(state, actions);
  // The preferences' own rule picks the key on a scratch copy, and only the resulting TranslateKey
  // is sent. With dictation on "right_alt" and no previous key, switching on sends "right_ctrl";
  // switching off sends "off".
  application::Preferences copy = state.Preferences;
  copy.EnableTranslationShortcut("windows", on);
  actions.SetTranslateKey(copy.TranslateKey);
  frame.RequestFrame();
}

// The match is exact and case-sensitive: "zh-TW" is found, "zh-tw" gives an empty key.
std::string_view LanguageKey(std::string_view code) {
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"en", keys::TranslateEnglish},  {"zh-CN", keys::TranslateChinese}, {"zh-TW", keys::TranslateChineseTraditional},
      {"ja", keys::TranslateJapanese}, {"ko", keys::TranslateKorean},     {"es", keys::TranslateSpanish},
      {"fr", keys::TranslateFrench},   {"de", keys::TranslateGerman},     {"pt", keys::TranslatePortuguese},
      {"it", keys::TranslateItalian},  {"ru", keys::TranslateRussian},    {"ar", keys::TranslateArabic},
  };
  for (const auto& [c, k] : names) {
    if (c == code) return k;
  }
  return {};
}

void TranslateLanguagePicker(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  std::vector<std::string> codes;
  for (const domain::TranslationLanguage& l : runtime::TranslationLanguages()) codes.emplace_back(l.Text());
  // Select writes the choice into `chosen`, so the old code is kept apart to tell a real change
  // from a plain redraw.
  const std::string before(state.Preferences.TranslateLanguage.Text());
  std::string chosen = before;
  frame.Key("translate-language");
  kit::Select<std::string>(frame, chosen, codes, [&](const std::string& code) {
    const std::string_view key = LanguageKey(code);
    // A code without a name in the table is listed as the raw code rather than as a blank row.
    return key.empty() ? code : c.Text(key);
  }).AccessibleName(c.Text(keys::TranslateLanguageLabel));
  if (chosen == before) return;
  const domain::TranslationLanguage language{chosen};
  // The edit sets one field on the preferences it is handed, so it does not write back other
  // values from this frame's state. The language is captured by value, which keeps the edit
  // independent of this call's locals.
  actions.UpdatePreferences([language](application::Preferences& p) { p.TranslateLanguage = language; });
}

void ListenerStatus(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  if (state.Hold.Active) return;
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // This one flag picks the message, the button and the action, which keeps them in agreement. Any
  // other failure code, the empty one included, leads to retry.
  const bool permission = state.Hold.Failure.Text() == "PERMISSION_DENIED";
  frame.Key("shortcut-listener-status");
  frame.Row().Gap(10).AlignItems(tk::Align::Center).Children([&] {
    frame.Icon(icons::Get("triangle-alert"), 13).TextColor(tokens.Danger).Shrink(0);
    frame.Text(c.Text(permission ? keys::HoldKeyNeedsMonitoring : keys::HoldKeyUnavailable))
        .FontSize(11.5f)
        .TextColor(tokens.Text)
        .SingleLine()
        .Grow(1)
        .Shrink(1);
    frame.Key(permission ? "allow" : "retry");
    if (kit::Button(frame, kit::KindPlain, c.Text(permission ? keys::Allow : keys::Retry), true, tokens).Clicked()) {
      if (permission)
        actions.RequestInputMonitoring();
      else
        actions.RetryShortcutListener();
    }
  });
}

// Uses the same condition as ListenerStatus, so the mark and the row appear together.
bool Unavailable(const runtime::State& state) { return !state.Hold.Active; }

}  // namespace tovami::ui::holdkey
