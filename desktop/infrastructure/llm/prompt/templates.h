// The prompt recipes and what is built from them: the spelling-selection conversation and the
// formatting and translation requests. All wording lives in two recipe documents embedded in
// the program; the code holds the assembly rules, the request settings and the answer schema.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/rewrite_context.h"
#include "core/domain/spelling.h"
#include "core/support/error.h"
#include "desktop/infrastructure/llm/prompt/chat_request.h"

namespace tovami::llm::prompt {

struct SelectionExample {
  std::string Scene;
  std::string Source;
  std::map<std::string, std::string> Context;
  std::string Choice;  // "replaceUnique" or "keep"
  int Expect = 0;      // hypotheses the plain preparation must find
};

struct SelectionRecipe {
  std::string System;
  std::vector<SelectionExample> Examples;
};

struct FormatExample {
  std::string Source;
  std::string Output;
};

struct SceneRecipe {
  std::string Instruction;
  std::string InstructionHan;
};

struct TranslateTargetRecipe {
  std::string System;
  std::string Rules;  // one rule per line
  std::string Route;
  std::vector<FormatExample> EditingExamples;
  std::map<std::string, std::vector<FormatExample>> Scenes;
};

struct FormatRecipe {
  std::vector<FormatExample> EditingExamples;
  std::string System, SystemHan;
  std::string Rules, RulesHan;
  std::string ProsePolicy, ProsePolicyHan;
  std::map<std::string, std::string> Routes;
  std::string Punctuation, PunctuationHan;
  std::string ContextRules, ContextRulesHan;
  std::string Output, OutputHan;
  std::map<std::string, SceneRecipe> Scenes;
  std::map<std::string, TranslateTargetRecipe> Translate;
};

support::Result<SelectionRecipe> DecodeSelectionRecipe(std::string_view json);
support::Result<FormatRecipe> DecodeFormatRecipe(std::string_view json);

// The embedded recipe documents.
std::string_view SelectionDocument();
std::string_view FormatDocument();

class SelectedTemplates {
 public:
  // The selection conversation's opening turns and the decoded format recipe.
  SelectedTemplates(std::vector<Message> selection, FormatRecipe format)
      : selection_(std::move(selection)), format_(std::move(format)) {}

  const std::vector<Message>& SelectionTurns() const { return selection_; }
  const FormatRecipe& Recipe() const { return format_; }

  // The spelling-selection request of a preparation. Never fails.
  ChatRequest Selection(const domain::SpellingPreparation& preparation) const;
  support::Result<ChatRequest> Format(std::string_view text, std::string_view scene, std::string_view punctuation,
                                      const domain::RewriteContext& context) const;
  support::Result<ChatRequest> FormatTranslation(std::string_view text, std::string_view scene,
                                                 std::string_view punctuation, std::string_view target,
                                                 const domain::RewriteContext& context) const;

  std::string SystemPrompt(std::string_view route, std::string_view scene, std::string_view punctuation) const;
  std::string TranslationSystemPrompt(std::string_view scene, std::string_view punctuation,
                                      std::string_view target) const;

 private:
  std::vector<Message> selection_;
  FormatRecipe format_;
};

// Decodes both recipes and builds the selection conversation, checking that every worked
// example still yields the hypotheses it was written for.
support::Result<std::shared_ptr<const SelectedTemplates>> Selected(const domain::SpellingLexicon& lexicon,
                                                                  std::string_view selection_doc = SelectionDocument(),
                                                                  std::string_view format_doc = FormatDocument());

// The JSON text of one preparation as the model sees it.
std::string SelectionText(const domain::SpellingPreparation& preparation);
// Compact JSON, table keys sorted, "<", ">" and "&" unescaped, no final line break.
std::string JsonText(const nlohmann::json& value);

// "han", "latin" or "mixed" by the scripts of the text.
std::string Route(std::string_view text);
std::pair<bool, bool> Profile(std::string_view text);  // (holds Han, holds Latin)
std::vector<FormatExample> ScriptExamples(const std::vector<FormatExample>& examples, std::string_view route);
std::int64_t FormatBudget(std::int64_t count);
std::string FormatText(std::string_view text);
std::string FormatInput(std::string_view text, const domain::RewriteContext& context);

}  // namespace tovami::llm::prompt
