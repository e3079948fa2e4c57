/*
 * Connects the keyboard's rankers, vocabulary and automatic update to the shell through optional
 * hooks, most of which are checked before use. A ranking passes through the observing wrapper,
 * which times it, classifies it, emits log entries and returns the result untouched. Vocabulary
 * goes out as a shared projection, and its outcome comes back by way of the UI thread, where it
 * counts only if that projection is still the current one. Dictation state holds back both ranking
 * work and the update of the text service.
 */
#include "desktop/bootstrap/dictation/keyboard_wiring.h"

#include "core/domain/errors.h"
#include "models/catalog.h"

namespace tovami::bootstrap {

void KeyboardDiagnostics::operator()(const KeyboardEntry& entry) const {
  // Developer mode is asked for each entry, so switching it takes effect without wiring the
  // rankers again. Without that function no entry is kept.
  if (Recorder && DeveloperMode && DeveloperMode()) Recorder(entry);
}

bool ChainHasMessage(const support::Err& err, std::string_view message) {
  // The whole message must match at some level: "completion" wrapped around the sought error still
  // matches, a longer text containing it does not.
  for (auto e = err; e; e = e->Cause()) {
    if (e->Message() == message) return true;
  }
  return false;
}

std::string ClassifyRanking(const support::Context& ctx, const contracts::KeyboardRankRequest& request,
                            const support::Result<contracts::KeyboardRankResult>& result) {
  const support::Err err = result ? nullptr : result.error();
  // The context is looked at besides the result, so a ranking that succeeded after its deadline
  // still counts as "timeout".
  const support::Err own = ctx.Error();
  if (support::IsDeadlineExceeded(err) || support::IsDeadlineExceeded(own)) return "timeout";
  if (support::IsCancelled(err) || support::IsCancelled(own)) return "cancelled";
  if (err) return domain::CodeOf(err) == domain::ErrorCode::kModelMissing ? "unavailable" : "rejected";
  const auto& r = *result;
  if (r.Decision == "abstained_uncertain") return "uncertain";
  if (r.Decision == "abstained_no_context") return "no_context";
  if (r.Decision == "abstained_no_comparable_candidates") return "no_comparable_candidates";
  // Checked before the order of candidates, so a completion is "generated" whether or not the
  // first candidate changed.
  if (r.Completion) return "generated";
  // Only the first place counts: a,b returned as b,a is "accepted", while a,b,c returned as a,c,b
  // is "unchanged". The empty checks must come first, as both lists are indexed at 0.
  if (!request.Candidates.empty() && !r.Candidates.empty() && r.Candidates[0].ID != request.Candidates[0].ID) {
    return "accepted";
  }
  return "unchanged";
}

support::Result<contracts::KeyboardRankResult> ObservedKeyboardRanker::RankKeyboard(
    const support::Context& ctx, const contracts::KeyboardRankRequest& request) {
  const auto started = clock_.Now();
  auto result = ranker_->RankKeyboard(ctx, request);
  const auto count = static_cast<std::int64_t>(request.Candidates.size());
  const auto outcome = ClassifyRanking(ctx, request, result);
  auto record = [&](KeyboardEntry e) {
    if (record_) record_(e);
  };
  // An extra entry ahead of the summary. ClassifyRanking has no rule for this decision, so the
  // summary's outcome follows from the completion or the order.
  if (result && result->Decision == "proposal_rejected") {
    record({.Event = "keyboard_ranking_trace", .Reason = "completion_comparison_rejected", .ModelID = "",
            .Outcome = "", .Count = count, .DurationMs = 0, .Code = {}});
  }
  const support::Err err = result ? nullptr : result.error();
  if (ChainHasMessage(err, "keyboard generation phonetic mismatch")) {
    record({.Event = "keyboard_ranking_trace", .Reason = "completion_phonetic_mismatch", .ModelID = "",
            .Outcome = "", .Count = count, .DurationMs = 0, .Code = {}});
  }
  // Division drops the fraction: 12,345 µs are logged as 12 ms.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - started).count();
  record({.Event = "keyboard_ranking", .Reason = "", .ModelID = model_id_, .Outcome = outcome, .Count = count,
          .DurationMs = micros / 1000, .Code = domain::DiagnosticCodeOf(err)});
  return result;
}

void ConfigureKeyboardRanking(const RankingHooks& hooks) {
  // Without this ability nothing is wired, and no configuration result is recorded either.
  if (!hooks.ConfigureStages) return;
  if (hooks.OnRankingDiagnostic) {
    // Record is copied into the callback, which may be called after the hooks structure is gone.
    hooks.OnRankingDiagnostic([record = hooks.Record](const std::string& reason, std::int64_t count) {
      if (record) {
        record({.Event = "keyboard_ranking_trace", .Reason = reason, .ModelID = "", .Outcome = "", .Count = count,
                .DurationMs = 0, .Code = {}});
      }
    });
  }
  // Both stay null when neural ranking is off, and either may be null when its ranker is absent.
  // ConfigureStages is called all the same, so its result is recorded in each case.
  std::shared_ptr<ports::KeyboardRanker> fast, settled;
  if (hooks.NeuralRanking && hooks.NeuralRanking()) {
    if (hooks.CandidateRanker) {
      fast = std::make_shared<ObservedKeyboardRanker>(hooks.CandidateRanker, std::string(kFastRankerModel), hooks.Record);
    }
    if (hooks.CompletionRanker) {
      settled = std::make_shared<ObservedKeyboardRanker>(hooks.CompletionRanker, std::string(models::kLocalRewriterID),
                                                         hooks.Record);
    }
  }
  auto err = hooks.ConfigureStages(fast, settled);
  if (hooks.RecordResult) hooks.RecordResult("keyboard_ranking_configuration", err);
}

void ObserveKeyboardSpeechPriority(const std::function<void(bool)>& ranker, const std::function<void(bool)>& rewriter,
                                   const contracts::Event& event) {
  using K = contracts::EventKind;
  const auto& kind = event.Envelope.Kind;
  if (kind != K::kError && kind != K::kCommitResult && kind != K::kSessionState) return;
  const auto& s = event.State;
  // Everything that is neither idle nor terminal suspends, including an empty state, such as an
  // error event may carry.
  const bool suspended = !(s == domain::SessionState::kIdle || domain::IsTerminal(s));
  if (ranker) ranker(suspended);
  if (rewriter) rewriter(suspended);
}

void KeyboardVocabulary::Queue(const support::Result<domain::Memory>& memory) {
  auto record = [this](const std::string& event, const support::Err& err) {
    if (hooks_.Record) hooks_.Record(event, err);
  };
  // A memory that could not be read becomes failed terms, so one branch below handles both kinds
  // of failure.
  auto terms = memory ? domain::KeyboardTerms(*memory) : support::Result<std::vector<domain::KeyboardTerm>>(
                                                               support::Fail(memory.error()));
  if (!terms) {
    // With no current projection, outcomes still under way no longer match, and the same terms are
    // sent again once the memory can be read.
    current_.reset();
    state_.VocabularyKeyboardNotice = "VocabKeyboardFailed";
    record("keyboard_vocabulary_projection", terms.error());
    return;
  }
  // Compares contents, not delivery: unchanged terms are not sent again, however the earlier
  // sending ended.
  if (current_ && current_->Terms == *terms) return;
  auto next = std::make_shared<Projection>();
  // An empty list matters to the user only when it replaces terms offered before; a first empty
  // one is sent without a notice.
  next->Visible = !terms->empty() || (current_ && !current_->Terms.empty());
  next->Terms = std::move(*terms);
  // Set before sending, because Outcome compares against it and may run before this method
  // returns.
  current_ = next;
  state_.VocabularyKeyboardNotice.clear();
  if (next->Visible) state_.VocabularyKeyboardNotice = "VocabKeyboardPending";
  if (!hooks_.SetKeyboardVocabulary) {
    Outcome(next, support::NewError("keyboard vocabulary snapshot rejected"));
    return;
  }
  std::shared_ptr<const Projection> sent = next;
  // Runs on the input method's thread, so it uses its own copies of the hooks and leaves state_
  // and current_ to the function posted to the UI thread.
  auto err = hooks_.SetKeyboardVocabulary(sent->Terms, [this, sent, post = hooks_.Post,
                                                         rec = hooks_.Record](support::Err failure) {
    if (rec) rec("keyboard_vocabulary_delivery", failure);
    if (post) post([this, sent, failure] { Outcome(sent, failure); });
  });
  if (err) {
    record("keyboard_vocabulary_projection", err);
    Outcome(sent, err);
  }
}

void KeyboardVocabulary::Outcome(const std::shared_ptr<const Projection>& projection, const support::Err& err) {
  // Compares pointers, not terms: if the same terms are queued again after others, the late
  // outcome of the first sending is still ignored.
  if (projection != current_ || !projection->Visible) return;
  if (!err) {
    // Without a HostBusy hook the error's text decides, searched through its causes.
    state_.VocabularyKeyboardNotice.clear();
  } else if (hooks_.HostBusy ? hooks_.HostBusy(err)
                             : ChainHasMessage(err, "keyboard vocabulary host unavailable or busy")) {
    state_.VocabularyKeyboardNotice = "VocabKeyboardPending";  // delivered when the text service connects
  } else {
    state_.VocabularyKeyboardNotice = "VocabKeyboardFailed";
  }
}

bool ShouldUpdateInputMethodAutomatically(const runtime::State& state, const InputMethodAbilities& ime,
                                          bool updates_allow) {
  if (!ime.Exists || !ime.Automatic) return false;
  // "installed" is enough by itself; "selected" also needs the input method to agree, and a
  // missing function counts as no.
  const bool eligible = state.InputMethod == "installed" ||
                        (state.InputMethod == "selected" && ime.CanUpdateWhileSelected && ime.CanUpdateWhileSelected());
  if (!eligible || !updates_allow) return false;
  if (!state.InputMethodUpdate || state.InputMethodUpdateFailed || state.InputMethodInstalling ||
      state.InputMethodRemoving || state.InputMethodActivating || state.Hold.Holding) {
    return false;
  }
  using S = domain::SessionState;
  const auto& d = state.Dictation.State;
  // Reviewing and committing still count as a running dictation; idle and finished sessions let
  // the update start.
  return !(d == S::kPreparing || d == S::kCapturing || d == S::kFinalizing || d == S::kReviewing ||
           d == S::kCommitting);
}

}  // namespace tovami::bootstrap
