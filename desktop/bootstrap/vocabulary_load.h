// Loading the user's vocabulary into the snapshot the dictation reads and into the interface's
// State: the store opened once (its key made only for a vocabulary that does not exist yet),
// the approved entries listed, the replacements, the matcher and the recognition hot words.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "desktop/bootstrap/snapshot.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/key_protection.h"

namespace tovami::bootstrap {

struct VocabularySources {
  std::string Path;     // the vocabulary file, "<data folder>/vocabulary.bin"
  std::string KeyFile;  // its key, "vocabulary-key" of the application name (secrets::KeyPath)
  platform::KeyProtection* Protection = nullptr;  // none: the current user's
  // The character readings; none: the embedded table (decoded once per process).
  std::function<support::Result<std::shared_ptr<const domain::KeyboardReadings>>()> Readings;
  RecordFailure Record;  // "vocabulary_key", "vocabulary_load"
  // Told of a damaged file set aside: its event ("vocabulary_set_aside"), why, the catalogue
  // key of the user's message and where the old file went.
  std::function<void(const std::string& event, const support::Err& why, const std::string& message,
                     const std::string& path)>
      Notice;
  // The keyboard vocabulary publisher; it gets every listed entry.
  std::function<void(const std::vector<vocabulary::Entry>&)> Publish;
};

// UI thread. Opens the store when the snapshot holds none: without `create` only when the file
// exists. A key is made only when the file does not exist; an existing file whose key cannot be
// read is kept and "vocabulary_key" recorded. Any failure leaves the snapshot and
// State.Vocabulary as they were. Whether the vocabulary was (re)loaded.
bool LoadVocabulary(bool create, const VocabularySources& sources, PreferencesSnapshot& snapshot,
                    ui::runtime::State& state);

}  // namespace tovami::bootstrap
