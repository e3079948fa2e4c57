/*
 * Turns latent frames into audio samples and reference audio into latent frames, building a ggml
 * graph for each window of frames. CodecLayers holds the layers both directions share; its tensors
 * have channels in the first dimension and time in the second. decode and encode cut the sequence
 * into windows, run each with extra frames at its sides, and keep only the part whose context is
 * complete. The constructor reads the rates before it prepares the unfolded weights, which are
 * named from them. All graphs of a codec use its one allocator, so calls on the same object must
 * not overlap.
 */
#include "speech/tts/irodori/irodori_codec.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "ggml-cpu.h"

#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/tts/snake.h"

namespace speech {
namespace {

const std::string k = "irodori-tts.";

std::string block(const std::string& prefix, size_t i) { return prefix + std::to_string(i); }

// Multi-tap convolutions of more than one input channel, whose taps become one product.
bool unfolds(const ggml_tensor* w) { return w->ne[2] > 1 && w->ne[0] > 1 && w->type == GGML_TYPE_F32; }

}  // namespace

// --- layers ---------------------------------------------------------------------------------

ggml_tensor* CodecLayers::pad(ggml_tensor* x, int64_t before, int64_t after) const {
  ggml_context* ctx = graph.context();
  // Dimension 1 is time, so the channels stay as they are and the frames grow by before + after.
  if (before > 0) x = ggml_concat(ctx, graph.input_f32_2d(x->ne[0], before), x, 1);
  if (after > 0) x = ggml_concat(ctx, x, graph.input_f32_2d(x->ne[0], after), 1);
  return x;
}

// A convolution that keeps the number of frames, computed in one of four ways: one matrix product
// for a single tap, one product over unfolded rows where such a weight was prepared, element-wise
// products for one input channel, and otherwise one matrix product per tap, summed. They should
// agree up to rounding, so a change to padding or dilation has to be made in each.
ggml_tensor* CodecLayers::conv(ggml_tensor* x, const std::string& prefix, int dilation) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* w = file.tensor(prefix + ".weight");
  // Weights are laid out as input channels, output channels, taps.
  const int64_t cin = w->ne[0], cout = w->ne[1], taps = w->ne[2];
  const int64_t t = x->ne[1];
  ggml_tensor* y = nullptr;
  if (taps == 1) {
    y = graph.mul_mat(ggml_reshape_2d(ctx, w, cin, cout), x);
  } else if (ggml_tensor* rows_w = unfolded != nullptr ? unfolded->find(prefix + ".weight") : nullptr;
             rows_w != nullptr && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->nb[1] == x->ne[0] * sizeof(float)) {
    // Taken only for packed F32 input, whose rows the unfolding node can read directly. A row
    // gathers the inputs of all taps for one output frame, so the sum over taps becomes one
    // product. The padding adds up to dilation * (taps - 1), which keeps the length.
    const int64_t p = dilation * (taps - 1) / 2;
    ggml_tensor* rows = unfold_rows(ctx, x, taps, dilation, p, dilation * (taps - 1) - p, GGML_TYPE_F32);
    y = graph.mul_mat(rows_w, rows);
  } else {
    const int64_t p = dilation * (taps - 1) / 2;
    // With 7 taps at dilation 3, p is 9: the input grows by 18 rows and the last tap's view starts
    // at row 18, so it still covers t rows.
    ggml_tensor* padded = pad(x, p, p);
    if (cin == 1) {
      // One input channel: element-wise products instead of products of width one.
      ggml_tensor* repeated = ggml_repeat_4d(ctx, padded, cout, padded->ne[1], 1, 1);
      for (int64_t tap = 0; tap < taps; ++tap) {
        // With one input channel the output channels' values of a tap lie next to each other, so
        // they can be viewed as a single row and broadcast over time.
        ggml_tensor* wk = ggml_view_2d(ctx, w, cout, 1, w->nb[1] * cout, static_cast<size_t>(tap) * w->nb[2]);
        ggml_tensor* xs = ggml_view_2d(ctx, repeated, cout, t, repeated->nb[1],
                                       static_cast<size_t>(tap * dilation) * repeated->nb[1]);
        ggml_tensor* product = ggml_mul(ctx, xs, wk);
        y = y == nullptr ? product : ggml_add(ctx, y, product);
      }
    } else {
      for (int64_t tap = 0; tap < taps; ++tap) {
        ggml_tensor* wk = ggml_view_2d(ctx, w, cin, cout, w->nb[1], static_cast<size_t>(tap) * w->nb[2]);
        // Shifts the input by the tap's distance instead of copying it; each view is t rows of the
        // same padded tensor.
        ggml_tensor* xs = ggml_view_2d(ctx, padded, cin, t, padded->nb[1],
                                       static_cast<size_t>(tap * dilation) * padded->nb[1]);
        ggml_tensor* product = graph.mul_mat(wk, xs);
        y = y == nullptr ? product : ggml_add(ctx, y, product);
      }
    }
  }
  return ggml_add(ctx, y, file.tensor(prefix + ".bias"));
}

// A strided convolution whose kernel spans two strides, stored as two halves. Each half is one
// matrix product over a whole stride of frames, so no product per tap is needed.
ggml_tensor* CodecLayers::conv_down(ggml_tensor* x, const std::string& prefix, int stride) const {
  ggml_context* ctx = graph.context();
  const int64_t c = x->ne[0], t = x->ne[1], r = stride;
  // The padding adds one stride in total, which requires an even stride and a frame count
  // divisible by it; otherwise the reshape below does not fit. With stride 4 and 8 frames, 12
  // padded frames form 3 rows and give 2 outputs.
  ggml_tensor* padded = pad(x, r / 2, r / 2);
  // Row q holds padded frames q r .. q r + r - 1, channels fastest.
  ggml_tensor* rows = ggml_reshape_2d(ctx, padded, c * r, t / r + 1);
  ggml_tensor* here = ggml_view_2d(ctx, rows, c * r, t / r, rows->nb[1], 0);
  // The same rows one further on, so output q sees rows q and q + 1.
  ggml_tensor* next = ggml_view_2d(ctx, rows, c * r, t / r, rows->nb[1], rows->nb[1]);
  ggml_tensor* y = ggml_add(ctx, graph.mul_mat(file.tensor(prefix + ".first"), here),
                            graph.mul_mat(file.tensor(prefix + ".second"), next));
  return ggml_add(ctx, y, file.tensor(prefix + ".bias"));
}

// A transposed convolution with 2r taps and stride r, trimmed by g at both ends, so t frames
// become t * r. Tap k of frame i lands on output i * r + k - g, and an output therefore gets one
// value from its own frame and one from a neighbour. The stride has to be even, as the two
// neighbour parts of g outputs must fill r, and t has to be at least 2 for the views of t - 1
// frames.
ggml_tensor* CodecLayers::conv_up(ggml_tensor* x, const std::string& prefix, int stride) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* w = file.tensor(prefix + ".weight");
  const int64_t cin = w->ne[0], cout = w->ne[1], r = stride, g = r / 2, t = x->ne[1];
  // p[c, k, t]: what input frame t gives tap k.
  ggml_tensor* p = ggml_reshape_3d(ctx, graph.mul_mat(ggml_reshape_2d(ctx, w, cin, cout * 2 * r), x), cout, 2 * r, t);
  // Taps g to g + r - 1 land inside the frame's own r outputs.
  ggml_tensor* middle = ggml_cont(ctx, ggml_view_3d(ctx, p, cout, r, t, p->nb[1], p->nb[2], g * p->nb[1]));
  // Taps g + r .. 2r - 1 of the frame before, for the first g outputs of a frame.
  ggml_tensor* late = ggml_cont(ctx, ggml_view_3d(ctx, p, cout, g, t - 1, p->nb[1], p->nb[2], (g + r) * p->nb[1]));
  // The first frame has no frame before it, so a block of input rows takes that place and moves
  // the rest one frame later.
  late = ggml_concat(ctx, graph.input_f32_2d(cout, g), late, 2);
  // Taps 0 .. g - 1 of the frame after, for the last g outputs.
  ggml_tensor* early = ggml_cont(ctx, ggml_view_3d(ctx, p, cout, g, t - 1, p->nb[1], p->nb[2], p->nb[2]));
  // The mirror case: the view starts at frame 1, and the last frame gets the filler.
  early = ggml_concat(ctx, early, graph.input_f32_2d(cout, g), 2);
  // With r = 4 and g = 2, output 0 of a frame is its tap 2 plus tap 6 of the frame before, and
  // output 3 is its tap 5 plus tap 1 of the frame after.
  ggml_tensor* y = ggml_add(ctx, middle, ggml_concat(ctx, late, early, 1));
  y = ggml_reshape_2d(ctx, y, cout, t * r);
  return ggml_add(ctx, y, file.tensor(prefix + ".bias"));
}

ggml_tensor* CodecLayers::snake(ggml_tensor* x, const std::string& prefix) const {
  return speech::snake(graph.context(), x, file.tensor(prefix + ".alpha"), file.tensor(prefix + ".inv_alpha"));
}

// Three residual units with dilations 1, 3 and 9 in their first convolution. The convolutions keep
// the length, so the sum with the input fits. decoder_context repeats this dilation pattern and
// has to change with it.
ggml_tensor* CodecLayers::residual_units(ggml_tensor* x, const std::string& block_prefix) const {
  int dilation = 1;
  for (int j = 0; j < 3; ++j) {
    const std::string r = block_prefix + ".res." + std::to_string(j);
    ggml_tensor* y = conv(snake(x, r + ".snake1"), r + ".conv1", dilation);
    y = conv(snake(y, r + ".snake2"), r + ".conv2", 1);
    x = ggml_add(graph.context(), x, y);
    dilation *= 3;
  }
  return x;
}

// --- codec ----------------------------------------------------------------------------------

IrodoriCodec::IrodoriCodec(const ModelFile& file, ggml_backend_t backend) : backend_(backend), file_(file) {
  sample_rate_ = file.get_u32(key::sample_rate);
  hop_length_ = file.get_u32(k + "codec.hop_length");
  latent_dim_ = file.get_u32(k + "latent_dim");
  decoder_context_ = decoder_context(file);
  codec_sha256_ = file.get_string(k + "codec.sha256");
  encoder_rates_ = file.get_i32_array(k + "codec.encoder_rates");
  decoder_rates_ = file.get_i32_array(k + "codec.decoder_rates");
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  if (allocator_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  // The destructor does not run for an object whose constructor throws, so the allocator is freed
  // by hand here.
  try {
    unfold_weights();
  } catch (...) {
    ggml_gallocr_free(allocator_);
    throw;
  }
}

IrodoriCodec::~IrodoriCodec() {
  unfolded_.reset();
  ggml_gallocr_free(allocator_);
}

// The rows are unfolded by a CPU node, so other backends keep the products per tap.
void IrodoriCodec::unfold_weights() {
  // Leaves unfolded_ empty, which conv takes as a sign to use its other paths.
  if (!ggml_backend_is_cpu(backend_)) return;
  std::vector<std::string> names;
  for (const std::string& side : {std::string("codec.enc."), std::string("codec.dec.")}) {
    for (const std::string& name : {side + "conv_in.weight", side + "conv_out.weight"}) {
      // The loaded test comes first because a file may be opened with only one side of the codec;
      // tensors that are not there are skipped.
      if (file_.is_loaded(name) && unfolds(file_.tensor(name))) names.push_back(name);
    }
    const size_t blocks = side == "codec.enc." ? encoder_rates_.size() : decoder_rates_.size();
    for (size_t b = 0; b < blocks; ++b) {
      for (int j = 0; j < 3; ++j) {
        for (const char* conv : {".conv1.weight", ".conv2.weight"}) {
          const std::string name = block(side + "blk.", b) + ".res." + std::to_string(j) + conv;
          if (file_.is_loaded(name) && unfolds(file_.tensor(name))) names.push_back(name);
        }
      }
    }
  }
  unfolded_ = std::make_unique<UnfoldedConvolutions>(file_, names, backend_);
}

// Counts how many latent frames on either side can influence a decoded frame, by walking the
// decoder from its output back to the latents. decode widens its windows by this number, so any
// change to the layers of build_decoder has to be followed here, or the windows would no longer
// join without seams.
int32_t IrodoriCodec::decoder_context(const ModelFile& file) {
  auto half_kernel = [&](const std::string& name) { return (file.dimension(name, 2) - 1) / 2; };
  int64_t acc = half_kernel("codec.dec.conv_out.weight");
  const std::vector<int32_t> rates = file.get_i32_array(k + "codec.decoder_rates");
  // Last block first. The test comes before the decrement, so the unsigned index ends at 0 without
  // wrapping.
  for (size_t b = rates.size(); b-- > 0;) {
    int64_t d = 1;
    for (int j = 0; j < 3; ++j) {
      const std::string r = "codec.dec.blk." + std::to_string(b) + ".res." + std::to_string(j);
      // Half the reach of a dilated kernel: 7 taps at dilation 9 add 27.
      acc += (file.dimension(r + ".conv1.weight", 2) - 1) * d / 2;
      acc += half_kernel(r + ".conv2.weight");
      d *= 3;
    }
    const int64_t z = rates[b];
    // Converts the reach from the upsampled rate to the block's input rate, rounding up after
    // adding the half stride that conv_up trims. A reach of 42 at rate 2 becomes (42 + 1 + 1) / 2
    // = 22.
    acc = (acc + z / 2 + z - 1) / z;
  }
  acc += half_kernel("codec.dec.conv_in.weight");
  acc += half_kernel("codec.dec.in_proj.weight");
  return static_cast<int32_t>(acc);
}

ggml_tensor* IrodoriCodec::build_decoder(Graph& graph, std::span<const float> latents) const {
  const int64_t t = static_cast<int64_t>(latents.size() / latent_dim_);
  // conv_up looks at t - 1 neighbouring frames, which would be none for a single frame.
  if (t < 2) throw std::runtime_error("the decoder takes at least two frames at once");
  const CodecLayers layers = codec_layers(graph);
  ggml_tensor* x = graph.input_f32(latents.first(static_cast<size_t>(t) * latent_dim_), latent_dim_, t);
  x = layers.conv(x, "codec.dec.in_proj", 1);
  x = layers.conv(x, "codec.dec.conv_in", 1);
  for (size_t i = 0; i < decoder_rates_.size(); ++i) {
    const std::string b = block("codec.dec.blk.", i);
    x = layers.snake(x, b + ".snake");
    // Multiplies the frames by the block's rate. decode finds its samples by hop_length_, so the
    // product of the rates has to equal it.
    x = layers.conv_up(x, b + ".up", decoder_rates_[i]);
    x = layers.residual_units(x, b);
  }
  x = layers.snake(x, "codec.dec.out_snake");
  x = layers.conv(x, "codec.dec.conv_out", 1);
  // Keeps the samples between -1 and 1.
  return ggml_tanh(graph.context(), x);
}

ggml_tensor* IrodoriCodec::build_encoder(Graph& graph, std::span<const float> samples) const {
  const auto n = static_cast<int64_t>(samples.size());
  // Each conv_down divides the length by its stride and needs it to divide evenly.
  if (n % hop_length_ != 0) throw std::runtime_error("the encoder takes a whole number of frames");
  const CodecLayers layers = codec_layers(graph);
  ggml_tensor* x = graph.input_f32(samples, 1, n);
  x = layers.conv(x, "codec.enc.conv_in", 1);
  for (size_t i = 0; i < encoder_rates_.size(); ++i) {
    const std::string b = block("codec.enc.blk.", i);
    x = layers.residual_units(x, b);
    x = layers.snake(x, b + ".snake");
    x = layers.conv_down(x, b + ".down", encoder_rates_[i]);
  }
  x = layers.snake(x, "codec.enc.snake");
  x = layers.conv(x, "codec.enc.conv_out", 1);
  // The latents are a plain linear projection with no random draw, so the same audio gives the
  // same latents.
  return ggml_add(graph.context(), graph.mul_mat(file_.tensor("codec.bottleneck.mean.weight"), x),
                  file_.tensor("codec.bottleneck.mean.bias"));
}

// Decodes window by window and hands each piece to the sink as soon as it is ready. The policy
// picks the next window's size from the progress so far, which lets the caller trade a short first
// wait against less repeated context.
void IrodoriCodec::decode(std::span<const float> latents, int64_t wanted_samples, const WindowPolicy& policy,
                          const Sink& sink) {
  using Clock = std::chrono::steady_clock;
  const int64_t hop = hop_length_;
  const auto total = static_cast<int64_t>(latents.size() / latent_dim_);
  // Rounds up to whole frames: 60187 samples at a hop of 240 need 251. If the latents run out
  // first, fewer samples than wanted are emitted.
  const int64_t frames = std::min((wanted_samples + hop - 1) / hop, total);
  if (frames <= 0) return;
  int64_t emitted = 0, done = 0;
  irodori::DecodeProgress progress;
  Clock::time_point t0{};
  while (done < frames) {
    progress.frames_done = done;
    progress.frames_left = frames - done;
    // Measured from the end of the first window's computation, so it stays unset until a window is
    // done.
    if (done > 0) progress.elapsed_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const int h = policy(progress);
    // A window of 0 frames would keep the loop from advancing, and one past the end would read
    // samples that were not decoded.
    if (h < 1 || h > frames - done) {
      throw std::logic_error("a window of " + std::to_string(h) + " frames with " + std::to_string(frames - done) +
                             " left");
    }
    int64_t lo = std::max<int64_t>(done - decoder_context_, 0);
    // Bounded by total and not by frames, so latents past the wanted end still serve as context.
    int64_t hi = std::min<int64_t>(done + h + decoder_context_, total);
    // At least 17 frames whenever the sequence has them.
    if (hi - lo < 17) {
      // Grows to the right first, then to the left if the end is in the way: 90 to 100 of 100
      // frames becomes 83 to 100.
      hi = std::min<int64_t>(lo + 17, total);
      lo = std::max<int64_t>(hi - 17, 0);
    }
    if (on_graph) on_graph(lo, hi);
    const Clock::time_point start = Clock::now();
    std::vector<float> samples;
    {
      Graph graph(32768);
      ggml_tensor* out = build_decoder(
          graph, latents.subspan(static_cast<size_t>(lo * latent_dim_), static_cast<size_t>((hi - lo) * latent_dim_)));
      graph.output(out);
      graph.compute(backend_, allocator_);
      // Copies the samples out before the graph goes out of scope.
      samples = tensor_floats(out);
    }
    // Divides by all frames computed, context included, since they cost the same time.
    const double s = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(hi - lo);
    // The first measurement is taken whole, later ones count half: 0.02 followed by 0.04 gives
    // 0.03.
    progress.seconds_per_frame = progress.seconds_per_frame <= 0 ? s : (s + progress.seconds_per_frame) / 2;
    // Cuts the last window to the wanted length: with 60000 of 60187 samples emitted, a final
    // frame of 240 yields 187.
    const int64_t count = std::min(wanted_samples - emitted, hop * h);
    // Set before the sink is called, so time spent in the first sink call counts as elapsed.
    if (done == 0) t0 = Clock::now();
    progress.audio_seconds += static_cast<double>(count) / sample_rate_;
    // Skips the context in front of the window. The pointer holds only during the call, and a sink
    // that returns false ends the decoding.
    if (!sink(samples.data() + (done - lo) * hop, static_cast<uint64_t>(count))) return;
    emitted += count;
    done += h;
  }
}

// Encodes in chunks and returns the latents of all frames in order, the last frame being completed
// by reflection. Empty input gives an empty result.
std::vector<float> IrodoriCodec::encode(std::span<const float> samples, int64_t chunk_frames) {
  const int64_t hop = hop_length_;
  const auto n = static_cast<int64_t>(samples.size());
  std::vector<float> padded(samples.begin(), samples.end());
  const int64_t rem = n % hop;
  if (rem > 0) {
    const int64_t extra = hop - rem;
    // The reflection reads back to index n - 1 - extra, so extra has to stay below n. With a hop
    // of 240, 250 samples need 230 more and the last one read is index 19.
    if (extra >= n) throw Error(ErrorCode::out_of_range, "the reference is shorter than one frame of the codec");
    // Reflected about the last sample: x[n-2], x[n-3], ...
    for (int64_t i = 0; i < extra; ++i) padded.push_back(samples[static_cast<size_t>(n - 2 - i)]);
  }
  const int64_t frames = static_cast<int64_t>(padded.size()) / hop;
  std::vector<float> result(static_cast<size_t>(frames) * latent_dim_, 0.0f);
  // The loop advances by chunk_frames, so 0 would not end.
  if (chunk_frames < 1) throw std::invalid_argument("the codec encodes chunks of at least one frame");
  for (int64_t q = 0; q < frames; q += chunk_frames) {
    const int64_t m = std::min(q + chunk_frames, frames);
    // Eight frames of context on either side, cut off at the ends of the audio.
    const int64_t lo = std::max<int64_t>(q - 8, 0);
    const int64_t hi = std::min<int64_t>(m + 8, frames);
    if (on_graph) on_graph(lo, hi);
    Graph graph(32768);
    ggml_tensor* out = build_encoder(graph, std::span<const float>(padded).subspan(static_cast<size_t>(lo * hop),
                                                                                   static_cast<size_t>((hi - lo) * hop)));
    graph.output(out);
    graph.compute(backend_, allocator_);
    const std::vector<float> latent = tensor_floats(out);
    // Drops the context again. With chunks of 50 in 120 frames, the second runs over frames 42 to
    // 108 and its rows 8 to 58 are stored as frames 50 to 100.
    std::copy(latent.begin() + (q - lo) * latent_dim_, latent.begin() + (m - lo) * latent_dim_,
              result.begin() + q * latent_dim_);
  }
  return result;
}

}  // namespace speech
