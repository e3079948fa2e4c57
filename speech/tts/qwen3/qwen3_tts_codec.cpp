/*
 * Turns frames of codebook indices into audio samples with a streaming decoder built as a ggml
 * graph. Each call to decode sums the codebook vectors, then runs a causal convolution, a windowed
 * transformer, the upsampling stages and the final convolution blocks. What a stage needs from
 * earlier frames lives in named state tensors that the constructor creates and the graph itself
 * reads and rewrites, so consecutive calls continue one stream. Calls must therefore come in
 * stream order, with reset between unrelated streams. Tensors hold channels in dimension 0 and
 * time in dimension 1.
 */
#include "speech/tts/qwen3/qwen3_tts_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/tts/snake.h"
#include "speech/tts/unfold.h"

namespace speech {
namespace {

const std::string q = "qwen3-tts.codec.";
constexpr int32_t codec_graph_nodes = 16384;

// Convolution weights are laid out as input channels, output channels, taps, so the kernel length
// is dimension 2. Depthwise weights differ: their taps are in dimension 1, and this helper does
// not fit them.
int64_t taps(const ModelFile& file, const std::string& weight) { return file.dimension(weight, 2); }

// The causal convolutions whose taps become one product: their weights are kept tap-major.
std::vector<std::string> unfolded_convolutions(const ModelFile& file, size_t blocks) {
  std::vector<std::string> names = {"codec.pre_conv.weight", "codec.dec.in_conv.weight", "codec.dec.out_conv.weight"};
  for (size_t j = 0; j < blocks; ++j) {
    for (int r = 0; r < 3; ++r) names.push_back("codec.dec.blk." + std::to_string(j) + ".res." + std::to_string(r) + ".conv1.weight");
  }
  // A kernel of one tap has nothing to unfold, so it is dropped here and causal_conv computes it
  // as a plain product unless the packed node takes it.
  std::erase_if(names, [&](const std::string& n) { return taps(file, n) < 2; });
  return names;
}

// The convolutions the packed node computes where it runs: the unfolded ones and the residual
// units' one-tap products.
std::vector<std::string> packed_convolutions(const ModelFile& file, size_t blocks) {
  std::vector<std::string> names = unfolded_convolutions(file, blocks);
  for (size_t j = 0; j < blocks; ++j) {
    for (int r = 0; r < 3; ++r) names.push_back("codec.dec.blk." + std::to_string(j) + ".res." + std::to_string(r) + ".conv2.weight");
  }
  return names;
}

// The overlap of a transposed convolution of 2 x stride taps, in one pass: out row t = y row t +
// (z row t - 1, or the carry for t = 0) + the bias, repeated across the row's stride outputs.
void add_shifted_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  const ggml_tensor* z = dst->src[1];
  const ggml_tensor* carry = dst->src[2];
  const auto* bias = static_cast<const float*>(dst->src[3]->data);
  const int64_t width = dst->ne[0];
  const int64_t outs = dst->src[3]->ne[0];
  const int64_t rows = dst->ne[1];
  // Rows are split by rounding up: 10 rows over 4 threads give 3 each, as 0-2, 3-5, 6-8 and 9.
  // With 3 rows and 8 threads, the threads from index 3 on start at or past the end and their loop
  // does not run.
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t last = std::min(rows, per * (ith + 1));
  const auto row = [](const ggml_tensor* t, int64_t i) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1]);
  };
  for (int64_t t = per * ith; t < last; ++t) {
    const float* a = row(y, t);
    const float* b = t == 0 ? row(carry, 0) : row(z, t - 1);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
    // One row holds stride groups of outs channels, so the bias restarts at each group: 2 channels
    // and a stride of 3 make a width of 6 and apply the same two bias values three times.
    for (int64_t i0 = 0; i0 < width; i0 += outs) {
      for (int64_t i = 0; i < outs; ++i) out[i0 + i] = a[i0 + i] + b[i0 + i] + bias[i];
    }
  }
}

// Builds the node that add_shifted_rows computes. The asserts guard what the callback takes for
// granted: F32 values side by side, equal widths, two-dimensional inputs and a width that is a
// whole number of bias lengths. The last row of z is not used by the sum; transposed_conv stores
// it as the next carry.
ggml_tensor* add_shifted(ggml_context* ctx, ggml_tensor* y, ggml_tensor* z, ggml_tensor* carry, ggml_tensor* bias) {
  for (const ggml_tensor* t : {y, z, carry}) {
    GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == y->ne[0] && t->ne[2] == 1 && t->ne[3] == 1);
  }
  GGML_ASSERT(bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && y->ne[0] % ggml_nelements(bias) == 0);
  GGML_ASSERT(z->ne[1] == y->ne[1]);
  ggml_tensor* args[4] = {y, z, carry, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], 1, 1, args, 4, add_shifted_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace

// Each upsampling stage multiplies the number of time steps by its stride, so one frame yields the
// product of both lists: rates {4, 3} with ratios {2} would give 24 samples.
int32_t qwen3_tts_samples_per_frame(const ModelFile& file) {
  int32_t product = 1;
  for (int32_t s : file.get_i32_array(q + "upsample_rates")) product *= s;
  for (int32_t s : file.get_i32_array(q + "upsampling_ratios")) product *= s;
  return product;
}

Qwen3TtsCodec::Qwen3TtsCodec(const ModelFile& file, ggml_backend_t backend) : backend_(backend), file_(file) {
  sample_rate_ = static_cast<int32_t>(file.get_u32(key::sample_rate));
  q_ = static_cast<int32_t>(file.get_u32(q + "num_quantizers"));
  l_ = static_cast<int32_t>(file.get_u32(q + "latent_dim"));
  b_ = static_cast<int32_t>(file.get_u32(q + "codebook_dim"));
  h_ = static_cast<int32_t>(file.get_u32(q + "hidden_size"));
  a_ = static_cast<int32_t>(file.get_u32(q + "num_attention_heads"));
  d_ = static_cast<int32_t>(file.get_u32(q + "head_dim"));
  n_ = static_cast<int32_t>(file.get_u32(q + "num_hidden_layers"));
  w_ = static_cast<int32_t>(file.get_u32(q + "sliding_window"));
  eps_ = file.get_f32(q + "rms_norm_eps");
  theta_ = file.get_f32(q + "rope_theta");
  rates_ = file.get_i32_array(q + "upsample_rates");
  ratios_ = file.get_i32_array(q + "upsampling_ratios");
  samples_per_frame_ = qwen3_tts_samples_per_frame(file);
  // Only the head layout matters for the query about flash attention. Key and value heads equal
  // the query heads because decode shares no keys between heads.
  DecoderConfig heads;
  heads.head_dim = d_;
  heads.num_attention_heads = a_;
  heads.num_key_value_heads = a_;
  flash_ = supports_flash_attention(backend, heads, GGML_TYPE_F32);

  // Counts the tensor headers the context must hold: one per ratio, four per rate (a carry and
  // three residual units), a key and a value per layer, and the single states with some slack.
  // Adding a state means checking this sum, since a ggml context does not grow.
  const size_t room = ratios_.size() + 4 * rates_.size() + 2 * static_cast<size_t>(n_) + 11;
  // The last argument is no_alloc: the context holds headers only, and the data is allocated on
  // the backend once all the states have been declared.
  ggml_init_params params{ggml_tensor_overhead() * room, nullptr, true};
  context_ = ggml_init(params);
  if (!context_) throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's state");
  // A causal convolution needs dilation * (taps - 1) earlier rows; here the dilation is 1, so 7
  // taps would keep 6 rows.
  const int64_t pre = taps(file, "codec.pre_conv.weight") - 1;
  new_state("pre_conv", b_, pre);
  for (int32_t i = 0; i < n_; ++i) {
    new_state("tf.k." + std::to_string(i), static_cast<int64_t>(a_) * d_, w_);
    new_state("tf.v." + std::to_string(i), static_cast<int64_t>(a_) * d_, w_);
  }
  for (size_t j = 0; j < ratios_.size(); ++j) {
    new_state("up." + std::to_string(j) + ".dw", l_, file.dimension("codec.up." + std::to_string(j) + ".dwconv.weight", 1) - 1);
  }
  new_state("dec.in", l_, taps(file, "codec.dec.in_conv.weight") - 1);
  for (size_t j = 0; j < rates_.size(); ++j) {
    const std::string p = "codec.dec.blk." + std::to_string(j) + ".";
    const int64_t out = file.dimension(p + "tconv.weight", 1);
    // Only a kernel of 2 x stride taps spills into the next frame. Its spill is one row of stride
    // * out values, the width of a product row before it is reshaped into time steps.
    if (taps(file, p + "tconv.weight") == 2 * rates_[j]) new_state("dec." + std::to_string(j) + ".tconv", rates_[j] * out, 1);
    int64_t dilation = 1;
    // The dilations run 1, 3, 9, and decode must step through the same sequence under the same
    // names. With 7 taps the three states hold 6, 18 and 54 rows.
    for (int r = 0; r < 3; ++r, dilation *= 3) {
      const int64_t k = taps(file, p + "res." + std::to_string(r) + ".conv1.weight");
      new_state("dec." + std::to_string(j) + ".res." + std::to_string(r), out, dilation * (k - 1));
    }
  }
  new_state("dec.out", file.dimension("codec.dec.out_conv.weight", 0), taps(file, "codec.dec.out_conv.weight") - 1);
  // Allocates every tensor declared so far in one buffer, so all new_state calls have to come
  // before this line.
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (!buffer_) {
    // The destructor does not run when a constructor throws, so each failure from here on releases
    // by hand what was already acquired.
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's state");
  }
  allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!allocator_) {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  }
  try {
    std::vector<std::string> transposed;
    for (size_t j = 0; j < ratios_.size(); ++j) transposed.push_back("codec.up." + std::to_string(j) + ".tconv.weight");
    for (size_t j = 0; j < rates_.size(); ++j) transposed.push_back("codec.dec.blk." + std::to_string(j) + ".tconv.weight");
    packed_ = std::make_unique<PackedConvolutions>(file_, packed_convolutions(file_, rates_.size()), backend_, transposed);
    std::vector<std::string> unfolded = unfolded_convolutions(file_, rates_.size());
    // Weights the packed node accepted are looked up first in causal_conv, so an unfolded copy of
    // them would only take memory. What remains is the fallback for the others.
    std::erase_if(unfolded, [&](const std::string& n) { return packed_->find(n) != nullptr; });
    unfolded_ = std::make_unique<UnfoldedConvolutions>(file_, unfolded, backend_);
  } catch (...) {
    packed_.reset();
    allocator_.reset();
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw;
  }
  // A freshly allocated buffer has no defined contents; the states must be zero before the first
  // decode.
  reset();
}

Qwen3TtsCodec::~Qwen3TtsCodec() {
  allocator_.reset();
  unfolded_.reset();
  packed_.reset();
  ggml_backend_buffer_free(buffer_);
  ggml_free(context_);
}

ggml_tensor* Qwen3TtsCodec::new_state(const std::string& name, int64_t channels, int64_t rows) {
  // A state of no rows still gets one so the tensor exists; it is never read.
  ggml_tensor* t = ggml_new_tensor_2d(context_, GGML_TYPE_F32, channels, std::max<int64_t>(rows, 1));
  ggml_set_name(t, ("state." + name).c_str());
  states_.push_back(t);
  return t;
}

// The names are the link between the constructor and the graph builders: a state that is looked up
// under a name never created throws here instead of passing a null tensor into the graph.
ggml_tensor* Qwen3TtsCodec::find_state(const std::string& name) const {
  ggml_tensor* t = ggml_get_tensor(context_, ("state." + name).c_str());
  if (!t) throw std::runtime_error("missing codec state " + name);
  return t;
}

// Starts a new stream. Zero rows act as silence before the first frame for the convolutions, and
// counter_ at 0 makes the attention mask hide the cached rows that hold no real frame yet. Both
// must be reset together.
void Qwen3TtsCodec::reset() {
  ggml_backend_buffer_clear(buffer_, 0);
  counter_ = 0;
}

ggml_tensor* Qwen3TtsCodec::linear(Graph& graph, ggml_tensor* x, const std::string& prefix) const {
  return ggml_add(graph.context(), graph.mul_mat(file_.tensor(prefix + ".weight"), x), file_.tensor(prefix + ".bias"));
}

ggml_tensor* Qwen3TtsCodec::rms(Graph& graph, ggml_tensor* x, const std::string& weight) const {
  return ggml_mul(graph.context(), ggml_rms_norm(graph.context(), x, eps_), file_.tensor(weight));
}

// Applies the activation and picks its output type from the weight that comes next. Callers that
// pass no next weight get F32, which the packed and unfolded paths of causal_conv require.
ggml_tensor* Qwen3TtsCodec::snake_of(Graph& graph, ggml_tensor* x, const std::string& prefix,
                                     const std::string& next_weight) const {
  // Before products with F16 weights that take it as it is, the activation is made F16 at once
  // (each product would convert it); the packed node reads F32 rows.
  const bool half = !next_weight.empty() && file_.tensor(next_weight)->type == GGML_TYPE_F16 &&
                    packed_->find(next_weight) == nullptr;
  return snake(graph.context(), x, file_.tensor(prefix + ".alpha"), file_.tensor(prefix + ".inv_beta"),
               half ? GGML_TYPE_F16 : GGML_TYPE_F32);
}

// Computes a convolution whose output frame depends on the current and earlier frames only, with
// as many rows out as in. It tries the packed node, then the unfolded product, then one product
// per tap. Each path takes the e earlier rows from the state and leaves the last e rows in it, so
// the choice does not alter what the next call finds.
ggml_tensor* Qwen3TtsCodec::causal_conv(Graph& graph, ggml_tensor* x, const std::string& weight,
                                        const std::string& bias, int64_t dilation, const std::string& state) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* w = file_.tensor(weight);
  const int64_t k = w->ne[2];
  const int64_t e = dilation * (k - 1);
  const int64_t frames = x->ne[1];
  // With one tap, or e = 0, there is no history: the state name is not looked up, which is why
  // decode can pass an empty one for the second convolution of a residual unit.
  ggml_tensor* s = e > 0 ? find_state(state) : nullptr;
  // The packed and unfolding nodes read the state's rows before x's; the state then takes the
  // last e rows of both (x's alone once there are as many).
  const auto keep_tail = [&](ggml_tensor* y) {
    if (s == nullptr) return y;
    // Puts the convolution into the graph before the store that overwrites s. In the other order
    // the node would read rows of this call as its history.
    graph.expand(y);
    // With e = 18 and 4 new frames, rows 4 to 17 of the old state and the 4 new rows make up the
    // next 18. With 20 frames, x alone is enough and the view below skips its first 2 rows.
    ggml_tensor* tail =
        frames >= e ? x
                    : ggml_concat(ctx, ggml_view_2d(ctx, s, s->ne[0], e - frames, s->nb[1], static_cast<size_t>(frames) * s->nb[1]),
                                  x, 1);
    graph.store(ggml_view_2d(ctx, tail, tail->ne[0], e, tail->nb[1], static_cast<size_t>(tail->ne[1] - e) * tail->nb[1]), s);
    return y;
  };
  const bool rows_f32 = x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float);
  ggml_tensor* packed = packed_->find(weight);
  if (packed != nullptr && rows_f32) {
    ggml_tensor* b = file_.tensor(bias);
    // The packed node can add the bias itself only when it is contiguous F32 with one value per
    // output channel; otherwise it is added as a separate node.
    const bool fused = b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[1];
    ggml_tensor* y = packed_conv(ctx, packed, x, dilation, fused ? b : nullptr, s);
    return keep_tail(fused ? y : ggml_add(ctx, y, b));
  }
  ggml_tensor* unfolded = unfolded_ ? unfolded_->find(weight) : nullptr;
  if (unfolded && rows_f32) {
    // Products with F16 weights take F16 rows; others convert what they need themselves.
    const ggml_type type = w->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* rows = unfold_rows(ctx, x, k, dilation, 0, 0, type, s);
    return keep_tail(ggml_add(ctx, graph.mul_mat(unfolded, rows), file_.tensor(bias)));
  }
  ggml_tensor* joined = x;
  if (e > 0) {
    // The concatenation is a copy of the state and x, so the taps below read from it and are
    // unaffected by the store. The last e rows of its e + frames rows start at row frames.
    joined = ggml_concat(ctx, s, x, 1);
    graph.store(ggml_view_2d(ctx, joined, joined->ne[0], e, joined->nb[1], static_cast<size_t>(frames) * joined->nb[1]), s);
  }
  ggml_tensor* sum = nullptr;
  for (int64_t t = 0; t < k; ++t) {
    ggml_tensor* tap = ggml_view_2d(ctx, w, w->ne[0], w->ne[1], w->nb[1], static_cast<size_t>(t) * w->nb[2]);
    // Tap t reads rows shifted by t * dilation. With 3 taps and a dilation of 3, output 0 uses
    // joined rows 0, 3 and 6, and row 6 is the first row of x, so nothing later than the current
    // frame enters.
    ggml_tensor* rows = ggml_view_2d(ctx, joined, joined->ne[0], frames, joined->nb[1],
                                     static_cast<size_t>(t * dilation) * joined->nb[1]);
    ggml_tensor* y = graph.mul_mat(tap, rows);
    sum = sum ? ggml_add(ctx, sum, y) : y;
  }
  return ggml_add(ctx, sum, file_.tensor(bias));
}

// Upsamples by stride: each input row is multiplied into stride output rows at once, which the
// final reshape spreads over time. With 2 x stride taps, the second half of a row's product
// belongs to the next row's outputs, and the part from the last row waits in the carry state for
// the next call.
ggml_tensor* Qwen3TtsCodec::transposed_conv(Graph& graph, ggml_tensor* x, const std::string& prefix, int64_t stride,
                                            const std::string& carry) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* w = file_.tensor(prefix + ".weight");
  const int64_t cout = w->ne[1];
  const int64_t frames = x->ne[1];
  ggml_tensor* packed = packed_->find(prefix + ".weight");
  ggml_tensor* both = nullptr;
  ggml_tensor* y;
  if (packed != nullptr && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float)) {
    // Every tap in one product; the two halves are views of its rows.
    both = packed_conv(ctx, packed, x, 1, nullptr);
    y = ggml_view_2d(ctx, both, stride * cout, frames, both->nb[1], 0);
  } else {
    // Taps and output channels are adjacent in the weight, so viewing it with stride * cout
    // columns merges the first stride taps into a single matrix.
    y = graph.mul_mat(ggml_view_2d(ctx, w, w->ne[0], stride * cout, w->nb[1], 0), x);
  }
  if (w->ne[2] == 2 * stride) {
    ggml_tensor* z =
        both != nullptr
            ? ggml_view_2d(ctx, both, stride * cout, frames, both->nb[1], static_cast<size_t>(stride * cout) * sizeof(float))
            : graph.mul_mat(ggml_view_2d(ctx, w, w->ne[0], stride * cout, w->nb[1], static_cast<size_t>(stride) * w->nb[2]), x);
    ggml_tensor* state = find_state(carry);
    ggml_tensor* b = file_.tensor(prefix + ".bias");
    const bool fused = y->type == GGML_TYPE_F32 && y->nb[0] == sizeof(float) && z->type == GGML_TYPE_F32 &&
                       z->nb[0] == sizeof(float) && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) &&
                       ggml_nelements(b) == cout;
    if (fused) {
      y = add_shifted(ctx, y, z, state, b);
    } else {
      ggml_tensor* shifted = state;
      // Shifts z down one row with the carry in front, so that output t receives z from t - 1. For
      // a single frame the carry alone is the whole shifted tensor.
      if (frames > 1) shifted = ggml_concat(ctx, state, ggml_view_2d(ctx, z, z->ne[0], frames - 1, z->nb[1], 0), 1);
      y = ggml_add(ctx, y, shifted);
    }
    // The carry is read above before it is overwritten: nodes run in the order they were added.
    graph.expand(y);
    graph.store(ggml_view_2d(ctx, z, z->ne[0], 1, z->nb[1], static_cast<size_t>(frames - 1) * z->nb[1]), state);
    // The fused node has already added the bias; falling through would add it a second time.
    if (fused) return ggml_reshape_2d(ctx, y, cout, frames * stride);
  }
  y = ggml_reshape_2d(ctx, y, cout, frames * stride);
  return ggml_add(ctx, y, file_.tensor(prefix + ".bias"));
}

// Filters each channel on its own: a tap is a vector with one value per channel, multiplied
// elementwise into the rows it covers. History is handled as in the last path of causal_conv, with
// k - 1 rows and no dilation.
ggml_tensor* Qwen3TtsCodec::depthwise_conv(Graph& graph, ggml_tensor* x, const std::string& prefix,
                                           const std::string& state) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* w = file_.tensor(prefix + ".weight");
  const int64_t k = w->ne[1];
  const int64_t frames = x->ne[1];
  ggml_tensor* joined = x;
  if (k > 1) {
    joined = ggml_concat(ctx, find_state(state), x, 1);
    graph.store(ggml_view_2d(ctx, joined, joined->ne[0], k - 1, joined->nb[1], static_cast<size_t>(frames) * joined->nb[1]),
                find_state(state));
  }
  ggml_tensor* sum = nullptr;
  for (int64_t t = 0; t < k; ++t) {
    ggml_tensor* rows = ggml_view_2d(ctx, joined, joined->ne[0], frames, joined->nb[1], static_cast<size_t>(t) * joined->nb[1]);
    ggml_tensor* y = ggml_mul(ctx, rows, ggml_view_1d(ctx, w, w->ne[0], static_cast<size_t>(t) * w->nb[1]));
    sum = sum ? ggml_add(ctx, sum, y) : y;
  }
  return ggml_add(ctx, sum, file_.tensor(prefix + ".bias"));
}

// Appends the samples of the given frames to output and keeps what is already there. codes must
// hold frames * q_ entries, all codebooks of one frame together. A count of zero or less changes
// neither the output nor the states.
void Qwen3TtsCodec::decode(const std::vector<int32_t>& codes, int64_t frames, std::vector<float>& output) {
  if (frames <= 0) return;
  Graph graph(codec_graph_nodes);
  ggml_context* ctx = graph.context();
  std::vector<ggml_tensor*> inputs;
  for (int32_t k = 0; k < q_; ++k) {
    std::vector<int32_t> column(static_cast<size_t>(frames));
    // Gathers one codebook's indices over time: with q_ = 4, codebook 1 of frame 2 is at index 9.
    for (int64_t f = 0; f < frames; ++f) column[static_cast<size_t>(f)] = codes[static_cast<size_t>(f * q_ + k)];
    inputs.push_back(graph.input_i32(column, frames));
  }
  ggml_tensor* z = graph.mul_mat(file_.tensor("codec.vq.first.out_proj"),
                                 ggml_get_rows(ctx, file_.tensor("codec.vq.first.codebook.0"), inputs[0]));
  ggml_tensor* rest = nullptr;
  // The first codebook has its own output projection, while the others are summed before a shared
  // one, so their tables are numbered from 0 and codebook k uses table k - 1.
  for (int32_t k = 1; k < q_; ++k) {
    ggml_tensor* rows = ggml_get_rows(ctx, file_.tensor("codec.vq.rest.codebook." + std::to_string(k - 1)), inputs[k]);
    rest = rest ? ggml_add(ctx, rest, rows) : rows;
  }
  z = ggml_add(ctx, z, graph.mul_mat(file_.tensor("codec.vq.rest.out_proj"), rest));
  ggml_tensor* x = causal_conv(graph, z, "codec.pre_conv.weight", "codec.pre_conv.bias", 1, "pre_conv");

  std::vector<int32_t> positions(static_cast<size_t>(frames));
  // Positions count from the start of the stream, not of the call, so that the cached keys and the
  // new ones share one scale for the rotary embedding.
  for (int64_t t = 0; t < frames; ++t) positions[static_cast<size_t>(t)] = static_cast<int32_t>(counter_ + t);
  ggml_tensor* pos = graph.input_i32(positions, frames);
  const int64_t keys = w_ + frames;
  std::vector<float> mask(static_cast<size_t>(keys * frames), -std::numeric_limits<float>::infinity());
  for (int64_t t = 0; t < frames; ++t) {
    const int64_t p = counter_ + t;
    for (int64_t j = 0; j < keys; ++j) {
      // Key column j stands for stream position g, the first w_ columns being the cache. With w_ =
      // 4, counter_ = 10 and 2 frames, row t = 1 is position 11 and sees g = 8 to 11, columns 2 to
      // 5. The test g >= 0 hides cache rows from before the stream began.
      const int64_t g = counter_ + j - w_;
      if (g >= 0 && g <= p && p - g < w_) mask[static_cast<size_t>(t * keys + j)] = 0.0f;
    }
  }
  // Flash attention over the window (where the device has it): one node for the scores, their
  // softmax and the weighted values; its mask is F16 (-infinity stays -infinity).
  ggml_tensor* mask_input = flash_ ? graph.input_f16(mask, keys, frames) : graph.input_f32(mask, keys, frames);

  ggml_tensor* h = linear(graph, x, "codec.tf.in_proj");
  const int64_t width = static_cast<int64_t>(a_) * d_;
  for (int32_t i = 0; i < n_; ++i) {
    const std::string p = "codec.tf.blk." + std::to_string(i) + ".";
    ggml_tensor* a = rms(graph, h, p + "attn_norm");
    ggml_tensor* qq = ggml_reshape_3d(ctx, graph.mul_mat(file_.tensor(p + "attn_q"), a), d_, a_, frames);
    ggml_tensor* kk = ggml_reshape_3d(ctx, graph.mul_mat(file_.tensor(p + "attn_k"), a), d_, a_, frames);
    ggml_tensor* vv = graph.mul_mat(file_.tensor(p + "attn_v"), a);
    qq = ggml_rope_ext(ctx, qq, pos, nullptr, d_, GGML_ROPE_TYPE_NEOX, 0, theta_, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    kk = ggml_rope_ext(ctx, kk, pos, nullptr, d_, GGML_ROPE_TYPE_NEOX, 0, theta_, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    ggml_tensor* kstate = find_state("tf.k." + std::to_string(i));
    ggml_tensor* vstate = find_state("tf.v." + std::to_string(i));
    // Keys are cached after rotation, so older rows need no further position handling. The
    // concatenation holds w_ + frames rows, and its last w_ replace the cache for the next call.
    ggml_tensor* kall = ggml_concat(ctx, kstate, ggml_reshape_2d(ctx, kk, width, frames), 1);
    ggml_tensor* vall = ggml_concat(ctx, vstate, vv, 1);
    graph.store(ggml_view_2d(ctx, kall, width, w_, kall->nb[1], static_cast<size_t>(frames) * kall->nb[1]), kstate);
    graph.store(ggml_view_2d(ctx, vall, width, w_, vall->nb[1], static_cast<size_t>(frames) * vall->nb[1]), vstate);
    ggml_tensor* kp = ggml_permute(ctx, ggml_reshape_3d(ctx, kall, d_, a_, keys), 0, 2, 1, 3);
    ggml_tensor* qp = ggml_permute(ctx, qq, 0, 2, 1, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_));
    ggml_tensor* heads;
    if (flash_) {
      ggml_tensor* vp = ggml_permute(ctx, ggml_reshape_3d(ctx, vall, d_, a_, keys), 0, 2, 1, 3);
      heads = ggml_flash_attn_ext(ctx, qp, kp, vp, mask_input, scale, 0.0f, 0.0f);
      ggml_flash_attn_ext_set_prec(heads, GGML_PREC_F32);
      // The flash node returns its result ordered as head dimension, heads, frames, so a reshape
      // joins the heads. The product in the other branch comes out as head dimension, frames,
      // heads and has to be permuted and made contiguous first.
      heads = ggml_reshape_2d(ctx, heads, width, frames);
    } else {
      ggml_tensor* probs = ggml_soft_max_ext(ctx, graph.mul_mat(kp, qp), mask_input, scale, 0.0f);
      // The values are transposed so that the key positions come first, the dimension over which
      // mul_mat sums against the attention weights.
      ggml_tensor* vp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, vall, d_, a_, keys), 1, 2, 0, 3));
      heads = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, graph.mul_mat(vp, probs), 0, 2, 1, 3)), width, frames);
    }
    h = ggml_add(ctx, h, ggml_mul(ctx, graph.mul_mat(file_.tensor(p + "attn_o"), heads), file_.tensor(p + "attn_scale")));
    a = rms(graph, h, p + "ffn_norm");
    ggml_tensor* gated =
        ggml_swiglu_split(ctx, graph.mul_mat(file_.tensor(p + "ffn_gate"), a), graph.mul_mat(file_.tensor(p + "ffn_up"), a));
    h = ggml_add(ctx, h, ggml_mul(ctx, graph.mul_mat(file_.tensor(p + "ffn_down"), gated), file_.tensor(p + "ffn_scale")));
  }
  x = linear(graph, rms(graph, h, "codec.tf.norm"), "codec.tf.out_proj");

  for (size_t j = 0; j < ratios_.size(); ++j) {
    const std::string p = "codec.up." + std::to_string(j) + ".";
    // These stages are given no carry name, because the constructor creates no carry for them:
    // their kernels must not have 2 x ratio taps, or find_state throws.
    x = transposed_conv(graph, x, p + "tconv", ratios_[j], "");
    ggml_tensor* y = depthwise_conv(graph, x, p + "dwconv", "up." + std::to_string(j) + ".dw");
    // ggml_norm works along dimension 0, the channels of one time step, so the result does not
    // depend on how the stream is cut into calls.
    y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, 1e-6f), file_.tensor(p + "norm.weight")), file_.tensor(p + "norm.bias"));
    y = ggml_gelu_erf(ctx, linear(graph, y, p + "pw1"));
    y = linear(graph, y, p + "pw2");
    x = ggml_add(ctx, x, ggml_mul(ctx, y, file_.tensor(p + "gamma")));
  }
  x = causal_conv(graph, x, "codec.dec.in_conv.weight", "codec.dec.in_conv.bias", 1, "dec.in");
  for (size_t j = 0; j < rates_.size(); ++j) {
    const std::string p = "codec.dec.blk." + std::to_string(j) + ".";
    // The upsampling weight is named as the next one, so the activation may come out as F16 when
    // the packed node does not take that weight.
    ggml_tensor* y = snake_of(graph, x, p + "snake", p + "tconv.weight");
    x = transposed_conv(graph, y, p + "tconv", rates_[j], "dec." + std::to_string(j) + ".tconv");
    int64_t dilation = 1;
    for (int r = 0; r < 3; ++r, dilation *= 3) {
      const std::string u = p + "res." + std::to_string(r) + ".";
      // No next weight is named here: the dilated convolution needs F32 rows for its packed and
      // unfolded paths, and F16 input would send it to one product per tap.
      y = snake_of(graph, x, u + "snake1");
      y = causal_conv(graph, y, u + "conv1.weight", u + "conv1.bias", dilation,
                      "dec." + std::to_string(j) + ".res." + std::to_string(r));
      y = snake_of(graph, y, u + "snake2", u + "conv2.weight");
      y = causal_conv(graph, y, u + "conv2.weight", u + "conv2.bias", 1, "");
      x = ggml_add(ctx, x, y);
    }
  }
  x = snake_of(graph, x, "codec.dec.out_snake");
  x = causal_conv(graph, x, "codec.dec.out_conv.weight", "codec.dec.out_conv.bias", 1, "dec.out");
  x = ggml_clamp(ctx, x, -1.0f, 1.0f);
  graph.output(x);
  try {
    graph.compute(backend_, allocator_.get());
  } catch (const Error& e) {
    // Replaces the message of an out-of-memory error with one that names the codec; other errors
    // pass through unchanged.
    if (e.code() == ErrorCode::out_of_memory) {
      throw Error(ErrorCode::out_of_memory, "cannot allocate the memory of the codec's graph on the device");
    }
    throw;
  }
  // The hook, when set, sees the graph after it has been computed and before the samples are
  // appended.
  if (computed_) computed_(graph);
  const std::vector<float> samples = tensor_floats(x);
  output.insert(output.end(), samples.begin(), samples.end());
  // Advances only after a successful computation; the next call's positions and mask rely on this
  // matching the frames already in the key and value cache.
  counter_ += frames;
}

}  // namespace speech
