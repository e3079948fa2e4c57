/*
 * Holds the settings and vocabulary that other threads read, and turns them into the policies of
 * the correction and rewrite steps. Setters replace the stored values and getters hand out copies,
 * both under one mutex, so a reader keeps a consistent value while a later write goes on. The
 * rewrite policy is worked out by a free function that touches no shared state, which lets it run
 * without a snapshot. Saving goes through the file first, and the snapshot and the UI state take
 * the new preferences only once that write has succeeded.
 */
#include "desktop/bootstrap/snapshot.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/domain/rewrite_context.h"
#include "core/domain/scene.h"

namespace tovami::bootstrap {

PreferencesSnapshot::PreferencesSnapshot() = default;

PreferencesSnapshot::PreferencesSnapshot(application::Preferences prefs) : prefs_(std::move(prefs)) {}

application::Preferences PreferencesSnapshot::Preferences() const {
  std::lock_guard lock(mu_);
  return prefs_;
}

void PreferencesSnapshot::SetTranslating(bool on) {
  std::lock_guard lock(mu_);
  translating_ = on;
}

bool PreferencesSnapshot::IsTranslating() const {
  std::lock_guard lock(mu_);
  return translating_;
}

// The callback runs with the mutex held, and the mutex is not recursive: a callback that calls
// back into this snapshot would deadlock. With an empty callback the policy keeps its default
// letter case.
domain::CorrectionPolicy PreferencesSnapshot::Policy(const std::function<domain::LatinCase()>& latinCase) const {
  std::lock_guard lock(mu_);
  domain::CorrectionPolicy out;
  if (latinCase) out.LatinCase = latinCase();
  out.Replacements = replaces_;
  out.Vocabulary = vocabulary_;
  return out;
}

std::vector<std::string> PreferencesSnapshot::RecognitionHotwords() const {
  std::lock_guard lock(mu_);
  return asr_hotwords_;
}

application::RewritePolicy PreferencesSnapshot::RewritePolicy() const {
  std::lock_guard lock(mu_);
  // Worked out under the lock, so the preferences, the translating flag and the vocabulary belong
  // to the same moment.
  return RewritePolicyFor(prefs_, translating_, vocabulary_);
}

void PreferencesSnapshot::SetVocabulary(std::vector<domain::Replacement> replaces, std::vector<std::string> hotwords,
                                        std::shared_ptr<const domain::Vocabulary> vocabulary) {
  // All three change under one lock, so Policy cannot pair new replacements with the old
  // vocabulary.
  std::lock_guard lock(mu_);
  replaces_ = std::move(replaces);
  asr_hotwords_ = std::move(hotwords);
  vocabulary_ = std::move(vocabulary);
}

void PreferencesSnapshot::SetMemory(std::shared_ptr<vocabulary::Store> memory) {
  std::lock_guard lock(mu_);
  memory_ = std::move(memory);
}

std::shared_ptr<vocabulary::Store> PreferencesSnapshot::Memory() const {
  std::lock_guard lock(mu_);
  // The caller shares ownership, so its store outlives a later SetMemory.
  return memory_;
}

void PreferencesSnapshot::SetPreferences(application::Preferences prefs) {
  std::lock_guard lock(mu_);
  prefs_ = std::move(prefs);
}

application::RewritePolicy RewritePolicyFor(const application::Preferences& prefs, bool translating,
                                            std::shared_ptr<const domain::Vocabulary> vocabulary) {
  application::RewritePolicy out;
  // Translating alone is enough to enable the step, even with polishing off.
  if (!prefs.Polish && !translating) return out;
  out.Enabled = true;
  out.Scene = domain::Scene::kChat;
  out.FollowApp = prefs.MatchApp;
  out.Punctuation = prefs.Punctuation;
  out.SceneOverrides = prefs.SceneOverrides;
  out.Vocabulary = std::move(vocabulary);
  out.Context = {prefs.ContextCursor, prefs.ContextScreen, prefs.ContextHistory};
  // Without translation the target stays empty. The match is exact: "zh-TW" is kept, while "zh-tw"
  // becomes "en".
  if (translating) {
    const auto& known = domain::TranslationLanguages();
    out.TargetLanguage = std::find(known.begin(), known.end(), prefs.TranslateLanguage) != known.end()
                             ? prefs.TranslateLanguage
                             : domain::TranslationLanguage("en");
  }
  // The local engine's limit holds on every platform here, not only the "windows-" ones.
  out.Timeout = prefs.PolishEngine == "cloud" ? std::chrono::seconds(15) : std::chrono::seconds(30);
  return out;
}

bool SavePreferences(const settings::Store& file, PreferencesSnapshot& snapshot, ui::runtime::State& state,
                     const application::Preferences& prefs, const RecordFailure& record) {
  if (auto err = file.Save(prefs)) {
    // The recorder is optional; the failure still reaches the state without it.
    if (record) record("preferences_save", err);
    state.PreferencesUnsaved = file.Path();
    state.PreferencesUnsavedCause = std::string(support::WriteCauseWord(support::WriteCauseOf(err)));
    return false;
  }
  snapshot.SetPreferences(prefs);
  state.Preferences = prefs;
  // Clears the notice an earlier failed save may have left.
  state.PreferencesUnsaved.clear();
  state.PreferencesUnsavedCause.clear();
  return true;
}

}  // namespace tovami::bootstrap
