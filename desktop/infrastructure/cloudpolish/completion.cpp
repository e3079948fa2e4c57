// Cloud rewrites and single chat completions through the connected provider.
#include "core/support/text.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/llm/rewrite/pipeline.h"

namespace tovami::cloudpolish {
namespace {

using domain::ErrorCode;

// Tried in order when a completion must not think.
const std::vector<std::string>& ReasoningEfforts() {
  static const std::vector<std::string> efforts = {"none", "minimal", "low"};
  return efforts;
}

}  // namespace

// Returns the result beside the failure, so whatever was filled before a failure or a cancel still
// reaches the caller; Rewrite drops it. A failed setup step returns an empty result.
std::pair<ports::RewriteResult, support::Err> Service::RewriteOutcome(const support::Context& ctx,
                                                                      const ports::RewriteRequest& request) {
  if (request.Prefill) {
    return {{}, domain::WithDiagnostic(ErrorCode::kModelUnsupported, "setup", "cloud_prefill_unsupported",
                                       support::NewError("cloud prefill is unsupported"))};
  }
  auto model = CompletionModel(ctx);
  if (!model) return {{}, model.error()};
  auto pipeline = llm::rewrite::Load();
  if (!pipeline) {
    return {{}, domain::WithDiagnostic(ErrorCode::kModelUnsupported, "setup", "rewrite_pipeline_load",
                                       pipeline.error())};
  }
  llm::engine::Request in;
  in.Text = request.Text;
  in.PreviousText = request.PreviousText;
  in.Scene = request.Scene;
  in.Punctuation = request.Punctuation.Text();
  in.TargetLanguage = request.TargetLanguage.Text();
  in.Terms = request.Terms;
  in.Context = request.Context;
  // Holds a share of the chat model for the whole run, whatever the service does with its provider
  // meanwhile.
  std::shared_ptr<telvano::ChatModel> chat_model = *model;
  auto outcome = (*pipeline)->Run(ctx, in,
                                  [&](const support::Context& stage_ctx, const llm::prompt::ChatRequest& chat, bool) {
                                    return CompleteChat(stage_ctx, *chat_model, chat);
                                  });
  ports::RewriteResult out;
  out.Text = outcome.Result.Text;
  out.Cleanup = outcome.Result.Cleanup;
  out.Truncated = outcome.Result.Truncated;
  out.Template = "cloud+" + outcome.Result.Template;
  out.PrefillMs = outcome.Result.PrefillMs;
  out.DecodeMs = outcome.Result.DecodeMs;
  // CompleteChat fills in only the text and the truncated flag, so the provider's token usage does
  // not reach these counts.
  out.InputTokens = outcome.Result.InputTokens;
  out.ReusedTokens = outcome.Result.ReusedTokens;
  out.OutputTokens = outcome.Result.OutputTokens;
  support::Err failure = outcome.Failure;
  // A cancel replaces whatever failure the run reported, while out keeps what was filled.
  if (outcome.Result.Cancelled) {
    failure = domain::WithDiagnostic(ErrorCode::kCancelled, "", "rewrite_cancelled",
                                     domain::Fail(ErrorCode::kCancelled, "rewrite cancelled"));
  }
  return {out, failure};
}

support::Result<ports::RewriteResult> Service::Rewrite(const support::Context& ctx,
                                                       const ports::RewriteRequest& request) {
  auto [result, failure] = RewriteOutcome(ctx, request);
  if (failure) return support::Fail(failure);
  return result;
}

void Service::End(const contracts::Identity&) {}

// Looks at stored state only and contacts nothing: a valid credential and a chosen model.
// Ready(ctx) is the overload that yields the provider.
bool Service::Ready() {
  std::lock_guard lock(mu_);
  return credential_.Valid() && !model_.empty();
}

// Failures from CompletionModel carry the setup phase, while CompleteChat adds no phase to its
// own.
support::Result<llm::engine::Result> Service::Complete(const support::Context& ctx,
                                                       const llm::prompt::ChatRequest& chat) {
  auto model = CompletionModel(ctx);
  if (!model) return support::Fail(model.error());
  return CompleteChat(ctx, **model, chat);
}

void Service::CloseCompletion() {
  std::lock_guard lock(mu_);
  DropProviderLocked();
}

support::Result<std::shared_ptr<telvano::ChatModel>> Service::CompletionModel(const support::Context& ctx) {
  std::string model;
  {
    // The lock covers just the copy, so this scope does not hold it during the provider setup
    // below.
    std::lock_guard lock(mu_);
    model = model_;
  }
  // Checked before the connection, so a service with neither a model nor a connection reports the
  // missing model.
  if (model.empty()) {
    return support::Fail(domain::WithDiagnostic(ErrorCode::kModelMissing, "setup", "cloud_model_missing",
                                                domain::Fail(ErrorCode::kModelMissing, "no completion model chosen")));
  }
  auto provider = Ready(ctx);
  if (!provider) return support::Fail(domain::WithPhase("setup", Settle(provider.error(), code::kNetwork)));
  auto chat = (*provider)->GetModel(model);
  if (!chat) {
    return support::Fail(domain::WithPhase("setup", NewError(code::kModels, "cloud_model_lookup", chat.error())));
  }
  return *chat;
}

support::Result<llm::engine::Result> Service::CompleteChat(const support::Context& ctx, telvano::ChatModel& model,
                                                           const llm::prompt::ChatRequest& chat) {
  // A context that is already done returns its own error before anything is sent or passed to
  // Settle.
  if (ctx.Done()) return support::Fail(ctx.Error());
  std::vector<telvano::Message> messages;
  for (const auto& m : chat.MessageList()) {
    // Roles are checked while the list is built, so one unsupported role stops the call before any
    // request.
    if (m.Role != "system" && m.Role != "user" && m.Role != "assistant") {
      return support::Fail(domain::WithDiagnostic(ErrorCode::kModelUnsupported, "", "cloud_role_unsupported",
                                                  support::NewError("unsupported completion role")));
    }
    telvano::Message message;
    message.Role = m.Role;
    message.Parts.push_back(telvano::TextPart(m.Content));
    messages.push_back(std::move(message));
  }
  telvano::Options options;
  // A ChatGPT account's backend takes no output limit.
  if (model.Provider()->Name != "codex") options["max_tokens"] = telvano::Json(chat.MaxTokens);
  auto [response, err] = ChatWithoutThinking(ctx, model, messages, std::move(options), chat.AllowThinking);
  if (err) return support::Fail(Settle(ClassifyCompletion(err), code::kNetwork));
  // Success goes to Settle as well, so it hears of good calls and not only of failed ones.
  Settle(nullptr, code::kNetwork);
  std::string text;
  for (const auto& part : response.Msg.Parts) {
    if (part.Type == "text") text += part.Text;
  }
  if (!support::IsValidUtf8(text)) {
    return support::Fail(domain::WithDiagnostic(ErrorCode::kRewriteRejected, "", "cloud_invalid_utf8",
                                                support::NewError("completion is not UTF-8")));
  }
  llm::engine::Result out;
  out.Text = std::move(text);
  // Just a stop without a refusal counts as complete. "length", an empty reason, or "stop" with a
  // refusal text all set the flag, and the text is still returned.
  out.Truncated = !(response.FinishReason == "stop" && response.Refusal.empty());
  return out;
}

// Asks for as little reasoning as the model accepts. With fallback on, "none" refused and
// "minimal" accepted makes two requests and stores "minimal" under provider/model, so the next
// call starts there and needs one. With fallback off, a stored floor is ignored and a single
// request goes out with "none".
std::pair<telvano::Response, support::Err> Service::ChatWithoutThinking(
    const support::Context& ctx, telvano::ChatModel& model, const std::vector<telvano::Message>& messages,
    telvano::Options options, bool allow_thinking) {
  if (allow_thinking) return model.Chat(ctx, messages, options);
  std::string key = model.Provider()->Name + "/" + model.Name;
  // Stays empty when nothing was learned; it then matches no effort and the loop starts at 0.
  std::string floor;
  bool fallback;
  {
    // Both values are copied so that the lock is free during the chat calls.
    std::lock_guard lock(mu_);
    if (auto it = reasoning_floor_.find(key); it != reasoning_floor_.end()) floor = it->second;
    fallback = reasoning_fallback_;
  }
  const auto& efforts = ReasoningEfforts();
  std::size_t position = 0;
  if (fallback) {
    for (std::size_t i = 0; i < efforts.size(); ++i) {
      if (efforts[i] == floor) position = i;
    }
  }
  std::pair<telvano::Response, support::Err> last;
  for (; position < efforts.size(); ++position) {
    options["reasoning_effort"] = telvano::Json(efforts[position]);
    last = model.Chat(ctx, messages, options);
    // Position 0 is the default start and needs no entry. The loop moves only upward, so a stored
    // floor is not lowered here while fallback stays on.
    if (!last.second && position > 0) {
      std::lock_guard lock(mu_);
      reasoning_floor_[key] = efforts[position];
    }
    // Goes on only after a failure that ReasoningMandatory recognizes. When the last effort is
    // refused too, its failure is returned.
    if (!(last.second && fallback && ReasoningMandatory(last.second))) break;
  }
  return last;
}

}  // namespace tovami::cloudpolish
