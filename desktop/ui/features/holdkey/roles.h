// The four key roles (dictation, second dictation, translation, clipboard history): what each
// one holds, what its field shows, how a recorded key is checked against the others and saved.
#pragma once

#include <string>
#include <string_view>

#include "core/application/hold_keys.h"
#include "core/application/preferences.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::holdkey {

// Table index; also the element key of the add and remove buttons.
enum Role : int { kDictation = 0, kSecondDictation = 1, kTranslation = 2, kClipboard = 3 };
inline constexpr int kRoles = 4;

struct RoleInfo {
  std::string_view name;   // prefix of a picker's owner text
  std::string_view label;  // catalogue keys; empty: none
  std::string_view detail;
  std::string_view edit;
  std::string_view conflict;  // shown on another picker whose key this role already holds
};
const RoleInfo& InfoOf(int role);

// The key the preferences give the role; the clipboard shortcut in its canonical key text.
application::HoldKey Assignment(int role, const application::Preferences& prefs);
// The assignment, except that translation shows the key switching it on would restore while
// it is off.
application::HoldKey Shown(const runtime::State& state, int role);

// The message for a key recorded for `role`, empty when it may be saved.
runtime::Key Conflict(int role, std::string_view key, const application::Preferences& prefs);

// Sends the role's own save operation.
void Save(runtime::Actions& actions, int role, const application::HoldKey& key);

}  // namespace tovami::ui::holdkey
