/*
 * Runs a transducer's prediction and joint networks as ggml graphs and searches their scores for a
 * token sequence: greedily, greedily with durations (TDT), or with a beam. The decoders take
 * encoder frames already in the joint's width, one after another in a flat span. A step feeds the
 * last token and the LSTM state to the prediction network, whose projection the joint adds to a
 * frame to score the next token. Only an emitted token advances the state; a blank just moves to a
 * later frame, so its prediction is used again. TDT decoding can also run its step as row pieces
 * shared among CPU threads, under the same search loop.
 */
#include "speech/asr/fastconformer/fastconformer_transducer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "ggml-cpu.h"
#include "speech/core/error.h"

namespace speech {

// Keeps a pointer to the file and looks up tensors in it at every step, so the file must outlive
// the network. The input table is made here because every step reads the first layer's input
// product from it.
PredictionNetwork::PredictionNetwork(const ModelFile& file)
    : file_(&file),
      layers_(static_cast<int32_t>(file.get_u32("fastconformer.decoder.prediction_layers"))),
      width_(static_cast<int32_t>(file.tensor("pred.embed.weight")->ne[0])) {
  make_input_table();
}

namespace {

struct DeviceBackendFree {
  void operator()(ggml_backend_t backend) const noexcept { ggml_backend_free(backend); }
};

}  // namespace

// Multiplies the first layer's input weights by every token's embedding once, so that a step reads
// one row instead of computing a matrix product. The price is rows x tokens floats: with 2560 rows
// and 1025 tokens, 2560 x 1025 x 4 = 10,496,000 bytes.
void PredictionNetwork::make_input_table() {
  ggml_tensor* embed = file_->tensor("pred.embed.weight");
  ggml_tensor* ih = file_->tensor("pred.lstm.0.ih.weight");
  const int64_t rows = ih->ne[1];
  const int64_t tokens = embed->ne[1];
  // On the device that holds the weights, in its plain memory.
  ggml_backend_dev_t device =
      ih->buffer != nullptr ? ggml_backend_buft_get_device(ggml_backend_buffer_get_type(ih->buffer)) : nullptr;
  // Weights that sit in no backend buffer fall back to the CPU device.
  if (device == nullptr) device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (device == nullptr) throw Error(ErrorCode::device, "no device holds the prediction network");
  // Room for the description of a single tensor and, with the last flag set, none for its data,
  // which goes to the table's own buffer. A second tensor in this context would not fit.
  ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
  table_context_.reset(ggml_init(params));
  if (!table_context_) throw Error(ErrorCode::out_of_memory, "cannot create the prediction network's table");
  input_table_ = ggml_new_tensor_2d(table_context_.get(), GGML_TYPE_F32, rows, tokens);
  table_buffer_.reset(
      ggml_backend_alloc_ctx_tensors_from_buft(table_context_.get(), ggml_backend_dev_buffer_type(device)));
  if (!table_buffer_) throw Error(ErrorCode::out_of_memory, "cannot allocate the prediction network's table");
  // Needed only while the table is computed. The table's memory belongs to the buffer allocated
  // above, so it stays when this backend is freed on return.
  std::unique_ptr<ggml_backend, DeviceBackendFree> backend(ggml_backend_dev_init(device, nullptr));
  if (!backend) throw Error(ErrorCode::device, "cannot start the device to make the prediction network's table");
  if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1
    // thread and caps large machines at 8.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    ggml_backend_cpu_set_n_threads(backend.get(), static_cast<int>(threads));
  }
  GraphAllocator allocator = make_graph_allocator(backend.get());
  // Each token as a product of one column: its embedding is the only column of its own batch
  // (the third axis), so the kernel is the one-column product a step runs, whatever the
  // count in the batch (ggml's many-column kernels add in another order).
  constexpr int64_t kChunk = 512;
  // Working in chunks bounds the memory of each graph. With 1025 tokens the chunks hold 512, 512
  // and 1.
  for (int64_t first = 0; first < tokens; first += kChunk) {
    const int64_t n = std::min(kChunk, tokens - first);
    std::vector<int32_t> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), static_cast<int32_t>(first));
    Graph graph(16);
    ggml_context* ctx = graph.context();
    ggml_tensor* embedded = ggml_get_rows(ctx, embed, graph.input_i32(ids, n));
    ggml_tensor* product = graph.mul_mat(ih, ggml_reshape_3d(ctx, embedded, embedded->ne[0], 1, n));
    // The view begins at the chunk's first row, so the copy lands directly in the table: the
    // second chunk fills rows 512 to 1023.
    ggml_tensor* into = ggml_view_2d(ctx, input_table_, rows, n, input_table_->nb[1],
                                     static_cast<size_t>(first) * input_table_->nb[1]);
    graph.output(ggml_cpy(ctx, ggml_reshape_2d(ctx, product, rows, n), into));
    graph.compute(backend.get(), allocator.get());
  }
}

// The reshape to one row's length holds only when the token tensor has a single id.
ggml_tensor* PredictionNetwork::first_input(ggml_context* ctx, ggml_tensor* token) const {
  return ggml_reshape_1d(ctx, ggml_get_rows(ctx, input_table_, token), input_table_->ne[0]);
}

// Layers lie one after another in a flat vector: with 2 layers of width 640 there are 1280 values,
// and layer 1 begins at 640. The step's views and its joined outputs use the same layout.
PredictionState PredictionNetwork::zero_state() const {
  const size_t n = static_cast<size_t>(width_) * static_cast<size_t>(layers_);
  return {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
}

// Adds one time step of the stacked LSTM to the graph; nothing is computed yet. Each layer reads
// its own slice of h and c, and its new h becomes the input of the layer above. The new states are
// joined in layer order, so once read back they can be fed in as the next h and c.
PredictionStep PredictionNetwork::step(Graph& graph, ggml_tensor* token, ggml_tensor* h, ggml_tensor* c) const {
  ggml_context* ctx = graph.context();
  const int64_t p = width_;
  const size_t f = sizeof(float);
  ggml_tensor* x = nullptr;
  PredictionStep out;
  for (int32_t r = 0; r < layers_; ++r) {
    const std::string prefix = "pred.lstm." + std::to_string(r) + ".";
    ggml_tensor* h_prev = ggml_view_1d(ctx, h, p, static_cast<size_t>(r * p) * f);
    ggml_tensor* c_prev = ggml_view_1d(ctx, c, p, static_cast<size_t>(r * p) * f);
    // Only the first layer has a table, since its inputs are the fixed embeddings; the others
    // depend on the layer below and need a real product.
    ggml_tensor* from_input =
        r == 0 ? first_input(ctx, token) : graph.mul_mat(file_->tensor(prefix + "ih.weight"), x);
    ggml_tensor* gates = ggml_add(ctx, from_input, graph.mul_mat(file_->tensor(prefix + "hh.weight"), h_prev));
    gates = ggml_add(ctx, gates, file_->tensor(prefix + "bias"));
    const CellOutput cell = lstm_cell(ctx, gates, c_prev, p);
    x = cell.h;
    out.all_h = r == 0 ? cell.h : ggml_concat(ctx, out.all_h, cell.h, 0);
    out.all_c = r == 0 ? cell.c : ggml_concat(ctx, out.all_c, cell.c, 0);
  }
  out.output = x;
  return out;
}

// Takes the state from host memory as new graph inputs. Several calls can share one graph, which
// lets the beam search compute all its new predictions at once.
PredictionStep PredictionNetwork::step_for_token(Graph& graph, int32_t token, const PredictionState& state) const {
  const int32_t id[1] = {token};
  ggml_tensor* t = graph.input_i32(id, 1);
  ggml_tensor* h = graph.input_f32(state.h, width_, layers_);
  ggml_tensor* c = graph.input_f32(state.c, width_, layers_);
  return step(graph, t, h, c);
}

// The gates tensor holds four blocks of p sums, in the order input gate, forget gate, candidate,
// output gate. The new c is sigmoid(forget) x old c + sigmoid(input) x tanh(candidate), and h is
// sigmoid(output) x tanh(new c). With p = 1, all gates 0 and an old c of 1, c is 0.5 x 1 + 0.5 x 0
// = 0.5 and h is 0.5 x tanh(0.5), about 0.231.
CellOutput lstm_cell(ggml_context* ctx, ggml_tensor* gates, ggml_tensor* c_prev, int64_t p) {
  const size_t f = sizeof(float);
  auto gate = [&](int64_t k) { return ggml_view_1d(ctx, gates, p, static_cast<size_t>(k * p) * f); };
  ggml_tensor* c_new = ggml_add(ctx, ggml_mul(ctx, ggml_sigmoid(ctx, gate(1)), c_prev),
                                ggml_mul(ctx, ggml_sigmoid(ctx, gate(0)), ggml_tanh(ctx, gate(2))));
  ggml_tensor* h_new = ggml_mul(ctx, ggml_sigmoid(ctx, gate(3)), ggml_tanh(ctx, c_new));
  return {h_new, c_new};
}

// Meaningful only after the step's graph has been computed. The values keep the layer order of the
// joined tensors, which is the order the next step expects.
PredictionState state_from_step(const PredictionStep& step) {
  return {tensor_floats(step.all_h), tensor_floats(step.all_c)};
}

ggml_tensor* dense(Graph& graph, const ModelFile& file, ggml_tensor* x, const std::string& prefix) {
  return ggml_add(graph.context(), graph.mul_mat(file.tensor(prefix + ".weight"), x), file.tensor(prefix + ".bias"));
}

// The strict comparison gives ties to the lowest index: {1, 3, 3} yields 1. The first value is
// read only if n is at least 2, and the result is 0 otherwise.
int32_t argmax(const float* values, int64_t n) {
  int32_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = static_cast<int32_t>(i);
  }
  return best;
}

// The sizes come from the output weights: their row length is the joint width, their row count the
// number of scores per frame. For TDT those scores are the pieces, the blank and then the
// durations.
JointNetwork::JointNetwork(const ModelFile& file)
    : file_(&file),
      width_(static_cast<int32_t>(file.tensor("joint.out.weight")->ne[0])),
      outputs_(static_cast<int32_t>(file.tensor("joint.out.weight")->ne[1])) {}

ggml_tensor* JointNetwork::project_encoder(Graph& graph, ggml_tensor* frames) const {
  return dense(graph, *file_, frames, "joint.enc");
}

ggml_tensor* JointNetwork::project_prediction(Graph& graph, ggml_tensor* prediction) const {
  return dense(graph, *file_, prediction, "joint.pred");
}

ggml_tensor* JointNetwork::output(Graph& graph, ggml_tensor* encoder, ggml_tensor* prediction) const {
  // Both inputs must already be projected to the joint's width. The encoder comes first because
  // ggml_add repeats its second operand to the shape of the first: one prediction column then
  // serves all n frames.
  ggml_tensor* z = ggml_relu(graph.context(), ggml_add(graph.context(), encoder, prediction));
  return dense(graph, *file_, z, "joint.out");
}

GraphAllocator make_graph_allocator(ggml_backend_t backend) {
  GraphAllocator allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!allocator) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
  return allocator;
}

// Builds the graph once for a fixed count of n frames. The zeros only give the inputs their
// shapes; run overwrites them before anything is computed.
TransducerStep::TransducerStep(const PredictionNetwork& prediction, const JointNetwork& joint, ggml_backend_t backend,
                               int64_t n)
    : backend_(backend), graph_(transducer_step_graph_nodes), allocator_(make_graph_allocator(backend)) {
  const int32_t zero[1] = {0};
  token_ = graph_.input_i32(zero, 1);
  const PredictionState state = prediction.zero_state();
  h_ = graph_.input_f32(state.h, prediction.width(), prediction.layers());
  c_ = graph_.input_f32(state.c, prediction.width(), prediction.layers());
  const std::vector<float> frames(static_cast<size_t>(joint.width() * n), 0.0f);
  frames_ = graph_.input_f32(frames, joint.width(), n);
  result_ = prediction.step(graph_, token_, h_, c_);
  projection_ = joint.project_prediction(graph_, result_.output);
  scores_ = joint.output(graph_, frames_, projection_);
  // With several layers the scores do not depend on the joined h and c, so these must be outputs
  // to be computed at all. The projection is an inner node, whose memory the allocator could reuse
  // before the caller reads it.
  graph_.output(scores_);
  graph_.output(projection_);
  graph_.output(result_.all_h);
  graph_.output(result_.all_c);
}

// The frames must fill exactly the n columns the graph was built for. The caller reads the results
// before the next run, which overwrites them.
void TransducerStep::run(int32_t token, const PredictionState& state, std::span<const float> frames) {
  const int32_t id[1] = {token};
  graph_.set_input_i32(token_, id);
  graph_.set_input_f32(h_, state.h);
  graph_.set_input_f32(c_, state.c);
  graph_.set_input_f32(frames_, frames);
  // The first run goes through the allocator to give the tensors their memory; later runs keep
  // that placement and only compute.
  if (!placed_) {
    graph_.compute(backend_, allocator_.get());
    placed_ = true;
  } else {
    graph_.run(backend_);
  }
}

namespace fastconformer {
namespace {

// Integer division, so a trailing part of a frame is not counted.
int64_t frame_count(std::span<const float> frames, int32_t width) {
  return static_cast<int64_t>(frames.size()) / width;
}

}  // namespace

Decoder::Decoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint)
    : prediction_(prediction),
      joint_(joint),
      blank_(static_cast<int32_t>(file.get_u32("fastconformer.decoder.blank_id"))) {}

RnntGreedyDecoder::RnntGreedyDecoder(const ModelFile& file, const PredictionNetwork& prediction,
                                     const JointNetwork& joint)
    : Decoder(file, prediction, joint),
      max_symbols_(file.get_u32("fastconformer.decoder.rnnt.max_symbols")) {}

// Scores a window of frames against one prediction, since the prediction stays valid for as long
// as blanks win. The first frame whose best score is not the blank gives the token, and the scores
// after it are dropped because they belong to the old prediction. With a window of 8 at frame 10
// and the first token at 13, the search resumes at 13; if all eight are blank, it resumes at 18
// with a window of 16.
Decoding& RnntGreedyDecoder::decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                                    const Progress& progress) const {
  decoding = {};
  const int32_t j = joint_.width();
  const int64_t total = frame_count(frames, j);
  PredictionState state = prediction_.zero_state();
  // The blank also serves as the start token, together with the zero state.
  int32_t last = blank_;
  int64_t d = 0;
  // The window doubles over silence, 8, 16, 32, 64, and returns to 8 after a token. Small windows
  // waste few scores where tokens are dense, large ones save runs where they are rare.
  int64_t chunk = 8;
  // No frame is -1, so the first emission always starts a new count.
  int64_t last_emission = -1;
  uint32_t symbols = 0;
  // A graph fits one window length, so each length gets its own, made on first use and kept for
  // this call. Besides 8 to 64 only shorter remainders at the end of the audio occur.
  std::map<int64_t, std::unique_ptr<TransducerStep>> steps;
  std::vector<float> scores;
  const int64_t v = joint_.outputs();
  while (d < total) {
    // A false return stops the search, and the tokens found so far are still returned.
    if (progress && !progress(static_cast<double>(d) / static_cast<double>(total))) break;
    const int64_t n = std::min(total - d, chunk);
    std::unique_ptr<TransducerStep>& step = steps[n];
    if (!step) step = std::make_unique<TransducerStep>(prediction_, joint_, backend, n);
    step->run(last, state, frames.subspan(static_cast<size_t>(d * j), static_cast<size_t>(n * j)));
    read_tensor_floats(step->scores(), scores);
    int64_t found = -1;
    int32_t token = 0;
    for (int64_t i = 0; i < n && found < 0; ++i) {
      token = argmax(scores.data() + i * v, v);
      if (token != blank_) found = i;
    }
    if (found < 0) {
      d += n;
      chunk = std::min<int64_t>(2 * chunk, 64);
      continue;
    }
    const int64_t e = d + found;
    decoding.tokens.push_back(token);
    decoding.frames.push_back(e);
    // The state moves on only here. After an all-blank window the step's new state is ignored, and
    // the next window runs again from the same token and state.
    state = state_from_step(step->result());
    last = token;
    symbols = e == last_emission ? symbols + 1 : 1;
    last_emission = e;
    // The same frame may emit several tokens, so the search normally stays on it. At the limit it
    // must move on, or a model that never yields the blank there would loop forever: with a limit
    // of 10, the tenth token at frame 5 continues at frame 6.
    d = symbols >= max_symbols_ ? e + 1 : e;
    chunk = 8;
  }
  return decoding;
}

TdtDecoder::TdtDecoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint)
    : Decoder(file, prediction, joint),
      durations_(file.get_i32_array("fastconformer.decoder.tdt.durations")),
      max_symbols_(file.get_u32("fastconformer.decoder.tdt.max_symbols")) {}

namespace {

// TDT greedy decoding over a step and a rescoring: step (token, frame) runs the prediction
// network on the token from the state it keeps and gives the V scores against the frame;
// rescore (frame) scores the last step's prediction against another frame.
template <typename Step, typename Rescore>
void decode_tdt(Decoding& decoding, int64_t total, int32_t blank, const std::vector<int32_t>& durations,
                uint32_t max_symbols, const Progress& progress, Step step, Rescore rescore) {
  // The frame count must be at least 1: frame 0 is scored before any bound is checked, and the
  // progress divides by the count. Both callers return early otherwise.
  int32_t last = blank;
  int64_t c = 0;
  int64_t last_emission = -1;
  uint32_t symbols = 0;
  // The blank is the last piece id, and the duration scores follow it. With blank 1024 and five
  // durations, scores 0 to 1024 are pieces and 1025 to 1029 choose the entry of the durations
  // list.
  const int64_t pieces = static_cast<int64_t>(blank) + 1;
  const int64_t count = static_cast<int64_t>(durations.size());
  for (;;) {
    if (progress && !progress(static_cast<double>(c) / static_cast<double>(total))) break;
    const float* scores = step(last, c);
    bool stop = false;
    // The outer loop runs the prediction network once per emitted token; this one handles the
    // blanks after it, where only the frame changes and a rescoring is enough. Progress is
    // therefore reported per token and not per blank.
    for (;;) {
      const int32_t t = argmax(scores, pieces);
      int32_t duration = durations[static_cast<size_t>(argmax(scores + pieces, count))];
      if (t == blank) {
        // A blank of duration 0 would score the same frame with the same prediction again and
        // never end, so it advances by one.
        if (duration == 0) duration = 1;
        c += duration;
        // Checked before rescoring, because the frame is used as an index into the encoder output.
        if (c >= total) {
          stop = true;
          break;
        }
        scores = rescore(c);
        continue;
      }
      decoding.tokens.push_back(t);
      decoding.frames.push_back(c);
      // The duration is recorded as the model chose it, even when the limit below moves the search
      // one frame further.
      decoding.durations.push_back(duration);
      int64_t next = c + duration;
      symbols = c == last_emission ? symbols + 1 : 1;
      last_emission = c;
      // Tokens of duration 0 keep the search on one frame; at the limit it is pushed on by one.
      // With a limit of 10, the tenth such token at frame 7 continues at 8. The push can reach the
      // end of the audio only through a later step, as next + 1 may equal total, so the end check
      // has to follow.
      if (next < total && next == c && symbols >= max_symbols) next += 1;
      if (next >= total) {
        stop = true;
        break;
      }
      c = next;
      last = t;
      break;
    }
    if (stop) break;
  }
}

// Tells the processor that the thread is spinning; on other architectures it does nothing.
void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct PoolFree {
  void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};

// What one thread computes its graphs with: a pool of one (itself, no thread started), so that
// ggml makes none for each of the many small graphs, and its work memory.
struct Solo {
  Solo() {
    ggml_threadpool_params params = ggml_threadpool_params_default(1);
    pool.reset(ggml_threadpool_new(&params));
    if (!pool) throw Error(ErrorCode::out_of_memory, "cannot prepare a thread for the decoding");
  }
  std::unique_ptr<ggml_threadpool, PoolFree> pool;
  std::vector<uint8_t> work;
};

// Computes a graph on the calling thread alone.
void compute_alone(ggml_cgraph* graph, Solo& solo) {
  ggml_cplan plan = ggml_graph_plan(graph, 1, solo.pool.get());
  // The work memory belongs to the thread and only grows, so once its largest graph has run,
  // computing needs no further resizing.
  if (solo.work.size() < plan.work_size) solo.work.resize(plan.work_size);
  plan.work_data = solo.work.data();
  if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) {
    throw Error(ErrorCode::device, "the CPU failed to compute a decoding step");
  }
}

// Threads that share lists of small graphs, each graph on one thread: whoever is free takes
// the next one not yet taken, the caller too, so a worker slow to wake (another program holding
// its processor) delays nothing it has not started. Between lists the workers spin a little,
// then sleep.
class GraphCrew {
 public:
  // Slot 0 belongs to the calling thread, so n threads mean n - 1 workers, and 1 or less means
  // none. The slots are all made before the first worker starts, because each worker keeps a
  // pointer into the vector.
  explicit GraphCrew(int threads) : solos_(static_cast<size_t>(std::max(1, threads))) {
    for (size_t i = 1; i < solos_.size(); ++i) workers_.emplace_back([this, i] { serve(&solos_[i]); });
  }
  ~GraphCrew() {
    // The flag is set before the word changes, so a worker that wakes on the new word also sees
    // the flag. Adding to the generation bits changes the word without offering any graph.
    stop_.store(true);
    word_.fetch_add(uint64_t{1} << 32);
    word_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  GraphCrew(const GraphCrew&) = delete;
  GraphCrew& operator=(const GraphCrew&) = delete;

  // Returns once every graph of the list has been computed. Graphs of one list run in no fixed
  // order and at the same time, so none may read what another writes, and only one thread may call
  // this at a time.
  void compute(const std::vector<ggml_cgraph*>& graphs) {
    const uint64_t count = graphs.size();
    // Without workers, or with a single graph, handing out work gains nothing; the caller computes
    // it and an exception leaves directly.
    if (workers_.empty() || count < 2) {
      for (ggml_cgraph* g : graphs) compute_alone(g, solos_[0]);
      return;
    }
    // The list and the cleared counter are written before the word is released, so a thread that
    // sees the new word sees them too. For generation 3 and five graphs the word is (3 << 32) | (5
    // << 16), with next graph 0. The length has 16 bits, so a list must stay under 65536 graphs.
    graphs_ = graphs.data();
    done_.store(0, std::memory_order_relaxed);
    // The new generation makes the word differ from the previous list's even when the lengths
    // match, so a thread holding an old word cannot claim a graph with it.
    const uint64_t generation = (word_.load(std::memory_order_relaxed) >> 32) + 1;
    word_.store((generation << 32) | (count << 16), std::memory_order_release);
    word_.notify_all();
    take_all(solos_[0]);
    // The caller has found nothing left to take, but workers may still be computing. The acquire
    // load pairs with their release increments, so their results are visible when the count is
    // reached. After 4096 spins it yields, in case a worker needs this processor.
    for (int spins = 0; done_.load(std::memory_order_acquire) < count; ++spins) {
      if (spins < 4096) {
        pause_briefly();
      } else {
        std::this_thread::yield();
      }
    }
    std::lock_guard<std::mutex> hold(failure_lock_);
    // Only the first failure is kept. The exchange clears it, so the next list does not report it
    // again.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  void compute_here(ggml_cgraph* graph) { compute_alone(graph, solos_[0]); }

 private:
  // The word: the list's generation (32 bits), its length (16) and the next graph to take (16).
  static uint64_t length(uint64_t word) noexcept { return (word >> 16) & 0xffff; }
  static uint64_t next(uint64_t word) noexcept { return word & 0xffff; }

  void take_all(Solo& solo) {
    uint64_t word = word_.load(std::memory_order_acquire);
    while (next(word) < length(word)) {
      // Adding 1 changes only the low 16 bits, as next is below length, so success claims exactly
      // one graph. On failure the exchange has loaded the current word, and the loop checks it
      // afresh.
      if (!word_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // An exception leaving a worker's function would end the program, so it is stored for the
      // caller. The graph still counts as done below; otherwise the caller would wait forever.
      try {
        compute_alone(graphs_[next(word)], solo);
      } catch (...) {
        std::lock_guard<std::mutex> hold(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      done_.fetch_add(1, std::memory_order_release);
      word = word_.load(std::memory_order_acquire);
    }
  }

  void serve(Solo* solo) {
    for (;;) {
      take_all(*solo);
      // The word is read before the stop flag. If the destructor runs after this read, the word no
      // longer equals the value seen and the wait below returns at once; if it ran before, the
      // flag is already visible. Either way the worker does not sleep through the stop.
      const uint64_t seen = word_.load(std::memory_order_acquire);
      if (stop_.load()) return;
      // A list posted after the last attempt to take is worked on now.
      if (next(seen) < length(seen)) continue;
      // A step's lists follow each other within microseconds: spin for a while before sleeping.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      bool changed = false;
      for (int spins = 0; !changed; ++spins) {
        changed = word_.load(std::memory_order_acquire) != seen;
        // The clock is read only on every 64th spin, which keeps most rounds down to one load and
        // a pause.
        if (!changed && (spins & 63) == 63 && std::chrono::steady_clock::now() > until) break;
        pause_briefly();
      }
      // The wait sleeps only while the word still equals the value seen, so a list posted since
      // the last check is not missed.
      if (!changed) word_.wait(seen, std::memory_order_acquire);
    }
  }

  std::atomic<uint64_t> word_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> stop_{false};
  // Borrowed from the caller's vector for the length of one compute call. A thread reads it only
  // after claiming a graph, and the caller does not return until that graph is counted.
  ggml_cgraph* const* graphs_ = nullptr;
  std::mutex failure_lock_;
  std::exception_ptr failure_;
  // The caller's first, then one for each worker.
  std::vector<Solo> solos_;
  std::vector<std::thread> workers_;
};

struct ContextFree {
  void operator()(ggml_context* context) const noexcept { ggml_free(context); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* buffer) const noexcept { ggml_backend_buffer_free(buffer); }
};

// A TDT step on the CPU split into graphs by rows of its matrix products, so that several
// threads share each product: the state products (hh times h) of every layer come first, since
// they need only the state (the first layer's input product is the token's column of the
// prediction network's table, read before them); each later layer's input product waits on the
// layer below, the joint's two products on what comes before them. Each row of a product is the same dot product whichever graph computes it, and the sums,
// cells and activations are the one-thread step's own nodes, so the scores are those of
// `TransducerStep`. The state stays in CPU memory and is advanced in place by every step.
class SplitStep {
 public:
  // Builds every graph and tensor once; a step then only writes the inputs and computes the graphs
  // in order.
  SplitStep(const PredictionNetwork& prediction, const JointNetwork& joint, int threads)
      : p_(prediction.width()), layers_(prediction.layers()), j_(joint.width()) {
    const ModelFile& pf = prediction.file();
    const ModelFile& jf = joint.file();
    const int64_t v = joint.outputs();
    // A piece per thread, none under 32 rows: each piece is a graph for ggml to start.
    auto parts_of = [&](int64_t rows) { return std::max<int64_t>(1, std::min<int64_t>(threads, rows / 32)); };
    // With 8 threads, 2560 rows make 8 pieces, 100 rows make 3 and 20 rows make 1.
    const int64_t most = std::max({parts_of(4 * p_), parts_of(j_), parts_of(v)});
    const size_t graphs = static_cast<size_t>(4 * most + layers_ * most + layers_ + 8);
    const size_t tensors = graphs * 8 + static_cast<size_t>(layers_) * 48 + 64;
    // The context holds only the descriptions of tensors and graphs, sized from the upper
    // estimates above; tensor data is allocated at the end. New graphs or nodes must be counted
    // there, as the context does not grow.
    ggml_init_params params{tensors * ggml_tensor_overhead() + graphs * ggml_graph_overhead_custom(kNodes, false),
                            nullptr, true};
    context_.reset(ggml_init(params));
    if (!context_) throw Error(ErrorCode::out_of_memory, "cannot create a decoding step's context");
    ggml_context* ctx = context_.get();
    token_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    h_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p_, layers_);
    c_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p_, layers_);
    frame_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, j_, 1);
    const size_t f = sizeof(float);
    auto layer_of = [&](ggml_tensor* t, int32_t r) { return ggml_view_1d(ctx, t, p_, static_cast<size_t>(r * p_) * f); };
    auto graph_of = [&](std::initializer_list<ggml_tensor*> ends) {
      ggml_cgraph* g = ggml_new_graph_custom(ctx, kNodes, false);
      for (ggml_tensor* t : ends) ggml_build_forward_expand(g, t);
      return g;
    };
    // Row pieces of W x, each writing its rows of `out` (one value per row of W); piece k joins
    // the k-th graph of `into`, so that products computed together share their graphs.
    auto split = [&](ggml_tensor* w, ggml_tensor* x, ggml_tensor* out, std::vector<ggml_cgraph*>& into) {
      const int64_t rows = w->ne[1];
      const int64_t parts = parts_of(rows);
      while (static_cast<int64_t>(into.size()) < parts) into.push_back(ggml_new_graph_custom(ctx, kNodes, false));
      for (int64_t k = 0; k < parts; ++k) {
        // Neighbouring pieces share the same bound, so the rows are covered without gap or
        // overlap: 100 rows in 3 pieces give 0 to 33, 33 to 66 and 66 to 100.
        const int64_t a = rows * k / parts;
        const int64_t b = rows * (k + 1) / parts;
        ggml_tensor* piece = ggml_view_2d(ctx, w, w->ne[0], b - a, w->nb[1], static_cast<size_t>(a) * w->nb[1]);
        ggml_tensor* product = ggml_mul_mat(ctx, piece, x);
        ggml_mul_mat_set_prec(product, GGML_PREC_F32);
        ggml_build_forward_expand(into[static_cast<size_t>(k)],
                                  ggml_cpy(ctx, product, ggml_view_1d(ctx, out, b - a, static_cast<size_t>(a) * f)));
      }
    };
    // The first layer's input product of the token, read from the table before the products.
    ggml_tensor* first_input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * p_);
    embedding_ = graph_of({ggml_cpy(ctx, prediction.first_input(ctx, token_), first_input)});
    later_inputs_.resize(static_cast<size_t>(layers_));
    for (int32_t r = 0; r < layers_; ++r) {
      const std::string prefix = "pred.lstm." + std::to_string(r) + ".";
      ggml_tensor* from_input = first_input;
      ggml_tensor* from_state = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * p_);
      // These products need h as the previous step left it. They are gathered for all layers in
      // one list, which run computes before any cell overwrites h.
      split(pf.tensor(prefix + "hh.weight"), layer_of(h_, r), from_state, first_);
      if (r > 0) {
        from_input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * p_);
        // Here h of the layer below must already be the new one, so this list can run only after
        // that layer's cell has written it.
        split(pf.tensor(prefix + "ih.weight"), layer_of(h_, r - 1), from_input,
              later_inputs_[static_cast<size_t>(r)]);
      }
      ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, from_input, from_state), pf.tensor(prefix + "bias"));
      const CellOutput cell = lstm_cell(ctx, gates, layer_of(c_, r), p_);
      // The new c first: the cell's h reads the cell's own c node, not the state.
      cells_.push_back(graph_of({ggml_cpy(ctx, cell.c, layer_of(c_, r)), ggml_cpy(ctx, cell.h, layer_of(h_, r))}));
    }
    // The joint: projection = W h + b of the last layer's new h; scores = W relu(frame + projection) + b.
    ggml_tensor* predicted = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j_);
    split(jf.tensor("joint.pred.weight"), layer_of(h_, layers_ - 1), predicted, prediction_pieces_);
    ggml_tensor* projection = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j_);
    projection_ = graph_of({ggml_cpy(ctx, ggml_add(ctx, predicted, jf.tensor("joint.pred.bias")), projection)});
    ggml_tensor* z = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, j_, 1);
    activation_ = graph_of({ggml_cpy(ctx, ggml_relu(ctx, ggml_add(ctx, frame_, projection)), z)});
    ggml_tensor* joined = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, v);
    split(jf.tensor("joint.out.weight"), z, joined, output_pieces_);
    scores_ = ggml_add(ctx, joined, jf.tensor("joint.out.bias"));
    scoring_ = graph_of({scores_});
    // Every tensor gets memory of its own that is not reused between graphs, which is what lets
    // one graph read what another has written, and lets the state and projection last from step to
    // step.
    buffer_.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()));
    if (!buffer_) throw Error(ErrorCode::out_of_memory, "cannot allocate a decoding step's memory");
    // The zero state of a new decoding. Nothing resets it later, so each decoding needs its own
    // SplitStep.
    std::fill_n(static_cast<float*>(h_->data), p_ * layers_, 0.0f);
    std::fill_n(static_cast<float*>(c_->data), p_ * layers_, 0.0f);
  }

  // Advances h and c in place, so it must be called once per token and never just to try another
  // frame; decode_tdt calls it at the start and after each emission. The lists run in the order of
  // their data: table row, state products, then each layer's input product and cell, then the
  // projection. The returned pointer refers to the step's own memory and holds until the next run
  // or rescore.
  const float* run(GraphCrew& crew, int32_t token, std::span<const float> frame) {
    *static_cast<int32_t*>(token_->data) = token;
    crew.compute_here(embedding_);
    crew.compute(first_);
    for (int32_t r = 0; r < layers_; ++r) {
      if (r > 0) crew.compute(later_inputs_[static_cast<size_t>(r)]);
      crew.compute_here(cells_[static_cast<size_t>(r)]);
    }
    crew.compute(prediction_pieces_);
    crew.compute_here(projection_);
    return rescore(crew, frame);
  }

  // The last step's projection against another frame.
  const float* rescore(GraphCrew& crew, std::span<const float> frame) {
    // The frame must have the joint's width. The projection is still in place from the last run,
    // so a blank costs only the activation, the output product and its bias.
    std::copy(frame.begin(), frame.end(), static_cast<float*>(frame_->data));
    crew.compute_here(activation_);
    crew.compute(output_pieces_);
    crew.compute_here(scoring_);
    return static_cast<const float*>(scores_->data);
  }

 private:
  // Node limit of each graph. Those in the first list take nodes from every layer, so they are the
  // ones that grow with the layer count.
  static constexpr size_t kNodes = 256;
  int64_t p_;
  int32_t layers_;
  int64_t j_;
  std::unique_ptr<ggml_context, ContextFree> context_;
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer_;
  ggml_tensor* token_ = nullptr;
  ggml_tensor* h_ = nullptr;
  ggml_tensor* c_ = nullptr;
  ggml_tensor* frame_ = nullptr;
  ggml_tensor* scores_ = nullptr;
  ggml_cgraph* embedding_ = nullptr;
  std::vector<ggml_cgraph*> first_;
  std::vector<std::vector<ggml_cgraph*>> later_inputs_;
  std::vector<ggml_cgraph*> cells_;
  std::vector<ggml_cgraph*> prediction_pieces_;
  ggml_cgraph* projection_ = nullptr;
  ggml_cgraph* activation_ = nullptr;
  std::vector<ggml_cgraph*> output_pieces_;
  ggml_cgraph* scoring_ = nullptr;
};

}  // namespace

// Runs the search on any backend with two graphs, one for the full one-frame step and one for the
// joint alone. They share no tensors, so the state, projection and scores pass between them
// through host vectors.
Decoding& TdtDecoder::decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                             const Progress& progress) const {
  decoding = {};
  const int32_t j = joint_.width();
  const int64_t total = frame_count(frames, j);
  // Without a frame there is nothing to score, and the search loop needs at least one.
  if (total < 1) return decoding;
  TransducerStep step(prediction_, joint_, backend, 1);
  // After a blank, the same prediction is scored against a later frame: one joint graph, placed
  // once and rerun with new inputs.
  GraphAllocator allocator = make_graph_allocator(backend);
  Graph rescoring(joint_rescoring_graph_nodes);
  ggml_tensor* rescored_prediction = rescoring.input_f32_2d(j, 1);
  ggml_tensor* rescored_frame = rescoring.input_f32_2d(j, 1);
  ggml_tensor* rescored = joint_.output(rescoring, rescored_frame, rescored_prediction);
  rescoring.output(rescored);
  bool rescoring_placed = false;
  PredictionState state = prediction_.zero_state();
  std::vector<float> scores;
  std::vector<float> projection;
  auto frame = [&](int64_t at) { return frames.subspan(static_cast<size_t>(at * j), static_cast<size_t>(j)); };
  decode_tdt(
      decoding, total, blank_, durations_, max_symbols_, progress,
      [&](int32_t last, int64_t c) {
        step.run(last, state, frame(c));
        // The new state replaces the old one right away, because the search calls this only with a
        // token not yet fed. The projection is kept for the blanks that may follow.
        state = state_from_step(step.result());
        read_tensor_floats(step.projection(), projection);
        read_tensor_floats(step.scores(), scores);
        return scores.data();
      },
      [&](int64_t c) {
        rescoring.set_input_f32(rescored_prediction, projection);
        rescoring.set_input_f32(rescored_frame, frame(c));
        if (!rescoring_placed) {
          rescoring.compute(backend, allocator.get());
          rescoring_placed = true;
        } else {
          rescoring.run(backend);
        }
        read_tensor_floats(rescored, scores);
        return scores.data();
      });
  return decoding;
}

// The same search on the CPU, where threads counts the caller. The state lives inside the split
// step, so neither function passes it around.
Decoding& TdtDecoder::decode_on_threads(Decoding& decoding, std::span<const float> frames, int threads,
                                        const Progress& progress) const {
  decoding = {};
  const int32_t j = joint_.width();
  const int64_t total = frame_count(frames, j);
  if (total < 1) return decoding;
  SplitStep step(prediction_, joint_, threads);
  // Declared after the step and so destroyed first: the workers are joined before the memory of
  // their graphs is freed.
  GraphCrew crew(threads);
  auto frame = [&](int64_t at) { return frames.subspan(static_cast<size_t>(at * j), static_cast<size_t>(j)); };
  decode_tdt(
      decoding, total, blank_, durations_, max_symbols_, progress,
      [&](int32_t last, int64_t c) { return step.run(crew, last, frame(c)); },
      [&](int64_t c) { return step.rescore(crew, frame(c)); });
  return decoding;
}

// Gives log(exp(a) + exp(b)), the joint probability of two paths, without leaving the log scale.
// Taking out the larger value keeps the exponent at or below 0, so it cannot overflow: for -1 and
// -2, -1 + log(1 + exp(-1)) is about -0.687. Equal scores take the short way, which also avoids
// subtracting two equal infinities.
double merge_scores(double a, double b) {
  if (a == b) return a + std::log(2.0);
  return std::max(a, b) + std::log1p(std::exp(-std::fabs(a - b)));
}

namespace {

// Host copies of a prediction's output and of the state after it. They outlive the graph that made
// them and are shared, unchanged, by the hypotheses that build on them.
struct Prediction {
  std::vector<float> output;
  std::vector<float> h;
  std::vector<float> c;
};

// The tokens begin with the blank as start token and the frames have no entry for it, so there is
// always one more token than frames. The prediction is the one made before the last token was fed,
// null for the start, so its state is what a step on the last token continues from.
struct Hypothesis {
  std::vector<int32_t> tokens;
  std::vector<int64_t> frames;
  double score = 0;
  std::shared_ptr<const Prediction> prediction;
};

using HypothesisPtr = std::shared_ptr<Hypothesis>;

}  // namespace

AlsdDecoder::AlsdDecoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint)
    : Decoder(file, prediction, joint),
      beam_size_(static_cast<int32_t>(file.get_u32("fastconformer.decoder.rnnt.beam_size"))),
      score_norm_(file.get_bool("fastconformer.decoder.rnnt.score_norm")),
      max_target_ratio_(file.get_f32("fastconformer.decoder.rnnt.max_target_ratio")) {}

// Beam search in which all hypotheses of round i have taken i steps, blanks and tokens together,
// so a hypothesis with u tokens stands at frame i - u. Each round scores all of them in one graph,
// extends each by the blank and by its best pieces, keeps the best of these and merges those with
// equal tokens. A hypothesis is complete when it takes a blank on the last frame.
Decoding& AlsdDecoder::decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                              const Progress& progress) const {
  decoding = {};
  const int32_t j = joint_.width();
  const int64_t p = prediction_.width();
  const int64_t total = frame_count(frames, j);
  // Only ids below the blank are ranked as pieces, so no more than that many can be selected.
  const int32_t beam = std::min(beam_size_, blank_);
  GraphAllocator allocator = make_graph_allocator(backend);
  // Allows for this many token steps on top of one blank per frame: with 100 frames and a ratio of
  // 2, at most 300 rounds.
  const int64_t umax = static_cast<int64_t>(static_cast<double>(max_target_ratio_) * static_cast<double>(total));
  std::vector<HypothesisPtr> hypotheses = {std::make_shared<Hypothesis>(Hypothesis{{blank_}, {}, 0.0, nullptr})};
  // A blank leaves the tokens as they are, so the prediction for the same sequence is found here
  // in the next round and the LSTM does not run again.
  std::map<std::vector<int32_t>, std::shared_ptr<const Prediction>> cache;
  HypothesisPtr best;
  int64_t furthest = 0;
  const PredictionState zero = prediction_.zero_state();
  const int64_t v = joint_.outputs();
  // The length includes the start token and so is at least 1. This order only chooses among
  // complete hypotheses; the beam itself is cut by plain score.
  auto better = [&](const Hypothesis& a, const Hypothesis& b) {
    if (!score_norm_) return a.score > b.score;
    return a.score / static_cast<double>(a.tokens.size()) > b.score / static_cast<double>(b.tokens.size());
  };
  for (int64_t i = 0; i < total + umax; ++i) {
    struct Candidate {
      HypothesisPtr hypothesis;
      int64_t frame;
      std::shared_ptr<const Prediction> prediction;
      PredictionStep step;
      ggml_tensor* output = nullptr;
    };
    std::vector<Candidate> candidates;
    for (const HypothesisPtr& h : hypotheses) {
      // In round 10 a hypothesis with 3 tokens after the start stands at frame 7. A blank leads to
      // frame 8 in round 11, while a token leaves it at 7. Those past the last frame are not
      // extended and drop out of the beam.
      const int64_t t = i - static_cast<int64_t>(h->tokens.size() - 1);
      if (t <= total - 1) candidates.push_back({h, t, nullptr, {}, nullptr});
    }
    if (candidates.empty()) break;
    // Hypotheses with more tokens stand at earlier frames, so the maximum is kept to stop the
    // reported progress from going back.
    for (const Candidate& c : candidates) furthest = std::max(furthest, c.frame);
    if (progress && !progress(static_cast<double>(furthest) / static_cast<double>(total))) break;

    Graph graph(beam_step_graph_nodes);
    ggml_tensor* columns = nullptr;
    std::vector<float> encoder;
    for (Candidate& c : candidates) {
      auto cached = cache.find(c.hypothesis->tokens);
      if (cached != cache.end()) {
        c.prediction = cached->second;
        c.output = graph.input_f32(c.prediction->output, p);
      } else {
        // The start hypothesis has no earlier prediction and begins from zeros.
        const Prediction* before = c.hypothesis->prediction.get();
        const PredictionState state = before ? PredictionState{before->h, before->c} : zero;
        c.step = prediction_.step_for_token(graph, c.hypothesis->tokens.back(), state);
        graph.output(c.step.output);
        graph.output(c.step.all_h);
        graph.output(c.step.all_c);
        c.output = ggml_reshape_2d(graph.context(), c.step.output, p, 1);
      }
      // Column k of the predictions and column k of the encoder input belong to candidate k, so
      // one run of the joint scores every pair.
      columns = columns ? ggml_concat(graph.context(), columns, c.output, 1) : c.output;
      const auto frame = frames.subspan(static_cast<size_t>(c.frame * j), static_cast<size_t>(j));
      encoder.insert(encoder.end(), frame.begin(), frame.end());
    }
    const int64_t n = static_cast<int64_t>(candidates.size());
    ggml_tensor* e = graph.input_f32(encoder, j, n);
    ggml_tensor* scores = joint_.output(graph, e, joint_.project_prediction(graph, columns));
    graph.output(scores);
    graph.compute(backend, allocator.get());
    for (Candidate& c : candidates) {
      // New predictions are copied out while this round's graph still exists; cached ones came
      // from an earlier graph.
      if (c.prediction) continue;
      PredictionState state = state_from_step(c.step);
      c.prediction = std::make_shared<const Prediction>(
          Prediction{tensor_floats(c.step.output), std::move(state.h), std::move(state.c)});
      cache[c.hypothesis->tokens] = c.prediction;
    }
    const std::vector<float> values = tensor_floats(scores);

    std::vector<HypothesisPtr> extended;
    std::vector<HypothesisPtr> finals;
    std::vector<int32_t> ids(static_cast<size_t>(blank_));
    for (size_t k = 0; k < candidates.size(); ++k) {
      const Candidate& c = candidates[k];
      const float* s = values.data() + static_cast<int64_t>(k) * v;
      // A log-softmax in double precision. Subtracting the largest score first keeps every
      // exponential at or below 1: for scores 2 and 0 the sum is 1 + exp(-2), about 1.135, its log
      // 0.127, and the log probabilities are -0.127 and -2.127.
      double top = s[0];
      for (int64_t l = 1; l < v; ++l) top = std::max(top, static_cast<double>(s[l]));
      double sum = 0.0;
      for (int64_t l = 0; l < v; ++l) sum += std::exp(static_cast<double>(s[l]) - top);
      const double log_sum = std::log(sum);
      auto logp = [&](int64_t l) { return (static_cast<double>(s[l]) - top) - log_sum; };
      const Hypothesis& h = *c.hypothesis;
      // Keeps the earlier prediction and not the one just used, since the last token is unchanged
      // and a step on it must still start from the state before it.
      auto blank = std::make_shared<Hypothesis>(Hypothesis{h.tokens, h.frames, h.score + logp(blank_), h.prediction});
      extended.push_back(blank);
      if (c.frame == total - 1) finals.push_back(blank);
      std::iota(ids.begin(), ids.end(), 0);
      // Equal probabilities go to the lower id, so the choice does not depend on how the sort
      // arranges ties.
      auto order = [&](int32_t a, int32_t b) {
        const double la = logp(a);
        const double lb = logp(b);
        return la > lb || (la == lb && a < b);
      };
      std::partial_sort(ids.begin(), ids.begin() + beam, ids.end(), order);
      for (int32_t r = 0; r < beam; ++r) {
        const int32_t piece = ids[static_cast<size_t>(r)];
        // The new piece has not been fed yet, so the prediction just used becomes the state it
        // will continue from.
        auto next = std::make_shared<Hypothesis>(Hypothesis{h.tokens, h.frames, h.score + logp(piece), c.prediction});
        next->tokens.push_back(piece);
        next->frames.push_back(c.frame);
        extended.push_back(std::move(next));
      }
    }
    std::stable_sort(extended.begin(), extended.end(),
                     [](const HypothesisPtr& a, const HypothesisPtr& b) { return a->score > b->score; });
    // The cut comes before the merge, so equal token sequences take separate places and fewer than
    // the full beam may remain.
    if (extended.size() > static_cast<size_t>(beam)) extended.resize(static_cast<size_t>(beam));
    std::vector<HypothesisPtr> kept;
    for (const HypothesisPtr& h : extended) {
      // The same tokens can be reached by different paths: a token at frame 4 then a blank, or a
      // blank then the token at frame 5. The scores are added as probabilities, and the frames of
      // the better path stay because it comes first.
      auto same = std::find_if(kept.begin(), kept.end(), [&](const HypothesisPtr& o) { return o->tokens == h->tokens; });
      if (same == kept.end()) {
        kept.push_back(h);
      } else {
        (*same)->score = merge_scores((*same)->score, h->score);
      }
    }
    hypotheses = std::move(kept);
    for (auto it = cache.begin(); it != cache.end();) {
      // Sequences no longer in the beam are dropped, so the cache holds at most one entry per kept
      // hypothesis.
      const bool used = std::any_of(hypotheses.begin(), hypotheses.end(),
                                    [&](const HypothesisPtr& h) { return h->tokens == it->first; });
      it = used ? std::next(it) : cache.erase(it);
    }
    // Runs after the merge on the same shared objects, so a complete hypothesis that absorbed
    // another is judged by the merged score. One that was cut from the beam still counts here.
    for (const HypothesisPtr& f : finals) {
      if (!best || better(*f, *best)) best = f;
    }
  }
  // When the rounds ran out or progress stopped the search before any hypothesis was complete, the
  // first of the beam is used. Without frames that is the start hypothesis, which gives an empty
  // decoding.
  const Hypothesis& result = best ? *best : *hypotheses.front();
  // Leaves out the start token, so tokens and frames have equal lengths again.
  decoding.tokens.assign(result.tokens.begin() + 1, result.tokens.end());
  decoding.frames = result.frames;
  return decoding;
}

}  // namespace fastconformer
}  // namespace speech
