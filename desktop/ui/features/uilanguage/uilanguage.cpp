/*
 * Draws a two-way select from the saved interface language and turns a changed choice into a
 * preferences edit. The choice is rebuilt from the state on every frame, so it lasts only if the
 * edit reaches that state.
 */
#include "desktop/ui/features/uilanguage/uilanguage.h"

#include <string>
#include <vector>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/select.h"

namespace tovami::ui::uilanguage {

namespace tk = platform::ui;
namespace keys = copy::keys;

void Picker(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const std::string english = catalog.Text(keys::LanguageEnglish), chinese = catalog.Text(keys::LanguageChinese);
  // Any code other than "zh-CN" shows as English.
  const std::string before = state.Preferences.UILanguage == "zh-CN" ? chinese : english;
  std::string chosen = before;
  frame.Key("ui-language");
  kit::Select<std::string>(frame, chosen, {english, chinese}, [](const std::string& s) { return s; })
      .Width(180)
      .AccessibleName(catalog.Text(keys::LanguageLabel));
  if (chosen == before) return;
  const std::string language = chosen == chinese ? "zh-CN" : "en";
  // The code is captured by value, so the mutator does not depend on this frame's locals.
  actions.UpdatePreferences([language](application::Preferences& p) { p.UILanguage = language; });
}

}  // namespace tovami::ui::uilanguage
