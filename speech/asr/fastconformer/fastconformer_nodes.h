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

// relu(conv(in) + bias) of the first subsampling stage: `in` F32 of width by height (one
// channel), kernel F32 of kw, kh, 1, channels at stride 2 with one zero of padding, bias null or
// F32 of the channels; the result is channels, output width, output height.
ggml_tensor* fused_first_convolution(ggml_context* ctx, ggml_tensor* in, ggml_tensor* kernel, ggml_tensor* bias);

// silu(conv(x) + bias) over the frames (rows) of x (F32, d channels a row, rows contiguous):
// each channel's depthwise convolution over time with an odd number of taps centred on the
// frame, zeros past either end; weight F32 of taps by d, bias null or d floats.
ggml_tensor* fused_depthwise_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// (a + a_bias) * sigmoid(g + g_bias) over each row, a and g F32 matrices of one shape whose rows
// are contiguous (such as the two halves of one product's rows); the biases are both given or
// both null.
ggml_tensor* fused_gated_unit(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, ggml_tensor* a_bias,
                              ggml_tensor* g_bias);

// residual + (y + bias) * scale over each row, y and residual F32, contiguous and of one shape;
// bias may be null. `scale` must outlive the graph.
ggml_tensor* fused_scaled_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual,
                                   const float* scale);

// From one product of the joined q, k and v weights (F32, 3d rows of T frames), with u and v the
// position biases (dh by heads) and q_bias null or d floats: q + q_bias + u and q + q_bias + v as
// one F32 tensor of dh, T, heads, 2, each half laid out as flash attention and the position
// product read it.
ggml_tensor* fused_attention_queries(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* q_bias, ggml_tensor* u,
                                    ggml_tensor* v);

// From the same product: k + k_bias and v + v_bias as one F16 tensor of dh, T, heads, 2, the keys
// and values of flash attention; the biases are both given or both null.
ggml_tensor* fused_attention_keys(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* k_bias, ggml_tensor* v_bias,
                                 int64_t heads);

}  // namespace speech
