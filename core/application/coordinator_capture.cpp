// The capture pump and drafts: the frame sink, the pump that feeds the recognizer and keeps
// the samples, and the display step.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/application/coordinator.h"
#include "core/application/coordinator_run.h"

namespace tovami::application {

using contracts::Event;
using contracts::EventKind;
using domain::ErrorCode;
using domain::SessionState;
using support::Err;
using internal::Kinded;

// Takes the root mean square of the samples in decibels and maps it linearly onto the 50 dB range:
// an RMS of 0.1 is -20 dB, so (-20 + 60) / 50 gives 0.8. An empty frame counts as silence.
float Level(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // The small addend keeps the logarithm finite for an all-zero frame, which comes out near -180
  // dB and is clamped to 0.
  double db = 20 * std::log10(rms + 1e-9);
  double level = (db + 60) / 50;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

// ---- Capture pump and drafts --------------------------------------------------------------

ports::FrameSink Coordinator::SinkFor(const RunPtr& run) {
  // A capture device may keep its sink for as long as its stream lives, and the run holds
  // that stream: a strong hold here would make the run its own owner.
  return [this, weak = std::weak_ptr<Run>(run)](contracts::Frame frame) {
    RunPtr held = weak.lock();
    // After the first overflow every later frame is dropped: the recording already has a gap, and
    // the dictation is going to fail.
    if (!held || held->overflow.load()) return;
    if (held->frames.TryPush(std::move(frame))) return;
    // The exchange lets only the call that first sets the flag report the failure. Spawning a task
    // keeps that work off the capture callback, and the captured strong pointer keeps the run
    // alive until the task ends.
    if (held->overflow.exchange(true)) return;
    Spawn([this, held] { FailDetail(held, ErrorCode::kAudioDiscontinuity, ""); });
  };
}

// May be called repeatedly and from several threads; the once flag makes later callers wait for
// the first. The stream pointer is copied under the lock but stopped outside it. Stopping comes
// before closing, so frames delivered up to then can still be queued, and closing is what ends the
// loop in `Pump`.
void Coordinator::StopAudio(const RunPtr& run) {
  std::call_once(run->stop_once, [&] {
    std::shared_ptr<ports::AudioStream> stream;
    {
      std::lock_guard lock(mu_);
      stream = run->stream;
    }
    if (stream) stream->Stop();
    run->frames.Close();
  });
}

void Coordinator::Pump(const RunPtr& run) {
  auto& recognizer = *run->recognizer;
  // The loop waits on a background context, so cancelling the run does not end it. Frames of an
  // ended run are taken and discarded until `StopAudio` closes the queue.
  const auto background = support::Context::Background();
  while (auto frame = run->frames.Pop(background)) {
    if (run->ctx.Done()) continue;
    if (frame->Discontinuity || run->overflow.load()) {
      FailDetail(run, ErrorCode::kAudioDiscontinuity, "");
      continue;
    }
    if (run->sample_rate == 0) {
      run->sample_rate = frame->SampleRate;
      if (!run->limit_known && frame->SampleRate != 0) {
        // The limit counts interleaved samples and is fixed by the first frame that has a rate.
        // Mono at 16000 Hz with the default 5 minutes gives 1 * 300 * 16000 = 4,800,000 samples; a
        // channel count of 0 is taken as mono.
        const double channels = frame->Channels == 0 ? 1.0 : frame->Channels;
        const double seconds = std::chrono::duration<double>(opts_.MaxAudio).count();
        run->audio_limit =
            static_cast<std::uint64_t>(channels * seconds * static_cast<double>(frame->SampleRate));
        run->limit_known = true;
      }
    }
    // Kept whole for the whole-utterance pass, which the finalizer only borrows; the recognizer
    // holds on to no more than the audio it has not committed yet.
    run->samples.insert(run->samples.end(), frame->Samples.begin(), frame->Samples.end());
    Event level = Kinded(EventKind::kAudioLevel);
    level.Level = Level(frame->Samples);
    Emit(run, std::move(level));

    if (Err err = recognizer.Accept(run->ctx, *frame)) {
      FailErr(run, err, ErrorCode::kModelUnsupported);
      continue;
    }
    auto draft = recognizer.Partial(run->ctx);
    if (!draft) {
      FailErr(run, draft.error(), ErrorCode::kModelUnsupported);
      continue;
    }
    if (!run->live) {
      if (draft->Text != run->last_text) {
        run->last_text = draft->Text;
        AcceptDisplay(run, draft->Text);
      }
    } else if (QueueClosed(run, *draft) || draft->Text != run->last_text) {
      run->last_text = draft->Text;
      AcceptLiveDraft(run, *draft);
    }
    if (run->limit_known && run->samples.size() >= run->audio_limit) {
      // Runs as a separate task so the pump can go on emptying the queue while the stop takes
      // effect.
      Spawn([this] { Stop(); });
    }
  }

  // Frames lost after the last queued one leave no trace in the loop, so the flag is checked once
  // more before a text with a missing end could be finalized.
  if (run->overflow.load()) FailDetail(run, ErrorCode::kAudioDiscontinuity, "");
  bool finalize = false;
  {
    std::lock_guard lock(mu_);
    finalize = run->stop_asked && current_ == run &&
               run->session.State() == SessionState::kFinalizing;
  }
  if (finalize && !run->ctx.Done()) {
    if (run->live) {
      FinalizeLive(run);
    } else {
      Finalize(run);
    }
  } else if (run->live) {
    // `FinalizeLive` shuts the live part down itself; on every other way out it has to happen
    // here.
    run->live->Shutdown();
  }
  recognizer.Close();
  if (run->live && deps_.Rewriter) deps_.Rewriter->End(run->identity);
  // Freed only now because the finalizer borrows these samples. Clearing alone would keep the
  // capacity for as long as someone holds the run.
  run->samples.clear();
  run->samples.shrink_to_fit();
}

support::Result<contracts::Draft> Coordinator::FinishRecognizer(const RunPtr& run) {
  auto t0 = clock_.Now();
  auto draft = run->recognizer->Finish(run->ctx);
  Diagnose(run, "recognizer_finish", t0, draft ? nullptr : draft.error());
  return draft;
}

// Gives the shown text the next revision. State, revision and token are copied under `mu_`, which
// is released before the composition update and the event, since `emit_mu_` must never be taken
// after it. A run that is no longer current, or a revision the session refuses, changes nothing.
void Coordinator::AcceptDisplay(const RunPtr& run, const std::string& text) {
  std::uint64_t revision = 0;
  SessionState state;
  bool composing = false;
  contracts::TargetToken token;
  {
    std::lock_guard lock(mu_);
    if (current_ != run) return;
    revision = run->session.Revision() + 1;
    if (run->session.AcceptRevision(revision)) return;
    run->draft = text;
    state = run->session.State();
    composing = ComposingLocked(*run);
    token = run->target.Target;
  }
  if (composing) {
    contracts::Draft shown;
    shown.Identity = run->identity;
    shown.Revision = revision;
    shown.Text = text;
    // The input field is updated before listeners hear of the draft; if that fails, the dictation
    // fails and no draft event is sent.
    if (Err err = deps_.Composition->Update(run->ctx, token, shown)) {
      FailErr(run, err, ErrorCode::kTargetChanged);
      return;
    }
  }
  Event e = Kinded(EventKind::kDraftReplaced, state);
  e.Envelope.Revision = revision;
  e.Text = text;
  Emit(run, std::move(e));
}

}  // namespace tovami::application
