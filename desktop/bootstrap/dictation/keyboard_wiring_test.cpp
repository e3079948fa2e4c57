/*
 * Checks the keyboard wiring with scripted rankers and a fake input method that keeps what it is
 * given. Ranking tests feed results through classification and the observing wrapper, then compare
 * the entries logged. Vocabulary tests queue a memory, complete the sending by hand and run the
 * posted functions, so the notice can be checked between these steps. The update test starts from
 * a state in which the update is allowed and changes one condition at a time.
 */
#include "desktop/bootstrap/dictation/keyboard_wiring.h"

#include <gtest/gtest.h>

#include "core/domain/errors.h"

namespace tovami::bootstrap {
namespace {

using contracts::KeyboardRankRequest;
using contracts::KeyboardRankResult;

// Only the IDs are filled in, since classification compares nothing else of a candidate.
KeyboardRankRequest Request(std::vector<std::string> ids) {
  KeyboardRankRequest r;
  for (auto& id : ids) {
    domain::KeyboardCandidate c;
    c.ID = id;
    r.Candidates.push_back(c);
  }
  return r;
}

KeyboardRankResult Result(std::vector<std::string> ids, std::string decision = "") {
  KeyboardRankResult r;
  for (auto& id : ids) r.Candidates.push_back({id, std::nullopt});
  r.Decision = std::move(decision);
  return r;
}

TEST(ShellKeyboard, RankingClassificationFirstRuleThatHolds) {
  auto [expired, cancel_expired] = support::WithCancel(support::Context::Background());
  auto [cancelled, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  support::FakeClock clock;
  auto [deadline, stop] = support::WithTimeout(support::Context::Background(), clock, std::chrono::milliseconds(1));
  // The timeout was 1 ms, so this context is past its deadline before any case runs.
  clock.Advance(std::chrono::milliseconds(2));
  const auto bg = support::Context::Background();
  auto completed = Result({"a", "b"});
  // The order stays a,b, so without the completion this result would classify as "unchanged".
  completed.Completion = domain::KeyboardCompletion{"ni", "你", "ni"};
  struct Case {
    const char* name;
    support::Context ctx;
    support::Result<KeyboardRankResult> result;
    const char* want;
  };
  // Several rows satisfy more than one rule to pin down their order. The first returns b,a, which
  // would be "accepted" but for the deadline; "uncertain" also returns b,a, so the decision has to
  // win over the order. The wrapped cancellation shows that causes are searched too.
  const std::vector<Case> cases = {
      {"own deadline without a failure", deadline, Result({"b", "a"}), "timeout"},
      {"deadline failure", bg, support::Fail(support::DeadlineExceeded()), "timeout"},
      {"cancelled failure", bg, support::Fail(support::Wrap("ranking", support::Cancelled())), "cancelled"},
      {"own cancellation", cancelled, Result({"a", "b"}), "cancelled"},
      {"model missing", bg, support::Fail(domain::Fail(domain::ErrorCode::kModelMissing)), "unavailable"},
      {"other failure", bg, support::Fail(support::NewError("worker died")), "rejected"},
      {"uncertain", bg, Result({"b", "a"}, "abstained_uncertain"), "uncertain"},
      {"no context", bg, Result({"a", "b"}, "abstained_no_context"), "no_context"},
      {"no comparable", bg, Result({"a", "b"}, "abstained_no_comparable_candidates"), "no_comparable_candidates"},
      {"completion", bg, completed, "generated"},
      {"moved", bg, Result({"b", "a"}), "accepted"},
      {"same order", bg, Result({"a", "b"}), "unchanged"},
      {"no candidates back", bg, Result({}), "unchanged"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ClassifyRanking(k.ctx, Request({"a", "b"}), k.result), k.want) << k.name;
  }
}

// Returns a preset answer and can make the ranking appear to take time, so the logged duration is
// predictable.
class ScriptedRanker : public ports::KeyboardRanker {
 public:
  support::Result<KeyboardRankResult> RankKeyboard(const support::Context&, const KeyboardRankRequest&) override {
    // 12.345 ms pass during the ranking, which the entry must show as 12. With no clock set, no
    // time passes.
    if (clock) clock->Advance(std::chrono::microseconds(12'345));
    return answer;
  }
  support::Result<KeyboardRankResult> answer = Result({"a"});
  support::FakeClock* clock = nullptr;
};

TEST(ShellKeyboard, ObservedRankerRecordsAndReturnsUnchanged) {
  support::FakeClock clock;
  auto inner = std::make_shared<ScriptedRanker>();
  inner->clock = &clock;
  std::vector<KeyboardEntry> entries;
  // Gets the same clock that the inner ranker advances; with the default real clock the duration
  // would not be exact.
  ObservedKeyboardRanker ranker(inner, "zindrel-4m-int8", [&](const KeyboardEntry& e) { entries.push_back(e); }, clock);
  inner->answer = Result({"b", "a"}, "proposal_rejected");
  auto got = ranker.RankKeyboard(support::Context::Background(), Request({"a", "b"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Decision, "proposal_rejected");
  // The trace comes first, then the summary. The rejected proposal does not affect the outcome,
  // which is "accepted" because b moved ahead of a.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Event, "keyboard_ranking_trace");
  EXPECT_EQ(entries[0].Reason, "completion_comparison_rejected");
  EXPECT_EQ(entries[0].Count, 2);
  EXPECT_EQ(entries[1].Event, "keyboard_ranking");
  EXPECT_EQ(entries[1].ModelID, "zindrel-4m-int8");
  EXPECT_EQ(entries[1].Outcome, "accepted");
  EXPECT_EQ(entries[1].DurationMs, 12);
  entries.clear();
  // The sought message sits one level down, below "completion", so the trace appears only if the
  // causes are searched.
  inner->answer = support::Fail(support::Wrap("completion", support::NewError("keyboard generation phonetic mismatch")));
  got = ranker.RankKeyboard(support::Context::Background(), Request({"a"}));
  ASSERT_FALSE(got);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Reason, "completion_phonetic_mismatch");
  EXPECT_EQ(entries[1].Outcome, "rejected");

  // Only developer mode keeps the entries.
  for (bool developer : {false, true}) {
    std::vector<KeyboardEntry> kept;
    KeyboardDiagnostics filter{[developer] { return developer; }, [&](const KeyboardEntry& e) { kept.push_back(e); }};
    // Reuses the last summary entry; what it contains plays no part in the filter.
    filter(entries[1]);
    EXPECT_EQ(kept.size(), developer ? 1u : 0u);
  }
}

TEST(ShellKeyboard, StagesFollowNeuralRankingAndTheConfigurationIsRecorded) {
  for (bool neural : {false, true}) {
    std::vector<std::string> calls;
    // Keeps the diagnostic callback so the test can call it after the configuration has returned.
    std::function<void(const std::string&, std::int64_t)> trace;
    std::vector<KeyboardEntry> entries;
    RankingHooks h;
    h.ConfigureStages = [&](std::shared_ptr<ports::KeyboardRanker> fast, std::shared_ptr<ports::KeyboardRanker> settled) {
      calls.push_back(std::string("Configure:") + (fast ? "fast" : "none") + "," + (settled ? "settled" : "none"));
      // Failing in the round without neural ranking shows that an error from the input method
      // reaches the record, even when no rankers were offered.
      return neural ? nullptr : domain::Fail(domain::ErrorCode::kTargetUnsupported);
    };
    h.OnRankingDiagnostic = [&](std::function<void(const std::string&, std::int64_t)> cb) { trace = std::move(cb); };
    h.NeuralRanking = [neural] { return neural; };
    h.CandidateRanker = std::make_shared<ScriptedRanker>();
    h.CompletionRanker = std::make_shared<ScriptedRanker>();
    h.Record = [&](const KeyboardEntry& e) { entries.push_back(e); };
    h.RecordResult = [&](const std::string& event, const support::Err& err) {
      calls.push_back(event + ":" + domain::CodeOf(err).Text());
    };
    ConfigureKeyboardRanking(h);
    EXPECT_EQ(calls, (std::vector<std::string>{neural ? "Configure:fast,settled" : "Configure:none,none",
                                               std::string("keyboard_ranking_configuration:") +
                                                   (neural ? "" : "TARGET_UNSUPPORTED")}));
    // The trace callback is installed in both rounds; it does not depend on neural ranking.
    ASSERT_TRUE(trace);
    trace("cache_hit", 3);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Event, "keyboard_ranking_trace");
    EXPECT_EQ(entries[0].Reason, "cache_hit");
    EXPECT_EQ(entries[0].Count, 3);
  }
  RankingHooks without;  // no ranking ability: nothing happens
  // Recording a result here would fail the test, since without ConfigureStages the function
  // returns first.
  without.RecordResult = [](const std::string&, const support::Err&) { FAIL(); };
  ConfigureKeyboardRanking(without);
}

TEST(ShellKeyboard, DictationSuspendsBothRankersCandidateRankerFirst) {
  struct Case {
    contracts::EventKind kind;
    const char* state;
    std::vector<std::string> want;
  };
  using K = contracts::EventKind;
  // An error with an empty state suspends, while one with "failed" releases: the state decides,
  // not the kind of event. The last two kinds are ignored altogether, so even "capturing" in a
  // draft event leads to no call.
  const std::vector<Case> cases = {
      {K::kSessionState, "capturing", {"ranker:1", "rewriter:1"}},
      {K::kSessionState, "completed", {"ranker:0", "rewriter:0"}},
      {K::kSessionState, "idle", {"ranker:0", "rewriter:0"}},
      {K::kError, "failed", {"ranker:0", "rewriter:0"}},
      {K::kError, "", {"ranker:1", "rewriter:1"}},
      {K::kCommitResult, "cancelled", {"ranker:0", "rewriter:0"}},
      {K::kDraftReplaced, "capturing", {}},
      {K::kAudioLevel, "", {}},
  };
  for (const auto& k : cases) {
    // Both callbacks write to one list, so the comparison also checks that the candidate ranker is
    // told before the rewriter.
    std::vector<std::string> calls;
    contracts::Event e;
    e.Envelope.Kind = k.kind;
    e.State = domain::SessionState(k.state);
    ObserveKeyboardSpeechPriority([&](bool s) { calls.push_back(std::string("ranker:") + (s ? "1" : "0")); },
                                  [&](bool s) { calls.push_back(std::string("rewriter:") + (s ? "1" : "0")); }, e);
    EXPECT_EQ(calls, k.want) << k.kind.Text() << k.state;
  }
}

// From and To are the same word, so the entry brings a term and its reading rather than a
// replacement.
domain::MemoryEntry Entry(const std::string& id, const std::string& to, const std::string& pinyin) {
  domain::MemoryEntry e;
  e.ID = id;
  e.From = to;
  e.To = to;
  e.KeyboardPinyin = pinyin;
  e.Origin = domain::MemoryOrigin::kUserApproved;
  return e;
}

// Stands in for the input method and the UI queue. It neither completes a sending nor runs a
// posted function by itself, so a test can look at the notice in between or let an outcome arrive
// late.
struct Ime {
  runtime::State state;
  std::vector<std::vector<domain::KeyboardTerm>> sent;
  std::vector<std::function<void(support::Err)>> completions;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> records;
  support::Err set_error;
  // With ability false the sending hook stays empty, as for an input method that does not offer
  // it.
  KeyboardVocabularyHooks Hooks(bool ability = true) {
    KeyboardVocabularyHooks h;
    if (ability) {
      h.SetKeyboardVocabulary = [this](const std::vector<domain::KeyboardTerm>& terms, std::function<void(support::Err)> cb) {
        // The terms and the completion are kept even when set_error is returned, so a refused
        // sending still counts as an attempt.
        sent.push_back(terms);
        completions.push_back(std::move(cb));
        return set_error;
      };
    }
    h.Post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    h.Record = [this](const std::string& event, const support::Err& err) {
      records.push_back(event + (err ? ":" + support::MessageOf(err) : ""));
    };
    return h;
  }
  // Completes the most recent sending, then runs what that posted. It may be called repeatedly:
  // the first vocabulary test gives one projection three outcomes in a row.
  void Deliver(support::Err err) {
    completions.back()(std::move(err));
    for (auto& fn : std::exchange(posted, {})) fn();
  }
};

TEST(ShellKeyboard, VocabularyIsSentOnceAndItsDeliveryShows) {
  // Declared before the vocabulary, which refers to its state and calls hooks that point back to
  // it.
  Ime ime;
  KeyboardVocabulary vocabulary(ime.state, ime.Hooks());
  const domain::Memory memory = {Entry("1", "托瓦米", "tuo wa mi")};
  vocabulary.Queue(memory);
  ASSERT_EQ(ime.sent.size(), 1u);
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardPending");
  vocabulary.Queue(memory);  // the same terms: not sent again
  EXPECT_EQ(ime.sent.size(), 1u);
  // Wrapped, and with no HostBusy hook set, so this goes through the fallback that searches the
  // causes for the message. The notice stays pending instead of turning to failed.
  ime.Deliver(support::Wrap("send", support::NewError("keyboard vocabulary host unavailable or busy")));
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardPending");
  ime.Deliver(support::NewError("bad reading"));
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardFailed");
  ime.Deliver(nullptr);
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "");

  // The last entry deleted: an empty list is sent and shown until delivered.
  vocabulary.Queue(domain::Memory{});
  // An empty list gets a notice here because it replaces a term that was offered before.
  ASSERT_EQ(ime.sent.size(), 2u);
  EXPECT_TRUE(ime.sent[1].empty());
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardPending");
  // A copy, because the next Queue appends another completion, after which back() would be the
  // newer one.
  auto old = ime.completions.back();
  vocabulary.Queue(memory);  // a newer projection: the older one's outcome is ignored
  old(support::NewError("late"));
  for (auto& fn : std::exchange(ime.posted, {})) fn();
  // This pending notice belongs to the newer projection; had the late error counted, it would read
  // failed.
  EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardPending");
  EXPECT_EQ(ime.records.front(), "keyboard_vocabulary_delivery:send: keyboard vocabulary host unavailable or busy");

  // Nothing to show for a first empty vocabulary.
  Ime quiet;
  KeyboardVocabulary empty(quiet.state, quiet.Hooks());
  empty.Queue(domain::Memory{});
  EXPECT_EQ(quiet.state.VocabularyKeyboardNotice, "");
  // Even a failure stays silent, as a first empty vocabulary is not visible.
  quiet.Deliver(support::NewError("x"));
  EXPECT_EQ(quiet.state.VocabularyKeyboardNotice, "");
}

TEST(ShellKeyboard, VocabularyFailures) {
  {
    Ime ime;
    KeyboardVocabulary vocabulary(ime.state, ime.Hooks(false));  // no ability
    vocabulary.Queue(domain::Memory{Entry("1", "托瓦米", "tuo wa mi")});
    EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardFailed");
  }
  {
    Ime ime;
    // The sending is refused at once and its completion never called. The notice must come from
    // the returned error alone, and the only record is the projection's, with none for a delivery.
    ime.set_error = support::NewError("keyboard vocabulary host unavailable or busy");
    KeyboardVocabulary vocabulary(ime.state, ime.Hooks());
    vocabulary.Queue(domain::Memory{Entry("1", "托瓦米", "tuo wa mi")});
    EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardPending");
    EXPECT_EQ(ime.records, (std::vector<std::string>{
                               "keyboard_vocabulary_projection:keyboard vocabulary host unavailable or busy"}));
  }
  {
    Ime ime;
    KeyboardVocabulary vocabulary(ime.state, ime.Hooks());
    vocabulary.Queue(support::Fail(support::NewError("store unreadable")));
    EXPECT_EQ(ime.state.VocabularyKeyboardNotice, "VocabKeyboardFailed");
    // Nothing is kept as current after an unreadable store, so the next readable memory is sent
    // whatever it contains.
    EXPECT_EQ(vocabulary.Current(), nullptr);
    EXPECT_TRUE(ime.sent.empty());
    EXPECT_EQ(ime.records, (std::vector<std::string>{"keyboard_vocabulary_projection:store unreadable"}));
  }
}

TEST(ShellKeyboard, AutomaticUpdateNeedsAllFiveConditions) {
  // Fulfils all conditions: installed, an update waiting, and a finished dictation. It builds a
  // new state on each call, so no case inherits a change from another.
  auto ready = [] {
    runtime::State s;
    s.InputMethod = "installed";
    s.InputMethodUpdate = true;
    s.Dictation.State = domain::SessionState::kCompleted;
    return s;
  };
  // No function for the selected state is needed here, since "installed" does not ask for one.
  InputMethodAbilities ime{true, true, nullptr};
  // Must hold for the table to mean anything: each refusal below then comes from the one change
  // its row makes.
  EXPECT_TRUE(ShouldUpdateInputMethodAutomatically(ready(), ime, true));
  struct Case {
    const char* name;
    std::function<void(runtime::State&, InputMethodAbilities&, bool&)> change;
    bool want;
  };
  // Each row alters one thing, except the two that need both "selected" and an answer from the
  // input method. The last row swaps the completed session for an idle one, which must still allow
  // the update.
  const std::vector<Case> cases = {
      {"no input method", [](runtime::State&, InputMethodAbilities& i, bool&) { i.Exists = false; }, false},
      {"no automatic ability", [](runtime::State&, InputMethodAbilities& i, bool&) { i.Automatic = false; }, false},
      {"absent", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethod = "absent"; }, false},
      {"selected without the ability", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethod = "selected"; },
       false},
      {"selected and allowed",
       [](runtime::State& s, InputMethodAbilities& i, bool&) {
         s.InputMethod = "selected";
         i.CanUpdateWhileSelected = [] { return true; };
       },
       true},
      {"selected and refused",
       [](runtime::State& s, InputMethodAbilities& i, bool&) {
         s.InputMethod = "selected";
         i.CanUpdateWhileSelected = [] { return false; };
       },
       false},
      {"program update", [](runtime::State&, InputMethodAbilities&, bool& u) { u = false; }, false},
      {"no update", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethodUpdate = false; }, false},
      {"failed before", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethodUpdateFailed = true; }, false},
      {"installing", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethodInstalling = true; }, false},
      {"removing", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethodRemoving = true; }, false},
      {"activating", [](runtime::State& s, InputMethodAbilities&, bool&) { s.InputMethodActivating = true; }, false},
      {"holding", [](runtime::State& s, InputMethodAbilities&, bool&) { s.Hold.Holding = true; }, false},
      {"capturing", [](runtime::State& s, InputMethodAbilities&, bool&) { s.Dictation.State = domain::SessionState::kCapturing; },
       false},
      {"committing",
       [](runtime::State& s, InputMethodAbilities&, bool&) { s.Dictation.State = domain::SessionState::kCommitting; }, false},
      {"idle", [](runtime::State& s, InputMethodAbilities&, bool&) { s.Dictation.State = domain::SessionState::kIdle; },
       true},
  };
  for (const auto& k : cases) {
    auto s = ready();
    // A copy as well, so an ability changed by one row does not reach the next.
    auto i = ime;
    bool updates = true;
    k.change(s, i, updates);
    EXPECT_EQ(ShouldUpdateInputMethodAutomatically(s, i, updates), k.want) << k.name;
  }
}

}  // namespace
}  // namespace tovami::bootstrap
