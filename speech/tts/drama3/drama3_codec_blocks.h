// The building blocks of the drama3 codec's graphs: convolutions as one matrix product over
// unfolded rows (one per tap without tap-major weights), a ConvNeXt block, frame up-sampling,
// the windowed transformer and a quantizer stage. Each adds nodes to a graph under construction;
// none computes anything. Frames are (width, frames) tensors, the width fastest; every block is
// causal in time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/tts/unfold.h"

namespace speech {

// A float's value rounded to bfloat16 precision (to nearest, ties to even); NaN unchanged.
float round_to_bfloat16(float value);

// Host RoPE tables of `count` rows from position `start`: cos and sin of each adjacent pair,
// rounded to bfloat16, row after row (count x d/2 values each).
struct RopeTables {
  std::vector<float> cos;
  std::vector<float> sin;
};
RopeTables codec_rope_values(int64_t start, int64_t count, int64_t d, float theta);

struct CodecGraph {
  Graph& graph;
  const ModelFile& model;
  // Null, or weights it lacks: one product per tap.
  const UnfoldedConvolutions* unfolded = nullptr;

  ggml_context* ctx() const { return graph.context(); }
  ggml_tensor* weight(const std::string& name) const { return model.tensor(name); }

  // y = W x + b with P".weight" (in, out) and P".bias".
  ggml_tensor* linear(ggml_tensor* x, const std::string& prefix) const;
  // Causal dilated convolution: P".weight" (in, out, K), zero frames before the first.
  ggml_tensor* causal_conv(ggml_tensor* x, const std::string& prefix, int64_t dilation) const;
  ggml_tensor* convnext(ggml_tensor* x, const std::string& prefix) const;
  // Kernel equal to the stride: each frame yields `factor` frames.
  ggml_tensor* frame_upsample(ggml_tensor* x, const std::string& prefix, int64_t factor) const;
  // Kernel 2N, stride N, the last half-frame of overlap dropped: N x T frames.
  ggml_tensor* transposed_conv(ggml_tensor* x, const std::string& prefix, int64_t stride) const;
  // Kernel 2N, stride N over T = N x B frames: B frames.
  ggml_tensor* strided_conv(ggml_tensor* x, const std::string& prefix, int64_t stride) const;
  // x + inv_alpha sin^2(alpha x) with P".alpha" and P".inv_alpha".
  ggml_tensor* snake(ggml_tensor* x, const std::string& prefix) const;
  // The same, written in F16 when the weight it feeds is F16 and takes the rows as they are: a
  // one-tap or unfolded convolution's, or (whole_product) one multiplied in a single product.
  ggml_tensor* snake_before(ggml_tensor* x, const std::string& prefix, const std::string& weight,
                            bool whole_product = false) const;

  // The transformer under tensor prefix P and key prefix K over x (D, T) whose first row is
  // at `position`. With `caches`, one entry per layer (all null, or all (D, W) tensors of the
  // rows before x), each entry is replaced by the new last rows (null when the window keeps
  // none); the caller marks them as outputs.
  ggml_tensor* transformer(ggml_tensor* x, const std::string& prefix, const std::string& keys, int64_t position,
                           std::vector<ggml_tensor*>* caches) const;
  // cos and sin inputs of shape (1, d/2, 1, count).
  std::pair<ggml_tensor*, ggml_tensor*> rope_tables(int64_t start, int64_t count, int64_t d, float theta) const;
  // Rotates adjacent pairs of a (d, H, n) tensor.
  ggml_tensor* apply_rope(ggml_tensor* x, const std::pair<ggml_tensor*, ggml_tensor*>& tables) const;
  // q (d, H, T) after `cached` rows; k, v (d, H, cached + T). Returns (H x d, T).
  ggml_tensor* window_attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t window,
                                int64_t cached) const;

  // One quantizer stage under prefix Q (ending with a dot) on rows x (latent, F): the i32
  // codes of the nearest normalized entries and their reconstruction (latent, F).
  std::pair<ggml_tensor*, ggml_tensor*> quantize_stage(ggml_tensor* x, const std::string& prefix) const;
};

}  // namespace speech
