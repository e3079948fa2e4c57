// The keyboard's glue in the shell: the two rankers with their (developer-mode only) log,
// keyboard work kept out of a running dictation, the vocabulary offered to the input method
// with its notice, and the conditions of an automatic text-service update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/domain/keyboard.h"
#include "core/domain/vocabulary.h"
#include "core/ports/ports.h"
#include "core/support/clock.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

namespace runtime = ui::runtime;

inline constexpr std::string_view kFastRankerModel = "zindrel-4m-int8";

// One keyboard diagnostics entry; fields that do not apply stay empty.
struct KeyboardEntry {
  std::string Event;
  std::string Reason;
  std::string ModelID;
  std::string Outcome;
  std::int64_t Count = 0;
  std::int64_t DurationMs = 0;
  domain::ErrorCode Code;
};

// Keeps an entry only in developer mode and when there is a recorder.
struct KeyboardDiagnostics {
  std::function<bool()> DeveloperMode;
  std::function<void(const KeyboardEntry&)> Recorder;  // absent: no recorder
  void operator()(const KeyboardEntry& entry) const;
};

// Whether an error or one of its causes has exactly this message.
bool ChainHasMessage(const support::Err& err, std::string_view message);

// A keyboard ranker whose every ranking is classified and logged.
class ObservedKeyboardRanker : public ports::KeyboardRanker {
 public:
  ObservedKeyboardRanker(std::shared_ptr<ports::KeyboardRanker> ranker, std::string model_id,
                         std::function<void(const KeyboardEntry&)> record, support::Clock& clock = support::Clock::Real())
      : ranker_(std::move(ranker)), model_id_(std::move(model_id)), record_(std::move(record)), clock_(clock) {}

  support::Result<contracts::KeyboardRankResult> RankKeyboard(const support::Context& ctx,
                                                              const contracts::KeyboardRankRequest& request) override;

 private:
  std::shared_ptr<ports::KeyboardRanker> ranker_;
  std::string model_id_;
  std::function<void(const KeyboardEntry&)> record_;
  support::Clock& clock_;
};

// The outcome of one ranking, first rule that holds.
std::string ClassifyRanking(const support::Context& ctx, const contracts::KeyboardRankRequest& request,
                            const support::Result<contracts::KeyboardRankResult>& result);

struct RankingHooks {
  // The input method's abilities; an absent one is not offered.
  std::function<support::Err(std::shared_ptr<ports::KeyboardRanker> fast, std::shared_ptr<ports::KeyboardRanker> settled)>
      ConfigureStages;
  std::function<void(std::function<void(const std::string& reason, std::int64_t count)>)> OnRankingDiagnostic;
  std::function<bool()> NeuralRanking;
  std::shared_ptr<ports::KeyboardRanker> CandidateRanker;   // the ranker service
  std::shared_ptr<ports::KeyboardRanker> CompletionRanker;  // over the local rewriter and the ranker
  std::function<void(const KeyboardEntry&)> Record;         // the developer-mode filter
  std::function<void(const std::string& event, const support::Err&)> RecordResult;
};
void ConfigureKeyboardRanking(const RankingHooks& hooks);

// Keyboard work waits while a dictation runs; the candidate ranker is told first.
void ObserveKeyboardSpeechPriority(const std::function<void(bool)>& ranker, const std::function<void(bool)>& rewriter,
                                   const contracts::Event& event);

struct KeyboardVocabularyHooks {
  // The input method's ability; absent: not offered. The completion runs on its thread.
  std::function<support::Err(const std::vector<domain::KeyboardTerm>&, std::function<void(support::Err)>)>
      SetKeyboardVocabulary;
  std::function<void(std::function<void()>)> Post;  // onto the UI thread
  std::function<void(const std::string& event, const support::Err&)> Record;
  // The input method's "host unavailable or busy" failure (the text service is not there yet).
  std::function<bool(const support::Err&)> HostBusy;
};

// The vocabulary last offered to the keyboard. UI thread.
class KeyboardVocabulary {
 public:
  struct Projection {
    std::vector<domain::KeyboardTerm> Terms;
    bool Visible = false;
  };

  KeyboardVocabulary(runtime::State& state, KeyboardVocabularyHooks hooks) : state_(state), hooks_(std::move(hooks)) {}
  // The memory derived from the store's entries (or why it could not be).
  void Queue(const support::Result<domain::Memory>& memory);
  void Outcome(const std::shared_ptr<const Projection>& projection, const support::Err& err);
  std::shared_ptr<const Projection> Current() const { return current_; }

 private:
  runtime::State& state_;
  KeyboardVocabularyHooks hooks_;
  std::shared_ptr<const Projection> current_;
};

struct InputMethodAbilities {
  bool Exists = false;
  bool Automatic = false;                         // UpdateAutomatically
  std::function<bool()> CanUpdateWhileSelected;  // absent: not offered
};
// True when the automatic text-service install may start now. `updates_allow` is the update
// policy's answer: nothing applying or staged, and not blocked unless the install is verified.
bool ShouldUpdateInputMethodAutomatically(const runtime::State& state, const InputMethodAbilities& ime,
                                          bool updates_allow);

}  // namespace tovami::bootstrap
