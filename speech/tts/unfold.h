// Convolutions as one matrix product: the rows a convolution reads are unfolded side by side
// (one node), and its weights are kept tap-major, so that one product over the unfolded rows
// takes the place of a product and a sum for every tap, and of a padded copy of the input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/model_file.h"

namespace speech {

// Rows of x (channels, frames) for a convolution of `taps` taps `dilation` apart over x with
// `before` and `after` zero frames around it: output row t holds input rows t - before + j
// dilation for j = 0 .. taps - 1, one after another, zeros where they fall outside x. Rows are
// frames + before + after - dilation (taps - 1). The type is F32, or F16 (for F16 weights, which
// would convert F32 rows in each product); x is F32, or F16 for F16 rows. Given a state (a
// streaming convolution's rows of the last call, of x's type and width), its rows are read
// before x's as if joined to them (without the copy), the zeros before both. A CPU node.
ggml_tensor* unfold_rows(ggml_context* ctx, ggml_tensor* x, int64_t taps, int64_t dilation, int64_t before,
                         int64_t after, ggml_type type, ggml_tensor* state = nullptr);

// Tap-major copies ([in x K, out]) of convolutions' weights (in, out, K), made at load on the
// given backend; the rows for them come from unfold_rows.
class UnfoldedConvolutions {
 public:
  // The named weights that are loaded and have several taps; the caller picks the types and
  // backends its rows are unfolded for.
  UnfoldedConvolutions(const ModelFile& model, const std::vector<std::string>& weights, ggml_backend_t backend);
  ~UnfoldedConvolutions();
  UnfoldedConvolutions(const UnfoldedConvolutions&) = delete;
  UnfoldedConvolutions& operator=(const UnfoldedConvolutions&) = delete;

  // The copy of the weight, or null.
  ggml_tensor* find(const std::string& weight) const;

 private:
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

}  // namespace speech
