// Learning from the user's corrections after a dictation: the report's diagnostics entry
// (no text), new vocabulary entries, the short "learned" notice at the bottom of the screen,
// the recall counters, and the cloud-polish note that is shown until a dictation with it went
// through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/application/edit_tracker.h"
#include "core/application/preferences.h"
#include "core/contracts/contracts.h"
#include "core/domain/vocabulary.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "core/support/sync.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

namespace runtime = ui::runtime;

// The vocabulary store as learning uses it.
class LearnStore {
 public:
  virtual ~LearnStore() = default;
  virtual support::Result<std::vector<domain::LearnResult>> Learn(const std::vector<domain::Replacement>& pairs,
                                                                  support::WallTime now) = 0;
  virtual support::Err Recall(const std::vector<domain::Replacement>& pairs, support::WallTime now) = 0;
};

// The "edit_learning" entry: closed fields and counts only.
struct EditLearningEntry {
  std::string Reason;   // the settlement
  std::string Outcome;  // the verdict
  std::int64_t Count = 0;
  std::int64_t Reads = 0;
  std::int64_t Failures = 0;
};

struct WorkArea {
  int X = 0, Y = 0, W = 0, H = 0;
};

inline constexpr int kLearnedWidth = 600;
inline constexpr int kLearnedHeight = 76;
inline constexpr support::Duration kLearnedShown = std::chrono::seconds(5);

// The notice's place: horizontally centred in the work area, touching its bottom.
WorkArea LearnedBounds(const WorkArea& work);

struct LearningHooks {
  std::function<void(const EditLearningEntry&)> RecordEdit;  // absent: no recorder
  std::function<void(const std::string& event, const support::Err&)> Record;
  std::function<application::Preferences()> Preferences;  // the snapshot's
  std::function<void(std::function<void()>)> Post;         // onto the UI thread
  std::function<void(bool create)> LoadVocabulary;         // UI thread
  std::function<std::shared_ptr<LearnStore>()> MemoryStore;
  // The overlay, on the UI thread; absent members mean there is no overlay.
  std::function<bool()> OverlayExists;
  std::function<WorkArea()> WorkAreaNearCursor;
  std::function<void(const WorkArea&)> PlaceOverlay;
  std::function<void(bool click_through)> SetOverlayClickThrough;
  std::function<void()> ShowOverlayInactive;  // only when it is not visible yet
  std::function<void()> PositionOverlay;      // back to its dictation place
  std::function<std::string()> CloudProvider;  // the shell's current provider name
};

class EditLearning {
 public:
  EditLearning(runtime::State& state, LearningHooks hooks, std::atomic<std::int64_t>& resource_jobs,
               support::Clock& clock = support::Clock::Real())
      : state_(state), hooks_(std::move(hooks)), resource_jobs_(resource_jobs), clock_(clock) {}
  // Stops the notice timers and waits for the learning tasks.
  ~EditLearning();
  EditLearning(const EditLearning&) = delete;
  EditLearning& operator=(const EditLearning&) = delete;

  // The edit tracker's report, on its task.
  void LearnEdit(const application::EditReport& report);
  // Replacements a dictation applied, on the coordinator's task.
  void Recalled(const std::vector<domain::Replacement>& used);
  // UI thread.
  void ShowLearned(const domain::MemoryEntry& entry);
  void DismissLearned();
  std::string PolishNote(const contracts::Event& event);
  void PolishNoteTold(const std::string& note);

 private:
  std::string NoteKey(const std::string& detail);

  runtime::State& state_;
  LearningHooks hooks_;
  std::atomic<std::int64_t>& resource_jobs_;
  support::Clock& clock_;
  std::set<std::string> polish_noted_;  // UI thread
  std::mutex timers_mu_;
  std::vector<std::unique_ptr<support::Timer>> timers_;  // timers_mu_
  support::TaskGroup tasks_;
};

}  // namespace tovami::bootstrap
