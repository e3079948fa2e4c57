/*
 * Checks the rules for one diagnostic log entry: which values Valid accepts, what text Encode
 * gives and Decode takes back, and how diagnostics, events and errors become entries. Base
 * supplies an entry that is valid as it stands, which tests then change. Known replaces the model
 * catalogue where the catalogue itself is not the subject.
 */
#include "desktop/infrastructure/diagnostics/entry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/support/context.h"
#include "models/catalog.h"

namespace tovami::diagnostics {
namespace {

// Accepts the id of 96 letters so that the longest accepted model id in the table gets past the
// lookup.
bool Known(std::string_view id) { return id == "sense-voice-small" || id == std::string(96, 'a'); }

// An event name and a time are enough for a valid entry; a default At is the zero time, which
// Valid refuses.
Entry Base(std::string event = "app_started") {
  Entry e;
  e.Event = std::move(event);
  e.At = storeformat::FromWall(std::chrono::system_clock::now());
  return e;
}

TEST(DiagnosticEntry, ValidationFollowsTheVocabularies) {
  struct Case {
    const char* name;
    // Changes a fresh Base entry, so a refusal comes from this change alone.
    std::function<void(Entry&)> change;
    bool valid;
  } cases[] = {
      {"plain", [](Entry&) {}, true},
      {"unknown event", [](Entry& e) { e.Event = "something_else"; }, false},
      {"zero time", [](Entry& e) { e.At = {}; }, false},
      {"no input copied", [](Entry& e) { e.Event = "commit_result"; e.Outcome = "copied"; e.NoInput = true; }, true},
      {"no input applied", [](Entry& e) { e.Event = "commit_result"; e.Outcome = "applied"; e.NoInput = true; }, false},
      {"no input with code", [](Entry& e) { e.Event = "commit_result"; e.Outcome = "copied"; e.NoInput = true; e.Code = "IO_FAILED"; }, false},
      {"cloud models missing", [](Entry& e) { e.Event = "cloud_models_failed"; }, false},
      {"cloud models elsewhere", [](Entry& e) { e.CloudModels = CloudModelsDiagnostic{"NETWORK", 0}; }, false},
      {"cloud models 0", [](Entry& e) { e.Event = "cloud_models_failed"; e.CloudModels = CloudModelsDiagnostic{"NETWORK", 0}; }, true},
      {"cloud models 599", [](Entry& e) { e.Event = "cloud_models_failed"; e.CloudModels = CloudModelsDiagnostic{"MODELS", 599}; }, true},
      {"cloud models 600", [](Entry& e) { e.Event = "cloud_models_failed"; e.CloudModels = CloudModelsDiagnostic{"MODELS", 600}; }, false},
      {"session 16 upper", [](Entry& e) { e.Session = "0123456789ABCDEF"; }, true},
      {"session 15", [](Entry& e) { e.Session = "0123456789abcde"; }, false},
      {"session 17", [](Entry& e) { e.Session = "0123456789abcdef0"; }, false},
      {"session not hex", [](Entry& e) { e.Session = "0123456789abcdeg"; }, false},
      {"model known", [](Entry& e) { e.ModelID = "sense-voice-small"; }, true},
      {"model 96", [](Entry& e) { e.ModelID = std::string(96, 'a'); }, true},
      {"model 97", [](Entry& e) { e.ModelID = std::string(97, 'a'); }, false},
      {"model dash first", [](Entry& e) { e.ModelID = "-x"; }, false},
      {"model unknown", [](Entry& e) { e.ModelID = "other-model"; }, false},
      {"duration negative", [](Entry& e) { e.DurationMs = -1; }, false},
      {"duration infinite", [](Entry& e) { e.DurationMs = std::numeric_limits<double>::infinity(); }, false},
      {"duration nan", [](Entry& e) { e.DurationMs = std::nan(""); }, false},
      {"bad code", [](Entry& e) { e.Code = "NOT_A_CODE"; }, false},
      {"bad reason", [](Entry& e) { e.Reason = "because"; }, false},
      {"download stopped at a file", [](Entry& e) { e.Event = "model_status"; e.Reason = "download_digest"; e.File = "speech_tokenizer/config.json"; }, true},
      {"file with an address", [](Entry& e) { e.File = "https://cdn.test/repos/aa"; }, false},
      {"file with a query", [](Entry& e) { e.File = "model.safetensors?Signature=x"; }, false},
      {"file up a folder", [](Entry& e) { e.File = "../config.json"; }, false},
      {"file 161", [](Entry& e) { e.File = std::string(161, 'a'); }, false},
      {"bad state", [](Entry& e) { e.State = "sleeping"; }, false},
      {"negative count", [](Entry& e) { e.Count = -1; }, false},
      {"ime", [](Entry& e) {
         e.Event = "ime_native";
         InputMethodDiagnostic m;
         m.Operation = "query";
         m.Step = "before";
         m.ProcessID = 42;
         m.Mode.ID = kPinyinModeID;
         m.Parent.ID = kInputSourceID;
         m.Current = "other";
         m.OSStatus = 0;
         e.InputMethod = m;
       }, true},
      {"clipboard target", [](Entry& e) {
         e.Event = "clipboard_target";
         // In order: focus, window, verification, trusted, secure, geometry, system focus, system
         // owner matches.
         e.ClipboardTarget = ClipboardTargetDiagnostic{"available", "absent", "ready", true, false, true, "", false};
       }, true},
      {"clipboard target bad probe", [](Entry& e) {
         e.Event = "clipboard_target";
         // Differs from the accepted case only in the focus probe, whose value is outside the
         // vocabulary.
         e.ClipboardTarget = ClipboardTargetDiagnostic{"maybe", "absent", "ready", true, false, true, "", false};
       }, false},
  };
  for (const Case& c : cases) {
    Entry e = Base();
    c.change(e);
    EXPECT_EQ(Valid(e, Known), c.valid) << c.name;
  }
  Entry model = Base();
  model.ModelID = "sense-voice-small";
  // Known accepts this id, so the refusal comes from the empty function.
  EXPECT_FALSE(Valid(model, {}));
  // Taking the id from the loaded catalogue keeps the test right when the catalogue's contents
  // change.
  auto catalog = models::Load();
  ASSERT_TRUE(catalog);
  ASSERT_FALSE(catalog->Bundles.empty());
  model.ModelID = catalog->Bundles.front().ID;
  EXPECT_TRUE(Valid(model, KnownModelInCatalog));
  model.ModelID = "not-in-the-catalogue";
  EXPECT_FALSE(Valid(model, KnownModelInCatalog));
}

TEST(DiagnosticEntry, EncodesInKeyOrderAndDecodesStrictly) {
  Entry e = Base("ime_native");
  // The fraction .25 has to come back in the same short form.
  e.At = *storeformat::ParseTime("2026-12-26T22:45:01.25Z");
  InputMethodDiagnostic m;
  m.Operation = "query";
  m.Step = "after";
  m.ProcessID = 7;
  m.Mode.ID = kPinyinModeID;
  m.Parent.ID = kInputSourceID;
  m.Current = "tovami_mode";
  // A set status of 0 differs from an absent one and has to appear in the text.
  m.OSStatus = 0;
  e.InputMethod = m;
  e.Run = "00112233445566ff";
  e.Session = "aabbccddeeff0011";
  e.Generation = 3;
  e.DurationMs = 1.5;
  const std::string text = Encode(e);
  // Position 0 shows that maintenancePid and maintenanceState, which come before operation, are
  // left out when unset.
  EXPECT_EQ(text.find(R"({"inputMethod":{"operation":"query","step":"after","processId":7,"installed":false,"mode":{"id":)"), 0u)
      << text;
  // The closing brace straight after osStatus shows that the empty hostBuild, buildCode and
  // bundleCode are left out.
  EXPECT_NE(text.find(R"("current":"tovami_mode","osStatus":0},)"), std::string::npos);
  // One unbroken tail: modelId to failures, sequence to code, and count are unset and must not
  // appear.
  EXPECT_NE(text.find(R"("run":"00112233445566ff","at":"2026-12-26T22:45:01.25Z","event":"ime_native","session":"aabbccddeeff0011","generation":3,"durationMs":1.5})"),
            std::string::npos)
      << text;
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error()->Message();
  // Equality covers every field, so a key left out of the text has to decode to the field's
  // default.
  EXPECT_EQ(*back, e);
  // A stopped download's cause and file go after the phase, and come back.
  Entry stopped = Base("model_status");
  stopped.Reason = "download_redirect";
  stopped.File = "model-00001-of-00002.safetensors";
  const std::string stopped_text = Encode(stopped);
  // The comma after file leads to at, since reads and failures are 0 and left out.
  EXPECT_NE(stopped_text.find(R"("reason":"download_redirect","file":"model-00001-of-00002.safetensors",)"), std::string::npos)
      << stopped_text;
  auto stopped_back = Decode(stopped_text);
  ASSERT_TRUE(stopped_back) << stopped_back.error()->Message();
  EXPECT_EQ(*stopped_back, stopped);
  Entry plain = Base();
  EXPECT_FALSE(Decode(Encode(plain) + "x"));
  EXPECT_FALSE(Decode(R"({"at":"2026-12-26T22:45:01Z","event":"app_started","extra":1})"));
  // Spaces after the object do not count as trailing data, while the single letter above does.
  EXPECT_TRUE(Decode(R"({"at":"2026-12-26T22:45:01Z","event":"app_started"}  )"));
}

TEST(DiagnosticEntry, BuildsEntriesFromDiagnosticsAndEvents) {
  ports::Diagnostic d;
  d.Stage = "recognizer_finish";
  d.Identity = {"0011223344556677", 2};
  // 1500999 ns is 1500 whole microseconds and 999 ns; the expected 1.5 ms shows the rest cut off,
  // as rounding would give 1.501.
  d.Duration = std::chrono::nanoseconds(1500999);
  // An unlisted code is replaced, while an unlisted reason becomes empty; neither text reaches the
  // entry.
  d.Failure = domain::ErrorCode("SOMETHING_NEW");
  d.Phase = "worker";
  d.Reason = "not a reason";
  Entry e = FromDiagnostic(d);
  EXPECT_EQ(e.DurationMs, 1.5);
  EXPECT_EQ(e.Code, "CONTRACT_UNSUPPORTED");
  EXPECT_EQ(e.Phase, "worker");
  EXPECT_EQ(e.Reason, "");
  EXPECT_EQ(e.Session, "0011223344556677");

  contracts::Event ev;
  ev.Envelope.Kind = contracts::EventKind::kCorrectionReady;
  // A rewrite result becomes an outcome: meaning_changed gives rejected, and accepted stays.
  ev.Rewrite = "meaning_changed";
  // The event's text must not reach the log line, which the search for "secret" checks.
  ev.Text = "secret words";
  ev.AtMs = 12.5;
  auto c = FromEvent(ev);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Event, "correction_ready");
  EXPECT_EQ(c->Outcome, "rejected");
  EXPECT_EQ(c->DurationMs, 12.5);
  EXPECT_EQ(Encode(*c).find("secret"), std::string::npos);
  ev.Rewrite = "accepted";
  EXPECT_EQ(FromEvent(ev)->Outcome, "accepted");
  // Rewrite still holds accepted, so for this kind the outcome has to come from ev.Outcome.
  ev.Envelope.Kind = contracts::EventKind::kCommitResult;
  ev.NoInput = true;
  ev.Outcome = contracts::CommitOutcome::kCopied;
  EXPECT_TRUE(FromEvent(ev)->NoInput);
  EXPECT_EQ(FromEvent(ev)->Outcome, "copied");
  // A kind that is not recorded gives no entry, even with the other fields still filled.
  ev.Envelope.Kind = contracts::EventKind::kAudioLevel;
  EXPECT_FALSE(FromEvent(ev));
}

TEST(DiagnosticEntry, TheShellsKeyboardEventsAreInTheVocabulary) {
  // Each name has to pass three checks: the name lookup, Valid together with a failure outcome and
  // code, and a round trip through the text.
  for (const char* name : {"keyboard_settings", "keyboard_vocabulary_delivery", "keyboard_vocabulary_projection"}) {
    EXPECT_TRUE(IsEventName(name)) << name;
    Entry e = Base(name);
    e.Outcome = "failed";
    e.Code = "IO_FAILED";
    EXPECT_TRUE(Valid(e, Known)) << name;
    auto back = Decode(Encode(e));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->Event, name);
  }
}

TEST(DiagnosticEntry, FailureCodes) {
  EXPECT_EQ(Failure(nullptr), "");
  EXPECT_EQ(Failure(support::Cancelled()), "CANCELLED");
  EXPECT_EQ(Failure(support::DeadlineExceeded()), "REWRITE_TIMEOUT");
  // The domain error is found beneath the outer wrapper.
  EXPECT_EQ(Failure(support::Wrap("outer", domain::Fail(domain::ErrorCode::kSessionBusy, "x"))), "SESSION_BUSY");
  EXPECT_EQ(Failure(support::NewError("plain")), "IO_FAILED");
  // Unlisted codes part ways here: Failure falls back to IO_FAILED, while FromDiagnostic above
  // gives CONTRACT_UNSUPPORTED.
  EXPECT_EQ(Failure(domain::Fail(domain::ErrorCode("ODD_CODE"))), "IO_FAILED");
  EXPECT_EQ(FailureCode(domain::ErrorCode::kNoSpeech), "NO_SPEECH");
  // A default code is the empty one and stays empty.
  EXPECT_EQ(FailureCode(domain::ErrorCode()), "");
  EXPECT_EQ(DiagnosticPhase("downloading"), "downloading");
  EXPECT_EQ(DiagnosticPhase("dreaming"), "");
  EXPECT_EQ(DiagnosticReason("worker_exited"), "worker_exited");
}

}  // namespace
}  // namespace tovami::diagnostics
