/*
 * Computes one speech probability per chunk of audio. Each window is a chunk preceded by its
 * context; its spectrum magnitudes go through a convolutional encoder in a ggml graph, many
 * windows at a time, and then recur() steps an LSTM cell over the results one by one, because each
 * step needs the state the last one left. probabilities() takes a whole recording and VadState a
 * stream, both through run_windows(). The model's scratch buffers are shared by all callers, so
 * runs on one model must not overlap, while the recurrent state belongs to the caller.
 */
#include "speech/asr/silero/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "speech/core/conventions.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/instruction_set/instruction_set.h"
#include "speech/core/vector_exp.h"

// The recurrent product and the cell get a second build for AVX2, taken on each call where
// that instruction set is in use. Not under ThreadSanitizer or clang: one plain build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SPEECH_VAD_WIDE 1
// Inlining is forced so that the bodies are compiled inside the AVX2 wrappers and take on their
// target; called as ordinary functions they would keep the baseline instructions.
#define SPEECH_VAD_INLINE __attribute__((always_inline)) inline
#else
#define SPEECH_VAD_INLINE inline
#endif

// Vectors stay inside one function here, so how they are passed never matters (clang warns too).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace speech {
namespace {

// Outputs of the recurrent product per block: eight vectors of accumulators held in registers
// while the block's columns stream by.
constexpr int64_t kLanes = 8;
constexpr int64_t kBlock = 8 * kLanes;
using Lanes = FloatLanes;
// load() and store() copy whole vectors to and from float arrays, which holds only if a vector is
// exactly eight packed floats.
static_assert(sizeof(Lanes) == kLanes * sizeof(float));

SPEECH_VAD_INLINE Lanes load(const float* p) {
  Lanes v;
  // A memcpy asks for no alignment, so p may point anywhere in a float array.
  std::memcpy(&v, p, sizeof v);
  return v;
}

SPEECH_VAD_INLINE void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// g = W h for `rows` rows (a multiple of kBlock) of W, stored as [rows / kBlock][hidden][kBlock].
SPEECH_VAD_INLINE void recurrent_product_body(const float* blocked, int64_t rows, int64_t hidden, const float* h, float* g) {
  // Each pass yields 64 outputs. With hidden = 128, the block at b = 64 starts at blocked + 64 *
  // 128, and each of its 128 columns holds the 64 weights that multiply one h[k]. Walking by
  // columns reads the weights strictly in order and needs no horizontal sums.
  for (int64_t b = 0; b < rows; b += kBlock) {
    Lanes acc[kBlock / kLanes] = {};
    const float* w = blocked + b * hidden;
    for (int64_t k = 0; k < hidden; ++k, w += kBlock) {
      // Adding a scalar to a zero vector copies it to every lane.
      const Lanes hk = Lanes{} + h[k];
      for (int64_t i = 0; i < kBlock / kLanes; ++i) acc[i] += load(w + i * kLanes) * hk;
    }
    // Overwrites g, so the input's share of the gates must be added after this product.
    std::memcpy(g + b, acc, sizeof acc);
  }
}

// 1 / (1 + e^-x), lane by lane.
SPEECH_VAD_INLINE Lanes sigmoid_lanes(Lanes x) {
  Lanes e = -x;
  exp_in_place(e);
  return 1.0f / (1.0f + e);
}

// Uses tanh x = 1 - 2 / (1 + e^2x), which takes one exponential. At x = 0 it is 1 - 2 / 2 = 0, so
// the candidate of a padding lane is zero.
SPEECH_VAD_INLINE Lanes tanh_lanes(Lanes x) {
  Lanes e = 2.0f * x;
  exp_in_place(e);
  return 1.0f - 2.0f / (1.0f + e);
}

// One step of the cell over gate inputs laid out [in, forget, candidate, output] of `width`
// (a multiple of kLanes) each; h and c are updated in place. Returns the decoder's logit less
// its bias.
SPEECH_VAD_INLINE float cell_body(const float* pre, float* h, float* c, const float* decoder, int64_t width) {
  Lanes logit{};
  for (int64_t k = 0; k < width; k += kLanes) {
    const Lanes in = sigmoid_lanes(load(pre + k));
    const Lanes forget = sigmoid_lanes(load(pre + width + k));
    const Lanes candidate = tanh_lanes(load(pre + 2 * width + k));
    const Lanes output = sigmoid_lanes(load(pre + 3 * width + k));
    // Reads the old c before the store below replaces it: the forget gate scales what is kept, the
    // input gate what is added.
    const Lanes next_c = forget * load(c + k) + in * candidate;
    const Lanes hidden = output * tanh_lanes(next_c);
    store(c + k, next_c);
    store(h + k, hidden);
    // The decoder sees the hidden state with negatives cut to zero, while h keeps them for the
    // next step. Eight decoder weights are read at a time, hence their padding to `width`.
    logit += load(decoder + k) * (hidden > 0.0f ? hidden : Lanes{});
  }
  float sum = 0;
  for (int64_t i = 0; i < kLanes; ++i) sum += logit[i];
  return sum;
}

#ifdef SPEECH_VAD_WIDE
// To be called only where AVX2 is in use; on a processor without it these instructions would
// fault.
__attribute__((target("avx2"))) void recurrent_product_avx2(const float* blocked, int64_t rows, int64_t hidden,
                                                            const float* h, float* g) {
  recurrent_product_body(blocked, rows, hidden, h, g);
}
__attribute__((target("avx2"))) float cell_avx2(const float* pre, float* h, float* c, const float* decoder,
                                                int64_t width) {
  return cell_body(pre, h, c, decoder, width);
}
#endif

// Picks the build on each call; both run the same body, so a change to the arithmetic belongs
// there.
void recurrent_product(const float* blocked, int64_t rows, int64_t hidden, const float* h, float* g) {
#ifdef SPEECH_VAD_WIDE
  if (uses(InstructionSet::avx2)) return recurrent_product_avx2(blocked, rows, hidden, h, g);
#endif
  recurrent_product_body(blocked, rows, hidden, h, g);
}

float cell(const float* pre, float* h, float* c, const float* decoder, int64_t width) {
#ifdef SPEECH_VAD_WIDE
  if (uses(InstructionSet::avx2)) return cell_avx2(pre, h, c, decoder, width);
#endif
  return cell_body(pre, h, c, decoder, width);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One static object, because the specs hold its address and it must outlive them.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}

// The reflection counts once, as it is added only at the end. With reflect 64, context 64, chunk
// 512, n_fft 256 and hop 128: (640 - 256) / 128 + 1 = 4 frames.
int64_t stft_frames(int64_t reflect, int64_t context, int64_t chunk, int64_t n_fft, int64_t hop) {
  return (reflect + context + chunk - n_fft) / hop + 1;
}

// Checks the file's settings, then walks the encoder block by block to derive the shape each
// tensor must have. Later code indexes and divides by these values without testing them again.
std::vector<TensorSpec> silero_vad_specs(const ModelFile& file) {
  check_speech_keys(file, "detection", std::nullopt);
  const int64_t chunk = file.get_size("silero-vad.chunk_size");
  const int64_t context = file.get_size("silero-vad.context_size");
  const int64_t n_fft = file.get_size("silero-vad.stft.n_fft");
  const int64_t hop = file.get_size("silero-vad.stft.hop_length");
  const int64_t reflect = file.get_size("silero-vad.stft.reflect");
  // Mirroring reads back from the sample before the last one, so a window of N samples can give at
  // most N - 1.
  require_in_file(reflect < chunk + context, file,
                  "silero-vad.stft.reflect is not shorter than a chunk with its context");
  // An even n_fft makes n_fft / 2 + 1 the exact number of bins, and the upper bound leaves room
  // for at least one frame.
  require_in_file(n_fft % 2 == 0 && n_fft <= chunk + context + reflect, file,
                  "silero-vad.stft.n_fft is odd or longer than a chunk with its context and reflection");

  const std::vector<int32_t> strides = file.get_i32_array("silero-vad.encoder.strides");
  const std::vector<int32_t> padding = file.get_i32_array("silero-vad.encoder.padding");
  // The tensor count bounds the number of blocks the loop below may look up.
  require_in_file(!strides.empty() && strides.size() == padding.size() &&
                      static_cast<int64_t>(strides.size()) <= file.tensor_count(),
                  file,
                  "silero-vad.encoder.strides and silero-vad.encoder.padding do not give each block of the "
                  "encoder one value");
  bool sound = true;
  // Strides are divisors in the frame count below, so zero must not get that far.
  for (size_t i = 0; i < strides.size(); ++i) sound = sound && strides[i] >= 1 && padding[i] >= 0;
  require_in_file(sound, file,
                  "silero-vad.encoder.strides holds a stride below 1 or silero-vad.encoder.padding a negative "
                  "padding");

  const double threshold = file.get_f64("silero-vad.threshold");
  const double offset = file.get_f64("silero-vad.neg_threshold_offset");
  const double floor = file.get_f64("silero-vad.neg_threshold_floor");
  // Written as conditions that must hold, so a NaN threshold or floor fails them too.
  require_in_file(threshold >= 0 && threshold <= 1 && floor >= 0 && floor <= 1 && std::isfinite(offset), file,
                  "silero-vad.threshold or silero-vad.neg_threshold_floor is not a probability, or "
                  "silero-vad.neg_threshold_offset is not finite");
  // The values are dropped here; these are the keys read_vad_options() takes later.
  file.get_u32("silero-vad.min_speech_duration_ms");
  file.get_u32("silero-vad.min_silence_duration_ms");
  file.get_u32("silero-vad.speech_pad_ms");
  file.get_u32("silero-vad.min_silence_at_max_speech_ms");

  std::vector<TensorSpec> specs;
  // n_fft + 2 rows are two per bin, all real parts first and then all imaginary ones: 256 gives
  // 258 = 2 * 129.
  specs.push_back({"stft.basis", {n_fft, n_fft + 2, 1, 1}, &f32_storage()});
  int64_t channels = n_fft / 2 + 1;
  int64_t frames = stft_frames(reflect, context, chunk, n_fft, hop);
  for (size_t n = 0; n < strides.size(); ++n) {
    const std::string block = "encoder." + std::to_string(n);
    // Kernel width and output channels come from the weight itself, but the input channels come
    // from the block before, so neighbouring blocks have to fit each other.
    const int64_t kernel = file.dimension(block + ".weight", 0);
    const int64_t out = file.dimension(block + ".weight", 2);
    specs.push_back({block + ".weight", {kernel, channels, out, 1}, &f32_storage()});
    specs.push_back({block + ".bias", {out, 1, 1, 1}, &f32_storage()});
    // Tested before the division below, whose formula has no meaning for a kernel wider than its
    // input.
    require_in_file(frames + 2 * int64_t{padding[n]} >= kernel, file,
                    "the convolution of encoder block " + std::to_string(n) + " is wider than its padded input");
    // For example, 4 frames with padding 1, kernel 3 and stride 2 leave (4 + 2 - 3) / 2 + 1 = 2.
    frames = (frames + 2 * int64_t{padding[n]} - kernel) / strides[n] + 1;
    channels = out;
  }
  require_in_file(frames == 1, file,
                  "the encoder leaves " + std::to_string(frames) + " frames of a chunk, where the LSTM cell takes one");
  const int64_t hidden = file.dimension("lstm.hh.weight", 0);
  // The four gates are stacked in one matrix, in the order cell_body() reads them: input, forget,
  // candidate, output.
  specs.push_back({"lstm.ih.weight", {channels, 4 * hidden, 1, 1}, &f32_storage()});
  specs.push_back({"lstm.hh.weight", {hidden, 4 * hidden, 1, 1}, &f32_storage()});
  specs.push_back({"lstm.bias", {4 * hidden, 1, 1, 1}, &f32_storage()});
  specs.push_back({"decoder.weight", {hidden, 1, 1, 1}, &f32_storage()});
  specs.push_back({"decoder.bias", {1, 1, 1, 1}, &f32_storage()});
  return specs;
}

// W [K, M] times every K-long column of x: [M, columns].
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  const int64_t k = w->ne[0];
  // Folds all dimensions after the first into one, so frames and windows become plain columns;
  // callers reshape the product back.
  ggml_tensor* columns = ggml_reshape_2d(ctx, x, k, ggml_nelements(x) / k);
  ggml_tensor* product = ggml_mul_mat(ctx, w, columns);
  // Asks the backend for 32-bit precision where it might otherwise multiply in a narrower type.
  ggml_mul_mat_set_prec(product, GGML_PREC_F32);
  return product;
}

}  // namespace

const Layout& silero_vad_layout() {
  static const Layout layout = [] {
    Layout l;
    l.architecture = silero_vad_architecture;
    l.number = 1;
    l.advice =
        "convert it again with reference/silero-vad/convert.py, or download it again from its Hugging Face repository";
    l.specs = silero_vad_specs;
    return l;
  }();
  return layout;
}

SileroVadConfig SileroVadConfig::read(const ModelFile& file) {
  SileroVadConfig config;
  config.chunk_size = file.get_size("silero-vad.chunk_size");
  config.context_size = file.get_size("silero-vad.context_size");
  config.n_fft = file.get_size("silero-vad.stft.n_fft");
  config.hop_length = file.get_size("silero-vad.stft.hop_length");
  config.reflect = file.get_size("silero-vad.stft.reflect");
  config.frames = static_cast<int32_t>(
      stft_frames(config.reflect, config.context_size, config.chunk_size, config.n_fft, config.hop_length));
  config.hidden = file.dimension("lstm.hh.weight", 0);
  config.strides = file.get_i32_array("silero-vad.encoder.strides");
  config.padding = file.get_i32_array("silero-vad.encoder.padding");
  return config;
}

// The order matters: probe() builds a real graph, which needs the widened weights from
// pad_for_products() and the choice of front end made by find_fourier_window().
SileroVadModel::SileroVadModel(const std::string& path, ggml_backend_t backend) : backend_(backend) {
  file_ = ModelFile::load(path, backend, silero_vad_layout());
  config_ = SileroVadConfig::read(*file_);
  sample_rate_ = file_->get_size(key::sample_rate);
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  if (allocator_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  pad_for_products();
  find_fourier_window();
  probe();

  // Each gate's rows padded to a whole number of vectors, the padding rows zero: their lanes
  // keep h and c at zero.
  const int64_t hidden = config_.hidden;
  const int64_t width = padded_hidden();
  const std::vector<float> hh = tensor_floats(file_->tensor("lstm.hh.weight"));
  // Rounded up again to whole blocks: hidden = 20 gives width 24, then 4 * 24 = 96 rows become
  // 128.
  const int64_t rows = (4 * width + kBlock - 1) / kBlock * kBlock;
  recurrent_.assign(static_cast<size_t>(rows * hidden), 0.0f);
  for (int64_t gate = 0; gate < 4; ++gate) {
    for (int64_t j = 0; j < hidden; ++j) {
      const int64_t r = gate * width + j;
      for (int64_t k = 0; k < hidden; ++k) {
        // Row r goes to block r / 64, place r % 64 in every column. With hidden = 128, gate 1 and
        // j = 2 give r = 130: block 2, so the weight lands at 16384 + 64 * k + 2.
        recurrent_[static_cast<size_t>((r / kBlock) * kBlock * hidden + k * kBlock + r % kBlock)] =
            hh[static_cast<size_t>((gate * hidden + j) * hidden + k)];
      }
    }
  }
  decoder_ = tensor_floats(file_->tensor("decoder.weight"));
  decoder_.resize(static_cast<size_t>(width), 0.0f);
  decoder_bias_ = tensor_floats(file_->tensor("decoder.bias")).at(0);
  // recur() takes its row count from the size of this buffer, so it must match recurrent_.
  gates_.assign(static_cast<size_t>(rows), 0.0f);
  h_.assign(static_cast<size_t>(width), 0.0f);
  c_.assign(static_cast<size_t>(width), 0.0f);
}

// Rounds up to whole vectors: 20 becomes 24, 128 stays.
int64_t SileroVadModel::padded_hidden() const { return (config_.hidden + kLanes - 1) / kLanes * kLanes; }

SileroVadModel::~SileroVadModel() {
  // The kept graph goes first, since its tensors lie in memory the allocator owns.
  single_.reset();
  if (single_allocator_ != nullptr) ggml_gallocr_free(single_allocator_);
  if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
}

// Builds the graph for two windows of silence and asks the backend about each node without
// computing it, so an unsupported operation shows at load and not in the middle of a recording.
void SileroVadModel::probe() {
  Graph graph(encoder_graph_nodes);
  const std::vector<float> windows(2 * static_cast<size_t>(config_.window_samples()), 0.0f);
  build_graph(graph, windows, 2);
  ggml_cgraph* g = graph.graph();
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    ggml_tensor* node = ggml_graph_node(g, i);
    if (ggml_backend_supports_op(backend_, node)) continue;
    // A throw from the constructor skips the destructor, so the allocator is released here.
    ggml_gallocr_free(allocator_);
    allocator_ = nullptr;
    throw Error(ErrorCode::device,
                std::string(ggml_backend_name(backend_)) + " does not compute " + ggml_op_desc(node) +
                    " as Silero VAD needs it; load " + file_->get_string(key::name) +
                    " on the CPU (device \"cpu\")",
                "device");
  }
}

// Widens the bins to a multiple of 8, such as 129 to 136, in the transform and in the first
// convolution. The added rows give zero magnitudes and meet zero weights, so the result doesn't
// change.
void SileroVadModel::pad_for_products() {
  const int64_t n_fft = config_.n_fft;
  const int64_t bins = config_.bins();
  const int64_t padded = (bins + 7) / 8 * 8;
  ggml_tensor* conv = file_->tensor("encoder.0.weight");
  const int64_t kernel = conv->ne[0];
  const int64_t out = conv->ne[2];
  // Room for the headers of exactly three tensors, with no data: another tensor here needs a
  // larger count. The data is allocated on the backend below.
  ggml_init_params params{3 * ggml_tensor_overhead(), nullptr, true};
  padded_context_.reset(ggml_init(params));
  if (!padded_context_) throw Error(ErrorCode::out_of_memory, "cannot create a context for Silero VAD's weights");
  ggml_context* ctx = padded_context_.get();
  real_rows_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft, padded);
  imag_rows_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_fft, padded);
  first_conv_ = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kernel, padded, out);
  padded_buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx, backend_));
  if (!padded_buffer_) throw Error(ErrorCode::out_of_memory, "cannot allocate Silero VAD's weights");

  const std::vector<float> basis = tensor_floats(file_->tensor("stft.basis"));
  std::vector<float> rows(static_cast<size_t>(n_fft * padded), 0.0f);
  std::copy(basis.begin(), basis.begin() + n_fft * bins, rows.begin());
  ggml_backend_tensor_set(real_rows_, rows.data(), 0, rows.size() * sizeof(float));
  // Reuses `rows`: the copy covers the same range as the real part did, so the padding stays zero.
  std::copy(basis.begin() + n_fft * bins, basis.begin() + 2 * n_fft * bins, rows.begin());
  ggml_backend_tensor_set(imag_rows_, rows.data(), 0, rows.size() * sizeof(float));

  const std::vector<float> weight = tensor_floats(conv);
  std::vector<float> wide(static_cast<size_t>(kernel * padded * out), 0.0f);
  for (int64_t o = 0; o < out; ++o) {
    // Each output channel's weights keep their order but start at a wider step, kernel * padded
    // instead of kernel * bins.
    std::copy(weight.begin() + o * kernel * bins, weight.begin() + (o + 1) * kernel * bins,
              wide.begin() + o * kernel * padded);
  }
  ggml_backend_tensor_set(first_conv_, wide.data(), 0, wide.size() * sizeof(float));
}

// Tests whether the stored basis is a windowed Fourier transform, so that an FFT can replace the
// matrix product. If it isn't, fft_ stays empty and the graph multiplies by the basis.
void SileroVadModel::find_fourier_window() {
  const int64_t n_fft = config_.n_fft;
  const int64_t bins = config_.bins();
  const std::vector<float> basis = tensor_floats(file_->tensor("stft.basis"));
  // Row 0 (the real part of bin 0) is the window itself.
  std::vector<double> window(basis.begin(), basis.begin() + n_fft);
  double largest = 0;
  for (double w : window) largest = std::max(largest, std::abs(w));
  // An all-zero row gives no scale for the tolerance, so the matrix path stays.
  if (!(largest > 0)) return;
  const double pi = 3.14159265358979323846;
  const double tolerance = 1e-5 * largest;
  // Either sign of the imaginary part will do, because only magnitudes are used.
  for (double sign : {1.0, -1.0}) {
    bool fits = true;
    for (int64_t k = 0; k < bins && fits; ++k) {
      for (int64_t t = 0; t < n_fft && fits; ++t) {
        // The remainder keeps the angle within one turn: for n_fft = 256, k = 3 and t = 100 use
        // 300 % 256 = 44.
        const double angle = 2 * pi * static_cast<double>((k * t) % n_fft) / static_cast<double>(n_fft);
        const double re = basis[static_cast<size_t>(k * n_fft + t)];
        const double im = basis[static_cast<size_t>((bins + k) * n_fft + t)];
        fits = std::abs(re - window[static_cast<size_t>(t)] * std::cos(angle)) <= tolerance &&
               std::abs(im - sign * window[static_cast<size_t>(t)] * std::sin(angle)) <= tolerance;
      }
    }
    if (fits) {
      fourier_window_ = std::move(window);
      fft_ = std::make_unique<RealFft>(static_cast<int32_t>(n_fft));
      return;
    }
  }
}

// The FFT's counterpart of stft_magnitude(): fills magnitudes_ in the same layout, padded bins by
// frames by windows. It needs the window and fft_ that find_fourier_window() sets together.
void SileroVadModel::transform_windows(std::span<const float> windows, int64_t count) {
  const int64_t n_fft = config_.n_fft;
  const int64_t bins = config_.bins();
  const int64_t padded_bins = real_rows_->ne[1];
  const int64_t width = config_.window_samples();
  const int64_t hop = config_.hop_length;
  const int64_t reflect = config_.reflect;
  // Clearing everything first is what keeps the padding bins at zero, since only the real bins are
  // written below.
  magnitudes_.assign(static_cast<size_t>(padded_bins * config_.frames * count), 0.0f);
  std::vector<double> extended(static_cast<size_t>(width + reflect));
  std::vector<double> frame(static_cast<size_t>(n_fft));
  std::vector<std::complex<double>> spectrum(static_cast<size_t>(bins));
  for (int64_t w = 0; w < count; ++w) {
    const float* x = windows.data() + w * width;
    std::copy(x, x + width, extended.begin());
    // Mirrored about the last sample, as the network pads.
    for (int64_t i = 1; i <= reflect; ++i) extended[static_cast<size_t>(width - 1 + i)] = x[width - 1 - i];
    for (int64_t f = 0; f < config_.frames; ++f) {
      for (int64_t t = 0; t < n_fft; ++t) {
        frame[static_cast<size_t>(t)] = extended[static_cast<size_t>(f * hop + t)] * fourier_window_[static_cast<size_t>(t)];
      }
      fft_->transform(frame.data(), spectrum.data());
      float* out = magnitudes_.data() + (w * config_.frames + f) * padded_bins;
      for (int64_t k = 0; k < bins; ++k) out[k] = static_cast<float>(std::abs(spectrum[static_cast<size_t>(k)]));
    }
  }
}

LstmState SileroVadModel::fresh_state() const {
  const size_t h = static_cast<size_t>(config_.hidden);
  // Sized without vector padding; recur() copies into padded buffers of its own.
  return {std::vector<float>(h, 0.0f), std::vector<float>(h, 0.0f)};
}

// Cuts the mirrored windows into frames and multiplies them by the real and imaginary rows, then
// takes the root of the summed squares.
ggml_tensor* SileroVadModel::stft_magnitude(ggml_context* ctx, ggml_tensor* windows, int64_t count) const {
  const int64_t n_fft = config_.n_fft;
  ggml_tensor* padded = ggml_pad_reflect_1d(ctx, windows, 0, config_.reflect);
  padded = ggml_reshape_3d(ctx, padded, padded->ne[0], 1, count);
  ggml_tensor* basis = file_->tensor("stft.basis");
  ggml_tensor* kernel = ggml_reshape_3d(ctx, basis, n_fft, 1, n_fft + 2);
  // Only the kernel's shape is used here, to set the frame length; the values come in with the two
  // products below.
  ggml_tensor* frames = ggml_im2col(ctx, kernel, padded, config_.hop_length, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
  ggml_tensor* real = linear(ctx, real_rows_, frames);
  ggml_tensor* imag = linear(ctx, imag_rows_, frames);
  ggml_tensor* magnitude = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, real), ggml_sqr(ctx, imag)));
  return ggml_reshape_3d(ctx, magnitude, real_rows_->ne[1], config_.frames, count);
}

// Each block is a convolution written as im2col and a matrix product, then bias and ReLU. x enters
// and leaves a block as channels by frames by windows.
ggml_tensor* SileroVadModel::encode(ggml_context* ctx, ggml_tensor* x, int64_t count) const {
  for (size_t n = 0; n < config_.strides.size(); ++n) {
    const std::string block = "encoder." + std::to_string(n);
    // The first block's input has the padded bins, so it needs the widened kernel and not the
    // file's.
    ggml_tensor* w = n == 0 ? first_conv_ : file_->tensor(block + ".weight");
    ggml_tensor* b = file_->tensor(block + ".bias");
    // im2col slides along the first dimension, so time is moved there and made contiguous.
    ggml_tensor* by_time = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    ggml_tensor* columns =
        ggml_im2col(ctx, w, by_time, config_.strides[n], 0, config_.padding[n], 0, 1, 0, false, GGML_TYPE_F32);
    const int64_t out_frames = columns->ne[1];
    ggml_tensor* kernel = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
    ggml_tensor* y = ggml_relu(ctx, ggml_add(ctx, linear(ctx, kernel, columns), b));
    x = ggml_reshape_3d(ctx, y, w->ne[2], out_frames, count);
  }
  // Fits only because silero_vad_specs() insists on a single frame at the end.
  return ggml_reshape_2d(ctx, x, x->ne[0], count);
}

ggml_tensor* SileroVadModel::build_graph(Graph& graph, std::span<const float> windows, int64_t count,
                                         ggml_tensor** input) {
  ggml_context* ctx = graph.context();
  ggml_tensor* magnitude;
  ggml_tensor* in;
  if (fft_) {
    // Must run before the input is made, as it fills the magnitudes the input is taken from.
    transform_windows(windows, count);
    magnitude = in = graph.input_f32(magnitudes_, real_rows_->ne[1], config_.frames, count);
  } else {
    in = graph.input_f32(windows, config_.window_samples(), count);
    magnitude = stft_magnitude(ctx, in, count);
  }
  if (input != nullptr) *input = in;
  ggml_tensor* features = encode(ctx, magnitude, count);
  // Only the input's share of the gates and the bias; recur() adds the share of the previous
  // hidden state.
  ggml_tensor* gates_in =
      ggml_add(ctx, linear(ctx, file_->tensor("lstm.ih.weight"), features), file_->tensor("lstm.bias"));
  graph.output(gates_in);
  return gates_in;
}

// Steps the cell through the windows in order, appends one probability for each to `out`, and
// leaves the final state in `state` for the next call.
void SileroVadModel::recur(const float* gates_in, int64_t count, LstmState& state, std::vector<float>& out) {
  const int64_t hidden = config_.hidden;
  const int64_t width = padded_hidden();
  const int64_t rows = static_cast<int64_t>(gates_.size());
  float* g = gates_.data();
  float* h = h_.data();
  float* c = c_.data();
  std::copy(state.h.begin(), state.h.end(), h);
  std::copy(state.c.begin(), state.c.end(), c);
  for (int64_t w = 0; w < count; ++w) {
    // Uses h as the previous window left it; cell() then overwrites it.
    recurrent_product(recurrent_.data(), rows, hidden, h, g);
    const float* x = gates_in + w * 4 * hidden;
    for (int64_t gate = 0; gate < 4; ++gate) {
      // The graph's gates are packed at `hidden` apart and the buffer's at `width`, so the padding
      // lanes receive nothing and stay zero.
      for (int64_t k = 0; k < hidden; ++k) g[gate * width + k] += x[gate * hidden + k];
    }
    out.push_back(sigmoid(cell(g, h, c, decoder_.data(), width) + decoder_bias_));
  }
  std::copy(h, h + hidden, state.h.begin());
  std::copy(c, c + hidden, state.c.begin());
}

void SileroVadModel::run_windows(const float* windows, int64_t count, LstmState& state, std::vector<float>& out) {
  if (count <= 0) return;
  const std::span<const float> data(windows, static_cast<size_t>(count * config_.window_samples()));
  // A single window, the usual case for short pushes, keeps its graph between calls and only
  // refreshes the input. It has an allocator of its own, because a batch laid out in the same one
  // would reuse the memory of the kept tensors.
  if (count == 1) {
    if (!single_) {
      if (single_allocator_ == nullptr) single_allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
      if (single_allocator_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
      auto graph = std::make_unique<Graph>(encoder_graph_nodes);
      single_gates_ = build_graph(*graph, data, 1, &single_input_);
      graph->compute(backend_, single_allocator_);
      // Kept only once the first computation has succeeded; after a throw the next call builds it
      // again.
      single_ = std::move(graph);
    } else {
      // The refill must match the input build_graph() chose: magnitudes with the FFT, raw samples
      // without.
      if (fft_) {
        transform_windows(data, 1);
        single_->set_input_f32(single_input_, magnitudes_);
      } else {
        single_->set_input_f32(single_input_, data);
      }
      single_->run(backend_);
    }
    read_tensor_floats(single_gates_, gates_in_);
    recur(gates_in_.data(), 1, state, out);
    return;
  }
  Graph graph(encoder_graph_nodes);
  ggml_tensor* gates_in = build_graph(graph, data, count);
  graph.compute(backend_, allocator_);
  // Copied out while the local graph still exists.
  read_tensor_floats(gates_in, gates_in_);
  recur(gates_in_.data(), count, state, out);
}

std::vector<float> SileroVadModel::probabilities(std::span<const float> samples, const ProgressFn& progress) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t chunk = config_.chunk_size;
  const int64_t context = config_.context_size;
  const int64_t width = config_.window_samples();
  // Rounds up, so a partial last chunk gets a window too: 1000 samples in chunks of 512 make 2. No
  // samples make none, and progress isn't called.
  const int64_t windows = (n + chunk - 1) / chunk;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(windows));
  LstmState state = fresh_state();
  std::vector<float> batch;
  for (int64_t done = 0; done < windows;) {
    const int64_t count = std::min(silero_vad_batch_windows, windows - done);
    batch.assign(static_cast<size_t>(count * width), 0.0f);
    for (int64_t k = 0; k < count; ++k) {
      // A window starts one context before its chunk. With a context of 64 the first begins at
      // -64, so its samples are copied to offset 64 and the zeros before them stand for the
      // missing past; a short last window keeps zeros at its end.
      const int64_t first = (done + k) * chunk - context;
      const int64_t from = std::max<int64_t>(first, 0);
      const int64_t to = std::min<int64_t>(first + width, n);
      if (to > from) {
        std::copy(samples.begin() + from, samples.begin() + to, batch.begin() + k * width + (from - first));
      }
    }
    run_windows(batch.data(), count, state, out);
    done += count;
    // A false return stops the run, and the probabilities so far are still returned.
    if (progress && !progress(static_cast<double>(done) / static_cast<double>(windows))) break;
  }
  return out;
}

// Starts with a context of zeros, the same past that probabilities() gives its first window.
VadState::VadState(SileroVadModel& model)
    : model_(&model),
      state_(model.fresh_state()),
      pending_(static_cast<size_t>(model.config().context_size), 0.0f) {}

// Between calls pending_ holds one context plus less than a chunk of new samples, so how the audio
// is divided into pushes doesn't change the windows.
void VadState::push(const float* samples, size_t n, std::vector<float>& out) {
  if (n > 0) pending_.insert(pending_.end(), samples, samples + n);
  total_ += static_cast<int64_t>(n);
  const SileroVadConfig& config = model_->config();
  const int64_t chunk = config.chunk_size;
  const int64_t width = config.window_samples();
  // With context 64, chunk 512 and 1100 samples pushed first: (1164 - 64) / 512 = 2 windows.
  const int64_t complete = (static_cast<int64_t>(pending_.size()) - config.context_size) / chunk;
  if (complete <= 0) return;
  std::vector<float> batch;
  for (int64_t done = 0; done < complete;) {
    const int64_t count = std::min(silero_vad_batch_windows, complete - done);
    batch.resize(static_cast<size_t>(count * width));
    for (int64_t k = 0; k < count; ++k) {
      const auto from = pending_.begin() + (done + k) * chunk;
      std::copy(from, from + width, batch.begin() + k * width);
    }
    model_->run_windows(batch.data(), count, state_, out);
    done += count;
  }
  // Drops whole chunks only, so the next window's context stays in front: in that example 1164 -
  // 1024 = 140, which is 64 of context and 76 of new audio.
  pending_.erase(pending_.begin(), pending_.begin() + complete * chunk);
}

// Runs the leftover partial chunk filled up with zeros, as probabilities() does. Nothing beyond
// the context means no window.
void VadState::finish(std::vector<float>& out) {
  const SileroVadConfig& config = model_->config();
  if (static_cast<int64_t>(pending_.size()) <= config.context_size) return;
  pending_.resize(static_cast<size_t>(config.window_samples()), 0.0f);
  model_->run_windows(pending_.data(), 1, state_, out);
  // Leaves just a context behind, so a second finish() adds nothing.
  pending_.erase(pending_.begin(), pending_.begin() + config.chunk_size);
}

}  // namespace speech
