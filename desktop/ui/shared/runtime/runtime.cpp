/*
 * Turns the phase, state and cause strings of the shared UI record into answers for the windows:
 * yes-or-no rules, catalogue keys, option lists and fixed errors. The functions that word a failed
 * write all end in one mapping from a cause word to a key, so the stores differ only in the keys
 * they pass. Tables and errors built here live in function-local statics, made on first use and
 * handed out by const reference. Phases are plain strings, so a misspelled one compiles and simply
 * matches nothing.
 */
#include "desktop/ui/shared/runtime/runtime.h"

#include <algorithm>
#include <initializer_list>

#include "core/domain/errors.h"
#include "core/domain/keyboard.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::runtime {
namespace {

// Compares whole strings, case included. The braced list lives only until the call's full
// expression ends, so the set must not be stored.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

bool Busy(const Account& account) { return OneOf(account.Phase, {"signing_in", "refreshing", "signing_out"}); }

// Overlaps with Busy: "refreshing" and "signing_out" satisfy both while a subject is set.
// "signing_in" is left out, so a subject still held from before does not count during a new
// sign-in.
bool SignedIn(const Account& account) {
  return !account.Subject.empty() && OneOf(account.Phase, {"signed_in", "refreshing", "signing_out"});
}

bool Busy(const Cloud& cloud) { return OneOf(cloud.Phase, {"signing_in", "verifying"}); }

bool Active(const Dictation& dictation) {
  return OneOf(dictation.State.Text(), {"preparing", "capturing", "finalizing", "reviewing", "committing"});
}

bool IsFailure(std::string_view phase) {
  return OneOf(phase, {"check-failed", "prepare-failed", "restart-failed", "recovery-failed"});
}

bool Pending(const Update& update) {
  if (OneOf(update.Phase, {"available", "downloading", "staged", "ready", "applying"})) return true;
  // The version separates a failure about a known update from one with nothing to offer. IsFailure
  // cannot replace this list: it also accepts "check-failed", which would then be pending whenever
  // a version is set.
  return OneOf(update.Phase, {"prepare-failed", "restart-failed", "recovery-failed"}) && !update.Version.empty();
}

// Reads the language on every call, so a changed preference shows at the next one. The store's
// StatePtr must not be null; its ActionsPtr is not used.
copy::Catalog Copy(const Store& store) { return copy::For(store.State().Preferences.UILanguage); }

// An empty or unknown cause falls through to Other. The result is one of the views in keys, so it
// stays valid as long as the text behind that view, not the SaveKeys itself.
std::string_view SaveFailedKey(std::string_view cause, const SaveKeys& keys) {
  if (cause == support::WriteCauseWord(support::WriteCause::kFull)) return keys.Full;
  if (cause == support::WriteCauseWord(support::WriteCause::kReadOnly)) return keys.ReadOnly;
  if (cause == support::WriteCauseWord(support::WriteCause::kRefused)) return keys.Refused;
  return keys.Other;
}

std::string_view SaveFailedKey(const support::Err& err, const SaveKeys& keys) {
  return SaveFailedKey(support::WriteCauseWord(support::WriteCauseOf(err)), keys);
}

std::string_view PreferencesUnsavedKey(const State& state) {
  namespace keys = copy::keys;
  // A refused folder, or another fault, keeps the words that ask to make it writable.
  return SaveFailedKey(state.PreferencesUnsavedCause, {keys::PreferencesSaveFull, keys::PreferencesSaveReadOnly,
                                                       keys::PreferencesSaveFailed, keys::PreferencesSaveFailed});
}

std::string_view VocabularySaveFailedKey(const support::Err& err) {
  namespace keys = copy::keys;
  // SaveKeys is filled by position: full, read-only, refused, other. All four have the same type,
  // so swapped keys would still compile and show the wrong words.
  return SaveFailedKey(err, {keys::VocabSaveFull, keys::VocabSaveReadOnly, keys::VocabSaveRefused, keys::VocabSaveFailed});
}

std::string_view DiagnosticsFailedKey(const Diagnostics& diagnostics) {
  namespace keys = copy::keys;
  return SaveFailedKey(diagnostics.Failure, {keys::DiagnosticsFull, keys::DiagnosticsReadOnly, keys::DiagnosticsRefused,
                                             keys::DiagnosticsFailed});
}

std::string CodeOf(const support::Err& err) { return domain::CodeOf(err).Text(); }

// Normalising comes first, so "Bei  Jing" passes for 北京 despite its capitals and double space.
// Only the verdict is returned, not the normalised reading.
bool KeyboardPinyinValid(std::string_view term, std::string_view reading) {
  return domain::ValidateKeyboardPinyin(term, domain::NormalizeKeyboardPinyin(reading)) == nullptr;
}

// With a start position of 0, rfind can match only at the very beginning, which makes this a
// prefix test.
bool UsesWindowsTexts(std::string_view platform) { return platform.rfind("windows-", 0) == 0; }

const std::vector<domain::TranslationLanguage>& TranslationLanguages() { return domain::TranslationLanguages(); }

const std::vector<application::GainStop>& GainStops() { return application::GainStops(); }

const std::vector<int>& PageSizes() {
  static const std::vector<int> sizes{5, 6, 7, 9};
  return sizes;
}

const std::vector<application::CandidateAccent>& Accents() { return application::CandidateAccents(); }

const std::vector<application::CandidateTextColor>& TextColors() {
  static const std::vector<application::CandidateTextColor> colors{"black", "white"};
  return colors;
}

const std::vector<application::LanguageSwitch>& SwitchKeys() {
  static const std::vector<application::LanguageSwitch> keys{"shift", "caps_lock"};
  return keys;
}

const std::vector<domain::Scene>& Scenes() {
  // The lambda runs once, on the first call. It keeps the scenes that OverrideScene accepts, in
  // the order AllScenes gives them.
  static const std::vector<domain::Scene> scenes = [] {
    std::vector<domain::Scene> out;
    for (const auto& scene : domain::AllScenes()) {
      if (domain::OverrideScene(scene)) out.push_back(scene);
    }
    return out;
  }();
  return scenes;
}

// Each use defines a function owning one static error, so repeated calls return the same object
// and callers can dereference it for support::IsIn.
#define TOVAMI_FIXED_ERROR(name, text)                             \
  const support::Err& name() {                                     \
    static const support::Err err = support::NewError(text);       \
    return err;                                                    \
  }
TOVAMI_FIXED_ERROR(ErrNoInputMethodHost, "no input method host on this platform")
TOVAMI_FIXED_ERROR(ErrVocabularyUnavailable, "vocabulary store unavailable")
TOVAMI_FIXED_ERROR(ErrInvalidVocabularyEdit, "invalid vocabulary edit")
TOVAMI_FIXED_ERROR(ErrVariantOfAnotherTerm, "vocabulary variant belongs to another term")
TOVAMI_FIXED_ERROR(ErrSelectionEmpty, "selection is empty")
TOVAMI_FIXED_ERROR(ErrSelectionUnavailable, "selection action is unavailable")
#undef TOVAMI_FIXED_ERROR

}  // namespace tovami::ui::runtime
