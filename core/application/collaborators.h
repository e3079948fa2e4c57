// What the coordinator needs of the application's recent-dictation history and edit tracker.
// The concrete services implement these, so the coordinator does not depend on how they
// keep time or run their watches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/ports/ports.h"

namespace tovami::application {

// Recent dictations per place (the scene key of the target).
class DictationHistory {
 public:
  virtual ~DictationHistory() = default;
  virtual void Add(const std::string& place, const std::string& text) = 0;
  // Oldest first.
  virtual std::vector<std::string> Recent(const std::string& place) = 0;
};

// Watches a field after a commit to learn the user's corrections.
class EditWatcher {
 public:
  virtual ~EditWatcher() = default;
  // Ends the running watch, if any; never waits.
  virtual void Settle() = 0;
  // Starts a watch; the watcher owns the reader's token until it releases it.
  virtual void Track(std::shared_ptr<ports::FieldReader> reader, const contracts::TargetToken& token,
                     const contracts::Identity& identity, const std::string& inserted) = 0;
};

}  // namespace tovami::application
