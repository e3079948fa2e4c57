// The snake activation of the synthesis codecs: x + beta * sin^2(alpha * x), per channel, with
// alpha and beta used as stored. One graph node: the elementwise composition costs a pass over
// the activations (and a barrier) for each of its five operations.
#pragma once

#include "ggml.h"

namespace speech {

// The result is F32, or F16 when asked (for a product with F16 weights, which would convert it).
ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta,
                   ggml_type type = GGML_TYPE_F32);

// The composed form, as a reference for the fused one.
ggml_tensor* snake_composed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta);

// sin^2(v) within 1e-6 for |v| below 1e5; further out only within [0, 1].
float sine_squared(float v);

}  // namespace speech
