// The keyboard preference cards: the candidate window, pinyin, keys and local candidate
// ranking. Each change is one preferences edit of one field of `Preferences.Keyboard`; the
// controls always show the saved preferences.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application/keyboard_preferences.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/select.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::keyboard {

// One entry of a select.
template <typename T>
struct Option {
  T value;
  std::string label;
};

struct FuzzyOption {
  std::uint32_t bit;
  std::string_view label;  // catalogue key
};
// The eleven switches in order: six initials, then five finals.
const std::vector<FuzzyOption>& FuzzyOptions();

using KeyboardMutation = std::function<void(application::KeyboardPreferences&)>;
// Sends one preferences edit that runs `mutate` on the keyboard settings.
void Edit(runtime::Actions& actions, KeyboardMutation mutate);

// Whether the colour controls preview a dark candidate window.
bool DarkPreview(const application::KeyboardPreferences& prefs, const kit::Tokens& tokens);

// A select of texts keyed `key`: the label of the option holding `current` (empty when none
// does); a pick gives `set` that option's value.
template <typename T>
void Choice(kit::Frame& frame, std::string key, const std::string& label, const T& current,
            const std::function<void(const T&)>& set, float width, const std::vector<Option<T>>& options) {
  std::vector<std::string> labels;
  std::string shown;
  for (const Option<T>& o : options) {
    labels.push_back(o.label);
    if (o.value == current) shown = o.label;
  }
  std::string chosen = shown;
  frame.Key(std::move(key));
  kit::Select<std::string>(frame, chosen, labels, [](const std::string& s) { return s; })
      .Width(width)
      .MinWidth(width)
      .AccessibleName(label);
  if (chosen == shown) return;
  for (const Option<T>& o : options) {
    if (o.label == chosen) {
      set(o.value);
      return;
    }
  }
}

// The two colour controls of the candidate card.
void TextColor(kit::Frame& frame, const copy::Catalog& catalog, runtime::Actions& actions,
               const application::KeyboardPreferences& prefs, kit::Tokens tokens);
void Accent(kit::Frame& frame, const copy::Catalog& catalog, runtime::Actions& actions,
            const application::KeyboardPreferences& prefs, kit::Tokens tokens);

void Candidates(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
void Phonetics(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
void Keys(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);
void Neural(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

}  // namespace tovami::ui::keyboard
