// Tiny llama-architecture model files for tests: a byte-level BPE vocabulary (the 256 bytes,
// a few merges, then the special tokens), a ChatML chat template and small weights.
#pragma once

#include <filesystem>
#include <string>

namespace tovami::llama_testing {

enum class TinyKind {
  // Every logit but end of turn's is zero: the model answers nothing unless a grammar forces
  // tokens, and stops as soon as the grammar allows.
  kRiggedStop,
  // Random weights, end of turn never chosen by greedy decoding: output runs to the limit.
  kRandom,
};

struct TinyOptions {
  TinyKind kind = TinyKind::kRandom;
  int hidden = 32;
  int layers = 1;
  int heads = 2;
  int ff = 64;
  int context = 4096;
  // Store the large matrices as Q8_0 instead of F32 (hidden must be a multiple of 32).
  bool q8 = false;
  unsigned seed = 7;
  // The embedded chat template; empty for the plain ChatML one.
  std::string chat_template;
};

// A chat template in the style of the Qwen3 models: ChatML with a thinking block before the
// answer, rendered from an assistant's reasoning_content, and an empty block after the
// generation prompt when thinking is switched off (enable_thinking false).
extern const char kThinkingTemplate[];

// Token ids of the special tokens.
inline constexpr int kEndOfText = 256 + 4;
inline constexpr int kImStart = kEndOfText + 1;
inline constexpr int kImEnd = kEndOfText + 2;

// Writes the model into `folder` under `file_name` and gives its path.
std::string WriteTinyModel(const std::filesystem::path& folder, const std::string& file_name,
                           const TinyOptions& options);

}  // namespace tovami::llama_testing
