// Turns the text service's ranking request into a question for a chat model, and the model's
// pick back into a ranking; orders candidates by a scorer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/ports/ports.h"
#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::ranking {

using support::Context;
using support::Err;
using support::Result;

struct ChatMessage {
  std::string Role;
  std::string Content;
};

// What a chat model is asked.
struct ChatRequest {
  std::vector<ChatMessage> Messages;
  double Temperature = 0;
  std::int64_t Seed = 0;
  std::int64_t MaxTokens = 0;
  bool CachePrompt = false;
  bool Stream = false;
  bool EnableThinking = false;  // the chat template's argument
  std::string Grammar;          // empty: none
};

struct Completion {
  std::string Text;
  bool Truncated = false;
  bool Cancelled = false;
};

// A chat model asked for one completion.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual Result<Completion> Complete(const Context& ctx, const ChatRequest& request) = 0;
};

inline constexpr const char* kTemplate = "ime-choice-v3";

// The pick prompt's system text.
const std::string& PickSystemPrompt();

// The chat request that asks for a pick, after every bound and safety check of the request.
Result<ChatRequest> Prepare(const contracts::KeyboardRankRequest& request);
// A pick reply, exactly {"pick":"<id>"}, as a ranking of the request.
Result<contracts::KeyboardRankResult> Apply(std::string_view reply, const contracts::KeyboardRankRequest& request);
// "proposal", with "_" appended while a candidate has that id.
std::string ProposalID(const std::vector<domain::KeyboardCandidate>& candidates);
// The eligible candidates, and the proposed text when not empty, ordered by the scorer.
Result<std::vector<std::string>> Order(const Context& ctx, ports::KeyboardScorer* scorer, const std::string& proposed,
                                       const contracts::KeyboardRankRequest& request);
// Indices of the candidates that may be promoted over the first.
std::vector<std::size_t> Eligible(const std::vector<domain::KeyboardCandidate>& candidates);

class Ranker : public ports::KeyboardRanker {
 public:
  explicit Ranker(std::shared_ptr<Completer> completer) : completer_(std::move(completer)) {}
  Result<contracts::KeyboardRankResult> RankKeyboard(const Context& ctx,
                                                     const contracts::KeyboardRankRequest& request) override;

 private:
  std::shared_ptr<Completer> completer_;
};

}  // namespace tovami::ranking
