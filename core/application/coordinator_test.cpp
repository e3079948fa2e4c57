/*
 * Runs whole dictations through a Coordinator and scripted ports and checks the contract of its
 * public calls: which starts are accepted, how preparation fails, what the pump does with frames,
 * and how a dictation is reviewed, committed, cancelled or closed. A test makes the coordinator
 * from the rig, starts it, plays frames, ends the dictation and then compares events, snapshots
 * and the ports' counters. States move from preparing to capturing, finalizing and reviewing, then
 * to committing and completed, with failed and cancelled as the other endings. Because steps run
 * concurrently, gates hold a port at a chosen point and counters are mostly read after Busy() is
 * 0.
 */
#include "core/application/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/application/testing/dictation_ports.h"
#include "core/domain/errors.h"

namespace tovami::application {
namespace {

using contracts::CommitOutcome;
using contracts::Event;
using contracts::EventKind;
using domain::ErrorCode;
using domain::InputMode;
using domain::SessionState;
using testing::Eventually;
using testing::Gate;
using testing::Readable;
using testing::HeldRecognizers;
using testing::RecognizerScript;
using testing::Rig;
using testing::SegmentDraft;
using testing::TextDraft;
using testing::Tone;
using ::testing::ElementsAre;

// Three frames give three drafts, and the second repeats the first. An unchanged draft is not
// shown again, so three frames lead to two draft events, revisions 1 and 2, and the final text
// becomes revision 3.
RecognizerScript HelloWorld() {
  RecognizerScript s;
  s.partials = {TextDraft("hello"), TextDraft("hello"), TextDraft("hello world")};
  s.final_draft = TextDraft("hello world");
  return s;
}

Options AutoCommit() {
  Options o;
  o.AutoCommit = true;
  return o;
}

// Starts a dictation and waits until it captures.
void StartCapturing(Rig& rig, const domain::TranslationLanguage& language = {}) {
  // Uses the coordinator stored in the rig, so rig.Make has to come first.
  rig.coordinator->StartShortcut(language);
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  // Busy() at 0 is accepted as well, so a dictation that has already ended does not keep the
  // helper waiting for a microphone that will not run again.
  ASSERT_TRUE(Eventually([&] { return rig.coordinator->Busy() == 0 || rig.audio->Running(); }));
}

// Matches the whole text of a draft event, not a part of it. Waiting for "hello world" therefore
// also means that all three frames of the script have been taken.
bool WaitForText(Rig& rig, const std::string& text) {
  return rig.events.WaitFor([&](const Event& e) {
    return e.Envelope.Kind == EventKind::kDraftReplaced && e.Text == text;
  });
}

// Gives nullopt when no such event was recorded. Callers that dereference the result directly
// first wait for an event of that kind.
std::optional<Event> Last(Rig& rig, const EventKind& kind) {
  auto all = rig.events.Of(kind);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Construction is refused when a needed port is absent, so the fault shows up before a dictation
// starts. Audio, recognizers and ids are needed in any setup; the targets and the input only when
// text is committed automatically.
TEST(CoordinatorNew, RefusesMissingAdapters) {
  struct Case {
    const char* name;
    std::function<void(Dependencies&, Options&)> change;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"no audio", [](Dependencies& d, Options&) { d.Audio = nullptr; },
       "audio, recognizer and id adapters are required"},
      {"no recognizers", [](Dependencies& d, Options&) { d.Recognizers = nullptr; },
       "audio, recognizer and id adapters are required"},
      {"no ids", [](Dependencies& d, Options&) { d.NewID = nullptr; },
       "audio, recognizer and id adapters are required"},
      {"auto commit without targets",
       [](Dependencies& d, Options& o) {
         o.AutoCommit = true;
         d.Targets = nullptr;
       },
       "auto commit requires target adapters"},
      {"auto commit without input",
       [](Dependencies& d, Options& o) {
         o.AutoCommit = true;
         d.Input = nullptr;
       },
       "auto commit requires target adapters"},
  };
  for (const auto& c : cases) {
    Rig rig(HelloWorld());
    Dependencies deps = rig.Deps();
    Options opts;
    c.change(deps, opts);
    auto made = NewCoordinator(deps, opts);
    ASSERT_FALSE(made) << c.name;
    // The coded error is looked up inside the returned one, since it may be wrapped. The null
    // check has to be an ASSERT because the next lines dereference it.
    const auto* e = support::FindIn<domain::Error>(made.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), ErrorCode::kContractUnsupported) << c.name;
    EXPECT_EQ(e->Detail(), c.detail) << c.name;
  }
  // The same two ports that the table above could not do without are absent here. Only AutoCommit
  // differs, which shows that the check depends on that option.
  Rig rig(HelloWorld());
  Dependencies deps = rig.Deps();
  deps.Targets = nullptr;
  deps.Input = nullptr;
  EXPECT_TRUE(NewCoordinator(deps, Options{}));  // review without automatic commit needs no target
}

// start -> frames -> drafts -> stop -> final text -> commit, through every port.
TEST(CoordinatorEndToEnd, DictatesPolishesAndCommits) {
  Rig rig(HelloWorld());
  Options opts = AutoCommit();
  opts.Correction = true;
  opts.Hotwords = [] { return std::vector<std::string>{"Tovami"}; };
  // Learning must return true for the committed text to be tracked in the field, which the edits
  // checks near the end rely on.
  opts.Learning = [] { return true; };
  opts.Rewrite = [] {
    RewritePolicy p;
    p.Enabled = true;
    p.Scene = domain::Scene::kWork;
    p.Context.History = true;
    p.Context.Cursor = true;
    return p;
  };
  rig.target->snapshot.Application = "slack.exe";
  rig.target->context = Readable("", "Dear team,", "", "", 0);
  rig.rewriter->answer = "Hello, world!";
  Coordinator& c = rig.Make(rig.Deps(), opts);

  StartCapturing(rig);
  // Play reports the number of frames delivered: 480 / 160 = 3.
  EXPECT_EQ(rig.audio->Play(Tone(480)), 3);
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  EXPECT_EQ(c.Snapshot().Draft, "hello world");
  EXPECT_TRUE(c.Snapshot().Active);
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));

  auto events = rig.events.All();
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps, so a listener can tell from them whether it
    // missed an event.
    EXPECT_EQ(events[i].Envelope.Sequence, i + 1);
    EXPECT_EQ(events[i].Envelope.Version, 1);
    EXPECT_EQ(events[i].Envelope.Identity, (contracts::Identity{"s1", 1}));
    if (i > 0) {
      EXPECT_GE(events[i].AtMs, events[i - 1].AtMs);
    }
    // Kind and state are joined so that one list checks the order of events together with the
    // state they report. Level events carry no state, hence the bare "audio_level:".
    kinds.push_back(events[i].Envelope.Kind.Text() + ":" + events[i].State.Text());
  }
  // The second level event is followed directly by the third, because the repeated "hello"
  // produces no draft. The rewrite is announced while finalizing, and reviewing is passed through
  // even with automatic commit.
  EXPECT_THAT(kinds, ElementsAre("session_state:preparing", "session_state:capturing",
                                 "audio_level:", "draft_replaced:capturing", "audio_level:",
                                 "audio_level:", "draft_replaced:capturing",
                                 "session_state:finalizing", "rewrite_started:finalizing",
                                 "correction_ready:reviewing", "session_state:committing",
                                 "commit_result:completed"));
  // No text exists yet, so the revision is 0. The two drafts take it to 1 and 2 and the final text
  // to 3, and the commit names the same revision as the text it delivers.
  EXPECT_EQ(events[0].Envelope.Revision, 0u);
  EXPECT_EQ(events[2].Level, 1.0f);

  auto ready = *Last(rig, EventKind::kCorrectionReady);
  EXPECT_EQ(ready.Envelope.Revision, 3u);
  // Raw and Source keep the recognised words; only Text takes the rewriter's answer.
  EXPECT_EQ(ready.Raw, "hello world");
  EXPECT_EQ(ready.Source, "hello world");
  EXPECT_EQ(ready.Rewrite, "accepted");
  EXPECT_EQ(ready.Scene, "work");
  EXPECT_EQ(ready.Text, "Hello, world!");
  auto result = *Last(rig, EventKind::kCommitResult);
  EXPECT_EQ(result.Outcome, CommitOutcome::kApplied);
  EXPECT_EQ(result.Text, "Hello, world!");
  EXPECT_EQ(result.Envelope.Revision, 3u);

  auto commits = rig.target->Commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].Text, "Hello, world!");
  EXPECT_EQ(commits[0].SourceRevision, 3u);
  EXPECT_EQ(commits[0].Target, "field-s1");
  auto requests = rig.rewriter->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Text, "hello world");
  EXPECT_EQ(requests[0].Scene, "work");
  EXPECT_EQ(requests[0].Context.Before, "Dear team,");
  EXPECT_FALSE(requests[0].Prefill);
  EXPECT_EQ(rig.recognizers->Hotwords(), std::vector<std::string>{"Tovami"});
  EXPECT_EQ(rig.recognizers->Closes(), 1);
  EXPECT_EQ(rig.rewriter->Ends(), 1);
  EXPECT_EQ(rig.audio->Stops(), 1);
  EXPECT_THAT(rig.edits->Tracked(), ElementsAre("Hello, world!"));
  EXPECT_EQ(rig.edits->Settles(), 1);
  // The history is keyed by the application of the captured target and receives the committed
  // text, not the transcript.
  EXPECT_EQ(rig.history->Items()["slack.exe"], std::vector<std::string>{"Hello, world!"});
  EXPECT_EQ(rig.target->Releases(), 1);  // by the watch
  EXPECT_EQ(rig.finalizer->Requests().size(), 1u);  // whole-utterance pass
  // Without segment refinement the finalizer gets the whole utterance, 3 x 160 = 480 samples, in a
  // single request.
  EXPECT_EQ(rig.finalizer->SampleCounts()[0], 480u);

  std::vector<std::string> stages;
  for (const auto& d : rig.diagnostics->All()) stages.push_back(d.Stage);
  // A superset check: the steps must be diagnosed, but neither their order nor extra stages matter
  // here.
  EXPECT_THAT(stages, ::testing::IsSupersetOf({"recognizer_create", "audio_start", "target_capture",
                                               "context_read", "recognizer_finish",
                                               "acoustic_finalize", "rewrite_final",
                                               "target_commit"}));
  auto snap = c.Snapshot();
  EXPECT_EQ(snap.State, SessionState::kCompleted);
  EXPECT_EQ(snap.Final, "Hello, world!");
  EXPECT_FALSE(snap.Active);
}

// A second start is answered with an error, but that error belongs to the running dictation: it
// has its identity, its state and its next sequence number, 3 after preparing and capturing. The
// running dictation stays in capturing and no second recognizer is made.
TEST(CoordinatorStart, BusyStartLeavesTheLiveDictationAlone) {
  Rig rig(HelloWorld());
  Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
  StartCapturing(rig);
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  auto busy = *Last(rig, EventKind::kError);
  EXPECT_EQ(busy.Error, ErrorCode::kSessionBusy);
  EXPECT_EQ(busy.State, SessionState::kCapturing);
  EXPECT_EQ(busy.Envelope.Identity, (contracts::Identity{"s1", 1}));
  EXPECT_EQ(busy.Envelope.Sequence, 3u);  // the busy dictation's next number
  EXPECT_EQ(c.Snapshot().State, SessionState::kCapturing);
  EXPECT_EQ(rig.recognizers->Made(), 1);
}

TEST(CoordinatorStart, MaintenanceAndRefusedIdsEmitNothing) {
  Rig rig(HelloWorld());
  Dependencies deps = rig.Deps();
  int calls = 0;
  // The first call returns an empty id and the second "id2". The ids seen later therefore also
  // reveal how often an id was asked for.
  deps.NewID = [&calls] { return ++calls == 1 ? std::string() : "id" + std::to_string(calls); };
  Coordinator& c = rig.Make(deps, Options{});

  auto grant = c.TryMaintenance();
  ASSERT_TRUE(grant.granted);
  // The grant is exclusive: a second request fails until the first one is released, and a start
  // made meanwhile is dropped without an event.
  EXPECT_FALSE(c.TryMaintenance().granted);
  c.Start();
  EXPECT_TRUE(rig.events.All().empty());
  grant.release();
  // A second release must have no effect, so a holder may release explicitly and again on its way
  // out.
  grant.release();

  c.Start();  // the empty id: nothing, but the generation was used
  EXPECT_TRUE(rig.events.All().empty());
  c.Start();
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  // Generation 2 with "id2" proves two things: the start refused for maintenance used up neither
  // an id nor a generation, and the start with the empty id used up both.
  EXPECT_EQ(rig.events.All()[0].Envelope.Identity, (contracts::Identity{"id2", 2}));
  EXPECT_FALSE(c.TryMaintenance().granted);  // a dictation is live
}

// Toggle depends on the state: it starts when nothing is live, stops while capturing, and starts
// again after the dictation has completed. The last start is recognised by generation 2, since a
// wait by state could match events of the first dictation.
TEST(CoordinatorStart, ToggleStopsCapturingAndStartsAfterwards) {
  Rig rig(HelloWorld());
  Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
  c.Toggle();
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  c.Toggle();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  c.Toggle();
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) { return e.Envelope.Identity.Generation == 2; }));
  EXPECT_EQ(c.Snapshot().Identity, (contracts::Identity{"s2", 2}));
}

// The language is checked before any port is used, so no recognizer is made. The only
// session_state event is "preparing", because the failure travels in the error event and shows in
// the snapshot.
TEST(CoordinatorStart, UnknownTranslationTargetFails) {
  Rig rig(HelloWorld());
  Coordinator& c = rig.Make(rig.Deps(), Options{});
  c.StartShortcut(domain::TranslationLanguage("xx"));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  EXPECT_EQ(rig.events.States(), std::vector<std::string>{"preparing"});
  auto err = *Last(rig, EventKind::kError);
  EXPECT_EQ(err.Error, ErrorCode::kContractUnsupported);
  EXPECT_EQ(err.Detail, "unknown translation target");
  EXPECT_EQ(c.Snapshot().State, SessionState::kFailed);
  EXPECT_EQ(rig.recognizers->Made(), 0);
}

// An empty language given to StartTranslation means English. StartShortcut with an empty language,
// as used elsewhere here, is a plain dictation.
TEST(CoordinatorStart, TranslationDefaultsToEnglish) {
  Rig rig(HelloWorld());
  Coordinator& c = rig.Make(rig.Deps(), Options{});
  c.StartTranslation({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
  ASSERT_EQ(rig.rewriter->Requests().size(), 1u);
  EXPECT_EQ(rig.rewriter->Requests()[0].TargetLanguage, domain::TranslationLanguage("en"));
  EXPECT_EQ(c.Snapshot().State, SessionState::kReviewing);  // no automatic commit
}

// Each row fails one step of the preparation. An error without a code gets the code that fits its
// step and an empty detail, while a coded error keeps both. The two counters show how far the
// start had come and what had to be undone.
TEST(CoordinatorPrepare, FailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(Rig&, Options&)> setup;
    ErrorCode code;
    std::string detail;
    // 0 and 0 means the recognizer failed before the microphone was touched, 1 and 0 that the
    // start was tried but gave no stream, and 1 and 1 that a running stream had to be stopped.
    int audio_starts;
    int audio_stops;
  };
  const std::vector<Case> cases = {
      {"recognizer", [](Rig& r, Options&) { r.recognizers->create_error = support::NewError("x"); },
       ErrorCode::kModelMissing, "", 0, 0},
      {"recognizer coded",
       [](Rig& r, Options&) { r.recognizers->create_error = domain::Fail(ErrorCode::kModelUnsupported, "old model"); },
       ErrorCode::kModelUnsupported, "old model", 0, 0},
      {"microphone", [](Rig& r, Options&) { r.audio->start_error = support::NewError("busy"); },
       ErrorCode::kDeviceUnavailable, "", 1, 0},
      {"capture", [](Rig& r, Options&) { r.target->capture_error = support::NewError("denied"); },
       ErrorCode::kPermissionDenied, "", 1, 1},
      {"secure field", [](Rig& r, Options&) { r.target->snapshot.Sensitive = true; },
       ErrorCode::kSecureFieldBlocked, "", 1, 1},
  };
  for (const auto& c : cases) {
    Rig rig(HelloWorld());
    // Automatic commit is needed here because only then is a target captured, which the last two
    // rows depend on.
    Options opts = AutoCommit();
    c.setup(rig, opts);
    Coordinator& co = rig.Make(rig.Deps(), opts);
    co.StartShortcut({});
    ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError)) << c.name;
    auto err = *Last(rig, EventKind::kError);
    EXPECT_EQ(err.Error, c.code) << c.name;
    EXPECT_EQ(err.Detail, c.detail) << c.name;
    EXPECT_EQ(err.State, SessionState::kFailed) << c.name;
    // The cleanup may still be running when the error event arrives, so the counters below are
    // read only after the tasks have ended.
    ASSERT_TRUE(Eventually([&] { return co.Busy() == 0; })) << c.name;
    EXPECT_EQ(rig.audio->Starts(), c.audio_starts) << c.name;
    EXPECT_EQ(rig.audio->Stops(), c.audio_stops) << c.name;  // a running microphone is stopped
    // However the preparation fails, recognizers made and recognizers closed must balance.
    EXPECT_EQ(rig.recognizers->Closes(), rig.recognizers->Made()) << c.name;
  }
}

// With the input method the target is captured before the microphone starts, so a failed capture
// means that no sound was ever recorded. The recognizer already exists by then and has to be
// closed, and the ordinary target port is not asked at all.
TEST(CoordinatorPrepare, InputMethodCapturesBeforeTheMicrophone) {
  Rig rig(HelloWorld());
  rig.ime->capture_error = domain::Fail(ErrorCode::kTargetChanged, "gone");
  Dependencies deps = rig.Deps();
  deps.SelectMode = [] { return InputMode::kSystemIme; };
  Coordinator& c = rig.Make(deps, AutoCommit());
  c.Start();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  EXPECT_EQ(Last(rig, EventKind::kError)->Error, ErrorCode::kTargetChanged);
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_EQ(rig.audio->Starts(), 0);
  EXPECT_EQ(rig.recognizers->Closes(), 1);
  EXPECT_EQ(rig.target->Captures(), 0);
}

TEST(CoordinatorPrepare, CancelWhileTheMicrophoneStarts) {
  Rig rig(HelloWorld());
  Gate gate;
  // Keeps the microphone's start from returning, so that the cancel arrives in the middle of the
  // preparation.
  rig.audio->start_gate = &gate;
  Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kPreparing));
  ASSERT_TRUE(Eventually([&] { return rig.recognizers->Made() == 1; }));
  c.Stop();  // no effect while preparing
  // Stop and Toggle differ while preparing: the first is ignored, the second cancels. The state
  // list below, with only "preparing" and "cancelled", confirms it.
  c.Toggle();  // cancels while preparing
  // The device finishes its start only after the cancel. The stream it then hands over belongs to
  // a dictation that is over, and it must be stopped instead of being left running.
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_EQ(rig.events.States(), (std::vector<std::string>{"preparing", "cancelled"}));
  EXPECT_EQ(rig.recognizers->Closes(), 1);
  EXPECT_EQ(rig.recognizers->Accepted(), 0);
  EXPECT_LE(rig.audio->Starts() - rig.audio->Stops(), 0);  // started late, then stopped
  EXPECT_FALSE(rig.audio->Running());
}

// One frame is held by the blocked pump and 256 wait in the queue, so 257 are taken without an
// error and the 258th overflows. A gap in the sound cannot be repaired, so the whole dictation
// fails.
TEST(CoordinatorPump, OverflowAtTheQueueLimitFailsOnce) {
  RecognizerScript script = HelloWorld();
  Gate stuck;
  script.accept_gate = &stuck;
  Rig rig(script);
  Coordinator& c = rig.Make(rig.Deps(), Options{});
  StartCapturing(rig);
  // The pump takes the first frame and blocks in Accept; 256 more fill the queue.
  ASSERT_TRUE(rig.audio->Push(Tone(160)));
  // The level event shows that the pump has taken the first frame out of the queue. Without this
  // wait that frame could still occupy a place, and the 256 pushes below would be one too many.
  ASSERT_TRUE(Eventually([&] { return rig.events.Of(EventKind::kAudioLevel).size() == 1; }));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(rig.audio->Push(Tone(160)));
  EXPECT_TRUE(rig.events.Of(EventKind::kError).empty());
  // The next frame overflows; later ones are dropped (until the microphone stops).
  for (int i = 0; i < 20; ++i) rig.audio->Push(Tone(160));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  // The error was reported while the recognizer was still stuck. Only now can the pump return,
  // close the recognizer and let Busy() reach 0.
  stuck.Open();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  auto errors = rig.events.Of(EventKind::kError);
  // Several more frames were pushed after the overflow, yet the failure is reported once and the
  // microphone is stopped once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error, ErrorCode::kAudioDiscontinuity);
  EXPECT_EQ(errors[0].Detail, "");
  EXPECT_EQ(rig.audio->Stops(), 1);
  EXPECT_EQ(rig.recognizers->Closes(), 1);
  EXPECT_EQ(c.Snapshot().Failure, ErrorCode::kAudioDiscontinuity);
}

// The limit of 320 samples is reached by the second frame of 160. The dictation then ends as after
// a stop: it is finalized and reaches review with its text, without an error and without a call to
// Stop.
TEST(CoordinatorPump, AudioLimitStopsLikeARelease) {
  Rig rig(HelloWorld());
  Options opts;
  opts.MaxAudio = std::chrono::milliseconds(20);  // 320 samples at 16 kHz
  Coordinator& c = rig.Make(rig.Deps(), opts);
  StartCapturing(rig);
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
  EXPECT_EQ(Last(rig, EventKind::kCorrectionReady)->Text, "hello world");
  EXPECT_EQ(c.Snapshot().State, SessionState::kReviewing);
  EXPECT_EQ(rig.audio->Stops(), 1);
  // The third frame may or may not have been accepted when the limit takes effect, so only the two
  // that reach it are required.
  EXPECT_GE(rig.recognizers->Accepted(), 2);
}

TEST(CoordinatorPump, DiscontinuityAndUnchangedDrafts) {
  RecognizerScript script;
  script.partials = {TextDraft("same")};
  Rig rig(script);
  Coordinator& c = rig.Make(rig.Deps(), Options{});
  StartCapturing(rig);
  rig.audio->Play(Tone(640));
  // Four level events prove that all four frames went through the pump, so the single draft
  // counted next is no accident of timing.
  ASSERT_TRUE(Eventually([&] { return rig.events.Of(EventKind::kAudioLevel).size() == 4; }));
  EXPECT_EQ(rig.events.Of(EventKind::kDraftReplaced).size(), 1u);
  // An empty frame marked as discontinuous fails the dictation although it brings no samples. The
  // error still carries the last draft, so the words recognised so far are not lost from view.
  rig.audio->Push({}, true);
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  EXPECT_EQ(Last(rig, EventKind::kError)->Error, ErrorCode::kAudioDiscontinuity);
  EXPECT_EQ(Last(rig, EventKind::kError)->Text, "same");
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_FALSE(rig.audio->Running());
}

// A draft goes to the input method's composition before it is announced. When that update fails,
// no draft event may follow, or listeners would show text that the field does not have. The
// started composition is cancelled once.
TEST(CoordinatorPump, FailedCompositionUpdateShowsNothing) {
  Rig rig(HelloWorld());
  rig.ime->update_error = support::NewError("caret moved");
  Dependencies deps = rig.Deps();
  deps.SelectMode = [] { return InputMode::kSystemIme; };
  Coordinator& c = rig.Make(deps, AutoCommit());
  c.Start();
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Play(Tone(160));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  EXPECT_EQ(Last(rig, EventKind::kError)->Error, ErrorCode::kTargetChanged);
  EXPECT_TRUE(rig.events.Of(EventKind::kDraftReplaced).empty());
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_EQ(rig.ime->Cancels(), 1);
  ASSERT_EQ(rig.ime->Updates().size(), 1u);
  EXPECT_EQ(rig.ime->Updates()[0].Revision, 1u);
}

// The input method's dictation: its target is captured first, drafts go to its composition
// with increasing revisions, the text goes to its input, and a composition is never watched.
TEST(CoordinatorInputMethod, ComposesAndCommitsThroughTheInputMethod) {
  Rig rig(HelloWorld());
  rig.ime->snapshot.Application = "notepad.exe";
  Dependencies deps = rig.Deps();
  deps.SelectMode = [] { return InputMode::kSystemIme; };
  // Learning is on here, so the empty list of tracked edits below comes from the mode and not from
  // a disabled option.
  Options opts = AutoCommit();
  opts.Learning = [] { return true; };
  Coordinator& c = rig.Make(deps, opts);
  c.Start();
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  EXPECT_EQ(rig.ime->Captures(), 1);
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  std::vector<std::uint64_t> revisions;
  for (const auto& d : rig.ime->Updates()) {
    revisions.push_back(d.Revision);
    EXPECT_EQ(d.Identity, (contracts::Identity{"s1", 1}));
  }
  // Two visible drafts give revisions 1 and 2, and the commit has revision 3 for the final text.
  // The increasing numbers let the input method tell a newer text from an older one.
  EXPECT_THAT(revisions, ElementsAre(1u, 2u));
  ASSERT_EQ(rig.ime->Commits().size(), 1u);
  EXPECT_EQ(rig.ime->Commits()[0].SourceRevision, 3u);
  EXPECT_TRUE(rig.target->Commits().empty());
  EXPECT_EQ(rig.target->Captures(), 0);
  EXPECT_TRUE(rig.edits->Tracked().empty());
  // A composition that ended in a commit must not be cancelled as well.
  EXPECT_EQ(rig.ime->Cancels(), 0);
  EXPECT_EQ(c.Snapshot().Mode, InputMode::kSystemIme);

  // The next one is cancelled for the input method's sake: its composition goes away.
  c.Toggle();
  // Waits by generation: the recorded events still include the first dictation's capturing state,
  // which a wait by state alone would accept.
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) {
    return e.Envelope.Identity.Generation == 2 && e.State == SessionState::kCapturing;
  }));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  c.CancelMode(InputMode::kSystemIme);
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_EQ(c.Snapshot().State, SessionState::kCancelled);
  EXPECT_EQ(rig.ime->Cancels(), 1);
  EXPECT_FALSE(rig.audio->Running());
}

// A cancel while capturing ends the dictation without finalizing it: no correction event and no
// commit, but the recognizer, the microphone and the rewriter are each ended once. The rewriter's
// end is due even though no rewrite was requested.
TEST(CoordinatorCancel, CancelDuringCaptureDropsTheRest) {
  Rig rig(HelloWorld());
  Options opts = AutoCommit();
  opts.Rewrite = [] {
    RewritePolicy p;
    p.Enabled = true;
    return p;
  };
  Coordinator& c = rig.Make(rig.Deps(), opts);
  StartCapturing(rig);
  rig.audio->Play(Tone(160));
  ASSERT_TRUE(WaitForText(rig, "hello"));
  // CancelMode only acts on a dictation of the mode it names. This one belongs to the ordinary
  // target, so it keeps capturing.
  c.CancelMode(InputMode::kSystemIme);  // another mode: nothing
  EXPECT_EQ(c.Snapshot().State, SessionState::kCapturing);
  c.Cancel();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  EXPECT_EQ(rig.events.States(), (std::vector<std::string>{"preparing", "capturing", "cancelled"}));
  EXPECT_TRUE(rig.events.Of(EventKind::kCorrectionReady).empty());
  EXPECT_EQ(rig.recognizers->Closes(), 1);
  EXPECT_EQ(rig.rewriter->Ends(), 1);
  EXPECT_EQ(rig.audio->Stops(), 1);
  EXPECT_TRUE(rig.target->Commits().empty());
  // The cancel used a generation: the next dictation has generation 3.
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) { return e.Envelope.Identity.SessionID == "s2"; }));
  // The new session is "s2" but its generation is 3, so generations cannot be used to count
  // dictations.
  EXPECT_EQ(rig.events.All().back().Envelope.Identity.Generation, 3u);
}

// A capture device keeps its feed, and with it the sink, until its stream goes.
class KeepingAudio : public ports::AudioCapture {
 public:
  explicit KeepingAudio(std::shared_ptr<testing::PlayingAudio> inner) : inner_(std::move(inner)) {}
  // Passes a copy of the sink to the inner device and keeps the other in the returned wrapper. The
  // fake thereby holds the sink as long as the stream object lives, even after Stop.
  support::Result<std::shared_ptr<ports::AudioStream>> Start(const support::Context& ctx,
                                                             const contracts::Identity& identity,
                                                             ports::FrameSink sink) override {
    auto inner = inner_->Start(ctx, identity, sink);
    if (!inner) return inner;
    auto stream = std::make_shared<Stream>(std::move(*inner), std::move(sink));
    std::lock_guard lock(mu_);
    // Only a weak reference is stored, so this list can observe the lifetime of a stream without
    // prolonging it.
    streams_.push_back(stream);
    return std::shared_ptr<ports::AudioStream>(stream);
  }
  // Streams still owned by someone.
  int Alive() {
    // Counts the streams that have not expired, under the lock because Start adds to the list from
    // the coordinator's side.
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : streams_) n += s.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Stream : ports::AudioStream {
    Stream(std::shared_ptr<ports::AudioStream> inner, ports::FrameSink sink)
        : inner(std::move(inner)), sink(std::move(sink)) {}
    // Stops the inner stream but deliberately leaves the sink in place. It goes only when the last
    // owner drops this object.
    support::Err Stop() override { return inner->Stop(); }
    std::shared_ptr<ports::AudioStream> inner;
    ports::FrameSink sink;
  };
  std::shared_ptr<testing::PlayingAudio> inner_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Stream>> streams_;
};

TEST(CoordinatorLifetime, AnEndedDictationIsFreedWhileItsDeviceKeepsTheSink) {
  // Both endings are tried. The record of a dictation holds its stream, and the stream holds the
  // sink; if the sink in turn owned the record, the three would keep each other alive after the
  // dictation had ended.
  const std::vector<std::pair<const char*, bool>> endings = {{"committed", true}, {"cancelled", false}};
  for (const auto& [name, commit] : endings) {
    Rig rig(HelloWorld());
    auto audio = std::make_shared<KeepingAudio>(rig.audio);
    Dependencies deps = rig.Deps();
    deps.Audio = audio;
    Coordinator& c = rig.Make(deps, AutoCommit());
    StartCapturing(rig);
    rig.audio->Play(Tone(480));
    ASSERT_TRUE(WaitForText(rig, "hello world")) << name;
    if (commit) {
      c.Stop();
      ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult)) << name;
    } else {
      c.Cancel();
    }
    ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; })) << name;
    // A second dictation replaces the first one, which nothing but its own stream held.
    c.StartShortcut({});
    ASSERT_TRUE(rig.events.WaitFor([](const Event& e) {
      return e.Envelope.Identity.SessionID == "s2" && e.State == SessionState::kCapturing;
    })) << name;
    // One stream is left, the second dictation's. A count of 2 would mean that the first record
    // was still held by its own sink.
    EXPECT_EQ(audio->Alive(), 1) << name;
    rig.coordinator.reset();
    // Destroying the coordinator frees the last record too, so no stream outlives it.
    EXPECT_EQ(audio->Alive(), 0) << name;
  }
}

TEST(CoordinatorLifetime, CloseEndsAFinalizingDictationAndWaitsForItsTasks) {
  Rig rig(HelloWorld());
  auto held = std::make_shared<HeldRecognizers>();
  Dependencies deps = rig.Deps();
  deps.Recognizers = held;
  Coordinator& c = rig.Make(deps, AutoCommit());
  StartCapturing(rig);
  c.Stop();
  // The recognizer is now inside its final step, which it holds open. Close therefore meets a
  // dictation that is finalizing, with a task that is still at work.
  ASSERT_TRUE(Eventually([&] { return held->finishing.load(); }));
  EXPECT_FALSE(held->closed);
  // Close cancels the dictation and returns only after its tasks have ended, so the ports can be
  // taken down afterwards. The checks below need no further waiting for that reason.
  c.Close();
  // Returned only once the pump had closed its recognizer and every task had ended.
  EXPECT_TRUE(held->closed);
  EXPECT_EQ(c.Busy(), 0);
  EXPECT_EQ(c.Snapshot().State, SessionState::kCancelled);
  EXPECT_TRUE(rig.target->Commits().empty());
  // Nothing starts afterwards.
  c.StartShortcut({});
  c.Toggle();
  EXPECT_FALSE(c.Snapshot().Active);
  // The count is still 1 from the first dictation: after Close, neither a start nor a toggle
  // reaches the microphone.
  EXPECT_EQ(rig.audio->Starts(), 1);
}

TEST(CoordinatorDeliver, BlankTextFailsWithNoSpeech) {
  RecognizerScript script;
  script.partials = {TextDraft("  ")};
  // A space, a line break and an ideographic space: all of it is Unicode white space, so the text
  // counts as blank. The dictation fails with kNoSpeech, commits nothing and reports an empty text
  // instead of the white space.
  script.final_draft = TextDraft(" \n\u3000");
  Rig rig(script);
  Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
  StartCapturing(rig);
  rig.audio->Play(Tone(160));
  ASSERT_TRUE(Eventually([&] { return rig.recognizers->Accepted() == 1; }));
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  auto err = *Last(rig, EventKind::kError);
  EXPECT_EQ(err.Error, ErrorCode::kNoSpeech);
  EXPECT_EQ(err.Text, "");
  EXPECT_EQ(err.Detail, "");
  EXPECT_TRUE(rig.target->Commits().empty());
}

// Commit outcomes and what follows each: the dictation's end, the field watch, the history.
TEST(CoordinatorCommit, Outcomes) {
  struct Case {
    const char* name;
    CommitOutcome outcome;
    ErrorCode failure;
    support::Err error;
    SessionState end;
    ErrorCode code;
    // Whether the field is watched and whether the text is remembered are decided separately. An
    // unknown outcome is watched but not remembered, because the text may or may not have arrived;
    // a copied text is neither, as it did not go into the field.
    std::size_t tracked;
    std::size_t remembered;
  };
  const std::vector<Case> cases = {
      {"applied", CommitOutcome::kApplied, {}, nullptr, SessionState::kCompleted, {}, 1, 1},
      {"copied", CommitOutcome::kCopied, {}, nullptr, SessionState::kCompleted, {}, 0, 0},
      {"unknown", CommitOutcome::kUnknown, {}, nullptr, SessionState::kCompleted, {}, 1, 0},
      {"not applied", CommitOutcome::kNotApplied, ErrorCode::kClipboardUnavailable, nullptr,
       SessionState::kFailed, ErrorCode::kClipboardUnavailable, 0, 0},
      {"error", CommitOutcome::kApplied, {}, support::NewError("no window"), SessionState::kFailed,
       ErrorCode::kTargetUnsupported, 0, 0},
  };
  for (const auto& k : cases) {
    Rig rig(HelloWorld());
    rig.target->outcome = k.outcome;
    rig.target->failure = k.failure;
    rig.target->commit_error = k.error;
    rig.target->snapshot.Application = "notes.exe";
    Options opts;
    opts.Learning = [] { return true; };
    // The history is written only where the policy uses it, so the option is switched on to let
    // the "applied" row expect one entry.
    opts.Rewrite = [] {
      RewritePolicy p;
      p.Enabled = true;
      p.Context.History = true;
      return p;
    };
    opts.AutoCommit = true;
    Coordinator& c = rig.Make(rig.Deps(), opts);
    StartCapturing(rig);
    rig.audio->Play(Tone(480));
    ASSERT_TRUE(WaitForText(rig, "hello world")) << k.name;
    c.Stop();
    // A failed commit is reported by the commit event as well, with the failed state and a code,
    // so this wait suits all the rows.
    ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult)) << k.name;
    ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; })) << k.name;
    auto result = *Last(rig, EventKind::kCommitResult);
    EXPECT_EQ(result.State, k.end) << k.name;
    EXPECT_EQ(result.Error, k.code) << k.name;
    EXPECT_EQ(result.Text, "hello world") << k.name;
    if (k.end == SessionState::kFailed) {
      // In the "error" row the port's outcome says applied while an error is returned. The error
      // wins, and the event must not claim that the text was inserted.
      EXPECT_EQ(result.Outcome, CommitOutcome::kNotApplied) << k.name;
    }
    EXPECT_EQ(rig.edits->Tracked().size(), k.tracked) << k.name;
    EXPECT_EQ(rig.target->Releases(), 1) << k.name;  // by the watch, or right after the commit
    EXPECT_EQ(rig.history->Items()["notes.exe"].size(), k.remembered) << k.name;
    // The dictation has ended by now, so committing a review does nothing. A second commit would
    // insert the text twice.
    c.CommitReviewed();
    EXPECT_EQ(rig.target->Commits().size(), 1u) << k.name;
  }
}

TEST(CoordinatorCommit, ReviewWithoutTargetIsNeverCommitted) {
  Rig rig(HelloWorld());
  Coordinator& review = rig.Make(rig.Deps(), Options{});
  review.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  review.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
  // Without automatic commit no target was captured: the review cannot be committed.
  review.CommitReviewed();
  EXPECT_TRUE(rig.target->Commits().empty());
  // Toggle neither stops nor restarts a dictation in review. It reports that the session is busy,
  // and Cancel is what ends the review.
  review.Toggle();  // reviewing: busy
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  EXPECT_EQ(Last(rig, EventKind::kError)->Error, ErrorCode::kSessionBusy);
  review.Cancel();
  EXPECT_EQ(review.Snapshot().State, SessionState::kCancelled);
  review.CommitReviewed();
  EXPECT_TRUE(rig.target->Commits().empty());
}

// A cancel racing a commit: whichever wins, the dictation ends once and nothing is emitted
// after "cancelled".
TEST(CoordinatorCommit, CancelAgainstCommit) {
  for (int round = 0; round < 20; ++round) {
    Rig rig(HelloWorld());
    Gate gate;
    // In even rounds the gate holds the commit inside the port, so the cancel meets it halfway; in
    // odd rounds the two run freely. Repeating both gives either side a chance to win.
    if (round % 2 == 0) rig.target->commit_gate = &gate;
    Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
    StartCapturing(rig);
    rig.audio->Play(Tone(480));
    ASSERT_TRUE(WaitForText(rig, "hello world"));
    c.Stop();
    ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
    std::thread canceller([&] { c.Cancel(); });
    gate.Open();
    canceller.join();
    ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
    auto events = rig.events.All();
    auto cancelled = std::find_if(events.begin(), events.end(), [](const Event& e) {
      return e.State == SessionState::kCancelled;
    });
    auto results = rig.events.Of(EventKind::kCommitResult);
    if (cancelled != events.end()) {
      // "cancelled" has to be the last event, so a commit that returns after it must keep silent.
      // Without a cancelled event there must be exactly one result and a completed state.
      EXPECT_EQ(cancelled + 1, events.end()) << "round " << round;
      EXPECT_TRUE(results.empty());
      EXPECT_EQ(c.Snapshot().State, SessionState::kCancelled);
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(c.Snapshot().State, SessionState::kCompleted);
    }
    // A cancelled round may still show one commit at the port, because the cancel can come after
    // the text was handed over. Two would be wrong in any round.
    EXPECT_LE(rig.target->Commits().size(), 1u);
  }
}

TEST(CoordinatorEvents, ListenersReadSnapshotsAndUnsubscribe) {
  Rig rig(HelloWorld());
  Coordinator& c = rig.Make(rig.Deps(), AutoCommit());
  std::vector<std::string> seen;  // only touched under the event lock
  auto remove = c.Subscribe([&](Event e) {
    // Reads a snapshot from inside the listener. That would deadlock if events were delivered
    // while the lock needed by Snapshot was held.
    auto snap = c.Snapshot();
    seen.push_back(e.Envelope.Kind.Text() + "/" + snap.State.Text());
  });
  std::atomic<int> second{0};
  auto remove_second = c.Subscribe([&](Event) { ++second; });

  EXPECT_EQ(c.Snapshot().State, SessionState::kIdle);
  EXPECT_FALSE(c.Snapshot().Active);
  EXPECT_TRUE(c.Snapshot().Identity.SessionID.empty());
  StartCapturing(rig);
  // Reads snapshots on a second thread while drafts arrive, to exercise the locking between
  // readers and the pump.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) c.Snapshot();
  });
  rig.audio->Play(Tone(480));
  reader.join();
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  remove();
  // Unsubscribing twice must do no harm, and in particular must not remove the other listener,
  // which is checked next.
  remove();
  const int before = second.load();
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return second.load() > before; }));
  remove_second();
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "session_state/preparing");
  // The second dictation has already sent events, as the other counter shows. The last entry is
  // still the first dictation's commit, so the removed listener received nothing more.
  EXPECT_EQ(seen.back(), "commit_result/completed");
}

TEST(CoordinatorEvents, CancelledStepsAreDiagnosedAsCancelled) {
  Rig rig(HelloWorld());
  // The rewriter does not answer, so the dictation stays in its rewrite step until it is
  // cancelled.
  rig.rewriter->hang = true;
  Options opts;
  opts.Rewrite = [] {
    RewritePolicy p;
    p.Enabled = true;
    return p;
  };
  Coordinator& c = rig.Make(rig.Deps(), opts);
  StartCapturing(rig);
  rig.audio->Play(Tone(480));
  ASSERT_TRUE(WaitForText(rig, "hello world"));
  c.Stop();
  // Cancelling before this event could end the dictation ahead of the rewrite, and there would be
  // no rewrite diagnostic to look at.
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kRewriteStarted));
  c.Cancel();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  auto d = rig.diagnostics->Find("rewrite_final");
  ASSERT_TRUE(d);
  // A step cut short by the user is recorded as cancelled, with a reason of its own, so that it
  // does not pass for a fault of the rewriter. No fallback text is offered either.
  EXPECT_EQ(d->Failure, ErrorCode::kCancelled);
  EXPECT_EQ(d->Reason, "rewrite_cancelled");
  EXPECT_EQ(d->Identity, (contracts::Identity{"s1", 1}));
  EXPECT_TRUE(rig.events.Of(EventKind::kCorrectionReady).empty());
}

}  // namespace
}  // namespace tovami::application
