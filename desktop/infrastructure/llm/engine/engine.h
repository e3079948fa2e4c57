// The records every rewrite engine speaks: the input of a rewrite and the outcome of a rewrite,
// of one model call or of a keyboard completion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/rewrite_context.h"
#include "core/domain/speech_cleanup.h"
#include "core/support/error.h"

namespace tovami::llm::engine {

struct Request {
  std::string Session;  // the caller's cache slot key; not read by the pipeline
  std::string Scene;
  std::vector<std::string> Terms;
  domain::RewriteContext Context;
  std::string Text;
  std::string PreviousText;
  std::string Punctuation;
  std::string TargetLanguage;  // empty: no translation
  bool Prefill = false;        // measure the prompts only
};

struct Result {
  std::string Text;
  domain::SpeechCleanup Cleanup;
  std::string Template;
  std::int64_t InputTokens = 0;
  std::int64_t ReusedTokens = 0;
  std::int64_t OutputTokens = 0;
  double PrefillMs = 0;
  double DecodeMs = 0;
  double FirstTokenMs = 0;
  bool Truncated = false;
  bool Cancelled = false;
};

// Failures an engine reports about its input.
const support::Err& ErrControlInput();  // "input contains chat control markers"
const support::Err& ErrInputBudget();   // "input exceeds token budget"

}  // namespace tovami::llm::engine
