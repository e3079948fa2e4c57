// The contract between the shell and the windows: the pair every window view receives, the
// rules several pages share, the option tables the settings blocks list and the errors that
// operations may return at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/application/keyboard_preferences.h"
#include "core/application/preferences.h"
#include "core/domain/rewrite_context.h"
#include "core/domain/scene.h"
#include "core/support/error.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::runtime {

// The live record (by reference) and the shell's operations; copied by value.
struct Store {
  const runtime::State* StatePtr = nullptr;
  runtime::Actions* ActionsPtr = nullptr;

  const runtime::State& State() const { return *StatePtr; }
  runtime::Actions& Actions() const { return *ActionsPtr; }
};

// The catalogue of the interface language, `State.Preferences.UILanguage`.
copy::Catalog Copy(const Store& store);

// A store's catalogue keys for a write that failed: the disk full, a read-only disk, access
// refused, anything else.
struct SaveKeys {
  std::string_view Full, ReadOnly, Refused, Other;
};
// The key for a cause word (support::WriteCauseWord) or for a failure's cause.
std::string_view SaveFailedKey(std::string_view cause, const SaveKeys& keys);
std::string_view SaveFailedKey(const support::Err& err, const SaveKeys& keys);
// The notice of a preferences change that was not saved (State.PreferencesUnsaved), by its
// cause; it takes the file as {path}.
std::string_view PreferencesUnsavedKey(const State& state);
// A vocabulary change that could not be saved, by the failure's cause.
std::string_view VocabularySaveFailedKey(const support::Err& err);
// A diagnostics export that failed (Phase "failed"), by its cause.
std::string_view DiagnosticsFailedKey(const Diagnostics& diagnostics);

// Account: signing in, refreshing or signing out.
bool Busy(const Account& account);
// A subject and one of "signed_in", "refreshing", "signing_out".
bool SignedIn(const Account& account);
// Cloud: signing in or verifying.
bool Busy(const Cloud& cloud);
// The session is preparing, capturing, finalizing, reviewing or committing.
bool Active(const Dictation& dictation);
// One of the four failed update phases.
bool IsFailure(std::string_view phase);
// An update is on offer or under way; a failed preparation, restart or recovery counts only
// with a version, and a failed check never does.
bool Pending(const Update& update);
// The code of the first coded domain error in the chain; "" when there is none.
std::string CodeOf(const support::Err& err);
// The reading, normalised, is accepted for the term; an empty reading is valid.
bool KeyboardPinyinValid(std::string_view term, std::string_view reading);

// Whether texts chosen for a "windows-" platform tag apply. Linux has texts of its own (its
// input method is the user's Fcitx 5), though it carries the Windows text-service stand-in.
bool UsesWindowsTexts(std::string_view platform);

// Option tables, in display order.
const std::vector<domain::TranslationLanguage>& TranslationLanguages();
const std::vector<application::GainStop>& GainStops();
const std::vector<int>& PageSizes();
const std::vector<application::CandidateAccent>& Accents();
const std::vector<application::CandidateTextColor>& TextColors();
const std::vector<application::LanguageSwitch>& SwitchKeys();
const std::vector<domain::Scene>& Scenes();

// The errors operations return at once; compare with `support::IsIn(err, *ErrX())`.
const support::Err& ErrNoInputMethodHost();      // "no input method host on this platform"
const support::Err& ErrVocabularyUnavailable();  // "vocabulary store unavailable"
const support::Err& ErrInvalidVocabularyEdit();  // "invalid vocabulary edit"
const support::Err& ErrVariantOfAnotherTerm();   // "vocabulary variant belongs to another term"
const support::Err& ErrSelectionEmpty();         // "selection is empty"
const support::Err& ErrSelectionUnavailable();   // "selection action is unavailable"

}  // namespace tovami::ui::runtime
