// The ranker of the keyboard's settled stage: the pinyin completion ranker, asking the local
// rewrite service for the typed phrase and comparing with the candidate ranker's scorer.
#pragma once

#include <memory>

#include "core/ports/ports.h"
#include "desktop/infrastructure/llm/ranking/ranking.h"
#include "desktop/infrastructure/rewriting/service.h"

namespace tovami::bootstrap {

// The local rewrite service as the chat model the keyboard rankers ask.
class RewriterCompleter : public ranking::Completer {
 public:
  explicit RewriterCompleter(std::shared_ptr<rewriting::Service> rewriter) : rewriter_(std::move(rewriter)) {}
  support::Result<ranking::Completion> Complete(const support::Context& ctx,
                                                const ranking::ChatRequest& request) override;

 private:
  std::shared_ptr<rewriting::Service> rewriter_;
};

// Either part may be absent: the ranker then fails the requests that need it.
std::shared_ptr<ports::KeyboardRanker> NewSettledRanker(std::shared_ptr<rewriting::Service> rewriter,
                                                        std::shared_ptr<ports::KeyboardScorer> scorer);

}  // namespace tovami::bootstrap
