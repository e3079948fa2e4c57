/*
 * Ties a role number to its texts, to the preference that holds its key and to the action that
 * saves it, so callers can loop over the roles. Conflict builds on the lookups: it scans
 * Assignment for another holder of the key, then takes the message from that holder's table row.
 * Preferences are only read here; Save passes the key on to the actions.
 */
#include "desktop/ui/features/holdkey/roles.h"

#include <array>

#include "core/application/clipboard_service.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::holdkey {

namespace keys = copy::keys;

namespace {

// Key and preference rules always take the PC keyboard's platform.
constexpr std::string_view kKeyPlatform = "windows";

// The row order must follow the Role values, because InfoOf indexes by them. The last column
// belongs to the role that holds the key, not the one being edited, so both dictation rows carry
// TranslateKeyConflict.
const std::array<RoleInfo, kRoles>& Table() {
  static const std::array<RoleInfo, kRoles> table{{
      {"dictation", keys::HoldKeyLabel, keys::HoldKeyDetail, keys::HoldKeyEdit, keys::TranslateKeyConflict},
      {"second-dictation", "", "", keys::SecondHoldKeyEdit, keys::TranslateKeyConflict},
      {"translation", keys::TranslateKeyLabel, keys::TranslateKeyDetail, keys::TranslateKeyEdit, keys::HoldKeyConflict},
      {"clipboard", keys::ClipboardShortcut, keys::ClipboardShortcutHint, keys::ClipboardShortcutEdit,
       keys::ClipboardKeyConflict},
  }};
  return table;
}

bool Off(std::string_view key) { return key.empty() || key == application::kKeyOff; }

}  // namespace

// A role outside 0 to 3 throws std::out_of_range; a negative one becomes a huge index and throws
// too.
const RoleInfo& InfoOf(int role) { return Table().at(static_cast<std::size_t>(role)); }

application::HoldKey Assignment(int role, const application::Preferences& prefs) {
  switch (role) {
    case kDictation:
      return prefs.HoldKey;
    case kSecondDictation:
      return prefs.SecondHoldKey;
    case kTranslation:
      return prefs.TranslateKey;
    case kClipboard:
      return application::ClipboardShortcutKey(kKeyPlatform, prefs.Clipboard.Shortcut).text;
    default:
      return {};
  }
}

application::HoldKey Shown(const runtime::State& state, int role) {
  const application::Preferences& p = state.Preferences;
  if (role == kTranslation && Off(p.TranslateKey)) return p.PreviousTranslateKey;
  return Assignment(role, p);
}

runtime::Key Conflict(int role, std::string_view key, const application::Preferences& prefs) {
  // Runs before the Off check, so "off" or an empty key gets the chord message for the clipboard
  // role instead of passing as a cleared key.
  if (role == kClipboard && !application::ClipboardShortcutKey(kKeyPlatform, key).usable) {
    return std::string(keys::ClipboardShortcutNeedsChord);
  }
  // Without this, two roles that are both "off" would compare equal and report a conflict.
  if (Off(key)) return {};
  // The lowest role number wins when several hold the key. Comparing with Assignment, not Shown,
  // leaves translation's remembered key free while translation is off. The clipboard side is
  // canonical text: a stored "CmdOrCtrl+Shift+V" matches the key "ctrl+shift+v".
  for (int other = 0; other < kRoles; ++other) {
    if (other != role && Assignment(other, prefs) == key) return std::string(InfoOf(other).conflict);
  }
  return {};
}

void Save(runtime::Actions& actions, int role, const application::HoldKey& key) {
  switch (role) {
    case kDictation:
      actions.SetHoldKey(key);
      break;
    case kSecondDictation:
      actions.SetSecondHoldKey(key);
      break;
    case kTranslation:
      actions.SetTranslateKey(key);
      break;
    case kClipboard:
      actions.SetClipboardShortcut(key);
      break;
    default:
      break;
  }
}

}  // namespace tovami::ui::holdkey
