// The whole user configuration of the desktop program: its record and JSON form
// (preferences.json), the defaults of a platform, the repair every loaded or changed record
// goes through, the account display and the operations on the hold-key fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/application/hold_keys.h"
#include "core/application/keyboard_preferences.h"
#include "core/application/selection_policy.h"
#include "core/domain/clipboard.h"
#include "core/domain/rewrite_context.h"
#include "core/domain/scene.h"
#include "core/support/error.h"
#include "core/support/json.h"

namespace tovami::application {

using UILanguage = std::string;    // "en", "zh-CN"
using Delivery = std::string;      // "automatic", "clipboard"
using PolishEngine = std::string;  // "local", "cloud"

struct ClipboardPreferences {
  bool Enabled = false;
  bool FilesEnabled = false;
  std::string Shortcut = "CmdOrCtrl+Shift+V";
  domain::ClipLimits Limits{200, 104857600, 10485760};

  // Files only when FilesEnabled; every other kind always.
  bool Allows(const domain::ClipKind& kind) const;
  // The clips of allowed kinds, in order.
  std::vector<domain::Clip> VisibleItems(const std::vector<domain::Clip>& clips) const;

  friend bool operator==(const ClipboardPreferences&, const ClipboardPreferences&) = default;
};

// One microphone gain step and the speaking distance shown for it.
struct GainStop {
  int DB = 0;
  int DistanceCM = 0;
};
const std::vector<GainStop>& GainStops();
bool KnownGain(int db);

struct Preferences {
  // Held in memory only: never read from or written to the file.
  bool DeveloperMode = false;
  ClipboardPreferences Clipboard;
  SelectionPreferences Selection = DefaultSelectionPreferences();
  int Version = 1;
  application::UILanguage UILanguage = "en";
  bool OnboardingCompleted = false;
  application::HoldKey HoldKey;
  application::HoldKey SecondHoldKey;
  application::HoldKey TranslateKey;
  application::HoldKey PreviousTranslateKey;
  domain::TranslationLanguage TranslateLanguage{"en"};
  application::Delivery Delivery = "automatic";
  bool Sounds = true;
  bool ShowDraft = true;
  bool LaunchAtLogin = false;
  std::string Microphone;
  int MicrophoneGain = 0;
  std::string ModelOverride;
  bool CheckUpdates = true;
  bool AutoInstallUpdates = false;
  bool AllowPrereleaseUpdates = false;
  bool Polish = false;
  domain::Punctuation Punctuation{"smart"};
  application::PolishEngine PolishEngine = "local";
  std::string CloudModel;
  bool CloudReasoning = false;
  bool MatchApp = true;
  domain::SceneOverrides SceneOverrides;
  bool ContextCursor = true;
  bool ContextScreen = true;
  bool ContextHistory = true;
  bool LearnEdits = true;
  KeyboardPreferences Keyboard;
  std::string AccountIssuer;
  std::string AccountSubject;
  std::string AccountName;
  std::string AccountEmail;
  std::string WhatsNewSeen;

  // The repaired record and the JSON keys of what was repaired, in step order.
  std::pair<Preferences, std::vector<std::string>> Normalize(std::string_view platform) const;
  Preferences WithAccountDisplay(std::string_view issuer, std::string_view subject, std::string_view name,
                                 std::string_view email) const;
  struct AccountDisplay {
    std::string name;
    std::string email;
    bool ok = false;
  };
  AccountDisplay DisplayForAccount(std::string_view issuer, std::string_view subject) const;

  // Hold-key fields.
  std::vector<application::HoldKey> HoldAssignments() const;
  bool Translates(std::string_view key) const;
  void ChooseHoldKey(std::string_view key);
  void ChooseSecondHoldKey(std::string_view platform, std::string_view key);
  void ChooseTranslateKey(std::string_view platform, std::string_view key);
  void EnableTranslationShortcut(std::string_view platform, bool on);

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

Preferences DefaultPreferences(std::string_view platform);
application::HoldKey DefaultHoldKey(std::string_view platform);
application::HoldKey DefaultSecondHoldKey(std::string_view platform);
application::HoldKey DefaultTranslateKey(std::string_view platform);

// The file form: keys in field order, optional members left out when empty, DeveloperMode
// never written.
nlohmann::ordered_json ToJson(const Preferences& prefs);
std::string EncodePreferences(const Preferences& prefs);
// Decodes over the defaults of "windows": absent keys keep their defaults, undeclared keys are
// ignored, keys match without regard to case and a repeated key's last value wins. A value of
// the wrong type, or whose text is not UTF-8, keeps its default and its key path goes to
// `mistyped`; only a text that is no JSON object fails. The caller runs Normalize afterwards.
support::Result<Preferences> DecodePreferences(std::string_view text, std::string_view platform = "windows",
                                               std::vector<std::string>* mistyped = nullptr);

}  // namespace tovami::application
