#include "speech/tts/snake.h"

namespace speech {

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta) {
  return ggml_add(ctx, x, ggml_mul(ctx, ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, alpha))), beta));
}

}  // namespace speech
