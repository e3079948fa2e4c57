/*
 * Turns audio samples into log-mel features and those into rows of the decoder's width. The
 * frontend works in double precision and returns one flat vector, frame after frame. The encoder
 * cuts the frames into windows, and encode() builds and computes one graph per group of windows:
 * convolutions over fixed-length chunks, transformer blocks, then a projection. The constructor
 * chooses between two convolution paths by device and kernel type, and both must hand the same
 * layout to the shared rest of the graph. The position counts worked out from frame numbers must
 * agree with what the strided convolutions produce.
 */
#include "speech/asr/qwen3/qwen3_asr_encoder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "speech/asr/qwen3/audio_nodes.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

std::vector<double> read_tensor_values(const ModelFile& file, const std::string& name) {
  const std::vector<float> values = tensor_floats(file.tensor(name));
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

Qwen3AsrFrontend::Qwen3AsrFrontend(const ModelFile& file)
    : sample_rate_(file.get_u32(key::sample_rate)),
      n_fft_(static_cast<int32_t>(file.get_u32("qwen3-asr.frontend.n_fft"))),
      hop_(static_cast<int32_t>(file.get_u32("qwen3-asr.frontend.hop_length"))),
      n_mels_(static_cast<int32_t>(file.get_u32("qwen3-asr.frontend.n_mels"))),
      min_samples_(static_cast<int32_t>(file.get_u32("qwen3-asr.audio.min_samples"))),
      log_floor_(file.get_f32("qwen3-asr.frontend.log_floor")),
      dynamic_range_(file.get_f32("qwen3-asr.frontend.dynamic_range")),
      log_offset_(file.get_f32("qwen3-asr.frontend.log_offset")),
      log_divisor_(file.get_f32("qwen3-asr.frontend.log_divisor")),
      window_(read_tensor_values(file, "frontend.window")),
      filterbank_(read_tensor_values(file, "frontend.filterbank")),
      fft_(n_fft_) {
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, 201 for 400. Each filter
  // keeps the half-open range from its first to its last nonzero weight, so features() can skip
  // the rest: weights 0, 0, 0.3, 0.5, 0 give (2, 4). A filter of zeros gets an empty range and
  // ends up at the log floor.
  const int32_t bins = n_fft_ / 2 + 1;
  for (int32_t k = 0; k < n_mels_; ++k) {
    int32_t first = bins;
    int32_t end = bins;
    for (int32_t b = 0; b < bins; ++b) {
      // NaN counts as a weight, so it is not skipped.
      if (!(filterbank_[static_cast<size_t>(k) * bins + b] == 0.0)) {
        if (first == bins) first = b;
        end = b + 1;
      }
    }
    spans_.emplace_back(first, end);
  }
}

// Must count as features() does: short input is raised to the minimum, and a remainder below one
// hop is dropped. With a minimum of 16000 and a hop of 160, both 5000 and 16100 samples give 100
// frames.
int64_t Qwen3AsrFrontend::frame_count(int64_t samples) const {
  return std::max<int64_t>(samples, min_samples_) / hop_;
}

std::vector<float> Qwen3AsrFrontend::features(const std::vector<float>& samples) const {
  const int64_t n = static_cast<int64_t>(samples.size());
  // Input shorter than the minimum is followed by zeros up to that length.
  const int64_t length = std::max<int64_t>(n, min_samples_);
  std::vector<float> buffer(static_cast<size_t>(length), 0.0f);
  std::copy(samples.begin(), samples.end(), buffer.begin());
  const int64_t frames = length / hop_;
  const int64_t bins = n_fft_ / 2 + 1;
  std::vector<double> frame(static_cast<size_t>(n_fft_));
  std::vector<std::complex<double>> spectrum(static_cast<size_t>(bins));
  std::vector<double> power(static_cast<size_t>(bins));
  std::vector<double> values(static_cast<size_t>(frames * n_mels_));
  double largest = -std::numeric_limits<double>::infinity();
  for (int64_t i = 0; i < frames; ++i) {
    for (int64_t j = 0; j < n_fft_; ++j) {
      // Frames are centred on multiples of the hop, and indices outside the buffer are mirrored
      // without repeating the edge sample. With n_fft 400 and length 16000, index -200 reads 200
      // and index 16000 reads 15998. One mirroring per side is enough while the length exceeds
      // n_fft / 2.
      int64_t o = i * hop_ + j - n_fft_ / 2;
      if (o < 0) o = -o;
      if (o >= length) o = 2 * length - o - 2;
      frame[static_cast<size_t>(j)] = static_cast<double>(buffer[static_cast<size_t>(o)]) * window_[static_cast<size_t>(j)];
    }
    fft_.transform(frame.data(), spectrum.data());
    for (int64_t b = 0; b < bins; ++b) {
      const std::complex<double> z = spectrum[static_cast<size_t>(b)];
      power[static_cast<size_t>(b)] = z.real() * z.real() + z.imag() * z.imag();
    }
    for (int32_t k = 0; k < n_mels_; ++k) {
      double energy = 0;
      const double* weights = filterbank_.data() + static_cast<size_t>(k) * static_cast<size_t>(bins);
      for (int32_t b = spans_[static_cast<size_t>(k)].first; b < spans_[static_cast<size_t>(k)].second; ++b) {
        energy += weights[b] * power[static_cast<size_t>(b)];
      }
      // The floor keeps silence from reaching log10(0), which is minus infinity.
      const double value = std::log10(std::max(static_cast<double>(log_floor_), energy));
      values[static_cast<size_t>(i * n_mels_ + k)] = value;
      largest = std::max(largest, value);
    }
  }
  // A second pass, because the clamp needs the largest value of the whole utterance. If the range
  // is 8, the offset and divisor are 4 and the largest value is 1, then -10 is raised to -7 and
  // becomes -0.75.
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<float>((std::max(largest - static_cast<double>(dynamic_range_), values[i]) +
                                 static_cast<double>(log_offset_)) /
                                static_cast<double>(log_divisor_));
  }
  return out;
}

// chunk_positions_ is the length left after three convolutions of stride 2 with padding 1: 100
// frames become 50, 25, then 13, and (100 - 1) / 8 + 1 is 13 too. chunk_ has to be declared before
// the members computed from it, since members are initialised in declaration order.
Qwen3AsrEncoder::Qwen3AsrEncoder(const ModelFile& file, ggml_backend_t backend)
    : file_(file),
      backend_(backend),
      n_mels_(static_cast<int32_t>(file.get_u32("qwen3-asr.frontend.n_mels"))),
      d_model_(static_cast<int32_t>(file.get_u32("qwen3-asr.encoder.d_model"))),
      heads_(static_cast<int32_t>(file.get_u32("qwen3-asr.encoder.num_heads"))),
      layers_(static_cast<int32_t>(file.get_u32("qwen3-asr.encoder.num_layers"))),
      chunk_(static_cast<int32_t>(file.get_u32("qwen3-asr.encoder.chunk_frames"))),
      chunks_per_window_(static_cast<int32_t>(file.get_u32("qwen3-asr.encoder.window_frames")) / chunk_),
      hidden_(static_cast<int32_t>(file.get_u32("qwen3-asr.decoder.hidden_size"))),
      channels_(file.dimension("enc.conv.1.weight", 3)),
      chunk_positions_((chunk_ - 1) / 8 + 1),
      norm_eps_(file.get_f32("qwen3-asr.encoder.norm_eps")),
      allocator_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {
  // Sines fill the first half of each row and cosines the second. The rate falls geometrically
  // from 1 at channel 0 to 1 / timescale at the last, which needs a half of at least 2. The table
  // covers a single chunk.
  const int64_t half = d_model_ / 2;
  const float timescale = file.get_f32("qwen3-asr.encoder.max_timescale");
  const float inc = static_cast<float>(-std::log(static_cast<double>(timescale)) / static_cast<double>(half - 1));
  position_table_.assign(static_cast<size_t>(chunk_positions_ * d_model_), 0.0f);
  for (int64_t p = 0; p < chunk_positions_; ++p) {
    for (int64_t ch = 0; ch < half; ++ch) {
      const float t = std::exp(static_cast<float>(ch) * inc) * static_cast<float>(p);
      position_table_[static_cast<size_t>(p * d_model_ + ch)] = std::sin(t);
      position_table_[static_cast<size_t>(p * d_model_ + half + ch)] = std::cos(t);
    }
  }
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  const bool cpu = device != nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU;
  // A single window per graph needs no attention mask; groups of up to four do, and build_graph()
  // adds it.
  windows_per_graph_ = cpu ? 1 : 4;
  if (!allocator_) throw std::runtime_error("could not create the audio encoder's graph allocator");
  if (cpu) make_column_kernels();
}

// Either pointer may be null, as make_column_kernels() can return or throw before setting it. If
// it throws inside the encoder's constructor, this still runs, because columns_ is already a
// complete member.
Qwen3AsrEncoder::ColumnKernels::~ColumnKernels() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (context != nullptr) ggml_free(context);
}

void Qwen3AsrEncoder::make_column_kernels() {
  std::vector<ggml_tensor*> kernels;
  for (int k = 1; k <= 3; ++k) kernels.push_back(file_.tensor("enc.conv." + std::to_string(k) + ".weight"));
  for (const ggml_tensor* kernel : kernels) {
    // Other types, such as quantized ones, leave cpu_nodes_ unset, so the graph takes conv_block()
    // instead.
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return;
  }
  // Room for three tensor headers only; the data goes into the backend buffer allocated below.
  ggml_init_params params{ggml_tensor_overhead() * 3, nullptr, true};
  columns_.context = ggml_init(params);
  if (columns_.context == nullptr) throw Error(ErrorCode::out_of_memory, "cannot allocate the audio encoder's kernels");
  // F32 even for F16 files: on AVX2 the F32 product kernel runs ahead of the F16 one, which
  // converts both sides at every load.
  columns_.kernels[0] = ggml_new_tensor_2d(columns_.context, GGML_TYPE_F32, 16, channels_);
  for (int k = 1; k < 3; ++k) {
    columns_.kernels[k] = ggml_new_tensor_2d(columns_.context, GGML_TYPE_F32, 9 * channels_, channels_);
  }
  columns_.buffer = ggml_backend_alloc_ctx_tensors(columns_.context, backend_);
  if (columns_.buffer == nullptr) throw Error(ErrorCode::out_of_memory, "cannot allocate the audio encoder's kernels");

  auto values = [](const ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    } else {
      std::vector<ggml_fp16_t> half(out.size());
      ggml_backend_tensor_get(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
      ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(half.size()));
    }
    return out;
  };
  const std::vector<float> first = values(kernels[0]);
  const std::vector<float> bias = tensor_floats(file_.tensor("enc.conv.1.bias"));
  // Each row holds the nine weights, the bias at index 9 and six zeros. The bias is thus added by
  // the matrix product itself, provided the unfolded column holds 1 at index 9.
  std::vector<float> widened(static_cast<size_t>(16 * channels_), 0.0f);
  for (int64_t o = 0; o < channels_; ++o) {
    std::copy(first.begin() + o * 9, first.begin() + o * 9 + 9, widened.begin() + o * 16);
    widened[static_cast<size_t>(o * 16 + 9)] = bias[static_cast<size_t>(o)];
  }
  ggml_backend_tensor_set(columns_.kernels[0], widened.data(), 0, widened.size() * sizeof(float));
  // (kw, kh, c, o) -> (c + channels * (kh * 3 + kw), o)
  for (int k = 1; k < 3; ++k) {
    const std::vector<float> from = values(kernels[k]);
    std::vector<float> to(from.size());
    for (int64_t o = 0; o < channels_; ++o) {
      for (int64_t c = 0; c < channels_; ++c) {
        for (int64_t t = 0; t < 9; ++t) {
          // Moves the input channel innermost to match columns unfolded from channels-first data.
          // With 480 channels and o = 0, the centre weight (t = 4) of channel 2 moves from index
          // 22 to 1922.
          to[static_cast<size_t>((o * 9 + t) * channels_ + c)] = from[static_cast<size_t>((o * channels_ + c) * 9 + t)];
        }
      }
    }
    ggml_backend_tensor_set(columns_.kernels[k], to.data(), 0, to.size() * sizeof(float));
  }
  // Set last, so the CPU path is switched on only once the three kernels are filled.
  cpu_nodes_ = true;
}

int64_t Qwen3AsrEncoder::positions(int64_t frames) const {
  // Whole chunks count chunk_positions_ each, and a partial one counts what its real frames yield.
  // With chunks of 100, 250 frames give 2 * 13 + 7 = 33. The zero case is separate because (0 - 1)
  // / 8 + 1 would be 1.
  const int64_t s = frames % chunk_;
  return (frames / chunk_) * chunk_positions_ + (s > 0 ? (s - 1) / 8 + 1 : s);
}

std::vector<EncoderWindow> Qwen3AsrEncoder::windows(int64_t frames) const {
  // Windows start on chunk boundaries, so their positions follow one another without gaps. With a
  // span of 800 and chunks of 100, 1000 frames give a window of 800 frames and 104 positions, then
  // one of 200 frames and 26 positions starting at 104. Zero frames give no windows.
  const int64_t span = int64_t{chunk_} * chunks_per_window_;
  std::vector<EncoderWindow> out;
  for (int64_t start = 0; start < frames; start += span) {
    const int64_t count = std::min(frames - start, span);
    const int64_t first = positions(start);
    out.push_back({start, count, first, positions(start + count) - first});
  }
  return out;
}

std::pair<std::vector<float>, bool> Qwen3AsrEncoder::encode(const std::vector<float>& features,
                                                            const Progress& progress) {
  const int64_t frames = static_cast<int64_t>(features.size()) / n_mels_;
  const std::vector<EncoderWindow> all = windows(frames);
  std::vector<float> rows;
  // Progress gets the number of windows finished after each group, and a false from it discards
  // the rows already computed. Empty features give no rows and true, without a progress call.
  for (size_t g = 0; g < all.size(); g += static_cast<size_t>(windows_per_graph_)) {
    const size_t end = std::min(all.size(), g + static_cast<size_t>(windows_per_graph_));
    const std::vector<EncoderWindow> group(all.begin() + static_cast<std::ptrdiff_t>(g),
                                           all.begin() + static_cast<std::ptrdiff_t>(end));
    {
      Graph graph(decoder_graph_nodes);
      ggml_tensor* out = build(graph, features, group);
      graph.output(out);
      graph.compute(backend_, allocator_.get());
      // Copied out before the next graph, which is placed through the same allocator_.
      const std::vector<float> values = tensor_floats(out);
      rows.insert(rows.end(), values.begin(), values.end());
    }
    if (!progress(static_cast<int64_t>(end))) return {{}, false};
  }
  return {std::move(rows), true};
}

ggml_tensor* Qwen3AsrEncoder::build(Graph& graph, const std::vector<float>& features,
                                    const std::vector<EncoderWindow>& group) const {
  // The group must be nonempty and its windows consecutive, while the features are those of the
  // whole utterance, since windows carry absolute frame numbers.
  const int64_t frames = static_cast<int64_t>(features.size()) / n_mels_;
  return build_graph(graph, features, frames, group.front(), group.back(), static_cast<int64_t>(group.size()), group);
}

ggml_tensor* Qwen3AsrEncoder::layer_norm(Graph& graph, ggml_tensor* x, const std::string& name) const {
  ggml_context* ctx = graph.context();
  x = ggml_norm(ctx, x, norm_eps_);
  x = ggml_mul(ctx, x, file_.tensor(name + ".weight"));
  return ggml_add(ctx, x, file_.tensor(name + ".bias"));
}

ggml_tensor* Qwen3AsrEncoder::linear(Graph& graph, ggml_tensor* x, const std::string& name) const {
  return ggml_add(graph.context(), graph.mul_mat(file_.tensor(name + ".weight"), x), file_.tensor(name + ".bias"));
}

ggml_tensor* Qwen3AsrEncoder::conv_block(Graph& graph, ggml_tensor* x, int k) const {
  ggml_context* ctx = graph.context();
  const std::string name = "enc.conv." + std::to_string(k);
  ggml_tensor* kernel = file_.tensor(name + ".weight");
  // Convolution as a matrix product: each output position becomes a column of K = 9 * input
  // channels values, multiplied by the kernel flattened to K by channels_. The product leaves
  // channels innermost, where the bias broadcasts, and the last permute restores [W, H, Ch, Z] for
  // the next unfolding.
  ggml_tensor* columns = ggml_im2col(ctx, kernel, x, 2, 2, 1, 1, 1, 1, true, kernel->type);
  const int64_t width = columns->ne[1];
  const int64_t height = columns->ne[2];
  const int64_t chunks = columns->ne[3];
  const int64_t K = columns->ne[0];
  ggml_tensor* flat = ggml_reshape_2d(ctx, columns, K, width * height * chunks);
  ggml_tensor* weights = ggml_reshape_2d(ctx, kernel, K, channels_);
  ggml_tensor* y = ggml_add(ctx, graph.mul_mat(weights, flat), file_.tensor(name + ".bias"));
  y = ggml_gelu_erf(ctx, y);
  y = ggml_reshape_4d(ctx, y, channels_, width, height, chunks);
  return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
}

ggml_tensor* Qwen3AsrEncoder::gelu(Graph& graph, ggml_tensor* x) const {
  return cpu_nodes_ ? exact_gelu(graph.context(), x) : ggml_gelu_erf(graph.context(), x);
}

// Input [W, H, 1, Z] for the first, [C, W, H, Z] (channels innermost) after; output channels
// innermost, [Ch, OW, OH, Z], which the next one reads as it is.
ggml_tensor* Qwen3AsrEncoder::cpu_conv_block(Graph& graph, ggml_tensor* x, int k) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* kernel = columns_.kernels[k - 1];
  ggml_tensor* columns = k == 1 ? unfold_first_convolution(ctx, x) : unfold_convolution(ctx, x);
  // The column length has to match the kernel's row: 16 for the first convolution, 9 * channels_
  // for the others.
  const int64_t width = columns->ne[1], height = columns->ne[2], chunks = columns->ne[3];
  ggml_tensor* y = graph.mul_mat(kernel, ggml_reshape_2d(ctx, columns, columns->ne[0], width * height * chunks));
  // The first kernel carries its bias.
  if (k > 1) y = ggml_add(ctx, y, file_.tensor("enc.conv." + std::to_string(k) + ".bias"));
  return ggml_reshape_4d(ctx, exact_gelu(ctx, y), channels_, width, height, chunks);
}

ggml_tensor* Qwen3AsrEncoder::block(Graph& graph, ggml_tensor* x, int i, const ggml_tensor* mask) const {
  ggml_context* ctx = graph.context();
  const std::string p = "enc.blk." + std::to_string(i) + ".";
  const int64_t t = x->ne[1];
  const int64_t hd = d_model_ / heads_;
  ggml_tensor* a = layer_norm(graph, x, p + "attn_norm");
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, linear(graph, a, p + "attn_q"), hd, heads_, t), 0, 2, 1, 3);
  ggml_tensor* k = ggml_permute(ctx, ggml_reshape_3d(ctx, linear(graph, a, p + "attn_k"), hd, heads_, t), 0, 2, 1, 3);
  // Values are laid out as [t, hd, heads] so that the product with the attention weights sums over
  // time. That order is a transposed view, which ggml_mul_mat rejects as its first argument, hence
  // the copy.
  ggml_tensor* v = ggml_cont(
      ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, linear(graph, a, p + "attn_v"), hd, heads_, t), 1, 2, 0, 3));
  ggml_tensor* scores = graph.mul_mat(k, q);
  // A null mask lets all positions attend to each other. Otherwise it is added to the scaled
  // scores, and minus infinity becomes weight zero.
  ggml_tensor* weights = ggml_soft_max_ext(ctx, scores, const_cast<ggml_tensor*>(mask),
                                           1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
  ggml_tensor* mixed = graph.mul_mat(v, weights);
  mixed = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, mixed, 0, 2, 1, 3)), d_model_, t);
  x = ggml_add(ctx, x, linear(graph, mixed, p + "attn_out"));
  ggml_tensor* up = gelu(graph, linear(graph, layer_norm(graph, x, p + "ffn_norm"), p + "ffn_up"));
  return ggml_add(ctx, x, linear(graph, up, p + "ffn_down"));
}

ggml_tensor* Qwen3AsrEncoder::build_graph(Graph& graph, const std::vector<float>& features, int64_t frames,
                                          const EncoderWindow& first, const EncoderWindow& last,
                                          int64_t group_windows, const std::vector<EncoderWindow>& group) const {
  ggml_context* ctx = graph.context();
  const int64_t c = chunk_;
  // Rounded up, so a partial last chunk is still convolved at full length, with zeros after its
  // real frames: 250 frames in chunks of 100 make 3.
  const int64_t chunks = (last.first_frame + last.frames - first.first_frame + c - 1) / c;
  std::vector<float> input(static_cast<size_t>(c * n_mels_ * chunks), 0.0f);
  for (int64_t z = 0; z < chunks; ++z) {
    for (int64_t i = 0; i < c; ++i) {
      const int64_t frame = first.first_frame + z * c + i;
      if (frame >= frames) continue;
      for (int64_t m = 0; m < n_mels_; ++m) {
        // Swaps the axes: features hold mel bands innermost, the convolution input holds time
        // innermost.
        input[static_cast<size_t>((z * n_mels_ + m) * c + i)] = features[static_cast<size_t>(frame * n_mels_ + m)];
      }
    }
  }
  ggml_tensor* x = graph.input_f32(input, c, n_mels_, 1, chunks);
  int64_t p = 0;
  int64_t f = 0;
  if (cpu_nodes_) {
    for (int k = 1; k <= 3; ++k) x = cpu_conv_block(graph, x, k);
    // [Ch, P, F, Z] -> [F, Ch, P, Z]
    p = x->ne[1];
    f = x->ne[2];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));
  } else {
    for (int k = 1; k <= 3; ++k) x = conv_block(graph, x, k);
    // [P, F, Ch, Z] -> one vector per position: channel after channel, each channel's frequencies.
    p = x->ne[0];
    f = x->ne[1];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
  }
  // Both paths arrive here as [F, Ch, P, Z], the order enc.conv_out's weights expect. Chunks are
  // then laid end to end as one sequence of positions.
  x = ggml_reshape_2d(ctx, x, channels_ * f, chunks * p);
  x = graph.mul_mat(file_.tensor("enc.conv_out.weight"), x);
  x = ggml_reshape_3d(ctx, x, d_model_, p, chunks);
  // Broadcast over the chunks, so position numbering restarts at 0 in each one.
  x = ggml_add(ctx, x, graph.input_f32(position_table_, d_model_, chunk_positions_));
  // Cuts off positions that come from padding alone. A last chunk with 50 real frames yields 13
  // positions, of which 7 are kept. A view from the start suffices because only the last chunk can
  // be partial.
  const int64_t t = last.first_position + last.positions - first.first_position;
  x = ggml_view_2d(ctx, x, d_model_, t, x->nb[1], 0);

  ggml_tensor* mask = nullptr;
  if (group_windows >= 2) {
    // Zero inside each window's square on the diagonal and minus infinity elsewhere, so windows
    // sharing a graph give the results they would give alone. Windows of 104 and 26 positions make
    // a 130 by 130 mask.
    std::vector<float> values(static_cast<size_t>(t * t), -std::numeric_limits<float>::infinity());
    for (const EncoderWindow& w : group) {
      const int64_t s = w.first_position - first.first_position;
      for (int64_t r = s; r < s + w.positions; ++r) {
        for (int64_t col = s; col < s + w.positions; ++col) values[static_cast<size_t>(r * t + col)] = 0.0f;
      }
    }
    mask = graph.input_f32(values, t, t);
  }
  for (int i = 0; i < layers_; ++i) x = block(graph, x, i, mask);
  x = layer_norm(graph, x, "enc.norm");
  x = gelu(graph, linear(graph, x, "proj.1"));
  return linear(graph, x, "proj.2");
}

}  // namespace speech
