// The two-stage rewrite: a spelling-selection call that lets the model decide whether Han
// characters that sound like a name or identifier should take that spelling, then a formatting
// (or translation) call. The pipeline owns no model: the caller's generator runs each call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/spelling.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/llm/engine/engine.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"
#include "desktop/infrastructure/llm/prompt/templates.h"

namespace tovami::llm::rewrite {

inline constexpr std::string_view kPromptID = "selector-contextual-v5+contextual-editing-v1";

// One chat completion. With `prefill` set it only measures the prompt.
using Generate = std::function<support::Result<engine::Result>(const support::Context& ctx,
                                                               const prompt::ChatRequest& request, bool prefill)>;

// A rewrite's result goes back even with a failure: it carries what was filled by then.
struct Outcome {
  engine::Result Result;
  support::Err Failure;
};

class Pipeline {
 public:
  Pipeline(std::shared_ptr<const domain::SpellingLexicon> lexicon,
           std::shared_ptr<const prompt::SelectedTemplates> recipe)
      : lexicon_(std::move(lexicon)), recipe_(std::move(recipe)) {}

  // Calls the generator at most twice, on the caller's thread.
  Outcome Run(const support::Context& ctx, const engine::Request& request, const Generate& generate) const;

 private:
  std::shared_ptr<const domain::SpellingLexicon> lexicon_;
  std::shared_ptr<const prompt::SelectedTemplates> recipe_;
};

// The process-wide pipeline (spelling tables, then recipes); built once, its failure kept.
support::Result<std::shared_ptr<const Pipeline>> Load();

// The context table the spelling preparation reads.
domain::SpellingContext SpellingContextOf(const engine::Request& request, const domain::RewriteContext& bounded);
// When every hypothesis is ambiguous, the text with each kept; none when a selection is needed.
support::Result<std::optional<std::string>> ForcedAmbiguousSelection(const domain::SpellingPreparation& preparation);

}  // namespace tovami::llm::rewrite
