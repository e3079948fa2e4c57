/*
 * Loads a Silero VAD network from a GGUF file and turns samples into one speech probability for
 * each chunk. Loading checks the keys, works out the tensor shapes they imply and probes whether
 * the backend can compute the graph. Whole recordings and streams both cut windows of context plus
 * chunk and pass them in time order to run_windows, which builds a graph, computes it and carries
 * the LSTM state on. The windows of a batch are encoded together, but the LSTM steps through them
 * one by one. All runs of a model share its graph allocator, so calls on one model must not
 * overlap.
 */
#include "speech/asr/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "speech/core/conventions.h"
#include "speech/core/error.h"

namespace speech {
namespace {

// The specs keep a pointer to this storage, so it has to be a static that outlives them.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}

// Counts the n_fft-long frames that fit at steps of hop, for example (8 + 8 + 32 - 16) / 8 + 1 =
// 5. The sum must not fall below n_fft, which silero_vad_specs checks before it calls this.
int64_t stft_frames(int64_t reflect, int64_t context, int64_t chunk, int64_t n_fft, int64_t hop) {
  return (reflect + context + chunk - n_fft) / hop + 1;
}

// Follows the data through the network and gives the shape each tensor must have for the next one
// to fit. The keys are checked first because the shapes are computed from them.
std::vector<TensorSpec> silero_vad_specs(const ModelFile& file) {
  check_speech_keys(file, "detection", std::nullopt);
  const int64_t chunk = file.get_size("silero-vad.chunk_size");
  const int64_t context = file.get_size("silero-vad.context_size");
  const int64_t n_fft = file.get_size("silero-vad.stft.n_fft");
  const int64_t hop = file.get_size("silero-vad.stft.hop_length");
  const int64_t reflect = file.get_size("silero-vad.stft.reflect");
  // A reflection does not repeat the edge sample, so 40 samples can supply at most 39.
  require_in_file(reflect < chunk + context, file,
                  "silero-vad.stft.reflect is not shorter than a chunk with its context");
  // An even n_fft gives n_fft / 2 + 1 bins, whose real and imaginary rows together make the n_fft
  // + 2 rows of the basis.
  require_in_file(n_fft % 2 == 0 && n_fft <= chunk + context + reflect, file,
                  "silero-vad.stft.n_fft is odd or longer than a chunk with its context and reflection");

  const std::vector<int32_t> strides = file.get_i32_array("silero-vad.encoder.strides");
  const std::vector<int32_t> padding = file.get_i32_array("silero-vad.encoder.padding");
  // The tensor count bounds the number of blocks, so an overlong array is turned down before the
  // loop below looks up a weight for each entry.
  require_in_file(!strides.empty() && strides.size() == padding.size() &&
                      static_cast<int64_t>(strides.size()) <= file.tensor_count(),
                  file,
                  "silero-vad.encoder.strides and silero-vad.encoder.padding do not give each block of the "
                  "encoder one value");
  bool sound = true;
  // A stride divides the frame count further down, so zero must not get there.
  for (size_t i = 0; i < strides.size(); ++i) sound = sound && strides[i] >= 1 && padding[i] >= 0;
  require_in_file(sound, file,
                  "silero-vad.encoder.strides holds a stride below 1 or silero-vad.encoder.padding a negative "
                  "padding");

  const double threshold = file.get_f64("silero-vad.threshold");
  const double offset = file.get_f64("silero-vad.neg_threshold_offset");
  const double floor = file.get_f64("silero-vad.neg_threshold_floor");
  // NaN fails each of the range comparisons and so is refused too. The offset may be any finite
  // number, even a negative one.
  require_in_file(threshold >= 0 && threshold <= 1 && floor >= 0 && floor <= 1 && std::isfinite(offset), file,
                  "silero-vad.threshold or silero-vad.neg_threshold_floor is not a probability, or "
                  "silero-vad.neg_threshold_offset is not finite");
  // The results are dropped on purpose: reading these keys here makes a wrong type fail while the
  // model loads and not later, when the options are read.
  file.get_u32("silero-vad.min_speech_duration_ms");
  file.get_u32("silero-vad.min_silence_duration_ms");
  file.get_u32("silero-vad.speech_pad_ms");
  file.get_u32("silero-vad.min_silence_at_max_speech_ms");

  std::vector<TensorSpec> specs;
  specs.push_back({"stft.basis", {n_fft, n_fft + 2, 1, 1}, &f32_storage()});
  int64_t channels = n_fft / 2 + 1;
  int64_t frames = stft_frames(reflect, context, chunk, n_fft, hop);
  for (size_t n = 0; n < strides.size(); ++n) {
    const std::string block = "encoder." + std::to_string(n);
    // The kernel width and output channels come from the file, but the input channels come from
    // the block before, so blocks that do not fit together fail the shape check.
    const int64_t kernel = file.dimension(block + ".weight", 0);
    const int64_t out = file.dimension(block + ".weight", 2);
    specs.push_back({block + ".weight", {kernel, channels, out, 1}, &f32_storage()});
    specs.push_back({block + ".bias", {out, 1, 1, 1}, &f32_storage()});
    // This has to come before the division, which rounds towards zero: 2 frames without padding
    // under a kernel of 3 at stride 2 would give (2 - 3) / 2 + 1 = 1, a frame that does not exist.
    require_in_file(frames + 2 * int64_t{padding[n]} >= kernel, file,
                    "the convolution of encoder block " + std::to_string(n) + " is wider than its padded input");
    // Three taps, padding 1 and strides 1, 2, 2, 2 take 5 frames to 5, 3, 2 and 1.
    frames = (frames + 2 * int64_t{padding[n]} - kernel) / strides[n] + 1;
    channels = out;
  }
  require_in_file(frames == 1, file,
                  "the encoder leaves " + std::to_string(frames) + " frames of a chunk, where the LSTM cell takes one");
  // The hidden size is read from one tensor, and the other LSTM and decoder shapes are held to it.
  const int64_t hidden = file.dimension("lstm.hh.weight", 0);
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
  // Frames and windows are flattened into one run of columns, so callers reshape the product when
  // they need those dimensions back.
  ggml_tensor* columns = ggml_reshape_2d(ctx, x, k, ggml_nelements(x) / k);
  ggml_tensor* product = ggml_mul_mat(ctx, w, columns);
  ggml_mul_mat_set_prec(product, GGML_PREC_F32);
  return product;
}

// Neighbours joined pairwise, round after round, so the graph stays shallow.
ggml_tensor* concat_columns(ggml_context* ctx, std::vector<ggml_tensor*> columns) {
  // Five columns become three, then two, then one; 512 take nine rounds instead of a chain of 511
  // joins. A single column is returned as it is, and an empty list must not be passed.
  while (columns.size() > 1) {
    std::vector<ggml_tensor*> joined;
    joined.reserve((columns.size() + 1) / 2);
    for (size_t i = 0; i + 1 < columns.size(); i += 2) joined.push_back(ggml_concat(ctx, columns[i], columns[i + 1], 1));
    // The odd one out goes last, which keeps the columns in time order.
    if (columns.size() % 2 == 1) joined.push_back(columns.back());
    columns = std::move(joined);
  }
  return columns.front();
}

}  // namespace

const Layout& silero_vad_layout() {
  static const Layout layout = [] {
    Layout l;
    l.architecture = silero_vad_architecture;
    l.number = 1;
    l.advice =
        "convert it again with reference/silero-vad/convert, or download it again from its Hugging Face repository";
    l.specs = silero_vad_specs;
    return l;
  }();
  return layout;
}

// Makes no checks of its own and relies on a file that has passed silero_vad_specs.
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

SileroVadModel::SileroVadModel(const std::string& path, ggml_backend_t backend) : backend_(backend) {
  file_ = ModelFile::load(path, backend, silero_vad_layout());
  config_ = SileroVadConfig::read(*file_);
  sample_rate_ = file_->get_size("speech.sample_rate");
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  if (allocator_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  // Comes last, as it needs the config, the tensors and the allocator's ownership settled.
  probe();
}

// The backend is not freed here; it belongs to the caller.
SileroVadModel::~SileroVadModel() {
  if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
}

// Builds a graph without computing it and asks the backend about each node, so an unsupported
// operation is reported at loading and not in the middle of a recording.
void SileroVadModel::probe() {
  Graph graph(encoder_graph_nodes);
  // Two windows are the fewest that need a concat node; with one, concat_columns adds nothing and
  // that operation would go unasked.
  const std::vector<float> windows(2 * static_cast<size_t>(config_.window_samples()), 0.0f);
  build_graph(graph, windows, 2, fresh_state());
  ggml_cgraph* g = graph.graph();
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    ggml_tensor* node = ggml_graph_node(g, i);
    if (ggml_backend_supports_op(backend_, node)) continue;
    // The throw leaves the constructor, so the destructor will not run and the allocator has to be
    // freed here.
    ggml_gallocr_free(allocator_);
    allocator_ = nullptr;
    throw Error(ErrorCode::device,
                std::string(ggml_backend_name(backend_)) + " does not compute " + ggml_op_desc(node) +
                    " as Silero VAD needs it; load " + file_->get_string("general.name") +
                    " on the CPU (device \"cpu\")",
                "device");
  }
}

LstmState SileroVadModel::fresh_state() const {
  const size_t h = static_cast<size_t>(config_.hidden);
  return {std::vector<float>(h, 0.0f), std::vector<float>(h, 0.0f)};
}

ggml_tensor* SileroVadModel::stft_magnitude(ggml_context* ctx, ggml_tensor* windows, int64_t count) const {
  const int64_t n_fft = config_.n_fft;
  const int64_t bins = config_.bins();
  // Only the end is reflected; at the start the context samples take that part.
  ggml_tensor* padded = ggml_pad_reflect_1d(ctx, windows, 0, config_.reflect);
  padded = ggml_reshape_3d(ctx, padded, padded->ne[0], 1, count);
  ggml_tensor* basis = file_->tensor("stft.basis");
  ggml_tensor* kernel = ggml_reshape_3d(ctx, basis, n_fft, 1, n_fft + 2);
  // Lays each frame of n_fft samples out as a column, so that the transform becomes a plain matrix
  // product. The kernel lends only its shape here.
  ggml_tensor* frames = ggml_im2col(ctx, kernel, padded, config_.hop_length, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
  ggml_tensor* real_rows = ggml_view_2d(ctx, basis, n_fft, bins, basis->nb[1], 0);
  // The imaginary rows start right after the real ones, bins rows into the same tensor; both views
  // share its memory.
  ggml_tensor* imag_rows = ggml_view_2d(ctx, basis, n_fft, bins, basis->nb[1], bins * basis->nb[1]);
  ggml_tensor* real = linear(ctx, real_rows, frames);
  ggml_tensor* imag = linear(ctx, imag_rows, frames);
  ggml_tensor* magnitude = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, real), ggml_sqr(ctx, imag)));
  return ggml_reshape_3d(ctx, magnitude, bins, config_.frames, count);
}

ggml_tensor* SileroVadModel::encode(ggml_context* ctx, ggml_tensor* x, int64_t count) const {
  for (size_t n = 0; n < config_.strides.size(); ++n) {
    const std::string block = "encoder." + std::to_string(n);
    ggml_tensor* w = file_->tensor(block + ".weight");
    ggml_tensor* b = file_->tensor(block + ".bias");
    // Features arrive as [channels, frames, windows], but im2col slides along the first dimension,
    // so time has to come first. The permuted view is copied to make it contiguous.
    ggml_tensor* by_time = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    ggml_tensor* columns =
        ggml_im2col(ctx, w, by_time, config_.strides[n], 0, config_.padding[n], 0, 1, 0, false, GGML_TYPE_F32);
    const int64_t out_frames = columns->ne[1];
    // Taps and input channels merge into one dimension to match the im2col columns: a 3 by 9 by 6
    // weight becomes 27 by 6.
    ggml_tensor* kernel = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
    ggml_tensor* y = ggml_relu(ctx, ggml_add(ctx, linear(ctx, kernel, columns), b));
    x = ggml_reshape_3d(ctx, y, w->ne[2], out_frames, count);
  }
  // The frame dimension can be dropped because silero_vad_specs accepts only an encoder that
  // leaves one frame.
  return ggml_reshape_2d(ctx, x, x->ne[0], count);
}

SileroVadModel::BatchGraph SileroVadModel::build_graph(Graph& graph, std::span<const float> windows, int64_t count,
                                                       const LstmState& state) const {
  ggml_context* ctx = graph.context();
  const int64_t hidden = config_.hidden;
  ggml_tensor* input = graph.input_f32(windows, config_.window_samples(), count);
  ggml_tensor* h = graph.input_f32(state.h, hidden);
  ggml_tensor* c = graph.input_f32(state.c, hidden);

  ggml_tensor* features = encode(ctx, stft_magnitude(ctx, input, count), count);

  // The input's share of all gates, bias included, does not depend on the state, so one product
  // covers the whole batch and only the hh product is left to each step.
  ggml_tensor* gx = ggml_add(ctx, linear(ctx, file_->tensor("lstm.ih.weight"), features), file_->tensor("lstm.bias"));
  ggml_tensor* hh = file_->tensor("lstm.hh.weight");
  const size_t f = sizeof(float);
  std::vector<ggml_tensor*> steps;
  steps.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    ggml_tensor* column = ggml_view_1d(ctx, gx, 4 * hidden, static_cast<size_t>(i) * gx->nb[1]);
    // h is the output of the step before, which chains the windows together and rules out
    // computing them side by side.
    ggml_tensor* g = ggml_add(ctx, column, graph.mul_mat(hh, h));
    ggml_tensor* s = ggml_sigmoid(ctx, g);
    // The candidate is cut from the raw sums g, since it takes a tanh; the gates are cut from
    // their sigmoid s. Offsets are in bytes: with hidden 5, forget starts at 20, the candidate at
    // 40 and out at 60.
    ggml_tensor* candidate = ggml_tanh(ctx, ggml_view_1d(ctx, g, hidden, 2 * hidden * f));
    ggml_tensor* forget = ggml_view_1d(ctx, s, hidden, hidden * f);
    ggml_tensor* in = ggml_view_1d(ctx, s, hidden, 0);
    ggml_tensor* out = ggml_view_1d(ctx, s, hidden, 3 * hidden * f);
    // c has to be updated before h, which is computed from the new cell state.
    c = ggml_add(ctx, ggml_mul(ctx, forget, c), ggml_mul(ctx, in, candidate));
    h = ggml_mul(ctx, out, ggml_tanh(ctx, c));
    steps.push_back(h);
  }
  ggml_tensor* columns = concat_columns(ctx, steps);

  ggml_tensor* logits =
      ggml_add(ctx, linear(ctx, file_->tensor("decoder.weight"), ggml_relu(ctx, columns)), file_->tensor("decoder.bias"));
  ggml_tensor* p = ggml_reshape_1d(ctx, ggml_sigmoid(ctx, logits), count);
  // The probabilities and the last step's h and c are marked as outputs because run_windows reads
  // them after the computation.
  graph.output(p);
  graph.output(h);
  graph.output(c);
  return {p, h, c};
}

// Appends count probabilities to out and replaces state with the one after the last window, so
// batches of one recording must come in time order. Both stay untouched if the computation throws.
void SileroVadModel::run_windows(const float* windows, int64_t count, LstmState& state, std::vector<float>& out) {
  if (count <= 0) return;
  Graph graph(encoder_graph_nodes);
  const std::span<const float> data(windows, static_cast<size_t>(count * config_.window_samples()));
  const BatchGraph outputs = build_graph(graph, data, count, state);
  graph.compute(backend_, allocator_);
  const std::vector<float> p = tensor_floats(outputs.probabilities);
  out.insert(out.end(), p.begin(), p.end());
  read_tensor_floats(outputs.h, state.h);
  read_tensor_floats(outputs.c, state.c);
}

std::vector<float> SileroVadModel::probabilities(std::span<const float> samples, const ProgressFn& progress) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t chunk = config_.chunk_size;
  const int64_t context = config_.context_size;
  const int64_t width = config_.window_samples();
  // Rounded up, so a partial chunk at the end gets a window: 19195 samples in chunks of 32 make
  // 600.
  const int64_t windows = (n + chunk - 1) / chunk;
  std::vector<float> out;
  out.reserve(static_cast<size_t>(windows));
  LstmState state = fresh_state();
  std::vector<float> batch;
  for (int64_t done = 0; done < windows;) {
    const int64_t count = std::min(silero_vad_batch_windows, windows - done);
    // Refilled with zeros for each batch, so positions before the first sample or past the last
    // read as silence and not as leftovers.
    batch.assign(static_cast<size_t>(count * width), 0.0f);
    for (int64_t k = 0; k < count; ++k) {
      // For the first window with context 8 this is -8: copying starts at sample 0 and lands 8
      // places into the window, after the zeros.
      const int64_t first = (done + k) * chunk - context;
      const int64_t from = std::max<int64_t>(first, 0);
      const int64_t to = std::min<int64_t>(first + width, n);
      if (to > from) {
        std::copy(samples.begin() + from, samples.begin() + to, batch.begin() + k * width + (from - first));
      }
    }
    run_windows(batch.data(), count, state, out);
    done += count;
    // Asked after the batch is stored, so stopping early still returns the probabilities computed
    // so far.
    if (progress && !progress(static_cast<double>(done) / static_cast<double>(windows))) break;
  }
  return out;
}

// The zeros stand for the context before the first sample, as in probabilities. The model is kept
// by pointer and has to outlive this state.
VadState::VadState(SileroVadModel& model)
    : model_(&model),
      state_(model.fresh_state()),
      pending_(static_cast<size_t>(model.config().context_size), 0.0f) {}

void VadState::push(const float* samples, size_t n, std::vector<float>& out) {
  if (n > 0) pending_.insert(pending_.end(), samples, samples + n);
  total_ += static_cast<int64_t>(n);
  const SileroVadConfig& config = model_->config();
  const int64_t chunk = config.chunk_size;
  const int64_t width = config.window_samples();
  // pending_ begins with the context of the next window. After a first push of 100 samples with
  // context 8 and chunk 32 it holds 108, which makes (108 - 8) / 32 = 3 windows.
  const int64_t complete = (static_cast<int64_t>(pending_.size()) - config.context_size) / chunk;
  if (complete <= 0) return;
  std::vector<float> batch;
  for (int64_t done = 0; done < complete;) {
    const int64_t count = std::min(silero_vad_batch_windows, complete - done);
    batch.resize(static_cast<size_t>(count * width));
    for (int64_t k = 0; k < count; ++k) {
      // Windows start a chunk apart but are longer than a chunk, so they overlap in pending_ and
      // are copied out side by side.
      const auto from = pending_.begin() + (done + k) * chunk;
      std::copy(from, from + width, batch.begin() + k * width);
    }
    model_->run_windows(batch.data(), count, state_, out);
    done += count;
  }
  // Whole chunks are dropped, not whole windows, so the last context_size samples used stay in
  // front: of 108 values 12 remain, 8 of context and 4 new.
  pending_.erase(pending_.begin(), pending_.begin() + complete * chunk);
}

void VadState::finish(std::vector<float>& out) {
  const SileroVadConfig& config = model_->config();
  // Only context is left, with no new sample behind it, so there is nothing to compute.
  if (static_cast<int64_t>(pending_.size()) <= config.context_size) return;
  // push leaves less than a full window, so this only ever adds zeros, the same ones that
  // probabilities puts after the last sample.
  pending_.resize(static_cast<size_t>(config.window_samples()), 0.0f);
  model_->run_windows(pending_.data(), 1, state_, out);
  // Leaves exactly the context, so a second finish computes nothing.
  pending_.erase(pending_.begin(), pending_.begin() + config.chunk_size);
}

}  // namespace speech
