/*
 * Builds the settled-stage ranker out of a chat model, a scorer and a table of character readings.
 * The chat model is the rewrite service behind an adapter that copies each request into the
 * service's own type and the answer back into the ranker's. Errors from the service and from the
 * table are passed on unchanged.
 */
#include "desktop/bootstrap/keyboard_rankers.h"

#include <vector>

#include "desktop/infrastructure/llm/completion/completion.h"
#include "desktop/infrastructure/llm/spelling/spelling.h"

namespace tovami::bootstrap {

support::Result<ranking::Completion> RewriterCompleter::Complete(const support::Context& ctx,
                                                                 const ranking::ChatRequest& request) {
  llm::prompt::ChatRequest chat;
  chat.Grammar = request.Grammar;
  auto messages = std::make_shared<std::vector<llm::prompt::Message>>();
  for (const auto& m : request.Messages) messages->push_back({m.Role, m.Content});
  chat.Messages = std::move(messages);
  chat.Temperature = request.Temperature;
  chat.Seed = request.Seed;
  chat.MaxTokens = request.MaxTokens;
  chat.CachePrompt = request.CachePrompt;
  chat.Stream = request.Stream;
  chat.AllowThinking = request.EnableThinking;  // the local server's "enable_thinking"
  auto result = rewriter_->Complete(ctx, chat);
  if (!result) return support::Fail(result.error());
  // A truncated or cancelled answer still counts as a success here; the two flags leave the
  // judgement to the ranker.
  return ranking::Completion{std::move(result->Text), result->Truncated, result->Cancelled};
}

std::shared_ptr<ports::KeyboardRanker> NewSettledRanker(std::shared_ptr<rewriting::Service> rewriter,
                                                        std::shared_ptr<ports::KeyboardScorer> scorer) {
  // Handed over as a loader, so a table that cannot be read is reported as an error by the call
  // that loads it.
  auto classes = std::make_shared<completion::CharacterClasses>([]() -> support::Result<completion::CharacterReadings> {
    auto table = llm::spelling::CharacterReadings();
    if (!table) return support::Fail(table.error());
    completion::CharacterReadings out;
    out.reserve((*table)->size());
    for (const auto& [character, readings] : **table) out.emplace_back(character, readings);
    return out;
  });
  std::shared_ptr<ranking::Completer> chat;
  // Without a rewriter the chat model stays null. An adapter around a null service would
  // dereference it in Complete.
  if (rewriter) chat = std::make_shared<RewriterCompleter>(std::move(rewriter));
  return std::make_shared<completion::Ranker>(std::move(chat), std::move(scorer), std::move(classes));
}

}  // namespace tovami::bootstrap
