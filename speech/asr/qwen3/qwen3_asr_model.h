// The Qwen3-ASR recognizer: long audio cut at quiet points, a chat prompt per piece whose audio
// placeholders take the encoder's rows, and greedy generation by the Qwen3 decoder, which a
// draft text can speed up by proposing tokens that one decoder run verifies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ggml-backend.h"
#include "speech/asr/qwen3/qwen3_asr_encoder.h"
#include "speech/asr/qwen3/qwen3_asr_output.h"
#include "speech/core/bpe_tokenizer.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"

namespace speech {

// Gets the fraction done; false stops.
using Qwen3AsrProgress = std::function<bool(double fraction)>;

struct Qwen3AsrRequest {
  std::string prompt;
  std::optional<int64_t> language;
  std::string draft;
};

struct Qwen3AsrTranscript {
  std::string text;
  std::vector<int64_t> languages;
  bool reached_limit = false;
};

struct PromptTokens {
  std::vector<int32_t> ids;
  int64_t audio_start = 0;
};

struct DraftState {
  std::vector<int32_t> tokens;
  int32_t marker = 0;
  bool active = false;
  int64_t position = 0;

  // Follows the latest token t; u is the one before it, when there is one.
  void update(int32_t t, std::optional<int32_t> u);
};

struct GenerationResult {
  std::vector<int32_t> tokens;
  bool reached_limit = false;
  bool finished = true;
};

class Qwen3AsrTokenizer {
 public:
  explicit Qwen3AsrTokenizer(const ModelFile& file);
  std::vector<int32_t> tokenize(const std::string& text) const;
  // Special tokens left out; broken characters repaired by the BPE decoding.
  std::string decode(const std::vector<int32_t>& ids) const;
  int32_t added_token_id(const std::string& text) const;

 private:
  BpeTokenizer bpe_;
  AddedTokens added_;
  std::vector<bool> special_;
};

class Qwen3AsrPrompt {
 public:
  Qwen3AsrPrompt(const ModelFile& file, const Qwen3AsrTokenizer& tokenizer);
  PromptTokens build(const Qwen3AsrRequest& request, int64_t audio_tokens) const;
  std::vector<int32_t> tokenize_context(const Qwen3AsrRequest& request) const;
  const std::vector<std::string>& languages() const noexcept { return languages_; }

 private:
  const Qwen3AsrTokenizer& tokenizer_;
  std::string before_context_;
  std::string before_audio_;
  std::string after_audio_;
  std::string language_prefix_;
  std::string asr_text_;
  int32_t audio_token_;
  std::vector<std::string> languages_;
  std::vector<std::string> names_;
};

class Qwen3AsrSplitter {
 public:
  explicit Qwen3AsrSplitter(const ModelFile& file);
  Qwen3AsrSplitter(uint64_t max_samples, uint64_t search, uint64_t window)
      : max_samples_(max_samples), search_(search), window_(window) {}
  std::vector<uint64_t> split(const std::vector<float>& samples) const;
  // No piece is longer: a cut falls at most the search past the longest piece.
  uint64_t longest_piece() const noexcept { return max_samples_ + search_; }

 private:
  uint64_t max_samples_;
  uint64_t search_;
  uint64_t window_;
};

class Qwen3AsrDecoder {
 public:
  using Progress = std::function<bool(int64_t count)>;

  Qwen3AsrDecoder(const ModelFile& file, ggml_backend_t backend);
  // Also sets the limit of new tokens for the prompt's audio.
  std::vector<float> embed_prompt(const PromptTokens& prompt, const std::vector<float>& audio_rows);
  bool prefill(const std::vector<float>& rows, int64_t count, const Progress& progress);
  int32_t first_pick() const { return decoder_.pick(); }
  GenerationResult generate(const Progress& progress, DraftState* draft);

  // The file's limit of new tokens a piece, if it gives one.
  std::optional<uint64_t> max_new_tokens() const noexcept { return max_new_tokens_; }
  // The new tokens a piece of that many audio tokens may write: the file's limit, else sized to
  // the audio.
  uint64_t new_token_limit(int64_t audio_tokens) const noexcept;
  // The limit for the prompt embedded last.
  uint64_t limit() const noexcept { return limit_; }
  int64_t positions() const noexcept { return positions_; }
  int64_t hidden() const noexcept { return decoder_.config().hidden_size; }
  // Decoder graphs run so far; shows how many runs a draft saved.
  int64_t graphs_run() const noexcept { return decoder_.graphs_run(); }

 private:
  const ModelFile& file_;
  ggml_backend_t backend_;
  int64_t positions_;
  TransformerDecoder decoder_;
  // The head of an untied model, else the embedding table.
  const char* head_name_;
  std::optional<uint64_t> max_new_tokens_;
  uint64_t limit_;
  std::vector<int32_t> eos_;
  AllocatorPtr allocator_;
};

std::vector<float> normalize_samples(std::vector<float> samples);

// Why a prompt of `bytes` is refused by a decoder of `positions`, or "": one far past what the
// decoder could hold is refused by its bytes, before tokenising it costs a second a few megabytes.
std::string qwen3_asr_prompt_refusal(uint64_t bytes, int64_t positions);
// The decoder's positions a file gives.
int64_t qwen3_asr_positions(const ModelFile& file);

class Qwen3AsrModel {
 public:
  Qwen3AsrModel(const std::string& path, ggml_backend_t backend);

  Qwen3AsrTranscript transcribe(const std::vector<float>& samples, const Qwen3AsrRequest& request,
                                const Qwen3AsrProgress& progress);
  // (text, finished, reached_limit)
  std::tuple<Qwen3AsrText, bool, bool> transcribe_piece(const std::vector<float>& piece, const PromptTokens& prompt,
                                                        std::optional<int64_t> language,
                                                        const Qwen3AsrProgress& progress, DraftState* draft);

  // The most samples a transcription of the request takes: 0 when every piece the splitter cuts
  // leaves its prompt and answer room in the decoder's positions, else the longest audio that
  // does (at least 1; a prompt that leaves no room is refused when the audio comes).
  uint64_t max_audio_samples(const Qwen3AsrRequest& request) const;
  int64_t positions() const noexcept { return decoder_.positions(); }
  uint32_t sample_rate() const noexcept { return frontend_.sample_rate(); }
  const std::vector<std::string>& languages() const noexcept { return prompt_.languages(); }
  const ModelFile& file() const noexcept { return *file_; }
  Qwen3AsrEncoder& encoder() noexcept { return encoder_; }
  Qwen3AsrDecoder& decoder() noexcept { return decoder_; }
  const Qwen3AsrFrontend& frontend() const noexcept { return frontend_; }
  const Qwen3AsrTokenizer& tokenizer() const noexcept { return tokenizer_; }
  const Qwen3AsrPrompt& prompt() const noexcept { return prompt_; }

 private:
  std::shared_ptr<ModelFile> file_;
  Qwen3AsrFrontend frontend_;
  Qwen3AsrEncoder encoder_;
  Qwen3AsrDecoder decoder_;
  Qwen3AsrTokenizer tokenizer_;
  Qwen3AsrPrompt prompt_;
  int32_t marker_;
  Qwen3AsrOutput output_;
  Qwen3AsrSplitter splitter_;
};

}  // namespace speech
