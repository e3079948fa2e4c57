// Convolutions as one product without unfolded rows: F16 weights packed in panels of 16 outputs
// ([out / 16][taps][in][16]) and a CPU node whose kernel reads each tap's input rows where they
// lie (a streaming state's rows before the input's, so no joined copy is made), keeps a tile of
// rows x 16 outputs in registers (12 rows in AVX-512 ones, 6 in AVX2 pairs), the panel in the
// first-level cache across rows, and adds the bias; only the weights are converted, the inputs
// stay F32. The kernel is chosen on each call (speech/instruction_set/instruction_set.h), plain code below
// AVX2: the build stays portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/model_file.h"

namespace speech {

// Whether a vector kernel of the node (AVX2 or AVX-512) is in use; without one callers keep
// ggml's products.
bool packed_conv_runs_here();

// Packs rows of a weight: row (tap j, output o) of `in` values is at w + (j out + o) in, as in a
// ggml (in, out, taps) tensor. out must be a multiple of 16; packed holds in out taps values.
void pack_conv_weight(const ggml_fp16_t* w, int64_t in, int64_t out, int64_t taps, ggml_fp16_t* packed);

// The shape a packed weight's tensor has: (16, in, taps, out / 16), F16.
inline void packed_conv_shape(int64_t in, int64_t out, int64_t taps, int64_t ne[4]) {
  ne[0] = 16;
  ne[1] = in;
  ne[2] = taps;
  ne[3] = out / 16;
}

// y (out, rows) with row t = sum over taps j of W_j u[t + j dilation] (+ bias), where u is the
// state's rows, if any, then x's: x and the state are F32 (in, n) with contiguous rows at any row
// stride, rows = u's rows - dilation (taps - 1); bias F32 (out) or null. A CPU node.
ggml_tensor* packed_conv(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, int64_t dilation, ggml_tensor* bias,
                         ggml_tensor* state = nullptr);

// Packed copies of the named F16 weights (in, out, taps) whose outputs are a multiple of 16,
// made at load on a CPU backend (none elsewhere or where no vector kernel is in use). Weights named
// in `matrices` are packed as one tap of out x taps outputs (the taps of a transposed convolution).
class PackedConvolutions {
 public:
  PackedConvolutions(const ModelFile& model, const std::vector<std::string>& weights, ggml_backend_t backend,
                     const std::vector<std::string>& matrices = {});
  ~PackedConvolutions();
  PackedConvolutions(const PackedConvolutions&) = delete;
  PackedConvolutions& operator=(const PackedConvolutions&) = delete;

  // The packed copy of the weight, or null.
  ggml_tensor* find(const std::string& weight) const;

 private:
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

}  // namespace speech
