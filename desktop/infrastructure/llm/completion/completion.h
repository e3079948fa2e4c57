// The settled keyboard ranker: asks the local language model, under a grammar of one fitting
// Han character per typed syllable, for the text of a whole typed pinyin phrase, and compares
// the proposal with the text service's candidates by the candidate ranker's scorer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/infrastructure/llm/ranking/ranking.h"

namespace tovami::completion {

using support::Context;
using support::Err;
using support::Result;

inline constexpr const char* kTemplate = "ime-completion-v2";
inline constexpr std::size_t kMaxGrammarBytes = 262144;

// The character reading table: single characters with their readings (pinyin, tone digit).
using CharacterReadings = std::vector<std::pair<std::string, std::vector<std::string>>>;
using ReadingsLoader = std::function<Result<CharacterReadings>()>;

const std::string& CompletionSystemPrompt();

// Sound keys and their grammar classes, built once from the reading table.
class CharacterClasses {
 public:
  explicit CharacterClasses(ReadingsLoader loader) : loader_(std::move(loader)) {}
  // The class of a key, "" when none; the load error when the table could not be read.
  Result<std::string> Class(const std::string& key);
  // The readings of one character in table order; the load error when it could not be read.
  Result<std::vector<std::string>> Readings(const std::string& character);

 private:
  void Load();
  ReadingsLoader loader_;
  std::once_flag once_;
  Err error_;
  std::unordered_map<std::string, std::string> classes_;
  std::unordered_map<std::string, std::vector<std::string>> readings_;
};

// The preedit's syllables: "'" as a space, split at white space.
std::vector<std::string> Syllables(const std::string& preedit);
Result<std::string> Grammar(CharacterClasses& classes, const std::string& input, const std::string& preedit);
std::string SegmentedReading(CharacterClasses& classes, const std::string& input, const std::string& preedit,
                             const std::string& text);

class Ranker : public ports::KeyboardRanker {
 public:
  Ranker(std::shared_ptr<ranking::Completer> chat, std::shared_ptr<ports::KeyboardScorer> scorer,
         std::shared_ptr<CharacterClasses> classes)
      : chat_(std::move(chat)), scorer_(std::move(scorer)), classes_(std::move(classes)) {}
  Result<contracts::KeyboardRankResult> RankKeyboard(const Context& ctx,
                                                     const contracts::KeyboardRankRequest& request) override;

 private:
  std::shared_ptr<ranking::Completer> chat_;
  std::shared_ptr<ports::KeyboardScorer> scorer_;
  std::shared_ptr<CharacterClasses> classes_;
};

}  // namespace tovami::completion
