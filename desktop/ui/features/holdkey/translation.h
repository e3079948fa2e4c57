// Voice translation: its switch, its target language, and the row shown while the global key
// listener is not running.
#pragma once

#include <string>
#include <string_view>

#include "desktop/ui/features/holdkey/picker.h"

namespace tovami::ui::holdkey {

// The switch row "translation-enabled"; flipping it closes the translation picker.
void TranslationToggle(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                       PickerState& translation, kit::Tokens tokens);
// The select "translate-language" over the twelve targets.
void TranslateLanguagePicker(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                             kit::Tokens tokens);
// The catalogue key of a target language's name; empty for an unknown code.
std::string_view LanguageKey(std::string_view code);

// The row "shortcut-listener-status" while the listener does not run; nothing otherwise.
void ListenerStatus(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
// The dictation section's attention mark.
bool Unavailable(const runtime::State& state);

}  // namespace tovami::ui::holdkey
