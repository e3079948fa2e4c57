/*
 * Checks the presentation rules with tables of cases and a typewriter stepped by hand. Every time
 * is an offset from one fixed instant, not a clock reading, so the edges of each window can be
 * tested to the millisecond. Session builds a dictation that last changed at that instant, and the
 * tests adjust its fields before asking a rule about it. In the typewriter tests the order of
 * calls matters, because each Update advances from the time of the one before.
 */
#include "desktop/ui/entities/dictation/dictation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovami::ui::dictation {
namespace {

using namespace std::chrono_literals;

// Well away from the zero time, so a time field left at its default is not mistaken for this
// instant.
const Time kT0 = Time{} + 1000h;

// Changed is the start of every display window, so an offset added to kT0 in a test is the age of
// the state.
runtime::Dictation Session(const char* state, const char* failure = "") {
  runtime::Dictation d;
  d.SessionID = "s1";
  d.State = domain::SessionState(state);
  d.Failure = domain::ErrorCode(failure);
  d.Changed = kT0;
  return d;
}

// The windows are half open. A completed session is still phase 7 at 1099 ms with 1 ms left, and
// phase 0 at 1100 ms with nothing left.
TEST(Presentation, PhasesAndEndDisplay) {
  struct Case {
    const char* state;
    const char* failure;
    bool rewriting;
    Duration age;
    Phase phase;
    Duration remaining;
  };
  // The preparing and capturing rows are 10 s old to show that working phases do not expire. A
  // failure code moves a completed session from the 1.1 s display to the 3.6 s one, so at 1 s it
  // has 2600 ms left.
  const std::vector<Case> cases{
      {"idle", "", false, 0ms, 0, 0ms},
      {"", "", false, 0ms, 0, 0ms},
      {"preparing", "", false, 10s, 1, 0ms},
      {"capturing", "", false, 10s, 2, 0ms},
      {"finalizing", "", false, 0ms, 3, 0ms},
      {"finalizing", "", true, 0ms, 4, 0ms},
      {"reviewing", "", false, 0ms, 5, 0ms},
      {"committing", "", false, 0ms, 6, 0ms},
      {"completed", "", false, 400ms, 7, 700ms},
      {"completed", "", false, 1099ms, 7, 1ms},
      {"completed", "", false, 1100ms, 0, 0ms},
      {"completed", "NO_SPEECH", false, 3599ms, 8, 1ms},
      {"completed", "NO_SPEECH", false, 1s, 8, 2600ms},
      {"completed", "NO_SPEECH", false, 3600ms, 0, 0ms},
      {"failed", "DEVICE_UNAVAILABLE", false, 0ms, 8, 3600ms},
      {"failed", "", false, 3600ms, 0, 0ms},
      {"cancelled", "", false, 699ms, 9, 1ms},
      {"cancelled", "", false, 700ms, 0, 0ms},
  };
  for (const auto& c : cases) {
    auto d = Session(c.state, c.failure);
    // Set on every row, but only finalizing has a row with it true, where it turns phase 3 into
    // phase 4.
    d.Rewriting = c.rewriting;
    EXPECT_EQ(PhaseOf(kT0 + c.age, d), c.phase) << c.state << " " << c.failure << " " << c.age.count();
    EXPECT_EQ(Remaining(kT0 + c.age, d), c.remaining) << c.state << " " << c.age.count();
  }
}

// The note opens when the success display ends at 1100 ms and closes 3200 ms later, at 4300 ms.
// The opening instant is inside the window and the closing one is outside.
TEST(Presentation, PolishNoteWindow) {
  auto d = Session("completed");
  d.PolishNote = "timeout";
  EXPECT_FALSE(PolishNoteShown(kT0 + 1s, d));
  EXPECT_TRUE(PolishNoteShown(kT0 + 1100ms, d));
  EXPECT_TRUE(PolishNoteShown(kT0 + 4299ms, d));
  EXPECT_FALSE(PolishNoteShown(kT0 + 4300ms, d));
  // The remaining time runs to the close of the note even before it opens: 4300 - 500 = 3800 ms.
  // Past the close it stays at 0 and does not go negative.
  EXPECT_EQ(PolishNoteRemaining(kT0 + 500ms, d), 3800ms);
  EXPECT_EQ(PolishNoteRemaining(kT0 + 5s, d), 0ms);
  // A completed session with a failure code gets the failure display instead of the success one,
  // so no note follows even though its text is set.
  auto failed = d;
  failed.Failure = domain::ErrorCode::kNoSpeech;
  EXPECT_FALSE(PolishNoteShown(kT0 + 2s, failed));
  EXPECT_EQ(PolishNoteRemaining(kT0 + 2s, failed), 0ms);
  // 2 s is inside the window, so only the missing note text can hide it here.
  d.PolishNote.clear();
  EXPECT_FALSE(PolishNoteShown(kT0 + 2s, d));
}

// The note alone picks the keys in most rows. The reasoning flag splits "reasoning required" in
// two, and the provider decides whether "credential rejected" asks for a sign-in.
TEST(Presentation, PolishNoteKeys) {
  struct Case {
    const char* note;
    const char* provider;
    bool reasoning;
    NoteKeys want;
  };
  // Notes match exactly and by case: "Timeout" is as unknown as "something new". Both expect an
  // empty NoteKeys, whose ok is false. The translation notes take their titles from the failure
  // notices but share the timeout hint.
  const std::vector<Case> cases{
      {"timeout", "openai", false, {"PolishNoteTimeoutTitle", "PolishNoteTimeoutHint", true}},
      {"rate limited", "", false, {"PolishNoteRateTitle", "PolishNoteRateHint", true}},
      {"model not found", "", false, {"PolishNoteNotFoundTitle", "PolishNoteNotFoundHint", true}},
      {"quota exhausted", "", false, {"PolishNoteQuotaTitle", "PolishNoteQuotaHint", true}},
      {"model unavailable", "", false, {"PolishNoteOutageTitle", "PolishNoteOutageHint", true}},
      {"reasoning required", "", true, {"PolishNoteRefusedTitle", "PolishNoteRefusedHint", true}},
      {"reasoning required", "", false, {"PolishNoteReasoningTitle", "PolishNoteReasoningHint", true}},
      {"credential rejected", "chatgpt", false, {"PolishNoteSignInTitle", "PolishNoteSignInHint", true}},
      {"credential rejected", "anthropic", false, {"PolishNoteCredentialTitle", "PolishNoteCredentialHint", true}},
      {"translation model missing", "", false, {"FailTranslateModelTitle", "PolishNoteTimeoutHint", true}},
      {"translation timeout", "", false, {"FailTranslateTimeoutTitle", "PolishNoteTimeoutHint", true}},
      {"translation failed", "", false, {"FailTranslateTitle", "PolishNoteTimeoutHint", true}},
      {"polish model missing", "", false, {"PolishNoteModelTitle", "PolishNoteModelHint", true}},
      {"Timeout", "", false, {}},
      {"something new", "", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PolishNoteOf(c.note, c.provider, c.reasoning), c.want) << c.note;
}

// The code picks the notice first, then the detail or the translating flag refines it.
// MODEL_MISSING names the translation model if either the detail says so or the session was
// translating, and the speech model otherwise.
TEST(Presentation, FailureNotices) {
  struct Case {
    const char* code;
    const char* detail;
    bool translating;
    const char* microphone;
    Notice want;
  };
  // For PERMISSION_DENIED a detail outranks the consent: "microphone" gives the microphone notice
  // though it is granted, and "accessibility" gives the accessibility one though the microphone is
  // denied. Only without a detail does the microphone consent decide. Details match by case, so
  // "Input method client unavailable" falls back to the general target hint.
  const std::vector<Case> cases{
      {"NO_SPEECH", "", false, "granted", {"FailNoSpeechTitle", "FailNoSpeechHint"}},
      {"SESSION_BUSY", "", false, "granted", {"FailBusyTitle", ""}},
      {"TARGET_CHANGED", "", false, "granted", {"FailTargetTitle", "FailTargetHint"}},
      {"REWRITE_TIMEOUT", "", false, "granted", {"FailTranslateTimeoutTitle", "FailTranslateHint"}},
      {"REWRITE_REJECTED", "", false, "granted", {"FailTranslateTitle", "FailTranslateHint"}},
      {"MODEL_MISSING", "translation model", false, "granted", {"FailTranslateModelTitle", "FailTranslateModelHint"}},
      {"MODEL_MISSING", "", true, "granted", {"FailTranslateModelTitle", "FailTranslateModelHint"}},
      {"MODEL_UNSUPPORTED", "", true, "granted", {"FailTranslateTitle", "FailTranslateHint"}},
      {"MODEL_MISSING", "", false, "granted", {"FailModelTitle", "FailModelHint"}},
      {"MODEL_UNSUPPORTED", "speech model", false, "granted", {"FailModelTitle", "FailModelHint"}},
      {"PERMISSION_DENIED", "microphone", false, "granted", {"FailMicTitle", "FailMicHint"}},
      {"PERMISSION_DENIED", "accessibility", false, "denied", {"FailAXTitle", "FailAXHint"}},
      {"PERMISSION_DENIED", "", false, "granted", {"FailAXTitle", "FailAXHint"}},
      {"PERMISSION_DENIED", "", false, "denied", {"FailMicTitle", "FailMicHint"}},
      {"DEVICE_UNAVAILABLE", "", false, "granted", {"FailDeviceTitle", "FailDeviceHint"}},
      {"TARGET_UNSUPPORTED", "input method client unavailable", false, "granted",
       {"FailUnsupportedTitle", "FailIMEClientHint"}},
      {"TARGET_UNSUPPORTED", "input method update in progress", false, "granted",
       {"FailIMEUpdatingTitle", "FailIMEUpdatingHint"}},
      {"TARGET_UNSUPPORTED", "input method connection unavailable", false, "granted", {"FailIMETitle", "FailIMEHint"}},
      {"TARGET_UNSUPPORTED", "Input method client unavailable", false, "granted",
       {"FailUnsupportedTitle", "FailTargetHint"}},
      {"ARTIFACT_UNVERIFIED", "input method client build outdated", false, "granted",
       {"FailIMEProtocolTitle", "FailIMEProtocolHint"}},
      {"ARTIFACT_UNVERIFIED", "input method artifact unverified", false, "granted",
       {"FailIMEArtifactTitle", "FailIMEArtifactHint"}},
      {"ARTIFACT_UNVERIFIED", "model", false, "granted", {"FailModelTitle", "FailModelHint"}},
      {"AUDIO_DISCONTINUITY", "", false, "granted", {"FailDiscontinuityTitle", "FailDiscontinuityHint"}},
      {"CONTRACT_UNSUPPORTED", "input method protocol unsupported", false, "granted",
       {"FailIMEProtocolTitle", "FailIMEProtocolHint"}},
      {"CONTRACT_UNSUPPORTED", "other", false, "granted", {"FailGenericTitle", ""}},
      {"SECURE_FIELD_BLOCKED", "", false, "granted", {"FailSecureTitle", "FailSecureHint"}},
      {"CLIPBOARD_UNAVAILABLE", "", false, "granted", {"FailClipboardTitle", "FailClipboardHint"}},
      {"CLIPBOARD_RESTORE_FAILED", "", false, "granted", {"FailClipboardRestoreTitle", "FailClipboardRestoreHint"}},
      {"IO_FAILED", "", false, "granted", {"FailGenericTitle", ""}},
      {"", "", false, "granted", {"FailGenericTitle", ""}},
  };
  for (const auto& c : cases) {
    auto d = Session("failed", c.code);
    d.FailureDetail = c.detail;
    d.Translating = c.translating;
    // The other three consents are denied in every row, so the microphone is the only consent that
    // varies.
    EXPECT_EQ(NoticeOf(c.microphone, "denied", "denied", "denied", d), c.want) << c.code << " " << c.detail;
  }
}

// A completed session does not hide the notice but one in review does, since that still counts as
// active. The 5 s limit is exclusive, and an empty ID means there is no entry.
TEST(Presentation, LearnedNotice) {
  runtime::Learned learned{"v1", "tomami", "Tovami", kT0};
  auto done = Session("completed");
  EXPECT_TRUE(LearnedShown(learned, done, kT0 + 4999ms));
  EXPECT_FALSE(LearnedShown(learned, done, kT0 + 5s));
  EXPECT_FALSE(LearnedShown(learned, Session("reviewing"), kT0 + 1s));
  learned.ID.clear();
  EXPECT_FALSE(LearnedShown(learned, done, kT0 + 1s));
}

TEST(Presentation, TypewriterRates) {
  const std::string twenty = "abcdefghijklmnopqrst";
  {
    Typewriter t;  // backlog 20: 12 ms a code point
    // The first call only sets the text and the starting time, so nothing is visible yet. The next
    // one is 120 ms later, and 120 / 12 = 10 code points.
    EXPECT_EQ(t.Update("s", twenty, false, kT0).visible, "");
    EXPECT_EQ(t.Update("s", twenty, false, kT0 + 120ms).visible, "abcdefghij");
  }
  {
    Typewriter t;  // backlog 2: 90 ms a code point
    t.Update("s", "ab", false, kT0);
    EXPECT_EQ(t.Update("s", "ab", false, kT0 + 89ms).visible, "");
    // Partial progress carries over between calls. The steps of 89 ms and 90 ms add up to 179 ms,
    // 1 ms short of the second code point at 90 ms each.
    EXPECT_EQ(t.Update("s", "ab", false, kT0 + 179ms).visible, "a");
  }
  {
    Typewriter t;  // backlog 6: 45 ms
    t.Update("s", "abcdef", false, kT0);
    EXPECT_EQ(t.Update("s", "abcdef", false, kT0 + 45ms).visible, "a");
  }
  {
    Typewriter t;  // final: 12 ms whatever the backlog
    t.Update("s", "ab", true, kT0);
    // The same two letters need 90 ms each while the text is not final.
    EXPECT_EQ(t.Update("s", "ab", true, kT0 + 12ms).visible, "a");
  }
  {
    Typewriter t;  // a gap above 250 ms, or a step back, counts as one 16 ms frame
    t.Update("s", twenty, false, kT0);
    // The 10 s gap counts as 16 ms, and 16 / 12 = 1.33 shows one code point. The step back adds
    // another 16 ms, making 2.67, which shows two.
    EXPECT_EQ(t.Update("s", twenty, false, kT0 + 10s).visible, "a");
    EXPECT_EQ(t.Update("s", twenty, false, kT0 + 5s).visible, "ab");
  }
}

TEST(Presentation, TypewriterFadesShrinkAndRestart) {
  Typewriter t;
  t.Update("s", "你好世界", true, kT0);
  // Progress counts code points, not bytes: 24 ms at 12 ms each reveals two characters, though
  // each takes three bytes in UTF-8.
  auto f = t.Update("s", "你好世界", true, kT0 + 24ms);
  EXPECT_EQ(f.visible, "你好");
  // Code points revealed in this very call start at opacity 0.35.
  EXPECT_EQ(f.fades, (std::vector<float>{0.35f, 0.35f}));
  EXPECT_TRUE(f.pending);
  f = t.Update("s", "你好世界", true, kT0 + 48ms);
  ASSERT_EQ(f.visible, "你好世界");
  ASSERT_EQ(f.fades.size(), 4u);
  // Opacity rises linearly from 0.35 to 1 over 150 ms. The first pair appeared 24 ms ago, so it is
  // at 0.35 + 0.65 * 24 / 150 = 0.454, while the last pair has just appeared.
  EXPECT_FLOAT_EQ(f.fades[0], static_cast<float>(0.35 + 0.65 * 24.0 / 150));
  EXPECT_FLOAT_EQ(f.fades[3], 0.35f);
  // The last pair is now 152 ms old, past the 150 ms fade, so no fades remain. The step is also
  // 152 ms, below the 250 ms limit, so it counts in full.
  f = t.Update("s", "你好世界", true, kT0 + 200ms);
  EXPECT_TRUE(f.fades.empty());
  EXPECT_FALSE(f.pending);
  // The text shrinks below what was shown: cut at once, no fades for what went.
  f = t.Update("s", "你好", true, kT0 + 216ms);
  EXPECT_EQ(f.visible, "你好");
  EXPECT_TRUE(f.fades.empty());
  EXPECT_FALSE(f.pending);
  // A new session starts from nothing.
  f = t.Update("s2", "你好", true, kT0 + 232ms);
  // The text is the same as before, so only the changed session id can have reset the progress.
  EXPECT_EQ(f.visible, "");
  EXPECT_TRUE(f.pending);
}

}  // namespace
}  // namespace tovami::ui::dictation
