// The decoder-only transformer of the engine's Qwen3 families: a key/value cache on the model's
// device, rows of input embeddings at successive positions, and for the last row the logits of
// an output head, the greedy pick computed on the device, or the final hidden state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/conventions.h"
#include "speech/core/graph.h"

namespace speech {

class ModelFile;

struct DecoderConfig {
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t num_hidden_layers = 0;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  float rms_norm_eps = 0;
  float rope_theta = 0;

  int64_t query_width() const { return int64_t{head_dim} * num_attention_heads; }
  int64_t key_value_width() const { return int64_t{head_dim} * num_key_value_heads; }
};

// Reads the eight keys under the prefix and refuses head counts that do not group and odd heads.
DecoderConfig read_decoder_config(const ModelFile& file, const std::string& prefix);
// The decoder's tensors: eleven per layer, then name + ".norm". Matrices use the weight storage.
void add_decoder_specs(std::vector<TensorSpec>& specs, const std::string& name, const DecoderConfig& config,
                       const Storage& weight_storage);
// The decoder's matrices that multiply the same rows, for a layout's joined groups: each layer's
// queries, keys and values ("attn_qkv"), and its gate and up ("ffn_gate_up").
void add_decoder_groups(std::vector<std::pair<std::string, std::vector<std::string>>>& groups, const std::string& name,
                        int32_t layers);

enum class DecoderOutput : int32_t { logits = 0, hidden_state = 1, picks = 2 };
enum class AttentionMethod : int32_t { flash_attention = 0, two_matrix_products = 1 };

bool supports_flash_attention(ggml_backend_t backend, const DecoderConfig& config, ggml_type cache_type);

struct ChainGraph;

// A chain of dependent steps run as one graph; the synthesis families derive from it.
class Qwen3Chain {
 public:
  virtual ~Qwen3Chain() = default;
  virtual int32_t steps() = 0;
  virtual int64_t first_rows() = 0;
  // The first step's input embeddings [hidden, first rows], built in the graph.
  virtual ggml_tensor* first_input(Graph& graph) = 0;
  // The output head [hidden, vocabulary] of a step.
  virtual ggml_tensor* head(int32_t step) = 0;
  // The next step's input row [hidden, 1] from the step's logits, inside the same graph.
  virtual ggml_tensor* next_input(Graph& graph, int32_t step, ggml_tensor* logits) = 0;
  // At most how many nodes next_input adds to the graph for one step.
  virtual int32_t next_input_nodes() const { return 64; }
  // Whether the graph built earlier for this chain may run again; when yes, its inputs are set.
  virtual bool refresh(ChainGraph& graph) = 0;
};

struct GallocrDeleter {
  void operator()(ggml_gallocr_t allocator) const noexcept { ggml_gallocr_free(allocator); }
};
using AllocatorPtr = std::unique_ptr<ggml_gallocr, GallocrDeleter>;

struct ChainGraph {
  std::unique_ptr<Graph> graph;
  AllocatorPtr allocator;
  const Qwen3Chain* chain = nullptr;
  bool on_device = false;
  // Every step's logits, in order.
  std::vector<ggml_tensor*> logits;
};

struct KvCache;
struct StepGraph;

// The input row of single-row steps whose graph the decoder keeps between steps.
class StepRow {
 public:
  virtual ~StepRow() = default;
  // The row's embedding [hidden, 1], built in the graph from inputs of its own.
  virtual ggml_tensor* build(Graph& graph) = 0;
  // Gives the inputs that build made this step's values.
  virtual void refresh(Graph& graph) = 0;
};

class TransformerDecoder {
 public:
  // Builds one graph of the layers over the rows; returns the embeddings [hidden, rows].
  using EmbedFunction = std::function<ggml_tensor*(Graph& graph, int64_t first_row, int64_t rows)>;

  TransformerDecoder(const ModelFile& weights, ggml_backend_t backend, std::string name, DecoderConfig config,
                     int64_t positions, ggml_type cache_type, DecoderOutput output, int64_t rows_per_graph,
                     std::optional<AttentionMethod> attention = std::nullopt);
  ~TransformerDecoder();
  TransformerDecoder(const TransformerDecoder&) = delete;
  TransformerDecoder& operator=(const TransformerDecoder&) = delete;

  void start_sequence(int64_t sequence_positions, int64_t first_run_rows);
  void feed(int64_t rows, const EmbedFunction& embed, ggml_tensor* head);
  void feed_token(int32_t token, ggml_tensor* table, ggml_tensor* head);
  // One row like feed, through a graph kept and run again while the row's source, the head and
  // the attention length (padded to 64 positions) stay the same.
  void feed_step(StepRow& row, ggml_tensor* head);
  std::vector<int32_t> run_tokens(const std::vector<int32_t>& tokens, ggml_tensor* table, ggml_tensor* head,
                                  std::vector<float>* logits = nullptr);
  bool run_frames(Qwen3Chain& chain);
  void rewind(int64_t position);

  const std::vector<float>& hidden_state() const;
  int32_t pick() const;
  const std::vector<float>& logits() const noexcept { return logits_; }

  const std::string& name() const noexcept { return name_; }
  const DecoderConfig& config() const noexcept { return config_; }
  AttentionMethod attention() const noexcept { return attention_; }
  int64_t position() const noexcept { return position_; }
  int64_t sequence_end() const noexcept { return sequence_end_; }
  // Cached positions; 0 before the first sequence.
  int64_t cache_positions() const noexcept;
  // Graphs computed by feed, feed_token and run_tokens so far (a step graph run again counts).
  int64_t graphs_run() const noexcept { return graphs_run_; }
  // The graph of the last run_frames, whose logits the chain reads; null when there is none.
  const ChainGraph* chain_graph() const noexcept { return chain_graph_.get(); }
  // The kept graph of single-row steps, placed and ready to run again; null before the first step.
  const Graph* step_graph() const noexcept;

 // The positions, mask and attention length of a run of rows at a position, as graph inputs.
  struct Attention {
    ggml_tensor* positions;
    ggml_tensor* mask;  // none for a single row attended with two matrix products
    int64_t position;
    int64_t rows;
    int64_t length;
    // With two matrix products, where each row's values go in the transposed value cache (for
    // graphs run again at other positions); none when they are copied to fixed places.
    ggml_tensor* value_slots = nullptr;
  };
  Attention attention_inputs(Graph& graph, int64_t position, int64_t rows) const;

 private:
  struct HeadOutputs {
    ggml_tensor* hidden = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* pick = nullptr;
  };

  std::vector<float> mask_values(int64_t position, int64_t rows, int64_t length) const;
  std::vector<int32_t> value_slots() const;
  // With last_only the last layer computes the last row alone (its outputs are all that is read).
  ggml_tensor* build_layers(Graph& graph, ggml_tensor* x, const Attention& at, bool output_wanted,
                            bool last_only = false) const;
  HeadOutputs build_head(Graph& graph, ggml_tensor* row, ggml_tensor* head) const;
  void read_outputs(const HeadOutputs& outputs);
  void run_step(const void* source, ggml_tensor* head, const std::function<ggml_tensor*(StepGraph&)>& build,
                const std::function<void(StepGraph&)>& refresh);
  void make_room(int64_t rows);
  void resize_cache(int64_t size);
  std::string tensor_name(int layer, const char* part) const;

  ggml_backend_t backend_;
  const ModelFile& weights_;
  std::string name_;
  DecoderConfig config_;
  int64_t positions_;
  ggml_type cache_type_;
  DecoderOutput output_;
  int64_t rows_per_graph_;
  AttentionMethod attention_;
  // Single rows attend in one node of the engine's own (CPU graphs only).
  bool one_row_node_ = false;
  std::unique_ptr<KvCache> cache_;
  std::unique_ptr<StepGraph> step_graph_;
  std::unique_ptr<ChainGraph> chain_graph_;
  AllocatorPtr allocator_;
  int64_t sequence_end_ = 0;
  int64_t position_ = 0;
  std::vector<float> hidden_state_;
  std::vector<float> logits_;
  int32_t pick_ = 0;
  int64_t graphs_run_ = 0;
};

}  // namespace speech
