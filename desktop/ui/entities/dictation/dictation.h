// Pure rules that decide how the state of a dictation is presented. Each is a function of the
// state and the current time, so views call them every frame and schedule their next frame from
// the remaining times. Only the typewriter keeps state of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::dictation {

using runtime::Key;
using Time = runtime::Time;
using Duration = std::chrono::nanoseconds;

// The capsule's phase: 0 nothing, 1 preparing, 2 capturing, 3 finalizing, 4 finalizing with a
// rewrite, 5 reviewing, 6 committing, 7 completed (1.1 s), 8 failed or completed with a failure
// code (3.6 s), 9 cancelled (0.7 s).
using Phase = int;

Phase PhaseOf(Time now, const runtime::Dictation& dictation);
// How long the end display still lasts; 0 for states without one.
Duration Remaining(Time now, const runtime::Dictation& dictation);
// The learned notice: an entry, no active dictation, and under 5 s since it was learned.
bool LearnedShown(const runtime::Learned& learned, const runtime::Dictation& dictation, Time now);
// The polish note follows the 1.1 s success display and stays 3.2 s.
bool PolishNoteShown(Time now, const runtime::Dictation& dictation);
Duration PolishNoteRemaining(Time now, const runtime::Dictation& dictation);

struct NoteKeys {
  Key title;
  Key hint;
  bool ok = false;
  friend bool operator==(const NoteKeys&, const NoteKeys&) = default;
};
// The message keys of a cloud polish that fell back; ok is false for a note without a message.
NoteKeys PolishNoteOf(std::string_view note, std::string_view provider, bool reasoning);

struct Notice {
  Key title;
  Key hint;  // empty: title only
  friend bool operator==(const Notice&, const Notice&) = default;
};
// The failure notice of a failed session. Of the consents only the microphone's counts.
Notice NoticeOf(std::string_view microphone, std::string_view accessibility, std::string_view input_monitoring,
                std::string_view screen_recording, const runtime::Dictation& dictation);

// Reveals one session's text code point by code point.
class Typewriter {
 public:
  struct Frame {
    std::string visible;
    // Opacity of the trailing code points still fading in, oldest first.
    std::vector<float> fades;
    bool pending = false;
  };
  // `final` once the session has its final text: the fastest rate.
  Frame Update(std::string_view session, std::string_view text, bool final, Time now);

 private:
  std::string session_;
  std::u32string target_;
  double shown_ = 0;
  std::vector<Time> at_;
  Time last_{};
};

}  // namespace tovami::ui::dictation
