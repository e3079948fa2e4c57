// Watches the field that received a dictated text for a while after the commit, reads it
// periodically, settles when the user seems done (or the watch becomes pointless) and reports
// what changed between the field right after the insertion and as it was last seen, so the
// shell can learn the user's corrections. One watch runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/application/collaborators.h"
#include "core/contracts/contracts.h"
#include "core/domain/edit_extraction.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/sync.h"

namespace tovami::application {

// Why a watch ended.
using EditSettlement = std::string;
inline const EditSettlement kSettleNextDictation = "next_dictation";
inline const EditSettlement kSettleNoBaseline = "no_baseline";
inline const EditSettlement kSettleAbandoned = "abandoned";
inline const EditSettlement kSettleFocusLost = "focus_lost";
inline const EditSettlement kSettleCleared = "cleared";
inline const EditSettlement kSettleIdle = "idle";
inline const EditSettlement kSettleMaxTime = "max_time";

struct EditReport {
  contracts::Identity Identity;
  EditSettlement Settlement;
  domain::EditOutcome Outcome;  // empty unless computed
  std::int64_t Reads = 0;       // read attempts
  std::int64_t Failures = 0;    // failed reads
};

class EditTracker : public EditWatcher {
 public:
  static constexpr support::Duration kDefaultPoll = std::chrono::milliseconds(400);
  static constexpr support::Duration kDefaultIdle = std::chrono::seconds(15);
  static constexpr support::Duration kDefaultMax = std::chrono::seconds(60);
  static constexpr support::Duration kReadDeadline = std::chrono::milliseconds(250);
  // The inserted text must show up in the focused field this soon.
  static constexpr support::Duration kBaselineWait = std::chrono::seconds(2);

  std::shared_ptr<const domain::WordSegmenter> Segmenter;
  std::function<void(const EditReport&)> Report;  // may be absent
  support::Duration Poll{0};  // defaults when not above 0
  support::Duration Idle{0};
  support::Duration Max{0};
  support::Clock* Now = nullptr;  // the real clock when absent

  EditTracker() = default;
  // Settles the running watch and waits for every task.
  ~EditTracker() override;
  EditTracker(const EditTracker&) = delete;
  EditTracker& operator=(const EditTracker&) = delete;

  // Settles any running watch, then watches this field in a task of its own. The watch owns
  // the reader's token until it releases it.
  void Track(std::shared_ptr<ports::FieldReader> reader, const contracts::TargetToken& token,
             const contracts::Identity& identity, const std::string& inserted) override;
  // Ends the running watch with "next_dictation"; never waits.
  void Settle() override;
  // Until every watch has ended.
  void Wait();

 private:
  struct Tracking;
  struct Answer;
  void Run(const std::shared_ptr<Tracking>& watch);
  Answer Read(const std::shared_ptr<Tracking>& watch, support::Clock& clock);
  support::Clock& Clock() const { return Now != nullptr ? *Now : support::Clock::Real(); }

  std::mutex mu_;
  std::shared_ptr<Tracking> current_;
  // Abandoned reads run to their end on their own; declared first so they are waited for last.
  support::TaskGroup reads_;
  support::TaskGroup workers_;
};

}  // namespace tovami::application
