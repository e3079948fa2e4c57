// What the dictation's worker threads read of the user's settings and vocabulary, kept apart
// from the UI thread's State under one lock. That lock is always taken before the model
// runtime's own lock (the correction policy asks the runtime while holding it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/application/coordinator.h"
#include "core/application/preferences.h"
#include "core/domain/correction.h"
#include "core/domain/vocabulary.h"
#include "core/support/error.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::vocabulary {
class Store;
}

namespace tovami::bootstrap {

class PreferencesSnapshot {
 public:
  // The defaults made out of line: GCC 12 at -O3 reads a defaulted argument's strings as
  // uninitialized in every caller.
  PreferencesSnapshot();
  explicit PreferencesSnapshot(application::Preferences prefs);

  application::Preferences Preferences() const;
  void SetTranslating(bool on);
  bool IsTranslating() const;

  // The correction step's policy; `latinCase` is the loaded bundle's letter case, asked under
  // the lock.
  domain::CorrectionPolicy Policy(const std::function<domain::LatinCase()>& latinCase) const;
  // A copy the caller may keep or change.
  std::vector<std::string> RecognitionHotwords() const;
  application::RewritePolicy RewritePolicy() const;

  // Written by the vocabulary loading.
  void SetVocabulary(std::vector<domain::Replacement> replaces, std::vector<std::string> hotwords,
                     std::shared_ptr<const domain::Vocabulary> vocabulary);
  void SetMemory(std::shared_ptr<vocabulary::Store> memory);
  std::shared_ptr<vocabulary::Store> Memory() const;

  // Only savePreferences writes the preferences.
  void SetPreferences(application::Preferences prefs);

 private:
  mutable std::mutex mu_;
  application::Preferences prefs_;
  bool translating_ = false;
  std::vector<domain::Replacement> replaces_;
  std::vector<std::string> asr_hotwords_;
  std::shared_ptr<const domain::Vocabulary> vocabulary_;
  std::shared_ptr<vocabulary::Store> memory_;
};

// The rewrite step's policy for these preferences; empty (not enabled) when neither polishing
// nor translating.
application::RewritePolicy RewritePolicyFor(const application::Preferences& prefs, bool translating,
                                            std::shared_ptr<const domain::Vocabulary> vocabulary);

// Records a named failure (the diagnostics recorder's "record").
using RecordFailure = std::function<void(const std::string& name, const support::Err& failure)>;

// UI thread: writes the file first, then the snapshot, then State. A failed write changes
// neither, records "preferences_save", puts the file and the failure's cause in
// State.PreferencesUnsaved and PreferencesUnsavedCause, and answers false.
bool SavePreferences(const settings::Store& file, PreferencesSnapshot& snapshot, ui::runtime::State& state,
                     const application::Preferences& prefs, const RecordFailure& record);

}  // namespace tovami::bootstrap
