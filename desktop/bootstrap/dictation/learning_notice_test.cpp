/*
 * Drives EditLearning through fake hooks and checks the order of the calls it makes. A Rig
 * supplies a fake clock, a fake store and a queue that stands for the UI thread; hook calls are
 * logged as short strings. A test acts on the learning object, calls Settle or After to run the
 * queue and the background jobs, then compares the log from Take with the expected list. Reading
 * the log or the state before settling would miss work that is still queued.
 */
#include "desktop/bootstrap/dictation/learning_notice.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/application/testing/dictation_ports.h"

namespace tovami::bootstrap {
namespace {

using application::testing::Eventually;
using Calls = std::vector<std::string>;

domain::MemoryEntry Entry(const std::string& id) {
  domain::MemoryEntry e;
  e.ID = id;
  e.From = "from-" + id;
  e.To = "to-" + id;
  return e;
}

class FakeStore : public LearnStore {
 public:
  support::Result<std::vector<domain::LearnResult>> Learn(const std::vector<domain::Replacement>& pairs,
                                                          support::WallTime) override {
    std::lock_guard lock(mu);
    // Counted before the error is looked at, so learned rises for a failing save too.
    learned += static_cast<int>(pairs.size());
    if (learn_error) return support::Fail(learn_error);
    return results;
  }
  support::Err Recall(const std::vector<domain::Replacement>& pairs, support::WallTime) override {
    std::lock_guard lock(mu);
    recalled += static_cast<int>(pairs.size());
    return recall_error;
  }
  std::mutex mu;
  int learned = 0, recalled = 0;
  std::vector<domain::LearnResult> results;
  support::Err learn_error, recall_error;
};

struct Rig {
  support::FakeClock clock;
  runtime::State state;
  // Guards posted and calls, which the learning tasks touch from their own threads while the test
  // runs the queue.
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  Calls calls;
  std::vector<EditLearningEntry> entries;
  application::Preferences prefs;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::string provider = "openai";
  std::atomic<std::int64_t> jobs{0};
  std::unique_ptr<EditLearning> learning;

  Rig() {
    LearningHooks h;
    h.RecordEdit = [this](const EditLearningEntry& e) { entries.push_back(e); };
    h.Record = [this](const std::string& event, const support::Err&) { Note("Record:" + event); };
    h.Preferences = [this] { return prefs; };
    // Only queues the function, so nothing posted runs until Settle takes it; this lets a test
    // look at the state in between.
    h.Post = [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(fn));
    };
    h.LoadVocabulary = [this](bool create) { Note(create ? "Load:create" : "Load"); };
    h.MemoryStore = [this] { return std::static_pointer_cast<LearnStore>(store); };
    h.OverlayExists = [] { return true; };
    h.WorkAreaNearCursor = [] { return WorkArea{0, 0, 1920, 1040}; };
    h.PlaceOverlay = [this](const WorkArea& a) {
      Note("Place:" + std::to_string(a.X) + "," + std::to_string(a.Y) + "," + std::to_string(a.W) + "," +
           std::to_string(a.H));
    };
    h.SetOverlayClickThrough = [this](bool through) { Note(through ? "ClickThrough" : "AcceptMouse"); };
    h.ShowOverlayInactive = [this] { Note("Show"); };
    h.PositionOverlay = [this] { Note("Position"); };
    h.CloudProvider = [this] { return provider; };
    learning = std::make_unique<EditLearning>(state, std::move(h), jobs, clock);
  }
  // The learning object goes first, since its destructor waits for tasks that still use the store,
  // the queue and the log.
  ~Rig() { learning.reset(); }
  void Note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Runs what was posted until nothing more comes and no job is left.
  void Settle() {
    // Background tasks may post again at any moment, so the drain is retried until one pass finds
    // the queue empty and the job count at zero. LearnEdit's task posts its result before lowering
    // the count, so both together mean that no result is still on its way.
    ASSERT_TRUE(Eventually([&] {
      for (;;) {
        std::function<void()> fn;
        {
          std::lock_guard lock(mu);
          if (posted.empty()) break;
          fn = std::move(posted.front());
          posted.pop_front();
        }
        // Run outside the lock: the function may call Note or Post, which take the same
        // non-recursive mutex.
        fn();
      }
      std::lock_guard lock(mu);
      return posted.empty() && jobs.load() == 0;
    }));
  }
  void After(support::Duration d) {
    // Advancing alone is not enough, because a notice timer only posts its dismissal; Settle then
    // runs it.
    clock.Advance(d);
    Settle();
  }
  Calls Take() {
    std::lock_guard lock(mu);
    // Leaves the log empty, so each check sees just the calls made since the last one.
    return std::exchange(calls, {});
  }
};

application::EditReport Report(const domain::EditVerdict& verdict) {
  application::EditReport r;
  r.Settlement = "next_dictation";
  r.Outcome.Verdict = verdict;
  // Two pairs, which is where the Count of 2 in the entry and the store's learned total of 2 come
  // from.
  r.Outcome.Pairs = {{"tovammy", "Tovami"}, {"a", "b"}};
  r.Reads = 4;
  r.Failures = 1;
  return r;
}

TEST(ShellLearning, OnlyALearnedVerdictWithLearningOnLearnsButEveryReportIsRecorded) {
  // Each round breaks one condition: round 0 has a learned verdict with learning off, round 1 has
  // learning on with a rewrite verdict. The empty log shows that the vocabulary was not even
  // loaded.
  for (int k = 0; k < 2; ++k) {
    Rig rig;
    rig.prefs.LearnEdits = k == 1;
    rig.learning->LearnEdit(Report(k == 1 ? domain::EditVerdict::kRewrite : domain::EditVerdict::kLearned));
    rig.Settle();
    ASSERT_EQ(rig.entries.size(), 1u);
    EXPECT_EQ(rig.entries[0].Reason, "next_dictation");
    EXPECT_EQ(rig.entries[0].Count, 2);
    EXPECT_EQ(rig.entries[0].Reads, 4);
    EXPECT_EQ(rig.entries[0].Failures, 1);
    EXPECT_EQ(rig.store->learned, 0);
    EXPECT_EQ(rig.Take(), Calls{});
  }
}

TEST(ShellLearning, LearnedEntriesAreSavedAndTheNewestAddedOneShown) {
  Rig rig;
  rig.prefs.LearnEdits = true;
  // The reinforced entry 3 is last but gives no notice, so the backward search stops at the
  // replaced entry 2.
  rig.store->results = {{domain::LearnOutcome::kAdded, Entry("1")},
                        {domain::LearnOutcome::kReplaced, Entry("2")},
                        {domain::LearnOutcome::kReinforced, Entry("3")}};
  rig.learning->LearnEdit(Report(domain::EditVerdict::kLearned));
  // The job is counted already, though its posted function has not run yet.
  EXPECT_EQ(rig.jobs.load(), 1);
  rig.Settle();
  // This counts the pairs passed in, not the three results handed back.
  EXPECT_EQ(rig.store->learned, 2);
  EXPECT_EQ(rig.entries[0].Outcome, "learned");
  EXPECT_EQ(rig.state.Learned.ID, "2");
  EXPECT_EQ(rig.state.Learned.From, "from-2");
  EXPECT_EQ(rig.state.Learned.At, rig.clock.WallNow());
  // The first load precedes the save and the second follows it, before the notice is placed and
  // shown.
  EXPECT_EQ(rig.Take(), (Calls{"Load:create", "Load", "Place:660,964,600,76", "AcceptMouse", "Show"}));
  rig.After(std::chrono::seconds(5));
  EXPECT_EQ(rig.state.Learned.ID, "");
  EXPECT_EQ(rig.Take(), (Calls{"ClickThrough", "Position"}));

  // A failing save is recorded and nothing is shown.
  rig.store->learn_error = support::NewError("disk full");
  // The create load still happens, as it comes before the save; the reload after the save does
  // not.
  rig.learning->LearnEdit(Report(domain::EditVerdict::kLearned));
  rig.Settle();
  EXPECT_EQ(rig.Take(), (Calls{"Load:create", "Record:vocabulary_save"}));
  EXPECT_EQ(rig.state.Learned.ID, "");
}

TEST(ShellLearning, NothingIsShownDuringADictationAndANewerNoticeOutlivesTheOlderTimer) {
  Rig rig;
  rig.state.Dictation.State = domain::SessionState::kCapturing;
  rig.learning->ShowLearned(Entry("1"));
  EXPECT_EQ(rig.state.Learned.ID, "");
  EXPECT_EQ(rig.Take(), Calls{});

  rig.state.Dictation.State = domain::SessionState::kCompleted;
  rig.learning->ShowLearned(Entry("1"));
  // The first notice is due to end at 5 seconds. The second appears at 3 and so ends at 8: at 5
  // the first timer finds ID 2 instead of 1 and leaves it, and 3 seconds later the second timer
  // clears it.
  rig.After(std::chrono::seconds(3));
  rig.learning->ShowLearned(Entry("2"));
  rig.After(std::chrono::seconds(2));  // the first one's timer
  EXPECT_EQ(rig.state.Learned.ID, "2");
  rig.After(std::chrono::seconds(3));
  EXPECT_EQ(rig.state.Learned.ID, "");
  rig.Take();
  rig.learning->DismissLearned();  // nothing shown: nothing to do
  EXPECT_EQ(rig.Take(), Calls{});
}

TEST(ShellLearning, TheNoticeIsCentredAtTheBottomOfTheWorkArea) {
  EXPECT_EQ(LearnedBounds({0, 0, 1920, 1040}).X, 660);
  const auto odd = LearnedBounds({10, 20, 1367, 700});
  // (1367 - 600) / 2 is 383.5, and integer division drops the half.
  EXPECT_EQ(odd.X, 10 + 383);
  EXPECT_EQ(odd.Y, 20 + 700 - 76);
  // (501 - 600) / 2 is -49.5; C++ cuts toward zero and gives -49, not -50.
  EXPECT_EQ(LearnedBounds({0, 0, 501, 300}).X, -49);  // halved toward zero
}

TEST(ShellLearning, RecallCountsAndReloads) {
  Rig rig;
  rig.learning->Recalled({{"a", "b"}});
  rig.Settle();
  EXPECT_EQ(rig.store->recalled, 1);
  EXPECT_EQ(rig.Take(), Calls{"Load"});
  // A failed recall is recorded and returns early, so no reload follows.
  rig.store->recall_error = support::NewError("locked");
  rig.learning->Recalled({{"a", "b"}});
  rig.Settle();
  EXPECT_EQ(rig.Take(), Calls{"Record:vocabulary_recall"});
}

TEST(ShellLearning, APolishNoteShowsUntilADictationWithItWentThrough) {
  Rig rig;
  rig.prefs.PolishEngine = "cloud";
  rig.prefs.CloudModel = "gpt-5";
  contracts::Event e;
  e.Envelope.Kind = contracts::EventKind::kCorrectionReady;
  e.Rewrite = "timeout";
  e.Detail = "provider slow";
  EXPECT_EQ(rig.learning->PolishNote(e), "provider slow");
  // Asking does not mark the note as told; only PolishNoteTold does, so a second question gets the
  // same answer.
  EXPECT_EQ(rig.learning->PolishNote(e), "provider slow");
  rig.learning->PolishNoteTold("provider slow");
  EXPECT_EQ(rig.learning->PolishNote(e), "");
  // A new model makes a new key, so the note is due again; the provider change below does the
  // same.
  rig.prefs.CloudModel = "gpt-6";
  EXPECT_EQ(rig.learning->PolishNote(e), "provider slow");
  rig.provider = "anthropic";
  EXPECT_EQ(rig.learning->PolishNote(e), "provider slow");
  e.Rewrite = "accepted";
  EXPECT_EQ(rig.learning->PolishNote(e), "");
  e.Rewrite = "unavailable";
  // The cloud engine is required for this kind of note, even though this key was not told yet.
  rig.prefs.PolishEngine = "local";
  EXPECT_EQ(rig.learning->PolishNote(e), "");
  rig.prefs.PolishEngine = "cloud";
  e.Detail = "";
  EXPECT_EQ(rig.learning->PolishNote(e), "");
}

// A translation that did not happen, and a polish that had no model to run on, are told
// whatever the polish engine, and every time; once the rewrite went through, neither is.
TEST(ShellLearning, AnUntranslatedOrUnpolishedDictationIsAlwaysTold) {
  const struct {
    const char* engine;
    const char* detail;
  } cases[] = {
      {"local", "translation model missing"},
      {"cloud", "translation model missing"},
      {"local", "polish model missing"},
      {"cloud", "polish model missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.detail);
    Rig rig;
    rig.prefs.PolishEngine = c.engine;
    contracts::Event e;
    e.Envelope.Kind = contracts::EventKind::kCorrectionReady;
    e.Rewrite = "unavailable";
    e.Detail = c.detail;
    // Asked before and after PolishNoteTold, to show that telling such a note does not silence it.
    EXPECT_EQ(rig.learning->PolishNote(e), c.detail);
    rig.learning->PolishNoteTold(c.detail);
    EXPECT_EQ(rig.learning->PolishNote(e), c.detail);
    e.Rewrite = "accepted";
    EXPECT_EQ(rig.learning->PolishNote(e), "");
  }
}

}  // namespace
}  // namespace tovami::bootstrap
