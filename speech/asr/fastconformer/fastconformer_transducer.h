// The FastConformer transducer: the LSTM prediction network and the joint network as graph
// pieces, the step graph the decoders share, and the three decoders (RNN-T greedy, TDT greedy,
// ALSD beam search).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/asr/fastconformer/fastconformer_tokens.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"

namespace speech {

// The LSTM state of one hypothesis: h and c, layer r at r*P .. r*P + P - 1.
struct PredictionState {
  std::vector<float> h;
  std::vector<float> c;
};

struct PredictionStep {
  ggml_tensor* output = nullptr;  // last layer's new h (P)
  ggml_tensor* all_h = nullptr;   // P*R
  ggml_tensor* all_c = nullptr;   // P*R
};

// The LSTM prediction network. The first layer's input is a token's embedding, one of a fixed
// set: its input product W_ih e of every token is computed once, as the network is made, into a
// table on the weights' device (4P floats a token), so that a step reads the token's column of
// it in place of a quarter of its weights. Each column is the very product a step would compute
// (the same kernel on the same one-column product), so decoding gives the same scores.
class PredictionNetwork {
 public:
  explicit PredictionNetwork(const ModelFile& file);
  int32_t layers() const noexcept { return layers_; }
  int32_t width() const noexcept { return width_; }
  PredictionState zero_state() const;
  PredictionStep step(Graph& graph, ggml_tensor* token, ggml_tensor* h, ggml_tensor* c) const;
  PredictionStep step_for_token(Graph& graph, int32_t token, const PredictionState& state) const;
  const ModelFile& file() const noexcept { return *file_; }
  // F32, 4P x tokens: column t is the first layer's input product of token t's embedding.
  ggml_tensor* input_table() const noexcept { return input_table_; }
  // Token t's first-layer input product (4P) as a graph of `ctx` reads it from the table.
  ggml_tensor* first_input(ggml_context* ctx, ggml_tensor* token) const;

 private:
  void make_input_table();

  const ModelFile* file_;
  int32_t layers_;
  int32_t width_;
  std::unique_ptr<ggml_context, GgmlContextDeleter> table_context_;
  std::unique_ptr<ggml_backend_buffer, BackendBufferDeleter> table_buffer_;
  ggml_tensor* input_table_ = nullptr;
};

PredictionState state_from_step(const PredictionStep& step);
// One LSTM cell from its summed gates (input, forget, cell, output; P each) and the layer's c.
struct CellOutput {
  ggml_tensor* h = nullptr;
  ggml_tensor* c = nullptr;
};
CellOutput lstm_cell(ggml_context* ctx, ggml_tensor* gates, ggml_tensor* c_prev, int64_t p);
// W x + b with the product at F32 precision; b added to every column.
ggml_tensor* dense(Graph& graph, const ModelFile& file, ggml_tensor* x, const std::string& prefix);
// First index of the largest value; below two values gives 0.
int32_t argmax(const float* values, int64_t n);

class JointNetwork {
 public:
  explicit JointNetwork(const ModelFile& file);
  int32_t width() const noexcept { return width_; }
  int32_t outputs() const noexcept { return outputs_; }
  ggml_tensor* project_encoder(Graph& graph, ggml_tensor* frames) const;
  ggml_tensor* project_prediction(Graph& graph, ggml_tensor* prediction) const;
  ggml_tensor* output(Graph& graph, ggml_tensor* encoder, ggml_tensor* prediction) const;
  const ModelFile& file() const noexcept { return *file_; }

 private:
  const ModelFile* file_;
  int32_t width_;
  int32_t outputs_;
};

using GraphAllocator = AllocatorPtr;
// For the backend's default buffer type; out_of_memory when none can be made.
GraphAllocator make_graph_allocator(ggml_backend_t backend);

// One prediction step followed by the joint network over n frames, built once and re-run.
class TransducerStep {
 public:
  TransducerStep(const PredictionNetwork& prediction, const JointNetwork& joint, ggml_backend_t backend, int64_t n);
  void run(int32_t token, const PredictionState& state, std::span<const float> frames);
  const PredictionStep& result() const noexcept { return result_; }
  ggml_tensor* scores() const noexcept { return scores_; }
  ggml_tensor* projection() const noexcept { return projection_; }

 private:
  ggml_backend_t backend_;
  Graph graph_;
  GraphAllocator allocator_;
  bool placed_ = false;
  ggml_tensor* token_;
  ggml_tensor* h_;
  ggml_tensor* c_;
  ggml_tensor* frames_;
  ggml_tensor* projection_;
  ggml_tensor* scores_;
  PredictionStep result_;
};

namespace fastconformer {

// Takes the fraction done; false stops the decoding.
using Progress = std::function<bool(double)>;

// What every decoding shares: the prediction and joint networks and the blank symbol.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Decoding& decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                           const Progress& progress) const = 0;
  int32_t blank_id() const noexcept { return blank_; }

 protected:
  Decoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint);

  const PredictionNetwork& prediction_;
  const JointNetwork& joint_;
  int32_t blank_;
};

class RnntGreedyDecoder final : public Decoder {
 public:
  RnntGreedyDecoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint);
  Decoding& decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                   const Progress& progress) const override;

 private:
  uint32_t max_symbols_;
};

class TdtDecoder final : public Decoder {
 public:
  TdtDecoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint);
  Decoding& decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                   const Progress& progress) const override;
  // The same decoding on the CPU with `threads` threads sharing each step's matrix products by
  // rows; the networks' weights must be in CPU memory.
  Decoding& decode_on_threads(Decoding& decoding, std::span<const float> frames, int threads,
                              const Progress& progress) const;

 private:
  std::vector<int32_t> durations_;
  uint32_t max_symbols_;
};

class AlsdDecoder final : public Decoder {
 public:
  AlsdDecoder(const ModelFile& file, const PredictionNetwork& prediction, const JointNetwork& joint);
  Decoding& decode(Decoding& decoding, std::span<const float> frames, ggml_backend_t backend,
                   const Progress& progress) const override;

 private:
  int32_t beam_size_;
  bool score_norm_;
  float max_target_ratio_;
};

// log(exp(a) + exp(b)) as the beam search merges scores.
double merge_scores(double a, double b);

}  // namespace fastconformer
}  // namespace speech
