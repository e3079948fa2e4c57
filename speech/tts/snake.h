// The snake activation of the synthesis codecs: x + beta * sin^2(alpha * x), per channel, with
// alpha and beta used as stored.
#pragma once

#include "ggml.h"

namespace speech {

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta);

}  // namespace speech
