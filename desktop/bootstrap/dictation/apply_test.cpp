/*
 * Feeds hand-made events to DictationEvents and compares the interface state and the exact order
 * of the hook calls that follow. Shell stands in for the application: hooks that act append a name
 * to one shared list, and Take empties that list, so a check sees just the calls since the last
 * Take. Shell has to be declared before the DictationEvents that uses it, because the handler
 * keeps a reference to its state and the hooks capture its address. The last test lets a real
 * coordinator produce the events on another thread.
 */
#include "desktop/bootstrap/dictation/apply.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/application/testing/dictation_ports.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using contracts::Event;
using contracts::EventKind;
using domain::SessionState;

// Only the session, kind and state are filled in; text, error, outcome and time keep their
// defaults until a test sets them. An empty state gives an event that names no state of its own.
Event Ev(const std::string& session, const EventKind& kind, const std::string& state = "") {
  Event e;
  e.Envelope.Identity.SessionID = session;
  e.Envelope.Kind = kind;
  e.State = SessionState(state);
  return e;
}

// The shell's side, recorded.
struct Shell {
  runtime::State state;
  std::vector<std::string> calls;
  application::Snapshot snapshot;
  // Set to false, RegisterEscape still logs the attempt but keeps no handler, which lets a test
  // count failed tries.
  bool register_ok = true;
  std::function<void()> escape;
  support::Err save_error;
  std::string note = "";
  // A fixed time other than the default, so that a matching Dictation.Changed proves the value
  // came from the Now hook.
  support::WallTime now = support::WallTime{} + std::chrono::hours(1000);

  ApplyHooks Hooks() {
    ApplyHooks h;
    h.Now = [this] { return domain::LocalTime{now, {}}; };
    h.SaveUsage = [this](const domain::UsageLog&) {
      calls.push_back("SaveUsage");
      return save_error;
    };
    h.RecordUsageUpload = [this](const domain::Usage&, const domain::LocalTime&) { calls.push_back("Upload"); };
    h.Record = [this](const std::string& event, const support::Err&) { calls.push_back("Record:" + event); };
    h.IsTranslating = [] { return true; };
    h.DismissLearned = [this] { calls.push_back("DismissLearned"); };
    h.CloseUpdateReminder = [this] { calls.push_back("CloseUpdateReminder"); };
    h.StopMonitor = [this] { calls.push_back("StopMonitor"); };
    h.PositionOverlay = [this] { calls.push_back("PositionOverlay"); };
    h.RecordClipboardDictation = [this](const Event&) { calls.push_back("Clipboard"); };
    h.PolishNote = [this](const Event&) { return note; };
    h.PolishNoteTold = [this](const std::string& n) { calls.push_back("Told:" + n); };
    h.Snapshot = [this] { return snapshot; };
    h.PlayCue = [this](bool start) { calls.push_back(start ? "StartCue" : "StopCue"); };
    h.RegisterEscape = [this](std::function<void()> handler) {
      calls.push_back("RegisterEscape");
      if (register_ok) escape = std::move(handler);
      return register_ok;
    };
    h.UnregisterEscape = [this] { calls.push_back("UnregisterEscape"); };
    h.CancelAny = [this] { calls.push_back("Cancel"); };
    h.UpdateTray = [this] { calls.push_back("UpdateTray"); };
    return h;
  }
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

TEST(ShellApply, ANewSessionOpensOnlyWithItsPreparingAndOldSessionsAreIgnored) {
  Shell shell;
  DictationEvents apply(shell.state, shell.Hooks());
  auto draft = Ev("s1", EventKind::kDraftReplaced);
  draft.Text = "early";
  // No session is open yet, so this draft must leave neither text nor a call behind; even
  // UpdateTray, which ends the handling of the accepted events below, is absent.
  apply.Apply(draft);
  EXPECT_EQ(shell.state.Dictation.Draft, "");
  EXPECT_EQ(shell.Take(), Calls{});  // dropped before Escape and the tray

  apply.Apply(Ev("s1", EventKind::kSessionState, "preparing"));
  EXPECT_EQ(shell.state.Dictation.SessionID, "s1");
  EXPECT_TRUE(shell.state.Dictation.Translating);
  EXPECT_EQ(shell.state.Dictation.Changed, shell.now);
  EXPECT_EQ(shell.Take(), (Calls{"DismissLearned", "CloseUpdateReminder", "StopMonitor", "PositionOverlay",
                                 "RegisterEscape", "UpdateTray"}));
  apply.Apply(draft);
  EXPECT_EQ(shell.state.Dictation.Draft, "early");

  // A preparing event with a new id replaces the view, so the draft of s1 is gone and later events
  // of s1 are ignored.
  apply.Apply(Ev("s2", EventKind::kSessionState, "preparing"));
  EXPECT_EQ(shell.state.Dictation.SessionID, "s2");
  EXPECT_EQ(shell.state.Dictation.Draft, "");
  shell.Take();
  auto late = Ev("s1", EventKind::kDraftReplaced);
  late.Text = "late";
  apply.Apply(late);
  EXPECT_EQ(shell.state.Dictation.Draft, "");
  EXPECT_EQ(shell.Take(), Calls{});
}

// Each case runs against its own Shell that has been taken to capturing: before prepares the
// shell, make shapes the event, and check gets the view and the calls made by that one event.
TEST(ShellApply, EventsByKind) {
  struct Case {
    const char* name;
    std::function<void(Event&)> make;
    std::function<void(Shell&)> before;
    std::function<void(const runtime::Dictation&, const Calls&)> check;
  };
  auto none = [](Shell&) {};
  const std::vector<Case> cases = {
      {"busy error is dropped",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kError;
         e.State = SessionState::kFailed;
         e.Error = domain::ErrorCode::kSessionBusy;
       },
       none,
       [](const runtime::Dictation& d, const Calls& c) {
         // The event names the current session and a failed state, yet the running capture must
         // stay as it is; not even the tray is updated.
         EXPECT_EQ(d.State, SessionState::kCapturing);
         EXPECT_EQ(d.Failure.Text(), "");
         EXPECT_EQ(c, Calls{});
       }},
      {"error",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kError;
         e.State = SessionState::kFailed;
         e.Error = domain::ErrorCode::kNoSpeech;
         e.Detail = "quiet";
       },
       none,
       [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_EQ(d.State, SessionState::kFailed);
         EXPECT_EQ(d.Failure, domain::ErrorCode::kNoSpeech);
         EXPECT_EQ(d.FailureDetail, "quiet");
         EXPECT_EQ(c, (Calls{"UnregisterEscape", "UpdateTray"}));
       }},
      {"commit in shortcut mode, applied",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCommitResult;
         e.State = SessionState::kCompleted;
         e.Outcome = contracts::CommitOutcome::kApplied;
       },
       [](Shell& s) {
         // Pasted needs both the shortcut mode in the coordinator's snapshot and an applied
         // outcome; the next two cases each take one of them away.
         s.snapshot.Mode = domain::InputMode::kShortcut;
         s.state.Dictation.PolishNote = "note";
       },
       [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_TRUE(d.Pasted);
         EXPECT_EQ(d.Outcome, contracts::CommitOutcome::kApplied);
         EXPECT_EQ(d.State, SessionState::kCompleted);
         // Usage comes first: a completed commit finishes a usage sample.
         EXPECT_EQ(c, (Calls{"Upload", "SaveUsage", "Clipboard", "Told:note", "UnregisterEscape", "UpdateTray"}));
       }},
      {"commit in shortcut mode, copied",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCommitResult;
         e.State = SessionState::kCompleted;
         e.Outcome = contracts::CommitOutcome::kCopied;
       },
       [](Shell& s) { s.snapshot.Mode = domain::InputMode::kShortcut; },
       [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_FALSE(d.Pasted);
         // The note hook is called with an empty note too. Index 3 is the same place as in the
         // case above, after upload, save and clipboard.
         EXPECT_EQ(c[3], "Told:");
       }},
      {"commit of the input method",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCommitResult;
         e.State = SessionState::kCompleted;
         e.Outcome = contracts::CommitOutcome::kApplied;
       },
       [](Shell& s) { s.snapshot.Mode = domain::InputMode::kSystemIme; },
       [](const runtime::Dictation& d, const Calls&) { EXPECT_FALSE(d.Pasted); }},
      {"commit not applied tells no note",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCommitResult;
         e.State = SessionState::kFailed;
         e.Outcome = contracts::CommitOutcome::kNotApplied;
         e.Error = domain::ErrorCode::kTargetChanged;
       },
       [](Shell& s) { s.snapshot.Mode = domain::InputMode::kShortcut; },
       [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_FALSE(d.Pasted);
         EXPECT_EQ(d.Failure, domain::ErrorCode::kTargetChanged);
         // A commit that failed still reaches the clipboard hook, but adds no usage and tells no
         // note.
         EXPECT_EQ(c, (Calls{"Clipboard", "UnregisterEscape", "UpdateTray"}));
       }},
      {"draft",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kDraftReplaced;
         e.Text = "hello";
       },
       none, [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_EQ(d.Draft, "hello");
         EXPECT_EQ(c, Calls{"UpdateTray"});
       }},
      {"rewrite started", [](Event& e) { e.Envelope.Kind = EventKind::kRewriteStarted; }, none,
       [](const runtime::Dictation& d, const Calls&) { EXPECT_TRUE(d.Rewriting); }},
      {"correction with a source",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCorrectionReady;
         e.Text = "Hello.";
         e.Source = "hello";
       },
       [](Shell& s) { s.note = "timed out"; },
       [](const runtime::Dictation& d, const Calls& c) {
         EXPECT_EQ(d.Final, "Hello.");
         EXPECT_EQ(d.Original, "hello");
         EXPECT_EQ(d.PolishNote, "timed out");
         // The event carries no state; the kind alone moves the view to reviewing, which in turn
         // releases Escape.
         EXPECT_EQ(d.State, SessionState::kReviewing);
         EXPECT_EQ(c, (Calls{"UnregisterEscape", "UpdateTray"}));
       }},
      {"correction equal to its source",
       [](Event& e) {
         e.Envelope.Kind = EventKind::kCorrectionReady;
         e.Text = "hello";
         e.Source = "hello";
       },
       none, [](const runtime::Dictation& d, const Calls&) { EXPECT_EQ(d.Original, ""); }},
      {"unknown kind", [](Event& e) { e.Envelope.Kind = EventKind("something_new"); }, none,
       [](const runtime::Dictation& d, const Calls& c) {
         // An unknown kind leaves the state alone but still counts as an event of the current
         // session, so the tray is updated.
         EXPECT_EQ(d.State, SessionState::kCapturing);
         EXPECT_EQ(c, Calls{"UpdateTray"});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Shell shell;
    DictationEvents apply(shell.state, shell.Hooks());
    shell.state.Preferences.Sounds = false;
    apply.Apply(Ev("s1", EventKind::kSessionState, "preparing"));
    apply.Apply(Ev("s1", EventKind::kSessionState, "capturing"));
    k.before(shell);
    // Runs after the preparation, so the calls of reaching capturing are gone and the list holds
    // only what the event under test causes.
    shell.Take();
    Event e = Ev("s1", EventKind::kSessionState);
    k.make(e);
    apply.Apply(e);
    k.check(shell.state.Dictation, shell.Take());
  }
}

TEST(ShellApply, TheLast48LevelsOldestFirst) {
  Shell shell;
  DictationEvents apply(shell.state, shell.Hooks());
  apply.Apply(Ev("s1", EventKind::kSessionState, "preparing"));
  // Fifty levels from 0.00 to 0.49 go into room for 48, so the two oldest, 0.00 and 0.01, fall
  // out; 0.02 is then first and 0.49 last.
  for (int i = 0; i < 50; ++i) {
    auto e = Ev("s1", EventKind::kAudioLevel);
    e.Level = static_cast<float>(i) / 100;
    apply.Apply(e);
  }
  ASSERT_EQ(shell.state.Dictation.Levels.size(), 48u);
  EXPECT_FLOAT_EQ(shell.state.Dictation.Levels.front(), 0.02f);
  EXPECT_FLOAT_EQ(shell.state.Dictation.Levels.back(), 0.49f);
}

TEST(ShellApply, CuesPlayForEveryCapturingAndFinalizingWhileSoundsAreOn) {
  for (bool sounds : {true, false}) {
    Shell shell;
    shell.state.Preferences.Sounds = sounds;
    DictationEvents apply(shell.state, shell.Hooks());
    // Capturing and finalizing are sent twice in a row, since a repeated state has to play its cue
    // again; preparing and reviewing add none. Six events therefore give four cues.
    for (const char* s : {"preparing", "capturing", "capturing", "finalizing", "finalizing", "reviewing"}) {
      apply.Apply(Ev("s1", EventKind::kSessionState, s));
    }
    Calls cues;
    for (const auto& c : shell.Take()) {
      if (c.ends_with("Cue")) cues.push_back(c);
    }
    EXPECT_EQ(cues, sounds ? (Calls{"StartCue", "StartCue", "StopCue", "StopCue"}) : Calls{}) << sounds;
  }
}

TEST(ShellApply, EscapeIsHeldWhileTheDictationCanBeCancelledAndRetriedAfterAFailure) {
  Shell shell;
  // The first try at preparing fails, the second at capturing succeeds, and finalizing must not
  // try again because Escape is already held. That makes the two RegisterEscape calls counted
  // below.
  shell.register_ok = false;
  DictationEvents apply(shell.state, shell.Hooks());
  apply.Apply(Ev("s1", EventKind::kSessionState, "preparing"));
  EXPECT_FALSE(apply.EscapeActive());
  shell.register_ok = true;
  apply.Apply(Ev("s1", EventKind::kSessionState, "capturing"));
  EXPECT_TRUE(apply.EscapeActive());
  apply.Apply(Ev("s1", EventKind::kSessionState, "finalizing"));
  auto calls = shell.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterEscape"), 2);
  ASSERT_TRUE(shell.escape);
  shell.escape();
  EXPECT_EQ(shell.Take(), (Calls{"Record:dictation_cancel", "Cancel"}));
  for (const char* s : {"reviewing", "completed", "cancelled", "failed", "idle"}) {
    // Going back to capturing registers Escape again, so each end state is checked from an active
    // shortcut and not from the release in the previous round.
    apply.Apply(Ev("s1", EventKind::kSessionState, "capturing"));
    EXPECT_TRUE(apply.EscapeActive()) << s;
    apply.Apply(Ev("s1", EventKind::kSessionState, s));
    EXPECT_FALSE(apply.EscapeActive()) << s;
  }
}

TEST(ShellApply, UsageIsAddedSavedAndAFailedSaveRecorded) {
  Shell shell;
  // A save that fails must not lose the sample: the upload has already been told, the error is
  // recorded as usage_save, and the record stays in the state.
  shell.save_error = support::NewError("disk full");
  DictationEvents apply(shell.state, shell.Hooks());
  shell.snapshot.Mode = domain::InputMode::kShortcut;
  apply.Apply(Ev("s1", EventKind::kSessionState, "preparing"));
  auto capturing = Ev("s1", EventKind::kSessionState, "capturing");
  // The sample is spread over three events: capturing at 1000 ms, finalizing at 3000 ms and the
  // commit at 3500 ms with its text. They pass through one DictationEvents, whose meter follows
  // them from event to event.
  capturing.AtMs = 1000;
  apply.Apply(capturing);
  auto finalizing = Ev("s1", EventKind::kSessionState, "finalizing");
  finalizing.AtMs = 3000;
  apply.Apply(finalizing);
  auto commit = Ev("s1", EventKind::kCommitResult, "completed");
  commit.Outcome = contracts::CommitOutcome::kApplied;
  commit.Text = "hello world";
  commit.AtMs = 3500;
  shell.Take();
  apply.Apply(commit);
  auto calls = shell.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ((Calls{calls[0], calls[1], calls[2]}), (Calls{"Upload", "SaveUsage", "Record:usage_save"}));
  ASSERT_EQ(shell.state.Usage.Records.size(), 1u);
  EXPECT_EQ(shell.state.Usage.Records[0].Sessions, 1);
}

TEST(ShellApply, AStaleNoModelFailureIsClearedOnlyWhenNothingElseWasShown) {
  struct Case {
    const char* name;
    std::function<void(runtime::State&, application::Snapshot&)> change;
    bool cleared;
  };
  // The first row keeps the starting state, in which every condition holds; each later row breaks
  // one condition, and that alone must keep the failure in view.
  const std::vector<Case> cases = {
      {"all hold", [](runtime::State&, application::Snapshot&) {}, true},
      {"model loading", [](runtime::State& s, application::Snapshot&) { s.Model.State = "loading"; }, false},
      {"other detail", [](runtime::State& s, application::Snapshot&) { s.Dictation.FailureDetail = "x"; }, false},
      {"other code",
       [](runtime::State& s, application::Snapshot&) { s.Dictation.Failure = domain::ErrorCode::kNoSpeech; }, false},
      {"not failed", [](runtime::State& s, application::Snapshot&) { s.Dictation.State = SessionState::kCompleted; },
       false},
      {"a draft", [](runtime::State& s, application::Snapshot&) { s.Dictation.Draft = "d"; }, false},
      {"a final", [](runtime::State& s, application::Snapshot&) { s.Dictation.Final = "f"; }, false},
      {"an original", [](runtime::State& s, application::Snapshot&) { s.Dictation.Original = "o"; }, false},
      {"active dictation", [](runtime::State&, application::Snapshot& snap) { snap.Active = true; }, false},
  };
  for (const auto& k : cases) {
    runtime::State s;
    s.Model.State = "ready";
    s.Dictation.SessionID = "s9";
    s.Dictation.State = SessionState::kFailed;
    s.Dictation.Failure = domain::ErrorCode::kModelMissing;
    s.Dictation.FailureDetail = "no verified model loaded";
    // A level is put in so that the empty list expected after clearing shows that the view was
    // reset and not merely untouched.
    s.Dictation.Levels = {0.5f};
    application::Snapshot snap;
    k.change(s, snap);
    const auto before = s.Dictation.State;
    ClearUnavailableModelFailure(s, snap);
    if (k.cleared) {
      EXPECT_EQ(s.Dictation.State, SessionState::kIdle) << k.name;
      EXPECT_EQ(s.Dictation.SessionID, "s9") << k.name;
      EXPECT_TRUE(s.Dictation.Levels.empty()) << k.name;
      EXPECT_EQ(s.Dictation.Failure.Text(), "") << k.name;
    } else {
      EXPECT_EQ(s.Dictation.State, before) << k.name;
    }
  }
}

// Events of the real coordinator, posted from its emitting thread to a UI thread that applies
// them, as the shell does.
TEST(ShellApply, CoordinatorEventsPostedToTheUiThread) {
  // Guards queue and done, which are shared between the threads; the view in shell is left to the
  // UI thread until that has been joined.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;
  bool done = false;
  Shell shell;
  shell.state.Preferences.Sounds = true;
  application::Coordinator* coordinator = nullptr;
  auto hooks = shell.Hooks();
  // The coordinator does not exist yet. The hook captures the pointer by reference and reads it
  // when called, which is after it was set below and the first event has passed through the queue.
  hooks.Snapshot = [&] { return coordinator->Snapshot(); };
  DictationEvents apply(shell.state, std::move(hooks));
  std::thread ui([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      // Reached with an empty queue only when done is set, so events still waiting are applied
      // before the thread ends.
      if (queue.empty()) return;
      auto e = std::move(queue.front());
      queue.pop_front();
      // Unlocked while the event is applied, so the coordinator can keep queueing and the hook
      // that asks it for a snapshot never runs under this lock.
      lock.unlock();
      apply.Apply(e);
      lock.lock();
      cv.notify_all();  // the test waits for the queue to run dry
    }
  });
  application::testing::RecognizerScript script;
  script.partials = {application::testing::TextDraft("hello")};
  script.final_draft = application::testing::TextDraft("hello world");
  {
    application::testing::Rig rig(script);
    application::Options opts;
    // Lets the coordinator commit on its own after Stop; the test waits for the result and never
    // asks for a commit.
    opts.AutoCommit = true;
    coordinator = &rig.Make(rig.Deps(), opts);
    coordinator->Subscribe([&](Event e) {
      std::lock_guard lock(mu);
      queue.push_back(std::move(e));
      cv.notify_all();
    });
    coordinator->StartShortcut({});
    ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
    ASSERT_TRUE(application::testing::Eventually([&] { return rig.audio->Running(); }));
    rig.audio->Play(application::testing::Tone(3200), 320);
    coordinator->Stop();
    ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
    ASSERT_TRUE(application::testing::Eventually([&] { return coordinator->Busy() == 0; }));
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return queue.empty(); }));
      done = true;
      cv.notify_all();
    }
    // An empty queue does not mean the last event is applied, because it is popped first; the join
    // does. It has to happen inside this block, while the coordinator that the snapshot hook reads
    // still exists.
    ui.join();
  }
  EXPECT_EQ(shell.state.Dictation.State, SessionState::kCompleted);
  EXPECT_EQ(shell.state.Dictation.Final, "hello world");
  EXPECT_TRUE(shell.state.Dictation.Pasted);
  EXPECT_FALSE(apply.EscapeActive());
  EXPECT_EQ(shell.state.Usage.Records.size(), 1u);
}

}  // namespace
}  // namespace tovami::bootstrap
