// CPU nodes for the Qwen3-ASR audio encoder's convolutions and GELUs: the same products as
// ggml's im2col route, with columns laid out so the products take fast kernels and no copy sits
// between the convolutions. CPU backend only (custom nodes).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace speech {

// Columns of a 3x3, stride-2, padding-1 convolution of a one-channel input x [W, H, 1, Z] (F32):
// F32 [16, OW, OH, Z], taps (kh * 3 + kw) first, then a 1 (the bias' place), then zeros; the
// patch is widened to 16 for the F32 product kernel.
ggml_tensor* unfold_first_convolution(ggml_context* ctx, ggml_tensor* x);

// Columns of a 3x3, stride-2, padding-1 convolution of a channels-innermost input x [C, W, H, Z]
// (F32, contiguous): F32 [9 * C, OW, OH, Z], tap after tap (kh * 3 + kw), each tap's C channels
// together, zeros outside the input.
ggml_tensor* unfold_convolution(ggml_context* ctx, ggml_tensor* x);

// The exact (erf) GELU of a contiguous F32 tensor, vectorized where the C library offers a vector
// erf.
ggml_tensor* exact_gelu(ggml_context* ctx, ggml_tensor* x);

}  // namespace speech
