/*
 * Turns dictated text into rewritten text: it cleans up the speech, prepares spelling hypotheses
 * from the screen and other context, has the generator choose among them if a choice is open, then
 * has it format or translate. Each stage works on the text the previous one left, while one result
 * gathers counters and flags along the way. Between stages, a cancelled context sets a flag,
 * whereas a passed deadline becomes a timeout failure. Load builds the shared pipeline that
 * callers run.
 */
#include "desktop/infrastructure/llm/rewrite/pipeline.h"

#include <mutex>

#include "core/domain/errors.h"
#include "core/domain/speech_cleanup.h"
#include "core/support/text.h"
#include "desktop/infrastructure/llm/spelling/spelling.h"

namespace tovami::llm::rewrite {

using domain::ErrorCode;
using support::Err;

namespace {

Err Diagnostic(ErrorCode code, const char* phase, const char* reason, Err cause) {
  return domain::WithDiagnostic(std::move(code), phase, reason, std::move(cause));
}

std::string JoinLines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

// Sums token counts and times alone; text and flags do not add up, so Run sets those itself. Two
// stages of 100 input tokens give 200.
void AddCounters(engine::Result& into, const engine::Result& stage) {
  into.InputTokens += stage.InputTokens;
  into.ReusedTokens += stage.ReusedTokens;
  into.OutputTokens += stage.OutputTokens;
  into.PrefillMs += stage.PrefillMs;
  into.DecodeMs += stage.DecodeMs;
}

}  // namespace

// Sources without content get no key, except EarlierSource, whose value may turn empty through
// bounding. Terms come from the request, not from b.
domain::SpellingContext SpellingContextOf(const engine::Request& request, const domain::RewriteContext& b) {
  domain::SpellingContext ctx;
  if (!b.Screen.empty()) ctx["Screen"] = b.Screen;
  if (!b.Before.empty()) ctx["Before"] = b.Before;
  if (!b.After.empty()) ctx["After"] = b.After;
  if (!b.History.empty()) ctx["History"] = JoinLines(b.History);
  if (!request.Terms.empty()) ctx["Terms"] = JoinLines(request.Terms);
  if (!request.PreviousText.empty() && request.PreviousText != request.Text) {
    // Puts the earlier text in a Screen field so that Bounded applies the same limits to it as to
    // screen text.
    domain::RewriteContext earlier;
    earlier.Screen = request.PreviousText;
    ctx["EarlierSource"] = earlier.Bounded().Screen;
  }
  return ctx;
}

support::Result<std::optional<std::string>> ForcedAmbiguousSelection(const domain::SpellingPreparation& prep) {
  if (prep.Hypotheses.empty()) return std::optional<std::string>();
  nlohmann::json answer = nlohmann::json::object();
  for (const auto& h : prep.Hypotheses) {
    // Order matters: the first hypothesis that is not ambiguous returns none at once, before later
    // candidates are checked.
    if (h.Status != "ambiguous") return std::optional<std::string>();
    if (h.Candidates.size() < 2) return support::Fail(support::NewError("invalid ambiguous spelling candidates"));
    answer[h.ID] = "keep";
  }
  // Goes through the same function as a model's answer, here with JSON such as {"e0":"keep"}.
  auto text = domain::ApplySpellingChoices(prompt::JsonText(answer), prep);
  if (!text) return support::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Outcome Pipeline::Run(const support::Context& ctx, const engine::Request& req, const Generate& generate) const {
  Outcome out;
  engine::Result& result = out.Result;
  result.Cleanup.Version.clear();
  auto fail = [&out](Err err) {
    out.Failure = std::move(err);
    return out;
  };
  auto deadline = [&ctx] { return support::IsDeadlineExceeded(ctx.Error()); };

  // Either marker alone rejects the text, before the context is looked at and before any generator
  // call.
  if (req.Text.find("<|") != std::string::npos || req.Text.find("|>") != std::string::npos) {
    return fail(Diagnostic(ErrorCode::kRewriteRejected, "preparation", "rewrite_control_input",
                           engine::ErrControlInput()));
  }
  if (ctx.Done()) {
    if (deadline()) {
      return fail(Diagnostic(ErrorCode::kRewriteTimeout, "preparation", "rewrite_timeout", ctx.Error()));
    }
    result.Cancelled = true;
    return out;
  }

  // A fault of the cleanup rules stays on the result for the caller's diagnostics.
  result.Cleanup = domain::CleanSpeech(req.Text);
  // Set after the early exits, so an empty Template shows that the run ended before its text was
  // prepared.
  result.Template = std::string(kPromptID);
  const std::string& cleaned = result.Cleanup.Text;
  const domain::RewriteContext bounded = req.Context.Bounded();
  const auto prep = domain::PrepareContextual(*lexicon_, cleaned, SpellingContextOf(req, bounded), req.Scene);

  auto forced = ForcedAmbiguousSelection(prep);
  if (!forced) {
    return fail(Diagnostic(ErrorCode::kRewriteRejected, "preparation", "rewrite_preparation", forced.error()));
  }

  // A stage's failure, or its truncated or cancelled answer, ends the rewrite.
  auto stage_failure = [&](const char* phase, const support::Result<engine::Result>& got,
                           const char* incomplete) -> std::optional<Err> {
    // Callers test the optional, not the error inside: nullopt means go on, while an engaged
    // optional with a null Err means stop without a failure, as for a cancelled call.
    if (!got) {
      if (!ctx.Done()) return domain::WithPhase(phase, got.error());
      if (deadline()) return Diagnostic(ErrorCode::kRewriteTimeout, phase, "rewrite_timeout", ctx.Error());
      result.Cancelled = true;
      return Err(nullptr);
    }
    // Counted before the checks below, so a truncated stage still reports its tokens.
    AddCounters(result, *got);
    if (got->Truncated || got->Cancelled) {
      result.Truncated = got->Truncated;
      result.Cancelled = got->Cancelled;
      if (deadline()) return Diagnostic(ErrorCode::kRewriteTimeout, phase, "rewrite_timeout", ctx.Error());
      return Diagnostic(ErrorCode::kRewriteRejected, phase, "rewrite_truncated", support::NewError(incomplete));
    }
    return std::nullopt;
  };

  std::string text = cleaned;
  if (*forced) {
    text = **forced;
  } else if (!prep.Hypotheses.empty()) {
    auto got = generate(ctx, recipe_->Selection(prep), req.Prefill);
    if (auto stop = stage_failure("selection", got, "incomplete spelling selection")) return fail(*stop);
    // A prefill call has no choices to apply, so formatting is then measured on the cleaned text.
    if (!req.Prefill) {
      auto chosen = domain::ApplySpellingChoices(got->Text, prep);
      if (!chosen) return fail(chosen.error());
      text = std::move(*chosen);
    }
  }

  // Keeps a context that ended during selection from starting the second call.
  if (ctx.Done()) {
    if (deadline()) return fail(Diagnostic(ErrorCode::kRewriteTimeout, "formatting", "rewrite_timeout", ctx.Error()));
    result.Cancelled = true;
    return out;
  }

  auto request = req.TargetLanguage.empty()
                     ? recipe_->Format(text, req.Scene, req.Punctuation, bounded)
                     : recipe_->FormatTranslation(text, req.Scene, req.Punctuation, req.TargetLanguage, bounded);
  if (!request) {
    return fail(Diagnostic(ErrorCode::kRewriteRejected, "formatting", "rewrite_prompt_build", request.error()));
  }
  auto got = generate(ctx, *request, req.Prefill);
  if (auto stop = stage_failure("formatting", got, "incomplete formatting")) return fail(*stop);
  if (!req.Prefill) result.Text = std::string(support::TrimSpace(got->Text));

  // Any text is already stored, so a late cancellation returns it with the flag set, and a late
  // deadline returns it beside the timeout failure.
  if (ctx.Done()) {
    if (deadline()) return fail(Diagnostic(ErrorCode::kRewriteTimeout, "formatting", "rewrite_timeout", ctx.Error()));
    result.Cancelled = true;
  }
  return out;
}

support::Result<std::shared_ptr<const Pipeline>> Load() {
  static std::once_flag once;
  // Placeholder that the call_once body replaces on each of its paths; later callers get a copy of
  // the stored result, success or failure.
  static support::Result<std::shared_ptr<const Pipeline>> loaded = support::Fail(support::NewError("unloaded"));
  std::call_once(once, [] {
    auto lexicon = spelling::Load();
    if (!lexicon) {
      loaded = support::Fail(lexicon.error());
      return;
    }
    auto recipe = prompt::Selected(**lexicon);
    if (!recipe) {
      loaded = support::Fail(recipe.error());
      return;
    }
    loaded = std::shared_ptr<const Pipeline>(std::make_shared<Pipeline>(*lexicon, *recipe));
  });
  return loaded;
}

}  // namespace tovami::llm::rewrite
