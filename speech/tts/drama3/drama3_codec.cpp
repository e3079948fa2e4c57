/*
 * Turns codes into samples window by window, and whole recordings into codes, building a fresh
 * ggml graph for each run on backend_. decode has build_decoding feed the stored state into
 * decoding_graph, computes, and then saves the new state in layer_windows_, context_ and
 * position_. Windows must therefore come in signal order, with reset_decoding before a new signal.
 * encode runs its own graph and passes the latents to quantize; neither touches the decoding
 * state. All runs share one graph allocator, which reserve_decoding sizes in advance with a graph
 * built on full state.
 */
#include "speech/tts/drama3/drama3_codec.h"

#include <algorithm>
#include <stdexcept>

#include "ggml-cpu.h"

#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/tts/drama3/drama3_codec_blocks.h"

namespace speech {
namespace {

// Prefix of the settings for the transformer after the quantizers; encode uses the same settings
// for the one before them.
const std::string post_keys = "drama3.codec.quantizer_transformer.";
const std::string encoder_keys = "drama3.codec.encoder_transformer.";
// Latent rows carried into the next window's convolutions.
constexpr int64_t context_rows = 16;

// Three units in a row, each adding the output of two convolutions to its own input. The growing
// dilation widens the reach into the past, and the sum needs the convolutions to keep the number
// of rows.
ggml_tensor* residual_units(const CodecGraph& g, ggml_tensor* x, const std::string& block) {
  const int64_t dilations[3] = {1, 3, 9};
  for (int j = 0; j < 3; ++j) {
    const std::string u = block + ".res." + std::to_string(j);
    ggml_tensor* t = g.causal_conv(g.snake_before(x, u + ".snake1", u + ".conv1.weight"), u + ".conv1", dilations[j]);
    t = g.causal_conv(g.snake_before(t, u + ".snake2", u + ".conv2.weight"), u + ".conv2", 1);
    x = ggml_add(g.ctx(), x, t);
  }
  return x;
}

}  // namespace

// The tensors one decoding graph hands back to decode; they belong to that graph and must be read
// before it goes. An entry of caches starts as the input from the window before, or null, and is
// read after the run as the state for the next one. The context_rows here is the number of rows
// fed in, not the constant of the same name, which is the most that are kept.
struct Drama3Codec::Window {
  std::vector<ggml_tensor*> caches;
  ggml_tensor* context = nullptr;
  ggml_tensor* waveform = nullptr;
  int64_t context_rows = 0;
};

// Only a reference to the model is kept, so the model must outlive the codec.
Drama3Codec::Drama3Codec(const ModelFile& model, ggml_backend_t backend)
    : backend_(backend),
      model_(model),
      allocator_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))),
      sample_rate_(model.get_size(key::sample_rate)),
      hop_length_(model.get_size("drama3.codec.hop_length")),
      latent_dim_(model.get_size("drama3.codec.latent_dim")),
      residual_codebooks_(model.get_count("drama3.codec.residual_codebooks")),
      semantic_codebook_size_(model.get_size("drama3.codec.semantic_codebook_size")),
      codebook_size_(model.get_size("drama3.codec.codebook_size")),
      encoder_rates_(model.get_i32_array("drama3.codec.encoder_rates")),
      decoder_rates_(model.get_i32_array("drama3.codec.decoder_rates")),
      downsample_factors_(model.get_i32_array("drama3.codec.downsample_factors")) {
  if (!allocator_) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator for the codec");
  // Names the convolutions to unfold: the outer ones of both sides and, for each block, two in
  // each of its three residual units. They must match the names residual_units builds.
  std::vector<std::string> convolutions = {"codec.enc.in_conv.weight", "codec.enc.out_conv.weight",
                                           "codec.dec.in_conv.weight", "codec.dec.out_conv.weight"};
  for (const auto& [side, blocks] : {std::pair{std::string("codec.enc.blk."), encoder_rates_.size()},
                                     std::pair{std::string("codec.dec.blk."), decoder_rates_.size()}}) {
    for (size_t b = 0; b < blocks; ++b) {
      for (int j = 0; j < 3; ++j) {
        const std::string u = side + std::to_string(b) + ".res." + std::to_string(j);
        convolutions.push_back(u + ".conv1.weight");
        convolutions.push_back(u + ".conv2.weight");
      }
    }
  }
  // The rows are unfolded by a CPU node, for F32 or F16 weights.
  if (!ggml_backend_is_cpu(backend)) convolutions.clear();
  // The type is read only from loaded tensors; a name that is not loaded stays in the list.
  std::erase_if(convolutions, [&](const std::string& name) {
    return model.is_loaded(name) && model.tensor(name)->type != GGML_TYPE_F16 && model.tensor(name)->type != GGML_TYPE_F32;
  });
  unfolded_ = std::make_unique<UnfoldedConvolutions>(model, convolutions, backend);
}

Drama3Codec::~Drama3Codec() = default;

// The three belong together: the caches and the context are only right for the position they were
// saved at.
void Drama3Codec::reset_decoding() {
  position_ = 0;
  layer_windows_.clear();
  context_.clear();
}

ggml_tensor* Drama3Codec::dequantize_codebook(Graph& graph, const std::vector<int32_t>& codes, int64_t frames,
                                              int32_t k, const std::string& prefix, int32_t entries) const {
  // Codes lie codebook after codebook, so with 3 frames codebook 2 takes elements 6 to 8.
  // decoding_graph has checked the size before this slice is taken.
  std::vector<int32_t> ids(codes.begin() + k * frames, codes.begin() + (k + 1) * frames);
  // Codes outside the codebook are clamped, not refused.
  for (int32_t& id : ids) id = std::clamp(id, 0, entries - 1);
  CodecGraph g{graph, model_, unfolded()};
  ggml_tensor* rows = ggml_get_rows(g.ctx(), g.weight(prefix + "codebook"), graph.input_i32(ids, frames));
  return g.linear(rows, prefix + "out_proj");
}

// Adds up the vectors of the codebooks, runs the transformer over the new frames and then the
// up-sampling and the decoder over the context and the new frames together. latent_rows receives
// the rows between these two halves, from which the next context is cut.
ggml_tensor* Drama3Codec::decoding_graph(Graph& graph, const std::vector<int32_t>& codes, int64_t frames,
                                         std::vector<ggml_tensor*>& caches, ggml_tensor* context,
                                         ggml_tensor** latent_rows) const {
  if (frames < 1 || static_cast<int64_t>(codes.size()) != frames * codebook_count()) {
    throw Error(ErrorCode::out_of_range, "the codec's decoder takes a whole number of frames of " +
                                             std::to_string(codebook_count()) + " codes");
  }
  CodecGraph g{graph, model_, unfolded()};
  ggml_context* ctx = g.ctx();
  ggml_tensor* latents = dequantize_codebook(graph, codes, frames, 0, "codec.q.semantic.", semantic_codebook_size_);
  ggml_tensor* residual = nullptr;
  for (int32_t i = 0; i < residual_codebooks_; ++i) {
    ggml_tensor* r = dequantize_codebook(graph, codes, frames, i + 1, "codec.q.residual." + std::to_string(i) + ".",
                                         codebook_size_);
    residual = residual == nullptr ? r : ggml_add(ctx, residual, r);
  }
  latents = ggml_add(ctx, latents, residual);
  ggml_tensor* x = g.transformer(latents, "codec.q.post", post_keys, position_, &caches);
  // The context joins after the transformer because its rows already went through it in earlier
  // windows; the transformer has its caches for the past. The convolutions keep nothing between
  // windows and need these rows in front instead.
  if (context != nullptr) x = ggml_concat(ctx, context, x, 1);
  *latent_rows = x;
  const size_t n = downsample_factors_.size();
  for (size_t u = 0; u < n; ++u) {
    const std::string p = "codec.q.up." + std::to_string(u);
    // The factors are listed in down-sampling order and are undone from the last to the first,
    // while the weights are numbered in up-sampling order. With two stages, stage 0 uses factor 1.
    x = g.frame_upsample(x, p + ".conv", downsample_factors_[n - 1 - u]);
    x = g.convnext(x, p + ".convnext");
  }
  x = g.causal_conv(x, "codec.dec.in_conv", 1);
  for (size_t b = 0; b < decoder_rates_.size(); ++b) {
    const std::string p = "codec.dec.blk." + std::to_string(b);
    x = g.snake_before(x, p + ".snake", p + ".up.weight", true);
    x = g.transposed_conv(x, p + ".up", decoder_rates_[b]);
    x = residual_units(g, x, p);
  }
  x = g.snake_before(x, "codec.dec.out_snake", "codec.dec.out_conv.weight");
  x = g.causal_conv(x, "codec.dec.out_conv", 1);
  // Keeps the samples between -1 and 1.
  return ggml_tanh(ctx, x);
}

// Reads the stored state but changes none of it, so a graph can be built and dropped without
// effect on the signal.
void Drama3Codec::build_decoding(Graph& graph, const std::vector<int32_t>& codes, int64_t frames,
                                 Window& window) const {
  const int layers = model_.get_count(post_keys + "layers");
  const int64_t d = latent_dim_;
  window.caches.assign(static_cast<size_t>(layers), nullptr);
  // After a reset there are no stored windows, so the entries stay null and the transformer starts
  // without a past.
  for (size_t i = 0; i < layer_windows_.size() && i < window.caches.size(); ++i) {
    const int64_t rows = static_cast<int64_t>(layer_windows_[i].size()) / d;
    if (rows > 0) window.caches[i] = graph.input_f32(layer_windows_[i], d, rows);
  }
  const int64_t g = static_cast<int64_t>(context_.size()) / d;
  window.context_rows = g;
  ggml_tensor* context = g > 0 ? graph.input_f32(context_, d, g) : nullptr;
  ggml_tensor* rows = nullptr;
  window.waveform = decoding_graph(graph, codes, frames, window.caches, context, &rows);
  // Keeps the last rows of context and new frames together. With 16 context rows and 10 new
  // frames, 16 of 26 rows are kept, starting at row 10; a first window of 5 frames keeps all 5.
  const int64_t keep = std::min(g + frames, context_rows);
  // The view only points into the larger tensor; ggml_cont copies the kept rows into a contiguous
  // tensor of their own.
  window.context = ggml_cont(graph.context(), ggml_view_2d(graph.context(), rows, d, keep, rows->nb[1],
                                                           static_cast<size_t>(g + frames - keep) * rows->nb[1]));
  graph.output(window.waveform);
  graph.output(window.context);
  for (ggml_tensor* cache : window.caches) {
    if (cache != nullptr) graph.output(cache);
  }
}

// The waveform first covers context and new frames: 16 context rows and 10 frames give 26 hops of
// samples, of which the first 16 are cut off. This needs the up-sampling steps to multiply to
// hop_length_.
std::vector<float> Drama3Codec::decode(const std::vector<int32_t>& codes, int64_t frames) {
  Graph graph(32768);
  Window window;
  build_decoding(graph, codes, frames, window);
  graph.compute(backend_, allocator_.get());
  std::vector<std::vector<float>> windows;
  for (ggml_tensor* cache : window.caches) windows.push_back(cache != nullptr ? tensor_floats(cache) : std::vector<float>{});
  std::vector<float> context = tensor_floats(window.context);
  std::vector<float> waveform = tensor_floats(window.waveform);
  // The state changes only after the run has been read back, so an exception before this point
  // leaves the earlier state in place and the window can be tried again.
  layer_windows_ = std::move(windows);
  context_ = std::move(context);
  position_ += frames;
  // The context rows' samples went out with earlier windows.
  waveform.erase(waveform.begin(), waveform.begin() + window.context_rows * hop_length_);
  return waveform;
}

// Fills the state to its largest size, window - 1 rows per layer and the full context, because the
// graph's inputs and memory grow with it. The zeros only provide shapes, as nothing is computed. A
// signal being decoded is lost.
void Drama3Codec::reserve_decoding(int64_t frames) {
  const int layers = model_.get_count(post_keys + "layers");
  const int64_t window = model_.get_size(post_keys + "window");
  layer_windows_.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>((window - 1) * latent_dim_)));
  context_.assign(static_cast<size_t>(context_rows * latent_dim_), 0.0f);
  Graph graph(32768);
  Window w;
  try {
    build_decoding(graph, std::vector<int32_t>(static_cast<size_t>(frames * codebook_count()), 0), frames, w);
  } catch (...) {
    // Otherwise the zeros would remain and pass for the past of the next signal.
    reset_decoding();
    throw;
  }
  // The graph is already built and the reservation works from its tensors' sizes, so the
  // placeholder state can go first. This way a failed reservation also leaves a clean start.
  reset_decoding();
  if (!ggml_gallocr_reserve(allocator_.get(), graph.graph())) {
    throw Error(ErrorCode::out_of_memory,
                std::string("cannot reserve the memory of the codec's decoding on ") + ggml_backend_name(backend_));
  }
}

std::vector<int32_t> Drama3Codec::encode(const std::vector<float>& samples) {
  if (samples.empty()) throw Error(ErrorCode::out_of_range, "the codec has no audio to encode");
  const int64_t hop = hop_length_;
  // Rounds up: one sample gives 1 frame, hop samples still give 1, and hop + 1 give 2. The zeros
  // added below fill the last frame.
  const int64_t frames = (static_cast<int64_t>(samples.size()) - 1 + hop) / hop;
  std::vector<float> padded(samples);
  padded.resize(static_cast<size_t>(frames * hop), 0.0f);
  std::vector<float> latents;
  {
    Graph graph(32768);
    CodecGraph g{graph, model_, unfolded()};
    ggml_context* ctx = g.ctx();
    ggml_tensor* x = graph.input_f32(padded, 1, frames * hop);
    x = g.causal_conv(x, "codec.enc.in_conv", 1);
    for (size_t o = 0; o < encoder_rates_.size(); ++o) {
      const std::string p = "codec.enc.blk." + std::to_string(o);
      x = residual_units(g, x, p);
      x = g.strided_conv(g.snake(x, p + ".snake"), p + ".down", encoder_rates_[o]);
      // Only the last block is followed by a transformer. It starts at position 0 without caches,
      // as the whole recording is there at once.
      if (o + 1 == encoder_rates_.size()) x = g.transformer(x, p + ".tf", encoder_keys, 0, nullptr);
    }
    x = g.snake(x, "codec.enc.out_snake");
    x = g.causal_conv(x, "codec.enc.out_conv", 1);
    for (size_t o = 0; o < downsample_factors_.size(); ++o) {
      const int64_t n = downsample_factors_[o];
      // Joins n neighbouring frames into one row, so a factor of 2 doubles the width and halves
      // the rows. The linear layer that follows then acts as a convolution with kernel and stride
      // n. The row count must divide by n, which is what padding to whole hops is for.
      x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), n * x->ne[0], x->ne[1] / n);
      const std::string p = "codec.q.down." + std::to_string(o);
      x = g.linear(x, p + ".conv");
      x = g.convnext(x, p + ".convnext");
    }
    x = g.transformer(x, "codec.q.pre", post_keys, 0, nullptr);
    graph.output(x);
    graph.compute(backend_, allocator_.get());
    latents = tensor_floats(x);
  }
  return quantize(latents, frames);
}

// Works in stages: the semantic codebook codes the latents, and each residual codebook codes what
// the stages before it left over. The order of the stages is therefore the order of the codebooks
// in the result.
std::vector<int32_t> Drama3Codec::quantize(const std::vector<float>& latents, int64_t frames) {
  if (frames < 1 || static_cast<int64_t>(latents.size()) != frames * latent_dim_) {
    throw Error(ErrorCode::out_of_range, "the codec's quantizer takes a whole number of frames of " +
                                             std::to_string(latent_dim_) + " values");
  }
  Graph graph(32768);
  CodecGraph g{graph, model_, unfolded()};
  ggml_tensor* m = graph.input_f32(latents, latent_dim_, frames);
  std::vector<ggml_tensor*> stages;
  auto [codes, rows] = g.quantize_stage(m, "codec.q.semantic.");
  stages.push_back(codes);
  ggml_tensor* error = ggml_sub(g.ctx(), m, rows);
  for (int32_t i = 0; i < residual_codebooks_; ++i) {
    auto [c, y] = g.quantize_stage(error, "codec.q.residual." + std::to_string(i) + ".");
    stages.push_back(c);
    // The remainder after the last stage has no reader, so it is not built.
    if (i + 1 < residual_codebooks_) error = ggml_sub(g.ctx(), error, y);
  }
  for (ggml_tensor* c : stages) graph.output(c);
  graph.compute(backend_, allocator_.get());
  std::vector<int32_t> result(static_cast<size_t>(frames * codebook_count()), 0);
  for (size_t k = 0; k < stages.size(); ++k) {
    // Stage k fills the frames values from k x frames on, the same layout that decode takes.
    ggml_backend_tensor_get(stages[k], result.data() + k * static_cast<size_t>(frames), 0,
                            static_cast<size_t>(frames) * sizeof(int32_t));
  }
  return result;
}

}  // namespace speech
