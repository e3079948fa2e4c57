/*
 * Drives a Coordinator through a Rig of scripted ports to check how it measures sound, turns a
 * finished transcript into a rewritten or fallback text, and refines segments while capture goes
 * on. A dictation test sets the recognizer's script, adjusts ports and options, makes the
 * coordinator, waits for capture, feeds 160-sample frames and then reads the recorded events and
 * requests. The work runs concurrently with the test, so steps are ordered by events, counters,
 * gates or a fake clock, and Busy() reaching 0 marks the point where final counts can be read.
 * Level, QuietCut and TermsForFinal are called directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "core/application/coordinator.h"
#include "core/application/testing/dictation_ports.h"
#include "core/domain/errors.h"

namespace tovami::application {
namespace {

using contracts::Event;
using contracts::EventKind;
using domain::ErrorCode;
using domain::SessionState;
using testing::Eventually;
using testing::Gate;
using testing::Readable;
using testing::RecognizerScript;
using testing::Rig;
using testing::SegmentDraft;
using testing::TextDraft;
using testing::Tone;
using ::testing::ElementsAre;

// The expected values lie on the line (dB + 60) / 50, cut off to 0..1. An amplitude of 0.1 is -20
// dB and gives 40 / 50 = 0.8, while 1.0 is 0 dB, where the line would give 1.2 and the result is
// 1. Empty and all-zero input must give 0 although their logarithm has no finite value.
TEST(CoordinatorLevel, MapsDecibelsLinearly) {
  EXPECT_EQ(Level({}), 0.0f);
  EXPECT_EQ(Level(std::vector<float>(160, 0.0f)), 0.0f);
  EXPECT_NEAR(Level(std::vector<float>(160, 0.1f)), 0.8f, 1e-5);
  EXPECT_NEAR(Level(std::vector<float>(160, -0.1f)), 0.8f, 1e-5);
  EXPECT_EQ(Level(std::vector<float>(160, 1.0f)), 1.0f);
  EXPECT_NEAR(Level(std::vector<float>(160, 0.01f)), 0.4f, 1e-5);  // -40 dB
}

// QuietCut takes the samples, a start, an end and the sample rate, and returns an index to cut at.
// When it finds no usable pause it returns the end it was given, so a caller gets a valid index in
// both cases.
TEST(CoordinatorQuietCut, FindsTheMiddleOfThePause) {
  const std::int64_t rate = 16000;
  std::vector<float> s = Tone(48000);
  // 200 ms of silence one second before the end.
  for (std::size_t i = 28800; i < 32000; ++i) s[i] = 0;
  // The silence covers 28800 up to 32000, and its middle is (28800 + 32000) / 2 = 30400. Cutting
  // in the middle leaves 100 ms of quiet on both sides, so neither piece loses the edge of a word.
  EXPECT_EQ(QuietCut(s, 0, s.size(), rate), 30400u);
  // The pause lies before the last 2.5 seconds: nothing to cut at.
  EXPECT_EQ(QuietCut(s, 0, 28000, rate), 28000u);
  // Under 100 ms of quiet is no pause.
  std::vector<float> short_pause = Tone(48000);
  // This gap is 1400 samples, or 87.5 ms at 16 kHz, just short of the 1600 samples that make 100
  // ms. The end, 48000, comes back unchanged.
  for (std::size_t i = 40000; i < 41400; ++i) short_pause[i] = 0;
  EXPECT_EQ(QuietCut(short_pause, 0, short_pause.size(), rate), 48000u);
  // Less than two windows (40 ms) after the previous cut.
  EXPECT_EQ(QuietCut(s, 47400, 48000, rate), 48000u);
  // A rate of 0 gives no length to a window or a pause, so the end is returned although the
  // samples do hold a silence.
  EXPECT_EQ(QuietCut(s, 0, 48000, 0), 48000u);
  // All silent: the first (and longest) quiet run is everything.
  std::vector<float> quiet(16000, 0.0f);
  // The quiet run reaches from 0 to 16000, which puts the cut at 8000 and not at either end.
  EXPECT_EQ(QuietCut(quiet, 0, 16000, rate), 8000u);
}

// The base policy for the polish tests: enabled, chat scene, everything else left at its default.
// Tests change the returned copy, so a setting made for one case does not reach the next.
RewritePolicy Polish() {
  RewritePolicy p;
  p.Enabled = true;
  p.Scene = domain::Scene::kChat;
  return p;
}

// Dictates "hello world" (three frames) with the given options, stops and waits until the
// dictation has ended or waits for review.
void Dictate(Rig& rig, Options opts, const std::function<void(Dependencies&)>& change = {}) {
  // `change` runs on the dependencies before the coordinator is made, which is the last moment a
  // port can still be swapped or set to null. The function returns void because the ASSERT macros
  // need that; a failed one leaves only this helper, and the calling test goes on to its own
  // checks.
  Dependencies deps = rig.Deps();
  if (change) change(deps);
  Coordinator& c = rig.Make(deps, std::move(opts));
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  // The capturing state alone is not enough to play sound: the test also waits until the fake
  // microphone reports that it runs, so that the frames have a stream to go to.
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Play(Tone(480));
  // 480 samples are three frames of 160. Stopping only after all three were accepted and a draft
  // was shown keeps the end of the dictation from racing its sound.
  ASSERT_TRUE(Eventually([&] { return rig.recognizers->Accepted() == 3; }));
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) { return e.Envelope.Kind == EventKind::kDraftReplaced; }));
  c.Stop();
  // An error ends this wait too, so a dictation that fails is seen at once and the caller's check
  // on the ready events reports it.
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) {
    return e.Envelope.Kind == EventKind::kCorrectionReady || e.Envelope.Kind == EventKind::kError;
  }));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
}

// A recognizer that shows `text` as its draft and gives the same text as its final result, so
// tests of the rewrite step know exactly what goes into it.
RecognizerScript Said(const std::string& text) {
  RecognizerScript s;
  s.partials = {TextDraft(text)};
  s.final_draft = TextDraft(text);
  return s;
}

// Each case breaks or shapes the rewriter in one way and names the verdict, the text and the
// detail expected in the correction event. An accepted answer is used in place of the transcript;
// with another verdict the rule-based cleanup of "um fine." supplies the text, so a failed polish
// still leaves "fine." to review.
TEST(CoordinatorRewrite, VerdictsAndFallback) {
  struct Case {
    const char* name;
    // The setup gets the policy and the dependencies by reference as well as the rig, since a case
    // may need a shorter time limit, another scene or no rewriter at all.
    std::function<void(Rig&, RewritePolicy&, Dependencies&)> setup;
    std::string verdict;
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"accepted", [](Rig& r, RewritePolicy&, Dependencies&) { r.rewriter->answer = "Um, fine."; },
       "accepted", "Um, fine.", ""},
      {"timeout",
       [](Rig& r, RewritePolicy& p, Dependencies&) {
         r.rewriter->hang = true;
         // The rewriter hangs, so only this limit ends the step; 30 ms keeps the case quick.
         p.Timeout = std::chrono::milliseconds(30);
       },
       "timeout", "fine.", "timeout"},
      // A polish that could not run for want of its model says so, as a translation does.
      {"no rewriter", [](Rig&, RewritePolicy&, Dependencies& d) { d.Rewriter = nullptr; },
       "unavailable", "fine.", "polish model missing"},
      {"no model",
       [](Rig& r, RewritePolicy&, Dependencies&) {
         // An error with the missing-model code gives the same detail as having no rewriter. The
         // difference is that the rewrite was begun here, so one kRewriteStarted event is still
         // expected. Errors without that code, as in the next two cases, leave the detail empty.
         r.rewriter->error = domain::WithDiagnostic(ErrorCode::kModelMissing, "setup", "worker_missing",
                                                    domain::Fail(ErrorCode::kModelMissing, "rewrite model not running"));
       },
       "unavailable", "fine.", "polish model missing"},
      {"error", [](Rig& r, RewritePolicy&, Dependencies&) { r.rewriter->error = support::NewError("offline"); },
       "unavailable", "fine.", ""},
      {"coded error",
       [](Rig& r, RewritePolicy&, Dependencies&) { r.rewriter->error = domain::Fail(ErrorCode::kPermissionDenied, "key"); },
       "unavailable", "fine.", ""},
      {"markup", [](Rig& r, RewritePolicy&, Dependencies&) { r.rewriter->answer = "<think>hm</think> Fine."; },
       "markup", "fine.", ""},
      {"truncated",
       [](Rig& r, RewritePolicy&, Dependencies&) {
         // The answer alone looks usable. The truncated flag is what makes the coordinator refuse
         // it, because half a sentence would silently drop the speaker's words.
         r.rewriter->answer = "Fine";
         r.rewriter->truncated = true;
       },
       "truncated", "fine.", ""},
      {"empty after omit",
       [](Rig& r, RewritePolicy& p, Dependencies&) {
         r.rewriter->answer = "。";
         // With punctuation omitted nothing is left of the lone full stop, so the answer counts as
         // empty. The fallback goes through the same rule: "fine." becomes "fine".
         p.Punctuation = domain::Punctuation::kOmit;
       },
       "empty", "fine", ""},
      {"search scene",
       [](Rig& r, RewritePolicy& p, Dependencies&) {
         // For the search scene the accepted answer is still tidied: the double spaces shrink to
         // single ones and the final full stop goes, which gives "best pizza nearby".
         r.rewriter->answer = "best  pizza  nearby.";
         p.Scene = domain::Scene::kSearch;
       },
       "accepted", "best pizza nearby", ""},
  };
  for (const auto& k : cases) {
    Rig rig(Said("um fine."));
    RewritePolicy policy = Polish();
    Options opts;
    // The rule-based cleanup of the fallback text.
    opts.CleanSpeech = [](const std::string& t) {
      domain::SpeechCleanup c;
      c.Text = t == "um fine." ? std::string("fine.") : t;
      return c;
    };
    // Joins the case's setup to the hook that Dictate calls. It writes to `policy` by reference,
    // and opts.Rewrite below reads the same object, so the order is setup first, start second.
    std::function<void(Dependencies&)> change = [&](Dependencies& d) { k.setup(rig, policy, d); };
    // The policy is read when the dictation starts, after `change` ran.
    opts.Rewrite = [&policy] { return policy; };
    Dictate(rig, opts, change);
    auto ready = rig.events.Of(EventKind::kCorrectionReady);
    ASSERT_EQ(ready.size(), 1u) << k.name;
    EXPECT_EQ(ready[0].Rewrite, k.verdict) << k.name;
    EXPECT_EQ(ready[0].Text, k.text) << k.name;
    EXPECT_EQ(ready[0].Detail, k.detail) << k.name;
    // Source keeps the transcript as it was before the cleanup, whatever the verdict. Mixing it up
    // with Text would hide what was really said from a reviewer.
    EXPECT_EQ(ready[0].Source, "um fine.") << k.name;
    EXPECT_EQ(ready[0].Scene, policy.Scene.Text()) << k.name;
    // The name is a C string, so one side is made a std::string to compare contents and not
    // pointers. Without a rewriter there is nothing to start, and no start may be announced.
    EXPECT_EQ(rig.events.Of(EventKind::kRewriteStarted).size(), k.name == std::string("no rewriter") ? 0u : 1u)
        << k.name;
    if (!rig.rewriter->Requests().empty()) {
      EXPECT_EQ(rig.rewriter->Requests()[0].Scene, "chat") << k.name;  // "search" is told as "chat"
    }
  }
}

// A fault of the cleanup rules reaches diagnostics; the transcript they gave back is used.
TEST(CoordinatorRewrite, ACleanupFaultIsObserved) {
  Rig rig(Said("um fine."));
  Options opts;
  opts.CleanSpeech = [](const std::string& t) {
    domain::SpeechCleanup c;
    c.Text = t;
    // The result carries a usable text and a fault together. The fault goes to diagnostics only;
    // it neither blocks the text nor ends the dictation.
    c.Fault = support::NewError("speech span overlaps quoted content");
    return c;
  };
  opts.Rewrite = [] { return Polish(); };
  // Without a rewriter the cleanup's text is what gets delivered, so the check on Text below
  // really tests the path with the fault.
  Dictate(rig, opts, [&](Dependencies& d) { d.Rewriter = nullptr; });
  auto ready = rig.events.Of(EventKind::kCorrectionReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Text, "um fine.");
  auto seen = rig.diagnostics->Find("speech_cleanup");
  ASSERT_TRUE(seen);
  // The diagnostic has to carry the identity of the dictation that caused it, or it could not be
  // matched with its events.
  EXPECT_EQ(seen->Identity, ready[0].Envelope.Identity);
  EXPECT_FALSE(seen->Failure.empty());
  EXPECT_FALSE(rig.diagnostics->Find("nothing"));
}

// With no Rewrite option set, the verdict and the scene stay empty instead of naming a failure,
// and the rewriter port is left untouched. Ends() must be 0 as well: there is no rewriter work to
// end.
TEST(CoordinatorRewrite, NoPolicyMeansNoRewrite) {
  Rig rig(Said("plain text"));
  Dictate(rig, Options{});
  auto ready = rig.events.Of(EventKind::kCorrectionReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Rewrite, "");
  EXPECT_EQ(ready[0].Scene, "");
  EXPECT_EQ(ready[0].Text, "plain text");
  EXPECT_TRUE(rig.events.Of(EventKind::kRewriteStarted).empty());
  EXPECT_TRUE(rig.rewriter->Requests().empty());
  EXPECT_EQ(rig.rewriter->Ends(), 0);
}

// A translation that is not accepted must not lose the dictation: the words go in as spoken,
// with a note that says why.
TEST(CoordinatorRewrite, TranslationFailures) {
  // `note` is the detail shown to the user and `verdict` the recorded reason. They differ on
  // purpose: markup has a verdict of its own but shares the general note "translation failed".
  struct Case {
    const char* name;
    std::function<void(Rig&, Dependencies&)> setup;
    std::string note;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"timeout", [](Rig& r, Dependencies&) { r.rewriter->hang = true; }, "translation timeout", "timeout"},
      {"no rewriter", [](Rig&, Dependencies& d) { d.Rewriter = nullptr; }, "translation model missing",
       "unavailable"},
      {"model not ready",
       [](Rig& r, Dependencies&) {
         // The code picks the note, and the error's own words are not shown. A model that is not
         // ready therefore reads the same as a rewriter that is absent.
         r.rewriter->error = domain::Fail(ErrorCode::kModelMissing, "translation model not ready");
       },
       "translation model missing", "unavailable"},
      {"uncoded error", [](Rig& r, Dependencies&) { r.rewriter->error = support::NewError("x"); },
       "translation failed", "unavailable"},
      {"coded error",
       [](Rig& r, Dependencies&) { r.rewriter->error = domain::Fail(ErrorCode::kPermissionDenied, "key"); },
       "translation failed", "unavailable"},
      {"markup", [](Rig& r, Dependencies&) { r.rewriter->answer = "[chat] hola"; }, "translation failed",
       "markup"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(Said("hello there"));
    Options opts;
    opts.AutoCommit = true;
    opts.Rewrite = [] {
      RewritePolicy p;
      // The limit is the only thing set on this policy. The translation is asked for by
      // StartTranslation below, and 30 ms lets the hanging case run out quickly.
      p.Timeout = std::chrono::milliseconds(30);
      return p;
    };
    Dependencies deps = rig.Deps();
    k.setup(rig, deps);
    Coordinator& c = rig.Make(deps, opts);
    c.StartTranslation(domain::TranslationLanguage("es"));
    ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
    ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
    rig.audio->Play(Tone(160));
    ASSERT_TRUE(Eventually([&] { return rig.recognizers->Accepted() == 1; }));
    c.Stop();
    ASSERT_TRUE(rig.events.WaitFor([](const Event& e) {
      return e.Envelope.Kind == EventKind::kCommitResult || e.Envelope.Kind == EventKind::kError;
    }));
    ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
    // A failed translation is no failed dictation: no error event, exactly one commit with the
    // spoken words, and a completed state at the end.
    EXPECT_TRUE(rig.events.Of(EventKind::kError).empty());
    auto ready = rig.events.Of(EventKind::kCorrectionReady);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].Detail, k.note);
    EXPECT_EQ(ready[0].Rewrite, k.verdict);
    EXPECT_EQ(ready[0].Source, "hello there");
    EXPECT_EQ(ready[0].Text, "hello there");
    EXPECT_EQ(ready[0].Raw, "hello there");
    auto commits = rig.target->Commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].Text, "hello there");
    EXPECT_EQ(c.Snapshot().State, SessionState::kCompleted);
  }
}

// The scene, the terms and the context all depend on the application that has the focus. With
// following on, the override turns work into email; with it off, the policy's work stands although
// the override is still listed. The password manager gets chat and no context.
TEST(CoordinatorRewrite, SceneTermsAndContextFromTheTarget) {
  const std::string app = "com.tinyspeck.slackmacgap";
  struct Case {
    const char* name;
    std::string application;
    bool follow;
    std::string scene;
    bool context;
  };
  const std::vector<Case> cases = {
      {"override", app, true, "email", true},
      {"follow off", app, false, "work", true},
      {"password manager", "com.bitwarden.desktop", true, "chat", false},
  };
  for (const auto& k : cases) {
    Rig rig(Said("deploy kube now"));
    rig.target->snapshot.Application = k.application;
    rig.target->context = Readable("sel", "Before text", "after text", "Screen text", 3);
    // The entry is stored under the key of the same application, so it can only turn up in the
    // request if the coordinator builds that key in the same way.
    rig.history->Add(domain::SceneKey(k.application, {}, ""), "earlier");
    Options opts;
    opts.AutoCommit = true;
    const bool follow = k.follow;
    opts.Rewrite = [&app, follow] {
      RewritePolicy p = Polish();
      p.Scene = domain::Scene::kWork;
      p.FollowApp = follow;
      p.SceneOverrides = {{app, domain::Scene::kEmail}};
      p.Context = {true, true, true};
      p.Terms = {"Tovami"};
      // "kube" occurs in the dictated text, so its replacement "Kubernetes" joins the policy's own
      // terms, behind them.
      p.Vocabulary = domain::NewVocabulary({{"kube", "Kubernetes"}});
      return p;
    };
    Dictate(rig, opts);
    ASSERT_EQ(rig.rewriter->Requests().size(), 1u) << k.name;
    auto req = rig.rewriter->Requests()[0];
    EXPECT_EQ(req.Scene, k.scene) << k.name;
    EXPECT_THAT(req.Terms, ElementsAre("Tovami", "Kubernetes")) << k.name;
    if (k.context) {
      EXPECT_EQ(req.Context.Before, "Before text") << k.name;
      EXPECT_EQ(req.Context.After, "after text") << k.name;
      EXPECT_EQ(req.Context.Screen, "Screen text") << k.name;
      EXPECT_THAT(req.Context.History, ElementsAre("earlier")) << k.name;
    } else {
      EXPECT_TRUE(req.Context.Empty()) << k.name;
      // An empty context in the request would not be enough here. The counters prove that neither
      // the field nor the history was read at all for this application.
      EXPECT_EQ(rig.target->ContextReads(), 0) << k.name;
      EXPECT_EQ(rig.history->Reads(), 0) << k.name;
    }
    // Dictated into all the same.
    ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult)) << k.name;
    EXPECT_EQ(rig.target->Commits().size(), 1u) << k.name;
  }
  // Without terms found in the text, exactly the policy's terms.
  RewritePolicy p;
  p.Terms = {"Tovami"};
  p.Vocabulary = domain::NewVocabulary({{"kube", "Kubernetes"}});
  // Both text arguments are searched for vocabulary: the first call finds nothing in either, the
  // second finds "kube" only in the last one and adds its replacement.
  EXPECT_THAT(TermsForFinal(p, "nothing here", ""), ElementsAre("Tovami"));
  EXPECT_THAT(TermsForFinal(p, "nothing", "a kube"), ElementsAre("Tovami", "Kubernetes"));
}

// The final rewrite waits at most 1.5 s for the context; a late context is not used.
TEST(CoordinatorRewrite, ContextWaitIsBounded) {
  support::FakeClock clock;  // outlives the coordinator
  // Declared ahead of the rig, like the clock, because the rig's target keeps a pointer to it and
  // the coordinator must be gone before the gate is.
  Gate slow;
  Rig rig(Said("hello"));
  rig.target->context_gate = &slow;
  rig.target->context = Readable("", "late", "", "", 0);
  Options opts;
  opts.AutoCommit = true;
  opts.Rewrite = [] {
    RewritePolicy p = Polish();
    p.Context.Cursor = true;
    return p;
  };
  Dependencies deps = rig.Deps();
  deps.Clock = &clock;
  Coordinator& c = rig.Make(deps, opts);
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Play(Tone(160));
  ASSERT_TRUE(Eventually([&] { return rig.recognizers->Accepted() == 1; }));
  c.Stop();
  // The rewrite's time limit and the context wait are both pending on the clock.
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 2; }));
  // 1499 ms must not release the rewrite and one more must, which pins the limit at 1500 ms from
  // both sides.
  clock.Advance(std::chrono::milliseconds(1499));
  EXPECT_TRUE(rig.rewriter->Requests().empty());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCommitResult));
  ASSERT_EQ(rig.rewriter->Requests().size(), 1u);
  EXPECT_TRUE(rig.rewriter->Requests()[0].Context.Empty());
  // Lets the held context read return, so that the dictation's remaining work can end. Its text
  // "late" has already missed the request checked above.
  slow.Open();
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
}

// Segment refinement: closed segments are refined by the finalizer one unit at a time and
// shown as a corrected, stable prefix.
TEST(CoordinatorLive, RefinedSegmentsBecomeAStablePrefix) {
  // Frame 1 has only an open tail, frame 2 closes two segments at once, and frame 3 lengthens the
  // tail. That gives one live unit of 320 samples and a remainder of 160 for the pass after the
  // stop.
  RecognizerScript script;
  script.partials = {SegmentDraft({}, "kube is"), SegmentDraft({"kube is", "great"}, "and"),
                     SegmentDraft({"kube is", "great"}, "and fast")};
  script.final_draft = SegmentDraft({"kube is", "great"}, "and fast");
  Rig rig(script);
  Gate refine;
  // Holds the finalizer back so that the unrefined drafts can be observed first. Opened too early,
  // the refined prefix could replace them before they were shown.
  rig.finalizer->gate = &refine;
  rig.finalizer->answer = [](const ports::FinalizeRequest& r) -> support::Result<std::string> {
    // The added "!" marks text that went through the finalizer, so each expected string shows
    // which parts were refined.
    return r.Draft + "!";
  };
  Options opts;
  opts.SegmentFinalize = true;
  opts.Correction = true;
  opts.Policy = [] {
    domain::CorrectionPolicy p;
    p.Replacements = {{"kube", "Kubernetes"}};
    return p;
  };
  opts.Rewrite = [] { return Polish(); };
  // The callback can run on a thread of the coordinator while the test owns the vector, so both
  // sides take this lock.
  std::mutex recalled_mu;
  std::vector<domain::Replacement> recalled;
  opts.Recalled = [&](std::vector<domain::Replacement> used) {
    std::lock_guard lock(recalled_mu);
    recalled.insert(recalled.end(), used.begin(), used.end());
  };
  Coordinator& c = rig.Make(rig.Deps(), opts);
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Play(Tone(480));
  auto shown = [&](const std::string& text) {
    return rig.events.WaitFor([&](const Event& e) {
      return e.Envelope.Kind == EventKind::kDraftReplaced && e.Text == text;
    });
  };
  // Pending segments and the tail as recognised, then the refined prefix corrected.
  ASSERT_TRUE(shown("kube is great and"));
  ASSERT_TRUE(shown("kube is great and fast"));
  refine.Open();
  // The prefix is refined and corrected while the tail "and fast" is still raw: it has neither the
  // "!" nor a finalizer pass yet.
  ASSERT_TRUE(shown("Kubernetes is great! and fast"));
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));

  auto requests = rig.finalizer->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Draft, "kube is great");  // one unit for both segments
  EXPECT_EQ(requests[1].Draft, "and fast");        // the rest, after the stop
  EXPECT_EQ(rig.finalizer->SampleCounts()[0], 320u);
  EXPECT_EQ(rig.finalizer->SampleCounts()[1], 160u);
  auto ready = rig.events.Of(EventKind::kCorrectionReady);
  ASSERT_EQ(ready.size(), 1u);
  // Raw joins the two refined pieces before correction, and Source is the same text after "kube"
  // was replaced.
  EXPECT_EQ(ready[0].Raw, "kube is great! and fast!");
  EXPECT_EQ(ready[0].Source, "Kubernetes is great! and fast!");
  auto req = rig.rewriter->Requests();
  ASSERT_EQ(req.size(), 1u);
  // The rewriter gets the settled prefix separately, in its corrected form.
  EXPECT_EQ(req[0].PreviousText, "Kubernetes is great!");
  EXPECT_EQ(rig.rewriter->Ends(), 1);
  {
    std::lock_guard lock(recalled_mu);
    // The replacement is reported once, although the corrected prefix appears both in the live
    // draft and in the final text.
    EXPECT_THAT(recalled, ElementsAre(domain::Replacement{"kube", "Kubernetes"}));
  }
  auto queue = rig.diagnostics->Find("segment_queue");
  ASSERT_TRUE(queue);
  EXPECT_FALSE(queue->QueueOverflow);
}

// The 65th unit while the live worker is stuck overflows the queue: refinement stops, the
// dictation goes on and its final text keeps every segment.
TEST(CoordinatorLive, OverflowOfTheUnitQueue) {
  // 66 is one unit held by the worker, 64 waiting in the queue and one that finds no room.
  const int segments = 66;
  RecognizerScript script;
  std::vector<std::string> closed;
  for (int i = 1; i <= segments; ++i) {
    closed.push_back(std::string("s").append(std::to_string(i)));
    script.partials.push_back(SegmentDraft(closed, "tail"));
  }
  script.final_draft = SegmentDraft(closed, "end");
  Rig rig(script);
  Gate stuck;
  rig.finalizer->gate = &stuck;
  Options opts;
  opts.SegmentFinalize = true;
  Dependencies deps = rig.Deps();
  deps.Rewriter = nullptr;
  Coordinator& c = rig.Make(deps, opts);
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  // Frame 1 closes s1, which the worker takes and gets stuck on; 64 more fill the queue.
  ASSERT_TRUE(rig.audio->Push(Tone(160)));
  // The first unit must have left the queue before more are pushed. If it still lay there, the
  // queue would be full one frame earlier and the counts below would be off by one.
  ASSERT_TRUE(Eventually([&] { return rig.finalizer->Entered() == 1; }));
  for (int i = 1; i < 65; ++i) ASSERT_TRUE(rig.audio->Push(Tone(160)));
  auto queued = [&] {
    std::vector<ports::Diagnostic> out;
    for (const auto& d : rig.diagnostics->All()) {
      if (d.Stage == "segment_queue") out.push_back(d);
    }
    return out;
  };
  // One queue diagnostic is expected per closed segment: 65 after 65 frames. The last of them
  // shows a depth of 64 without overflow, so a full queue is still within bounds.
  ASSERT_TRUE(Eventually([&] { return queued().size() == 65; }));
  auto last = queued().back();
  EXPECT_FALSE(last.QueueOverflow);
  EXPECT_EQ(last.QueueDepth, 64);
  ASSERT_TRUE(rig.audio->Push(Tone(160)));
  ASSERT_TRUE(Eventually([&] { return rig.recognizers->Accepted() == 66; }));
  ASSERT_TRUE(Eventually([&] { return queued().size() == 66; }));
  EXPECT_TRUE(queued().back().QueueOverflow);
  EXPECT_EQ(queued().back().QueueDepth, 64);
  // The segment that found no room is still on screen.
  ASSERT_TRUE(rig.events.WaitFor([](const Event& e) {
    return e.Envelope.Kind == EventKind::kDraftReplaced && e.Text.find("s66 tail") != std::string::npos;
  }));
  // The worker has to come free before the stop can complete, because the final pass follows the
  // 65 units it already took.
  stuck.Open();
  c.Stop();
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kCorrectionReady));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  std::vector<std::string> all = closed;
  all.push_back("end");
  EXPECT_EQ(rig.events.Of(EventKind::kCorrectionReady)[0].Text, domain::JoinText(all));
  EXPECT_EQ(rig.events.Of(EventKind::kError).size(), 0u);
  // Units 1..65 refined one by one, then the rest (s66 and the tail) in one pass.
  auto requests = rig.finalizer->Requests();
  ASSERT_EQ(requests.size(), 66u);
  EXPECT_EQ(requests.back().Draft, "s66 end");
}

// Unlike a full queue, an error from the finalizer ends the dictation. No stop is called: closing
// "one" starts the refinement, and its failure alone has to stop the microphone and close the
// recognizer, with code and detail passed on unchanged.
TEST(CoordinatorLive, FailedRefinementFailsTheDictation) {
  RecognizerScript script;
  script.partials = {SegmentDraft({"one"}, "two")};
  script.final_draft = SegmentDraft({"one"}, "two");
  Rig rig(script);
  rig.finalizer->answer = [](const ports::FinalizeRequest&) -> support::Result<std::string> {
    return support::Fail(domain::Fail(ErrorCode::kModelMissing, "worker gone"));
  };
  Options opts;
  opts.SegmentFinalize = true;
  Coordinator& c = rig.Make(rig.Deps(), opts);
  c.StartShortcut({});
  ASSERT_TRUE(rig.events.WaitForState(SessionState::kCapturing));
  ASSERT_TRUE(Eventually([&] { return rig.audio->Running(); }));
  rig.audio->Push(Tone(160));
  ASSERT_TRUE(rig.events.WaitForKind(EventKind::kError));
  ASSERT_TRUE(Eventually([&] { return c.Busy() == 0; }));
  auto err = rig.events.Of(EventKind::kError).back();
  EXPECT_EQ(err.Error, ErrorCode::kModelMissing);
  EXPECT_EQ(err.Detail, "worker gone");
  EXPECT_FALSE(rig.audio->Running());
  EXPECT_EQ(rig.recognizers->Closes(), 1);
}

}  // namespace
}  // namespace tovami::application
