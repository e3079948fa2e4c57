// Convolutions as one product without unfolded rows: F16 weights packed in panels of 16 outputs
// ([out / 16][taps][in][16]) and a CPU node whose kernel reads each tap's input rows where they
// lie, keeps the panel in the first-level cache across rows and the partial sums in registers,
// and adds the bias. ggml's portable F16 product converts both operands at every step and
// re-reads whole rows for every small tile; here only the weights are converted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/model_file.h"

namespace speech {

// Whether this CPU runs the node's kernel (AVX2, FMA, F16C); without it callers keep ggml's products.
bool packed_conv_runs_here();

// Where AVX-512 runs the kernel takes twelve rows a tile in its registers, else six. Tests turn
// it off to check the AVX2 kernel on such a CPU.
void packed_conv_allow_avx512(bool allowed);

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

// y (out, rows) with row t = sum over taps j of W_j x[t + j dilation] (+ bias): x is F32 (in,
// rows + dilation (taps - 1)) with contiguous rows at any row stride; bias F32 (out) or null. A
// CPU node.
ggml_tensor* packed_conv(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, int64_t dilation, ggml_tensor* bias);

// Packed copies of the named F16 weights (in, out, taps) whose outputs are a multiple of 16,
// made at load on a CPU backend (none elsewhere or on a CPU without the kernel). Weights named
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
