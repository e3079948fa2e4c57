// Turning the text a Qwen3-ASR generation spells into a transcript and its language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/text.h"

namespace speech {

class ModelFile;

struct Qwen3AsrText {
  std::string text;
  std::optional<int64_t> language;
  // The name the model wrote when the file lists no such language.
  std::string unlisted_language;
};

class Qwen3AsrOutput {
 public:
  explicit Qwen3AsrOutput(const ModelFile& file);
  Qwen3AsrOutput(std::string asr_text, const std::string& language_prefix, const std::vector<std::string>& names,
                 uint64_t repetition_threshold, uint64_t repetition_max_period);

  // A logic error for text that is not UTF-8.
  Qwen3AsrText parse(const std::string& raw, std::optional<int64_t> language) const;
  std::string cut_repetitions(const std::string& text) const;
  void find_language(const CodePoints& preamble, Qwen3AsrText& result) const;

 private:
  std::string asr_text_;
  CodePoints prefix_;
  uint64_t threshold_;
  uint64_t max_period_;
  std::vector<CodePoints> names_;
};

CodePoints collapse_runs(const CodePoints& x, uint64_t threshold);
CodePoints collapse_periods(const CodePoints& x, uint64_t threshold, uint64_t max_period);
CodePoints trim_code_points(const CodePoints& x, size_t start);
// A logic error "the decoded text is not UTF-8" for text that is not.
CodePoints decode_utf8_or_throw(const std::string& text);

}  // namespace speech
