/*
 * Works out what to show for a dictation from its state, its failure and the time since it last
 * changed. The caller passes the current time in, so the phase and note functions hold no state,
 * and the Remaining functions tell how long a display still has to run. PolishNoteOf and NoticeOf
 * pick copy keys by matching exact strings. Typewriter alone keeps memory between calls: it
 * reveals growing text a little on each Update and so depends on being called repeatedly with
 * advancing times.
 */
#include "desktop/ui/entities/dictation/dictation.h"

#include <algorithm>
#include <cmath>

#include "core/support/text.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::dictation {
namespace {

using namespace std::chrono_literals;
namespace keys = copy::keys;

constexpr Duration kCompletedFor = 1100ms;
constexpr Duration kFailedFor = 3600ms;
constexpr Duration kCancelledFor = 700ms;
// Counted from the state change, like the display times above. The note starts when the completed
// display ends at 1100 ms, so it is visible for 3200 ms.
constexpr Duration kNoteUntil = 4300ms;
constexpr Duration kLearnedFor = 5s;

// The end display of the state, or zero for states without one.
Duration DisplayTime(const runtime::Dictation& d) {
  const std::string& state = d.State.Text();
  // A completed dictation that still carries a failure stays up as long as a failed one.
  if (state == "completed") return d.Failure.empty() ? kCompletedFor : kFailedFor;
  if (state == "failed") return kFailedFor;
  if (state == "cancelled") return kCancelledFor;
  return Duration::zero();
}

// A failure takes precedence over the note: a completed dictation with both shows only the
// failure.
bool NoteApplies(const runtime::Dictation& d) {
  return !d.PolishNote.empty() && d.State.Text() == "completed" && d.Failure.empty();
}

}  // namespace

// Live states return their number whatever the time. End states hold theirs only while the display
// lasts, then fall to 0: a clean completion gives 7 at 1099 ms and 0 at 1100 ms.
Phase PhaseOf(Time now, const runtime::Dictation& d) {
  const std::string& state = d.State.Text();
  if (state == "preparing") return 1;
  if (state == "capturing") return 2;
  if (state == "finalizing") return d.Rewriting ? 4 : 3;
  if (state == "reviewing") return 5;
  if (state == "committing") return 6;
  Duration display = DisplayTime(d);
  if (display == Duration::zero() || now - d.Changed >= display) return 0;
  if (state == "cancelled") return 9;
  if (state == "completed" && d.Failure.empty()) return 7;
  // Reached by failed and by completed with a failure, which share one phase.
  return 8;
}

// Zero means either that the display has run out or that the state has none. A failure that is 400
// ms old gives 3200 ms.
Duration Remaining(Time now, const runtime::Dictation& d) {
  Duration display = DisplayTime(d);
  if (display == Duration::zero()) return Duration::zero();
  return std::max(Duration::zero(), display - (now - d.Changed));
}

// An active dictation hides the learned entry without stopping its five seconds, so it returns
// afterwards only if time is left.
bool LearnedShown(const runtime::Learned& learned, const runtime::Dictation& d, Time now) {
  return !learned.ID.empty() && !runtime::Active(d) && now - learned.At < kLearnedFor;
}

bool PolishNoteShown(Time now, const runtime::Dictation& d) {
  if (!NoteApplies(d)) return false;
  Duration age = now - d.Changed;
  return age >= kCompletedFor && age < kNoteUntil;
}

// Covers the wait before the note appears as well: it gives 4300 ms right at completion and 3200
// ms when the note becomes visible.
Duration PolishNoteRemaining(Time now, const runtime::Dictation& d) {
  if (!NoteApplies(d)) return Duration::zero();
  return std::max(Duration::zero(), kNoteUntil - (now - d.Changed));
}

// The true in the third member marks a recognized note; an unlisted one falls through to the empty
// value at the end.
NoteKeys PolishNoteOf(std::string_view note, std::string_view provider, bool reasoning) {
  auto keys_of = [](std::string_view title, std::string_view hint) {
    return NoteKeys{Key(title), Key(hint), true};
  };
  if (note == "timeout") return keys_of(keys::PolishNoteTimeoutTitle, keys::PolishNoteTimeoutHint);
  // Untranslated text went in as spoken.
  if (note == "translation model missing") return keys_of(keys::FailTranslateModelTitle, keys::PolishNoteTimeoutHint);
  if (note == "translation timeout") return keys_of(keys::FailTranslateTimeoutTitle, keys::PolishNoteTimeoutHint);
  if (note == "translation failed") return keys_of(keys::FailTranslateTitle, keys::PolishNoteTimeoutHint);
  // Polish on with no model to run it: the words went in unpolished.
  if (note == "polish model missing") return keys_of(keys::PolishNoteModelTitle, keys::PolishNoteModelHint);
  if (note == "rate limited") return keys_of(keys::PolishNoteRateTitle, keys::PolishNoteRateHint);
  if (note == "model not found") return keys_of(keys::PolishNoteNotFoundTitle, keys::PolishNoteNotFoundHint);
  if (note == "quota exhausted") return keys_of(keys::PolishNoteQuotaTitle, keys::PolishNoteQuotaHint);
  if (note == "model unavailable") return keys_of(keys::PolishNoteOutageTitle, keys::PolishNoteOutageHint);
  // The same note reads differently by setting: with reasoning already on, the message is the
  // refusal one instead of the reasoning one.
  if (note == "reasoning required") {
    return reasoning ? keys_of(keys::PolishNoteRefusedTitle, keys::PolishNoteRefusedHint)
                     : keys_of(keys::PolishNoteReasoningTitle, keys::PolishNoteReasoningHint);
  }
  if (note == "credential rejected") {
    return provider == "chatgpt" ? keys_of(keys::PolishNoteSignInTitle, keys::PolishNoteSignInHint)
                                 : keys_of(keys::PolishNoteCredentialTitle, keys::PolishNoteCredentialHint);
  }
  return {};
}

Notice NoticeOf(std::string_view microphone, std::string_view, std::string_view, std::string_view,
                const runtime::Dictation& d) {
  auto notice = [](std::string_view title, std::string_view hint) { return Notice{Key(title), Key(hint)}; };
  const std::string& code = d.Failure.Text();
  const std::string& detail = d.FailureDetail;
  if (code == "NO_SPEECH") return notice(keys::FailNoSpeechTitle, keys::FailNoSpeechHint);
  if (code == "SESSION_BUSY") return notice(keys::FailBusyTitle, "");
  if (code == "TARGET_CHANGED") return notice(keys::FailTargetTitle, keys::FailTargetHint);
  if (code == "REWRITE_TIMEOUT") return notice(keys::FailTranslateTimeoutTitle, keys::FailTranslateHint);
  if (code == "REWRITE_REJECTED") return notice(keys::FailTranslateTitle, keys::FailTranslateHint);
  if (code == "MODEL_MISSING" || code == "MODEL_UNSUPPORTED") {
    // A missing or unsupported model is reported as a translation problem if the detail says so or
    // the dictation was translating; otherwise it is the general model message.
    if (detail == "translation model" || d.Translating) {
      return code == "MODEL_MISSING" ? notice(keys::FailTranslateModelTitle, keys::FailTranslateModelHint)
                                     : notice(keys::FailTranslateTitle, keys::FailTranslateHint);
    }
    return notice(keys::FailModelTitle, keys::FailModelHint);
  }
  if (code == "PERMISSION_DENIED") {
    if (detail == "microphone") return notice(keys::FailMicTitle, keys::FailMicHint);
    // Without a telling detail the microphone permission decides: if it is granted, the denial is
    // put down to accessibility, otherwise to the microphone.
    if (detail == "accessibility" || microphone == "granted") return notice(keys::FailAXTitle, keys::FailAXHint);
    return notice(keys::FailMicTitle, keys::FailMicHint);
  }
  if (code == "DEVICE_UNAVAILABLE") return notice(keys::FailDeviceTitle, keys::FailDeviceHint);
  if (code == "TARGET_UNSUPPORTED") {
    if (detail == "input method client unavailable") return notice(keys::FailUnsupportedTitle, keys::FailIMEClientHint);
    if (detail == "input method update in progress") {
      return notice(keys::FailIMEUpdatingTitle, keys::FailIMEUpdatingHint);
    }
    if (detail == "input method connection unavailable") return notice(keys::FailIMETitle, keys::FailIMEHint);
    return notice(keys::FailUnsupportedTitle, keys::FailTargetHint);
  }
  if (code == "ARTIFACT_UNVERIFIED") {
    if (detail == "input method client build outdated") {
      return notice(keys::FailIMEProtocolTitle, keys::FailIMEProtocolHint);
    }
    if (detail == "input method artifact unverified") {
      return notice(keys::FailIMEArtifactTitle, keys::FailIMEArtifactHint);
    }
    return notice(keys::FailModelTitle, keys::FailModelHint);
  }
  if (code == "AUDIO_DISCONTINUITY") return notice(keys::FailDiscontinuityTitle, keys::FailDiscontinuityHint);
  // Any other detail under this code falls through to the generic notice at the end.
  if (code == "CONTRACT_UNSUPPORTED" && detail == "input method protocol unsupported") {
    return notice(keys::FailIMEProtocolTitle, keys::FailIMEProtocolHint);
  }
  if (code == "SECURE_FIELD_BLOCKED") return notice(keys::FailSecureTitle, keys::FailSecureHint);
  if (code == "CLIPBOARD_UNAVAILABLE") return notice(keys::FailClipboardTitle, keys::FailClipboardHint);
  if (code == "CLIPBOARD_RESTORE_FAILED") return notice(keys::FailClipboardRestoreTitle, keys::FailClipboardRestoreHint);
  return notice(keys::FailGenericTitle, "");
}

Typewriter::Frame Typewriter::Update(std::string_view session, std::string_view text, bool final, Time now) {
  // A new session starts from nothing. Setting last_ to now makes the first step zero long, so no
  // text is visible on that first call.
  if (session != session_) {
    session_ = std::string(session);
    target_.clear();
    shown_ = 0;
    at_.clear();
    last_ = now;
  }
  // Decoded to code points so that counting and cutting never split a UTF-8 sequence.
  target_ = support::DecodeUtf8(text);
  const double n = static_cast<double>(target_.size());
  // When a revision makes the text shorter than what is shown, the count and the reveal times
  // shrink together, keeping one time for each visible code point.
  if (n < std::floor(shown_)) {
    shown_ = n;
    at_.resize(target_.size());
  }

  Duration dt = now - last_;
  last_ = now;
  // A hidden window or a clock step must not reveal a burst.
  if (dt > 250ms || dt < Duration::zero()) dt = 16ms;

  Duration interval = 12ms;
  if (!final) {
    // The further the reveal lags, the faster it goes. A backlog of 6 gives e = 1 and 45 ms per
    // code point, 10 gives e = 2 and 22.5 ms; 17 or more reaches the 12 ms floor, and 4 or fewer
    // the 90 ms ceiling. The lower bound on e keeps the division away from zero and negative
    // values.
    double backlog = n - shown_;
    double e = std::max(0.25 * (backlog - 6) + 1, 0.1);
    interval = Duration(static_cast<Duration::rep>(static_cast<double>(Duration(45ms).count()) / e));
    interval = std::clamp<Duration>(interval, 12ms, 90ms);
  }
  // The fraction is carried over between calls, so frames shorter than one interval still add up
  // to a code point.
  shown_ = std::min(n, shown_ + static_cast<double>(dt.count()) / static_cast<double>(interval.count()));

  const std::size_t count = static_cast<std::size_t>(std::floor(shown_));
  while (at_.size() < count) at_.push_back(now);

  Frame frame;
  frame.visible = support::EncodeUtf8(std::u32string_view(target_).substr(0, count));
  frame.pending = count < target_.size();
  // Walks back from the newest code point and stops at the first one at least 150 ms old, since
  // those before it were revealed no later. Inserting at the front keeps the fades in text order,
  // matching the tail of the visible text. Opacity runs from 0.35 at age zero through 0.675 at 75
  // ms towards 1.
  for (std::size_t i = count; i-- > 0;) {
    Duration age = now - at_[i];
    if (age >= 150ms) break;
    double fraction = static_cast<double>(age.count()) / static_cast<double>(Duration(150ms).count());
    frame.fades.insert(frame.fades.begin(), static_cast<float>(0.35 + 0.65 * fraction));
    // Keeps the frame pending after the last code point is out, until its fade has finished.
    frame.pending = true;
  }
  return frame;
}

}  // namespace tovami::ui::dictation
