// The ports of the dictation coordinator: every device, window, worker program and store is
// reached through these interfaces. Every operation may be called from several threads at
// once and for overlapping dictations (a cancelled dictation's tasks may still be finishing
// while the next one runs), so every implementation must be thread-safe. Operations that may
// block take the dictation's context first; one that stops because it was cancelled reports
// an error. Errors are inspected with the lookups of domain/errors.h: a coded or diagnostic
// error keeps its code, phase, reason and detail into events and diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/domain/clipboard.h"
#include "core/domain/errors.h"
#include "core/domain/rewrite_context.h"
#include "core/domain/speech_cleanup.h"
#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::ports {

using contracts::Identity;
using contracts::TargetToken;
using support::Context;
using support::Err;
using support::Result;

struct RecognitionRequest {
  contracts::Identity Identity;
  std::vector<std::string> Hotwords;  // terms to favour; owned by the request
};

struct FinalizeRequest {
  contracts::Identity Identity;
  std::int64_t SampleRate = 0;
  std::span<const float> Samples;  // one channel; borrowed for the call, never changed
  std::string Draft;           // the text recognised so far for these samples
  std::vector<std::string> Hotwords;
};

struct FieldRead {
  std::string Text;      // the whole text of the followed field
  bool Focused = false;  // the field still has the keyboard focus
};

struct RewriteRequest {
  contracts::Identity Identity;
  std::string Text;          // the corrected text to rewrite
  std::string PreviousText;  // the stable text shown during the dictation when it differs
  std::string Scene;         // "chat", "email", "work", "prompt" or "list"
  domain::Punctuation Punctuation;
  domain::TranslationLanguage TargetLanguage;  // empty for a plain rewrite
  std::vector<std::string> Terms;
  domain::RewriteContext Context;
  bool Prefill = false;  // only warm the model up; the coordinator always sends false
};

struct RewriteResult {
  // The speech cleanup of the request's text that the rewrite worked from.
  domain::SpeechCleanup Cleanup;
  std::string Text;
  bool Truncated = false;  // the model stopped at its length limit
  std::string Template;
  double PrefillMs = 0;
  double DecodeMs = 0;
  std::int64_t InputTokens = 0;
  std::int64_t ReusedTokens = 0;
  std::int64_t OutputTokens = 0;
};

// The name of a timed step of a dictation.
using DiagnosticStage = std::string;

struct Diagnostic {
  bool QueueOverflow = false;  // stage "segment_queue" only
  std::int64_t QueueDepth = 0;  // stage "segment_queue" only
  domain::RewriteVerdict Verdict;
  contracts::Identity Identity;
  DiagnosticStage Stage;
  std::chrono::nanoseconds Duration{0};
  domain::ErrorCode Failure;  // empty when the step succeeded
  std::string Phase;
  std::string Reason;
};

// Receives one frame; called on the capture thread and must never block.
using FrameSink = std::function<void(contracts::Frame)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Called at most once per dictation; after it returns the sink is never called again.
  virtual Err Stop() = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Called at most once per dictation. The sink may be called from any thread from the moment
  // Start begins until Stop of the stream has returned. A device that stops by itself hands
  // over one empty frame with Discontinuity set.
  virtual Result<std::shared_ptr<AudioStream>> Start(const Context& ctx, const Identity& identity,
                                                     FrameSink sink) = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Accept, Partial and Finish come from one task, one call at a time; Close exactly once.
  virtual Err Accept(const Context& ctx, const contracts::Frame& frame) = 0;
  virtual Err Close() = 0;
  virtual Result<contracts::Draft> Finish(const Context& ctx) = 0;
  virtual Result<contracts::Draft> Partial(const Context& ctx) = 0;
};

class RecognizerFactory {
 public:
  virtual ~RecognizerFactory() = default;
  virtual Result<std::shared_ptr<Recognizer>> NewRecognizer(const Context& ctx,
                                                            const RecognitionRequest& request) = 0;
};

// A second recognition pass over a whole signal; the result replaces the draft.
class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual Result<std::string> Finalize(const Context& ctx, const FinalizeRequest& request) = 0;
};

class TargetProvider {
 public:
  virtual ~TargetProvider() = default;
  // Called at most once per dictation.
  virtual Result<contracts::TargetSnapshot> Capture(const Context& ctx, const Identity& identity) = 0;
};

class InputTarget {
 public:
  virtual ~InputTarget() = default;
  // At most once per dictation: the session's single claimed commit. An implementation that
  // can watch the field afterwards also derives from FieldReader.
  virtual Result<contracts::CommitResult> Commit(const Context& ctx,
                                                 const contracts::CommitRequest& request) = 0;
  virtual Result<contracts::ContextSnapshot> ReadContext(const Context& ctx, const Identity& identity,
                                                         const TargetToken& target) = 0;
};

class CompositionTarget {
 public:
  virtual ~CompositionTarget() = default;
  // Called with a context that is never cancelled; may overlap a running Update.
  virtual Err Cancel(const Context& ctx, const Identity& identity, const TargetToken& target) = 0;
  // Revisions of one dictation strictly increase from call to call.
  virtual Err Update(const Context& ctx, const TargetToken& target, const contracts::Draft& draft) = 0;
};

class FieldReader {
 public:
  virtual ~FieldReader() = default;
  // Asked once before the commit; for every token it accepted, Release comes exactly once.
  virtual bool Follow(const TargetToken& target) = 0;
  // May still be running after the watch gave up on it and released the token.
  virtual Result<FieldRead> ReadField(const Context& ctx, const TargetToken& target) = 0;
  virtual void Release(const TargetToken& target) = 0;
};

class Rewriter {
 public:
  virtual ~Rewriter() = default;
  // Once when the capture pump of a dictation with live refinement ends.
  virtual void End(const Identity& identity) = 0;
  // At most once per dictation, with the policy's time limit in the context.
  virtual Result<RewriteResult> Rewrite(const Context& ctx, const RewriteRequest& request) = 0;
};

class KeyboardRanker {
 public:
  virtual ~KeyboardRanker() = default;
  virtual Result<contracts::KeyboardRankResult> RankKeyboard(
      const Context& ctx, const contracts::KeyboardRankRequest& request) = 0;
};

class KeyboardScorer {
 public:
  virtual ~KeyboardScorer() = default;
  // One score per candidate text, in the order of the texts.
  virtual Result<std::vector<double>> ScoreKeyboard(const Context& ctx, const std::string& before,
                                                    const std::string& after,
                                                    const std::vector<std::string>& candidates) = 0;
};

class ClipboardRepository {
 public:
  virtual ~ClipboardRepository() = default;
  virtual Result<std::vector<domain::Clip>> Load() = 0;
  virtual Err Save(const std::vector<domain::Clip>& clips) = 0;
};

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // Called synchronously from the coordinator's tasks, without any coordinator lock held;
  // must be quick.
  virtual void Observe(const Diagnostic& diagnostic) = 0;
};

}  // namespace tovami::ports
