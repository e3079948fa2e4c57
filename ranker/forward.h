// The sentence model's network: float32 arithmetic in a fixed order of additions, so that
// scores, and the ties between them, are the same on every run and every machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ranker/model.h"

namespace tovami::ranker {

// Sum of a[i] * b[i] with eight interleaved partial sums (see the .cpp for the order).
float dot(const float* a, const float* b, std::size_t n);
// The same with signed bytes as the first factor; the caller applies the row's scale.
float dot_quantized(const std::int8_t* a, const float* b, std::size_t n);

// The final-norm output of one position, with its log normalizer computed on first use.
struct HiddenRow {
  std::vector<float> h;
  std::optional<float> normalizer;
};
using RowPtr = std::shared_ptr<HiddenRow>;

// Keys and values of one block, position-major, E floats per position.
struct LayerKV {
  std::vector<float> keys;
  std::vector<float> values;
};

// The one position that a computed pending id adds, per block, and its row.
struct TailStep {
  std::vector<LayerKV> kv;
  RowPtr row;
};

// Where a continuation starts: per-block base arrays (read up to `base_positions`), an
// optional tail supplying the next position, and the row of the last position.
struct ContextView {
  std::vector<const float*> keys;
  std::vector<const float*> values;
  std::size_t base_positions = 0;
  const TailStep* tail = nullptr;
  RowPtr row;
  std::size_t positions = 0;  // base_positions, plus one with a tail
};

struct PrefixResult {
  std::vector<LayerKV> kv;
  RowPtr row;
  std::size_t positions = 0;
};

struct ContinueResult {
  std::vector<LayerKV> kv;  // context positions, then the new ones
  std::vector<RowPtr> rows;
};

PrefixResult forward_prefix(const SentenceModel& m, std::span<const std::uint32_t> ids);
ContinueResult forward_continue(const SentenceModel& m, const ContextView& context,
                                std::span<const std::uint32_t> ids);
float log_normalizer(const SentenceModel& m, HiddenRow& row);
float log_prob(const SentenceModel& m, HiddenRow& row, std::uint32_t id);

// Exposed for the tests that check each step against the reference.
float gelu(float x);
void layer_norm(const float* x, const float* w, const float* b, std::size_t e, float* y);

}  // namespace tovami::ranker
