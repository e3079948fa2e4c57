// The FastConformer encoder's element-wise chains as single CPU nodes. Each chain is otherwise
// two to four ggml nodes, and every node of a graph ends in a barrier of all its threads, which
// on many threads and short rows costs more than the arithmetic. CPU backend only (custom
// nodes); the encoder keeps ggml's own nodes on other devices.
#pragma once

#include "ggml.h"

namespace speech {

// norm(x) * w + b over each row of x (F32, contiguous), w and b F32 vectors of the row's length;
// the mean and variance are summed in double, as ggml's norm does. `eps` must outlive the graph.
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const float* eps);

// silu(y + bias) over each row of y (F32, contiguous); bias, an F32 vector of the row's length,
// may be null.
ggml_tensor* fused_bias_silu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias);

// (a + a_bias) * sigmoid(g + g_bias) over each row, a and g F32, contiguous and of one shape; the
// biases are both given or both null.
ggml_tensor* fused_gated_unit(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, ggml_tensor* a_bias,
                              ggml_tensor* g_bias);

// residual + (y + bias) * scale over each row, y and residual F32, contiguous and of one shape;
// bias may be null. `scale` must outlive the graph.
ggml_tensor* fused_scaled_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual,
                                   const float* scale);

}  // namespace speech
