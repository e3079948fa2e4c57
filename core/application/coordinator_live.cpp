// Live refinement and the final rewrite: the segment queue with its quiet cut, the live worker
// and display, the live finalization and the rewrite that delivery runs for every dictation.
#include <algorithm>
#include <chrono>

#include "core/application/coordinator.h"
#include "core/application/coordinator_run.h"
#include "core/support/context.h"
#include "core/support/scope_exit.h"

namespace tovami::application {

using contracts::EventKind;
using domain::ErrorCode;
using domain::SessionState;
using internal::Blank;
using internal::Kinded;
using support::ScopeExit;
using internal::Unit;

namespace {

constexpr support::Duration kDefaultRewriteTimeout = std::chrono::seconds(10);
// The longest the final rewrite waits for its context. The rewrite's own time limit is already
// running by then, so this wait is taken out of it.
constexpr support::Duration kContextWait = std::chrono::milliseconds(1500);

// Only these two modes change the text here; with any other mode it passes through untouched.
std::string Punctuate(const domain::Punctuation& mode, const std::string& text) {
  if (mode == domain::Punctuation::kOmit || mode == domain::Punctuation::kSpaces) {
    return domain::ApplyPunctuation(mode, text);
  }
  return text;
}

}  // namespace

// Splits the search range into 20 ms windows, measures the mean energy of each and cuts in the
// middle of the longest quiet stretch. At 16000 Hz a window is 320 samples and the search covers
// at most 40000 samples, or 125 windows. `to` is the answer whenever the range is too short to
// judge, which includes a rate below 50 and a `from` at or past `to`.
std::size_t QuietCut(std::span<const float> samples, std::size_t from, std::size_t to,
                     std::int64_t rate) {
  const std::int64_t window = rate / 50;
  if (window <= 0) return to;
  const auto back = static_cast<std::int64_t>(static_cast<double>(rate) * 2.5);
  std::int64_t start = static_cast<std::int64_t>(to) - back;
  start = std::max(start, static_cast<std::int64_t>(from));
  const std::int64_t n = (static_cast<std::int64_t>(to) - start) / window;
  if (n < 2) return to;
  std::vector<double> energy(static_cast<std::size_t>(n));
  double top = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double sum = 0;
    for (std::int64_t k = 0; k < window; ++k) {
      double s = samples[static_cast<std::size_t>(start + i * window + k)];
      sum += s * s;
    }
    energy[static_cast<std::size_t>(i)] = sum / static_cast<double>(window);
    top = std::max(top, energy[static_cast<std::size_t>(i)]);
  }
  // A hundredth of the energy is a tenth of the amplitude. The small addend makes digital silence
  // count as quiet even when the loudest window is 0.
  const double quiet = top / 100 + 1e-9;
  std::int64_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (energy[static_cast<std::size_t>(i)] <= quiet) {
      if (run_len == 0) run_start = i;
      ++run_len;
      // The strict comparison keeps the earlier of two equally long pauses.
      if (run_len > best_len) {
        best_len = run_len;
        best_start = run_start;
      }
    } else {
      run_len = 0;
    }
  }
  if (best_len < 5) return to;
  // With 320-sample windows, a pause of 10 windows beginning at window 50 cuts at start + 16000 +
  // 1600, so both neighbouring segments keep half of the pause.
  return static_cast<std::size_t>(start + best_start * window + (best_len * window) / 2);
}

// The vocabulary is searched with both the new text and the previous one, so a term that occurs
// only in the earlier text is still offered to the rewriter.
std::vector<std::string> TermsForFinal(const RewritePolicy& policy, const std::string& text,
                                       const std::string& previous) {
  std::vector<std::string> found;
  if (policy.Vocabulary) found = policy.Vocabulary->TermsForSources(8, {text, previous});
  if (found.empty()) return policy.Terms;
  std::vector<std::string> terms = policy.Terms;
  terms.insert(terms.end(), found.begin(), found.end());
  return terms;
}

// ---- Live refinement and the final rewrite ------------------------------------------------

std::unique_ptr<Coordinator::Live> Coordinator::NewLive(const domain::TranslationLanguage& language) {
  RewritePolicy policy = opts_.Rewrite ? opts_.Rewrite() : RewritePolicy{};
  if (!language.empty()) {
    policy.Enabled = true;
    policy.TargetLanguage = language;
  }
  if (!policy.Enabled && !opts_.SegmentFinalize) return nullptr;
  if (policy.Timeout <= support::Duration::zero()) policy.Timeout = kDefaultRewriteTimeout;
  return std::make_unique<Live>(std::move(policy));
}

// Hands the segments closed since the last call to the live worker as one unit. With `closed` at 2
// and four segments in the draft, the unit joins the third and fourth, `closed` becomes 4 and
// `bound` moves to the cut. True means there were new segments, even if the queue refused them, so
// that the pump refreshes the display. After an overflow nothing more is queued, and
// `FinalizeLive` picks up the rest as part of the tail.
bool Coordinator::QueueClosed(const RunPtr& run, const contracts::Draft& draft) {
  Live& live = *run->live;
  if (live.overflow || draft.Segments.size() <= live.closed) return false;
  const std::size_t cut =
      QuietCut(run->samples, live.bound, run->samples.size(), run->sample_rate);
  Unit unit;
  unit.text = domain::JoinText(std::vector<std::string>(
      draft.Segments.begin() + static_cast<std::ptrdiff_t>(live.closed), draft.Segments.end()));
  // Only a segment's own pass reads its audio, from a copy: the pump goes on appending to the
  // run's samples while the live worker refines.
  if (opts_.SegmentFinalize && deps_.Finalizer) {
    const auto begin = run->samples.begin();
    unit.samples.assign(begin + static_cast<std::ptrdiff_t>(live.bound),
                        begin + static_cast<std::ptrdiff_t>(std::max(cut, live.bound)));
  }
  const std::string text = unit.text;
  {
    std::lock_guard lock(mu_);
    // Must precede the push: once the unit is in the queue, the worker may finish it at once and
    // remove the first pending text, which has to be there already.
    live.pending.push_back(text);
  }
  if (live.units.TryPush(std::move(unit))) {
    // Advanced only after a successful push. Otherwise the refused segments and their audio would
    // be lost to both the shown tail and the finalization.
    live.closed = draft.Segments.size();
    live.bound = std::max(cut, live.bound);
  } else {
    std::lock_guard lock(mu_);
    // Ours is the last pending text: the worker only ever removes the first.
    live.pending.pop_back();
    live.overflow = true;
  }
  if (deps_.Diagnostics) {
    ports::Diagnostic d;
    d.QueueOverflow = live.overflow;
    d.QueueDepth = static_cast<std::int64_t>(live.units.Size());
    d.Identity = run->identity;
    d.Stage = "segment_queue";
    deps_.Diagnostics->Observe(d);
  }
  return true;
}

void Coordinator::AcceptLiveDraft(const RunPtr& run, const contracts::Draft& draft) {
  Live& live = *run->live;
  // Segments that could not be queued stay part of the shown tail, so no spoken text
  // disappears from the display after the queue overflowed.
  std::vector<std::string> open;
  if (draft.Segments.size() > live.closed) {
    open.assign(draft.Segments.begin() + static_cast<std::ptrdiff_t>(live.closed),
                draft.Segments.end());
  }
  std::string tail = draft.Tail;
  // A recognizer that reports neither segments nor a tail has its whole text treated as the tail.
  if (draft.Segments.empty() && tail.empty()) tail = draft.Text;
  if (!open.empty()) {
    open.push_back(tail);
    tail = domain::JoinText(open);
  }
  {
    // The pump writes the tail while the worker may be composing the display from the same live
    // state, hence the lock.
    std::lock_guard lock(mu_);
    live.tail = tail;
  }
  PublishLive(run);
}

// Called by both the pump and the live worker. An unchanged display is skipped so that it uses up
// no revision. The lock ends before `AcceptDisplay`, which takes the same non-recursive mutex
// itself.
void Coordinator::PublishLive(const RunPtr& run) {
  std::string display;
  {
    std::lock_guard lock(mu_);
    if (current_ != run) return;
    display = run->live->Display();
    if (display == run->draft) return;
  }
  AcceptDisplay(run, display);
}

// Refines units one at a time in queue order, so `refined` stays in spoken order. It leaves the
// loop only when the queue is closed, not when the run is cancelled.
void Coordinator::LiveWorker(const RunPtr& run) {
  Live& live = *run->live;
  const auto background = support::Context::Background();
  while (auto unit = live.units.Pop(background)) {
    auto refined = Refine(run, unit->text, unit->samples);
    if (refined) {
      {
        std::lock_guard lock(mu_);
        // Adding the refined text and dropping its pending one under a single lock keeps a segment
        // from being shown twice or vanishing between the two steps. The stable text is corrected
        // anew from all refined parts, so a correction can span a segment boundary.
        live.refined.push_back(*refined);
        if (!live.pending.empty()) live.pending.erase(live.pending.begin());
        live.stable = Correct(domain::JoinText(live.refined));
      }
      PublishLive(run);
    } else if (!run->ctx.Done()) {
      // An error that comes after the run has ended is just its cancellation showing through and
      // is not reported as a failure.
      FailErr(run, refined.error(), ErrorCode::kModelUnsupported);
    }
  }
  live.close_done();
}

// Gives the text back unchanged when there is no segment pass to run or nothing to run it on. The
// live worker therefore needs no separate path for dictations that only want a rewrite.
support::Result<std::string> Coordinator::Refine(const RunPtr& run, const std::string& text,
                                                 std::span<const float> samples) {
  if (!opts_.SegmentFinalize || !deps_.Finalizer || samples.empty() || text.empty()) return text;
  auto t0 = clock_.Now();
  auto pass = deps_.Finalizer->Finalize(run->ctx,
                                        {run->identity, run->sample_rate, samples, text, run->hotwords});
  Diagnose(run, "acoustic_finalize", t0, pass ? nullptr : pass.error());
  return pass;
}

std::string Coordinator::Correct(const std::string& text) const {
  // The policy is asked for on every call, so a change to it takes effect in the middle of a
  // dictation.
  if (!opts_.Correction) return text;
  return domain::Correct(text, opts_.Policy ? opts_.Policy() : domain::CorrectionPolicy{}).Text;
}

void Coordinator::FinalizeLive(const RunPtr& run) {
  Live& live = *run->live;
  auto draft = FinishRecognizer(run);
  // Comes before the error check so that the live part is shut down even when the recognizer
  // failed to finish.
  live.Shutdown();
  if (!draft) {
    FailErr(run, draft.error(), ErrorCode::kModelUnsupported);
    return;
  }
  if (run->ctx.Done()) return;

  std::string tail;
  // Whatever was never queued, including segments left over from an overflow, is joined with the
  // recognizer's tail. For example, with `closed` at 3 and five segments, the last two go in front
  // of the tail.
  if (draft->Segments.size() > live.closed) {
    std::vector<std::string> parts(
        draft->Segments.begin() + static_cast<std::ptrdiff_t>(live.closed), draft->Segments.end());
    parts.push_back(draft->Tail);
    tail = domain::JoinText(parts);
  } else {
    tail = draft->Tail;
    if (draft->Segments.empty() && tail.empty()) tail = draft->Text;
  }

  support::Result<std::string> text;
  // Without segment passes the finalizer gets the whole recording once, with the text so far
  // alongside. Otherwise the queued segments already had their own pass, and only the audio from
  // `bound` onwards is still to do.
  if (!opts_.SegmentFinalize && deps_.Finalizer && !run->samples.empty()) {
    std::string so_far;
    {
      std::lock_guard lock(mu_);
      auto parts = live.refined;
      parts.push_back(tail);
      so_far = domain::JoinText(parts);
    }
    auto t0 = clock_.Now();
    text = deps_.Finalizer->Finalize(
        run->ctx, {run->identity, run->sample_rate, run->samples, so_far, run->hotwords});
    Diagnose(run, "acoustic_finalize", t0, text ? nullptr : text.error());
  } else {
    // The clamp keeps `subspan` within the recording, as an offset past the end would be undefined
    // behaviour. An empty rest is fine, because `Refine` then returns the tail as it is.
    const std::size_t from = std::min(live.bound, run->samples.size());
    auto rest = Refine(run, tail, std::span<const float>(run->samples).subspan(from));
    if (rest) {
      std::lock_guard lock(mu_);
      auto parts = live.refined;
      parts.push_back(*rest);
      text = domain::JoinText(parts);
    } else {
      text = support::Fail(rest.error());
    }
  }
  if (!text) {
    FailErr(run, text.error(), ErrorCode::kModelUnsupported);
    return;
  }
  Deliver(run, *text, live.policy);
}

// Falls back to the cleaned and punctuated transcript whenever the rewrite is unavailable, late,
// failed or rejected, so a failed rewrite does not cost the user the dictation. `go_on` is false
// only when the run itself ended and nothing may be delivered. The verdict tells why a fallback
// was used; `err` is set only if the rewriter returned an error.
Coordinator::RewriteOutcome Coordinator::RewriteFinal(const RunPtr& run, const std::string& text,
                                                      const RewritePolicy& policy) {
  if (!policy.Enabled) return {text, {}, nullptr, true};
  std::string fallback = text;
  if (opts_.CleanSpeech) {
    const auto t0 = clock_.Now();
    domain::SpeechCleanup cleaned = opts_.CleanSpeech(text);
    // The rules contradicted themselves and gave the transcript back; worth a diagnostic.
    if (cleaned.Fault) Diagnose(run, "speech_cleanup", t0, cleaned.Fault);
    fallback = std::move(cleaned.Text);
  }
  fallback = Punctuate(policy.Punctuation, fallback);
  if (!deps_.Rewriter) return {fallback, domain::RewriteVerdict::kUnavailable, nullptr, true};

  const support::Duration limit =
      policy.Timeout > support::Duration::zero() ? policy.Timeout : kDefaultRewriteTimeout;
  // Derived from the run's context, so a cancelled dictation also ends the rewrite. The limit
  // starts before the context is collected.
  auto limited = support::WithTimeout(run->ctx, clock_, limit);
  const support::Context& rewrite_ctx = limited.first;
  ScopeExit release_on_exit([&limited] { limited.second(); });

  ports::RewriteRequest request;
  request.Identity = run->identity;
  request.Text = text;
  request.Context = ContextFor(run, kContextWait);
  request.PreviousText = PreviousStableSource(run, text);
  request.Scene = domain::ModelScene(policy.Scene).Text();
  request.Punctuation = policy.Punctuation;
  request.TargetLanguage = policy.TargetLanguage;
  request.Terms = TermsForFinal(policy, text, request.PreviousText);
  request.Prefill = false;

  Emit(run, Kinded(EventKind::kRewriteStarted, SessionState::kFinalizing));
  auto t0 = clock_.Now();
  auto result = deps_.Rewriter->Rewrite(rewrite_ctx, request);
  Diagnose(run, "rewrite_final", t0, result ? nullptr : result.error());
  // Checked before the result is looked at: cancelling the run also makes the rewriter fail, and
  // that must not turn into a delivered fallback.
  if (run->ctx.Done()) return {{}, {}, result ? nullptr : result.error(), false};
  if (!result) {
    // Asks the limited context rather than the returned error, so a timeout is recognised however
    // the rewriter words it.
    const bool timed_out = support::IsDeadlineExceeded(rewrite_ctx.Error());
    return {fallback,
            timed_out ? domain::RewriteVerdict::kTimeout : domain::RewriteVerdict::kUnavailable,
            result.error(), true};
  }
  // The delivery checks.
  domain::RewriteDelivery delivery{text, result->Text, result->Truncated, request.Terms,
                                   request.Context};
  domain::RewriteVerdict verdict = domain::ValidateRewriteDelivery(delivery);
  std::string output;
  if (verdict == domain::RewriteVerdict::kAccepted) {
    output = Punctuate(policy.Punctuation, result->Text);
    // Applying the punctuation mode can leave nothing visible of an accepted result, so emptiness
    // is tested again afterwards and leads to the fallback.
    if (Blank(output)) verdict = domain::RewriteVerdict::kEmpty;
  }
  if (verdict == domain::RewriteVerdict::kAccepted) return {output, verdict, nullptr, true};
  return {fallback, verdict, nullptr, true};
}

// Returns an empty context when none is being gathered, when it is not ready in time or when the
// run has ended. A wait of zero or less only looks and never blocks.
domain::RewriteContext Coordinator::ContextFor(const RunPtr& run, support::Duration wait) {
  if (!run->context_ready) return {};
  const support::Context& ready = *run->context_ready;
  if (wait <= support::Duration::zero()) {
    return ready.Done() ? run->rewrite_context : domain::RewriteContext{};
  }
  auto [waiting, stop] = support::WithTimeout(run->ctx, clock_, wait);
  // The waiting context can end in three ways: the time runs out, the run is cancelled, or this
  // callback stops it because the context is ready.
  auto on_ready = ready.OnDone([stop_fn = stop] { stop_fn(); });
  waiting.Wait();
  stop();
  // The end of the wait does not say which of these happened, so `ready` itself is asked.
  // `rewrite_context` is read only once that is done, as it may still be being filled before.
  if (run->ctx.Done() || !ready.Done()) return {};
  return run->rewrite_context;
}

// Gives the rewriter the stable live text as the previous text, but only for the run that is still
// current. When it equals the text to be rewritten it would add nothing, so the result is empty,
// as it is for a run without live state.
std::string Coordinator::PreviousStableSource(const RunPtr& run, const std::string& text) {
  std::lock_guard lock(mu_);
  if (current_ != run || generation_ != run->identity.Generation || run->ctx.Done() ||
      !run->live || run->live->stable == text) {
    return {};
  }
  return run->live->stable;
}

}  // namespace tovami::application
