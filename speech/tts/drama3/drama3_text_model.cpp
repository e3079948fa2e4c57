/*
 * Builds ggml graphs for a range of the text model's layers and runs them piece by piece over one
 * growing sequence. embed turns token rows into input vectors, step sends such vectors through the
 * layers, and head turns one resulting row into logits. The sequence lives in position_, the
 * attention cache and the two Gated DeltaNet states per linear layer, so each step continues where
 * the last one ended. reset must come before the first step, because the sequence length starts at
 * 0 and step refuses rows beyond it. keep_states and rewind save and restore one point of the
 * sequence.
 */
#include "speech/tts/drama3/drama3_text_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "speech/core/error.h"

namespace speech {
namespace {

const std::string t = "drama3.text.";
const std::string a = "drama3.audio_decoder.";

// layer_prefix(3) gives "blk.3.", so weight(3, "attn_q") looks up the tensor "blk.3.attn_q".
std::string layer_prefix(int layer) { return "blk." + std::to_string(layer) + "."; }

}  // namespace

Drama3TextConfig read_drama3_text_config(const ModelFile& file) {
  Drama3TextConfig c;
  for (const std::string& kind : file.get_string_array(t + "layer_types")) {
    // The list index is the layer number. A kind other than "full_attention" counts as a Gated
    // DeltaNet layer, whatever its string says.
    c.full_attention.push_back(kind == "full_attention");
  }
  c.hidden = file.get_size(t + "hidden_size");
  c.heads = file.get_size(t + "num_attention_heads");
  c.kv_heads = file.get_size(t + "num_key_value_heads");
  c.head_dim = file.get_size(t + "head_dim");
  c.rotary_dim = file.get_size(t + "rotary_dim");
  c.key_heads = file.get_size(t + "linear_num_key_heads");
  c.value_heads = file.get_size(t + "linear_num_value_heads");
  c.key_dim = file.get_size(t + "linear_key_head_dim");
  c.value_dim = file.get_size(t + "linear_value_head_dim");
  c.kernel = file.get_size(t + "linear_conv_kernel_dim");
  c.experts = file.get_size(t + "num_experts");
  c.experts_per_token = file.get_size(t + "num_experts_per_tok");
  c.renormalise = file.get_bool(t + "norm_topk_prob");
  c.eps = file.get_f32(t + "rms_norm_eps");
  c.theta = file.get_f32(t + "rope_theta");
  c.codebooks = file.get_count(a + "num_codebooks");
  c.codes = file.get_size(a + "vocab_size");
  c.backbone = static_cast<int32_t>(file.get_u32(a + "vq_backbone_codebooks"));
  c.semantic_start = static_cast<int32_t>(file.get_u32("drama3.semantic_start_token_id"));
  // The end id is inclusive: embed_rows treats a token equal to it as semantic.
  c.semantic_end = static_cast<int32_t>(file.get_u32("drama3.semantic_end_token_id"));
  return c;
}

// The recurrent and convolution states of every Gated DeltaNet layer in the range, in one
// device buffer.
struct Drama3TextModel::States {
  ggml_context* context = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // Both lists are indexed by slot, a layer's number among the Gated DeltaNet layers that run, not
  // by its number in the model.
  std::vector<ggml_tensor*> recurrent;
  std::vector<ggml_tensor*> convolution;

  // With no such layer in the range, both pointers stay null and both lists stay empty. reset
  // therefore tests the buffer before clearing it, while the loops of keep_states and rewind
  // simply do nothing.
  States(ggml_backend_t backend, const Drama3TextConfig& c, int32_t layers) {
    if (layers == 0) return;
    // The last argument turns off allocation in the context, so it needs room only for tensor
    // headers, two per layer and one to spare. The data goes into the device buffer allocated
    // below.
    ggml_init_params params{ggml_tensor_overhead() * (2 * static_cast<size_t>(layers) + 1), nullptr, true};
    context = ggml_init(params);
    if (context == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context");
    // The convolution runs over queries, keys and values together: two blocks of key_dim *
    // key_heads and one of value_dim * value_heads. build_delta_net computes the same sum and must
    // agree with it.
    const int64_t channels = 2 * int64_t{c.key_dim} * c.key_heads + int64_t{c.value_dim} * c.value_heads;
    for (int32_t i = 0; i < layers; ++i) {
      recurrent.push_back(ggml_new_tensor_3d(context, GGML_TYPE_F32, c.key_dim, c.value_dim, c.value_heads));
      // A causal convolution with a kernel of 4 needs the 3 inputs before the current one, hence
      // kernel - 1 columns per channel.
      convolution.push_back(ggml_new_tensor_2d(context, GGML_TYPE_F32, c.kernel - 1, channels));
    }
    buffer = ggml_backend_alloc_ctx_tensors(context, backend);
    if (buffer == nullptr) {
      // The destructor does not run for an object whose constructor throws, so the context has to
      // be freed by hand here.
      ggml_free(context);
      throw Error(ErrorCode::out_of_memory, "cannot allocate the Gated DeltaNet's states");
    }
  }
  ~States() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (context != nullptr) ggml_free(context);
  }
  States(const States&) = delete;
  States& operator=(const States&) = delete;
};

Drama3TextModel::Drama3TextModel(const ModelFile& file, ggml_backend_t backend, int first_layer, int end_layer,
                                 ggml_backend_t second_backend)
    : file_(file), backend_(backend), config_(read_drama3_text_config(file)) {
  // The length of the layer_types list is the number of layers; no other field holds it.
  const int layers = static_cast<int>(config_.full_attention.size());
  if (end_layer < 0) end_layer = layers;
  if (first_layer < 0 || first_layer >= end_layer || end_layer > layers) {
    throw std::invalid_argument("the text model's layers to run are not among its layers");
  }
  first_layer_ = first_layer;
  end_layer_ = end_layer;
  ends_model_ = end_layer == layers;
  slots_.assign(static_cast<size_t>(layers), -1);
  for (int i = first_layer; i < end_layer; ++i) {
    // Each kind is numbered on its own, because the cache and the states hold entries for their
    // own kind alone. If the layers that run are linear, full, linear, their slots are 0, 0, 1.
    // Layers outside the range keep -1 and must not be looked up.
    slots_[static_cast<size_t>(i)] = config_.full_attention[static_cast<size_t>(i)] ? full_layers_++ : linear_layers_++;
  }
  // This needs the final linear_layers_, so it has to follow the loop above. kept_ has the same
  // shapes as states_, which lets keep_states and rewind copy tensor by tensor.
  states_ = std::make_unique<States>(backend, config_, linear_layers_);
  kept_ = std::make_unique<States>(backend, config_, linear_layers_);
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  if (allocator_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context");
  if (second_backend != nullptr) {
    // The order is a priority: the scheduler prefers the backend with the lower index where either
    // could run an operation.
    ggml_backend_t backends[2] = {backend, second_backend};
    scheduler_ = ggml_backend_sched_new(backends, nullptr, 2, drama3_graph_nodes, false, false);
    if (scheduler_ == nullptr) {
      // As the destructor will not run after this throw, the raw allocator handle is released
      // here. The unique_ptr members release themselves.
      ggml_gallocr_free(allocator_);
      throw Error(ErrorCode::out_of_memory, "cannot create the scheduler of the text model's graphs");
    }
  }
}

Drama3TextModel::~Drama3TextModel() {
  if (scheduler_ != nullptr) ggml_backend_sched_free(scheduler_);
  ggml_gallocr_free(allocator_);
}

void Drama3TextModel::reset(int64_t rows) {
  // A cache that is large enough is reused, so a reset from 2000 rows to 100 keeps the 2000-row
  // cache. sequence_rows_, not the cache's size, is what limits step. Without full-attention
  // layers cache_ stays null.
  if (full_layers_ > 0 && (cache_ == nullptr || cache_->rows() < static_cast<uint64_t>(rows))) {
    // The old cache is released first, so that the device need not hold both at once.
    cache_.reset();
    cache_ = std::make_unique<Drama3KvCache>(backend_, full_layers_, config_.head_dim, config_.kv_heads,
                                             static_cast<uint64_t>(rows));
  }
  // A Gated DeltaNet layer reads its states even for the first row, so what the previous sequence
  // left there would leak into the new one. The attention cache is not cleared; its use is
  // governed by the position, which returns to 0.
  if (states_->buffer != nullptr) ggml_backend_buffer_clear(states_->buffer, 0);
  sequence_rows_ = rows;
  position_ = 0;
  // -1 marks that nothing is kept, which makes rewind refuse until the next keep_states.
  kept_rows_ = -1;
}

void Drama3TextModel::reserve(int64_t rows, int64_t prompt_rows) {
  if (prompt_rows < 1 || rows < prompt_rows) {
    throw std::invalid_argument("the text model reserves for a prompt within its sequence");
  }
  // build_attention uses cache_, so the cache must exist before the layer graph can be built,
  // though nothing is computed here.
  reset(rows);
  Graph embedding(drama3_graph_nodes);
  // Zeros serve as placeholder rows: graph sizes depend on the number of rows, and token 0 with
  // codes 0 passes the range checks of embed_rows.
  const std::vector<int32_t> zero_rows(static_cast<size_t>(prompt_rows * (config_.codebooks + 1)), 0);
  embedding.output(embed_rows(embedding, zero_rows, prompt_rows));
  // step never puts more than drama3_piece_rows rows in a graph, so the piece measured is capped
  // the same way and placed at the end of the prompt. For 600 prompt rows it has n = 512 rows
  // starting at position 88.
  const int64_t n = std::min(prompt_rows, drama3_piece_rows);
  Graph layers(drama3_graph_nodes);
  layers.output(build_layers(layers, layers.input_f32_2d(config_.hidden, n), prompt_rows - n, n));
  bool reserved = ggml_gallocr_reserve(allocator_, embedding.graph());
  if (reserved) {
    // The embedding is measured on the plain allocator in either case, because embed runs without
    // the scheduler. Only the layer graph follows the choice that step makes.
    reserved = scheduler_ != nullptr ? ggml_backend_sched_reserve(scheduler_, layers.graph())
                                     : ggml_gallocr_reserve(allocator_, layers.graph());
  }
  if (!reserved) {
    throw Error(ErrorCode::out_of_memory,
                std::string("cannot reserve the memory of the text model's graphs on ") + ggml_backend_name(backend_));
  }
  reset(rows);
}

ggml_tensor* Drama3TextModel::weight(int layer, const char* name) const {
  return file_.tensor(layer_prefix(layer) + name);
}

// Normalises each row by its root mean square and multiplies by the learned scale w. Nothing is
// subtracted and no bias is added.
ggml_tensor* Drama3TextModel::norm(Graph& graph, ggml_tensor* y, ggml_tensor* w) const {
  return ggml_mul(graph.context(), ggml_rms_norm(graph.context(), y, config_.eps), w);
}

// Each row has codebooks + 1 columns: the main token, the first code, then the further codes, of
// which the first `backbone` are read. Text and semantic rows go through the same graph: both
// results are computed for every row and a 0/1 factor per row picks one. Input is checked before
// the graph is extended, so bad ids throw instead of reaching ggml_get_rows.
ggml_tensor* Drama3TextModel::embed_rows(Graph& graph, std::span<const int32_t> rows, int64_t count) const {
  const int64_t columns = config_.codebooks + 1;
  if (count < 1 || static_cast<int64_t>(rows.size()) != count * columns) {
    throw std::invalid_argument("the text model embeds whole frames");
  }
  ggml_tensor* table = file_.tensor("token_embd");
  const int64_t vocabulary = table->ne[1];
  const int64_t b = config_.backbone;
  std::vector<int32_t> tokens(static_cast<size_t>(count));
  std::vector<float> semantic(static_cast<size_t>(count));
  std::vector<float> text(static_cast<size_t>(count));
  for (int64_t r = 0; r < count; ++r) {
    const int32_t token = rows[static_cast<size_t>(r * columns)];
    if (token < 0 || token >= vocabulary) throw std::invalid_argument("a frame's main token is outside the vocabulary");
    tokens[static_cast<size_t>(r)] = token;
    const bool is_semantic = token >= config_.semantic_start && token <= config_.semantic_end;
    semantic[static_cast<size_t>(r)] = is_semantic ? 1.0f : 0.0f;
    text[static_cast<size_t>(r)] = is_semantic ? 0.0f : 1.0f;
  }
  std::vector<int32_t> listed;
  listed.reserve(static_cast<size_t>(b * count));
  for (int64_t j = 1; j <= b; ++j) {
    for (int64_t r = 0; r < count; ++r) {
      // j starts at 1, so the codes come from columns 2 to b + 1, and b must be less than the
      // number of codebooks. They are checked in text rows too, since those are looked up as well
      // before being multiplied by 0.
      const int32_t code = rows[static_cast<size_t>(r * columns + j + 1)];
      if (code < 0 || code >= config_.codes) throw std::invalid_argument("a frame's code is outside its codebook");
      // The codebooks lie one after another in a single table, so code 4 of the second one, with
      // 16 codes each, is table row 20. The outer loop runs over codebooks, which puts the count
      // rows of one codebook next to each other for the views below.
      listed.push_back(static_cast<int32_t>(code + (j - 1) * config_.codes));
    }
  }
  ggml_context* ctx = graph.context();
  ggml_tensor* e = ggml_get_rows(ctx, table, graph.input_i32(tokens, count));
  // Without backbone codes the scale would be 1 / sqrt(1), so semantic and text rows alike are
  // just their token embeddings.
  if (b == 0) return e;
  ggml_tensor* g = ggml_get_rows(ctx, file_.tensor("ad.codebook_embd"), graph.input_i32(listed, b * count));
  ggml_tensor* sum = e;
  for (int64_t j = 0; j < b; ++j) {
    // Rows j * count to (j + 1) * count - 1 of g belong to codebook j, one for each input row in
    // order.
    sum = ggml_add(ctx, sum, ggml_view_2d(ctx, g, config_.hidden, count, g->nb[1], static_cast<size_t>(j * count) * g->nb[1]));
  }
  ggml_tensor* scaled = ggml_scale(ctx, sum, 1.0f / std::sqrt(static_cast<float>(b + 1)));
  // The factors have shape [1, count] and spread over the hidden dimension. One is 1 exactly where
  // the other is 0.
  return ggml_add(ctx, ggml_mul(ctx, e, graph.input_f32(text, 1, count)),
                  ggml_mul(ctx, scaled, graph.input_f32(semantic, 1, count)));
}

// Depends only on its arguments and the weights; it neither reads nor moves the sequence position,
// so it may be called between steps.
std::vector<float> Drama3TextModel::embed(std::span<const int32_t> rows, int64_t count) {
  Graph graph(drama3_graph_nodes);
  ggml_tensor* out = embed_rows(graph, rows, count);
  graph.output(out);
  graph.compute(backend_, allocator_);
  return tensor_floats(out);
}

// Expects a row as step returns it from a range that ends the model, with the output norm already
// applied. It takes one row at a time, so a caller slices the result of step.
std::vector<float> Drama3TextModel::head(std::span<const float> state) {
  if (static_cast<int64_t>(state.size()) != config_.hidden) {
    throw std::invalid_argument("the head takes the state of one row");
  }
  Graph graph(drama3_graph_nodes);
  ggml_tensor* logits = graph.mul_mat(file_.tensor("output"), graph.input_f32(state, config_.hidden, 1));
  graph.output(logits);
  graph.compute(backend_, allocator_);
  return tensor_floats(logits);
}

// Each layer adds two residuals: first attention or delta net, then the experts, each fed a
// normalised copy of x. The graph also holds writes to the layer states, so computing it advances
// them, while position_ is left to step.
ggml_tensor* Drama3TextModel::build_layers(Graph& graph, ggml_tensor* x, int64_t position, int64_t count) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  // One pair of positions and mask serves every attention layer. When the range has none, both
  // stay null and build_attention is not reached.
  if (full_layers_ > 0) {
    positions = drama3_positions(graph, position, count);
    mask = drama3_causal_mask(graph, static_cast<uint64_t>(position), count);
  }
  for (int i = first_layer_; i < end_layer_; ++i) {
    ggml_tensor* h = norm(graph, x, weight(i, "attn_norm"));
    ggml_tensor* m = config_.full_attention[static_cast<size_t>(i)]
                         ? build_attention(graph, i, h, position, positions, mask)
                         : build_delta_net(graph, i, h, count);
    ggml_tensor* x1 = ggml_add(ctx, x, m);
    ggml_tensor* f = build_experts(graph, i, norm(graph, x1, weight(i, "post_attn_norm")), count);
    x = ggml_add(ctx, x1, f);
  }
  // A range that stops early returns the raw hidden state, as the output norm belongs after the
  // model's last layer.
  if (ends_model_) x = norm(graph, x, file_.tensor("output_norm"));
  return x;
}

// Queries and keys are normalised per head before the rotation, values are not. The cache adds
// this piece's keys and values at `position` and attends over the sequence so far. A sigmoid gate
// computed from the same input then scales each value of the attended result before the output
// projection.
ggml_tensor* Drama3TextModel::build_attention(Graph& graph, int layer, ggml_tensor* h, int64_t position,
                                              ggml_tensor* positions, ggml_tensor* mask) const {
  ggml_context* ctx = graph.context();
  const Drama3TextConfig& c = config_;
  const int64_t n = h->ne[1];
  ggml_tensor* q = ggml_reshape_3d(ctx, graph.mul_mat(weight(layer, "attn_q"), h), c.head_dim, c.heads, n);
  ggml_tensor* k = ggml_reshape_3d(ctx, graph.mul_mat(weight(layer, "attn_k"), h), c.head_dim, c.kv_heads, n);
  ggml_tensor* v = ggml_reshape_3d(ctx, graph.mul_mat(weight(layer, "attn_v"), h), c.head_dim, c.kv_heads, n);
  ggml_tensor* gate = ggml_sigmoid(ctx, graph.mul_mat(weight(layer, "attn_gate"), h));
  auto rope = [&](ggml_tensor* y) {
    // Only the first rotary_dim values of each head are rotated; the rest pass through unchanged.
    return ggml_rope_ext(ctx, y, positions, nullptr, c.rotary_dim, GGML_ROPE_TYPE_NEOX, 0, c.theta, 1.0f, 0.0f, 1.0f,
                         0.0f, 0.0f);
  };
  q = rope(norm(graph, q, weight(layer, "attn_q_norm")));
  k = rope(norm(graph, k, weight(layer, "attn_k_norm")));
  ggml_tensor* attended =
      cache_->attend(graph, slots_[static_cast<size_t>(layer)], q, k, v, static_cast<uint64_t>(position), mask);
  return graph.mul_mat(weight(layer, "attn_output"), ggml_mul(ctx, attended, gate));
}

// Projects the rows to queries, keys and values, convolves them over time, and runs the gated
// delta rule from the stored recurrent state. Both layer states are read and then replaced within
// the graph, so the next piece continues exactly after this one.
ggml_tensor* Drama3TextModel::build_delta_net(Graph& graph, int layer, ggml_tensor* h, int64_t count) const {
  ggml_context* ctx = graph.context();
  const Drama3TextConfig& c = config_;
  const int32_t slot = slots_[static_cast<size_t>(layer)];
  ggml_tensor* state = states_->recurrent[static_cast<size_t>(slot)];
  ggml_tensor* conv_state = states_->convolution[static_cast<size_t>(slot)];
  const int64_t kd = int64_t{c.key_dim} * c.key_heads;
  const int64_t vd = int64_t{c.value_dim} * c.value_heads;
  const int64_t channels = 2 * kd + vd;
  const int64_t taps = c.kernel - 1;

  ggml_tensor* mixed = graph.mul_mat(weight(layer, "ssm_in_qkv"), h);
  // Time moves to the first dimension, where the stored inputs can be put in front and where the
  // convolution runs. ggml_cont is needed because a transpose is only a view with swapped strides.
  ggml_tensor* across = ggml_cont(ctx, ggml_transpose(ctx, mixed));
  ggml_tensor* joined = ggml_concat(ctx, conv_state, across, 0);
  // Skipping `count` columns leaves the last `taps` inputs. This holds for short pieces too: with
  // 3 taps and a single new row, joined has 4 columns and the slice keeps two old inputs and the
  // new one.
  graph.store(ggml_view_2d(ctx, joined, taps, channels, joined->nb[1], static_cast<size_t>(count) * sizeof(float)),
              conv_state);
  ggml_tensor* y = ggml_silu(
      ctx, ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, joined, taps + count, channels, 1), weight(layer, "ssm_conv1d")));
  y = ggml_reshape_2d(ctx, y, channels, count);

  const size_t f = sizeof(float);
  // Each row of y holds the queries, then the keys at kd, then the values at 2 * kd, as the view
  // offsets show.
  ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, y, c.key_dim, c.key_heads, count, c.key_dim * f, y->nb[1], 0));
  ggml_tensor* k =
      ggml_cont(ctx, ggml_view_3d(ctx, y, c.key_dim, c.key_heads, count, c.key_dim * f, y->nb[1], kd * f));
  ggml_tensor* v =
      ggml_cont(ctx, ggml_view_3d(ctx, y, c.value_dim, c.value_heads, count, c.value_dim * f, y->nb[1], 2 * kd * f));
  const float width = static_cast<float>(c.key_dim);
  // Scales a vector to length 1. The root mean square is the length divided by sqrt(width), so
  // dividing by sqrt(width) afterwards leaves z / length: (3, 4, 0, 0) has a root mean square of
  // 2.5, becomes (1.2, 1.6, 0, 0), then (0.6, 0.8, 0, 0). Dividing the epsilon by width makes it
  // 1e-6 on the sum of squares, which keeps a zero vector finite.
  auto unit = [&](ggml_tensor* z) { return ggml_scale(ctx, ggml_rms_norm(ctx, z, 1e-6f / width), 1.0f / std::sqrt(width)); };
  q = unit(q);
  k = unit(k);
  const int64_t repeats = c.value_heads / c.key_heads;
  if (repeats > 1) {
    // Repeats each key head for neighbouring value heads. With 2 key heads and 4 value heads the
    // order becomes 0, 0, 1, 1; the extra dimension of size 1 is what keeps the copies adjacent.
    auto widen = [&](ggml_tensor* z) {
      z = ggml_reshape_4d(ctx, z, c.key_dim, 1, c.key_heads, count);
      z = ggml_repeat_4d(ctx, z, c.key_dim, repeats, c.key_heads, count);
      return ggml_reshape_3d(ctx, z, c.key_dim, c.value_heads, count);
    };
    q = widen(q);
    k = widen(k);
  }
  ggml_tensor* beta =
      ggml_reshape_3d(ctx, ggml_sigmoid(ctx, graph.mul_mat(weight(layer, "ssm_in_b"), h)), 1, c.value_heads, count);
  ggml_tensor* decay = ggml_softplus(ctx, ggml_add(ctx, graph.mul_mat(weight(layer, "ssm_in_a"), h), weight(layer, "ssm_dt_bias")));
  // softplus and exp are both positive, so the product is negative: the logarithm of a decay
  // factor below 1.
  decay = ggml_mul(ctx, decay, ggml_scale(ctx, ggml_exp(ctx, weight(layer, "ssm_a_log")), -1.0f));
  decay = ggml_reshape_3d(ctx, decay, 1, c.value_heads, count);

  ggml_tensor* r = ggml_gated_delta_net(ctx, q, k, v, decay, beta, state, 1);
  // The operation returns one tensor with the outputs of the rows first and the new state behind
  // them. The state therefore starts after vd * count floats.
  ggml_tensor* o = ggml_view_3d(ctx, r, c.value_dim, c.value_heads, count, c.value_dim * f, vd * f, 0);
  graph.store(ggml_view_3d(ctx, r, c.key_dim, c.value_dim, c.value_heads, state->nb[1], state->nb[2],
                           static_cast<size_t>(vd * count) * f),
              state);
  ggml_tensor* z = ggml_reshape_3d(ctx, ggml_silu(ctx, graph.mul_mat(weight(layer, "ssm_in_z"), h)), c.value_dim,
                                   c.value_heads, count);
  ggml_tensor* gated = ggml_mul(ctx, norm(graph, ggml_cont(ctx, o), weight(layer, "ssm_norm")), z);
  return graph.mul_mat(weight(layer, "ssm_out"), ggml_reshape_2d(ctx, gated, vd, count));
}

// Routes each row to its most probable experts, adds their weighted outputs, then adds the shared
// expert scaled by its own sigmoid gate.
ggml_tensor* Drama3TextModel::build_experts(Graph& graph, int layer, ggml_tensor* h, int64_t count) const {
  ggml_context* ctx = graph.context();
  const Drama3TextConfig& c = config_;
  const int64_t chosen_count = c.experts_per_token;
  ggml_tensor* logits = graph.mul_mat(weight(layer, "ffn_gate_inp"), h);
  ggml_tensor* p = ggml_soft_max(ctx, logits);
  ggml_tensor* chosen = ggml_top_k(ctx, p, static_cast<int>(chosen_count));
  // The reshape makes each probability a row of length 1, so ggml_get_rows can pick them by expert
  // index. The weights come out in the order of `chosen`, which the products with d below rely on.
  ggml_tensor* w = ggml_get_rows(ctx, ggml_reshape_3d(ctx, p, 1, c.experts, count), chosen);
  if (c.renormalise) {
    ggml_tensor* flat = ggml_reshape_2d(ctx, w, chosen_count, count);
    // Makes the chosen weights of a row sum to 1: 0.5 and 0.3 become 0.625 and 0.375.
    w = ggml_reshape_3d(ctx, ggml_div(ctx, flat, ggml_sum_rows(ctx, flat)), 1, chosen_count, count);
  }
  // The middle dimension of 1 offers the same input row to each chosen expert. The down projection
  // instead gets one input per expert, because up and gate already differ.
  ggml_tensor* hr = ggml_reshape_3d(ctx, h, c.hidden, 1, count);
  ggml_tensor* up = ggml_mul_mat_id(ctx, weight(layer, "ffn_up_exps"), hr, chosen);
  ggml_tensor* gate = ggml_mul_mat_id(ctx, weight(layer, "ffn_gate_exps"), hr, chosen);
  ggml_tensor* d = ggml_mul_mat_id(ctx, weight(layer, "ffn_down_exps"), ggml_mul(ctx, ggml_silu(ctx, gate), up), chosen);
  d = ggml_mul(ctx, d, w);
  ggml_tensor* routed = nullptr;
  for (int64_t j = 0; j < chosen_count; ++j) {
    // d is [hidden, chosen_count, count]. Stepping by nb[2] and starting at j * nb[1] selects the
    // j-th choice of every row, which may be a different expert from row to row.
    ggml_tensor* part = ggml_view_2d(ctx, d, c.hidden, count, d->nb[2], static_cast<size_t>(j) * d->nb[1]);
    routed = routed == nullptr ? part : ggml_add(ctx, routed, part);
  }
  // With a single expert the loop adds nothing and routed is still a view into d; this gives it a
  // tensor of its own.
  if (chosen_count == 1) routed = ggml_cont(ctx, routed);
  ggml_tensor* shared = graph.mul_mat(
      weight(layer, "ffn_down_shexp"),
      ggml_mul(ctx, ggml_silu(ctx, graph.mul_mat(weight(layer, "ffn_gate_shexp"), h)),
               graph.mul_mat(weight(layer, "ffn_up_shexp"), h)));
  ggml_tensor* shared_gate = ggml_sigmoid(ctx, graph.mul_mat(weight(layer, "ffn_gate_inp_shexp"), h));
  return ggml_add(ctx, routed, ggml_mul(ctx, shared, shared_gate));
}

// Both checks come before the first piece, so a refused call leaves the position and the states as
// they were. Longer inputs are cut up: 1000 rows run as 512 and 488, and the results are joined in
// row order.
std::vector<float> Drama3TextModel::step(std::span<const float> inputs, int64_t count) {
  if (count < 1 || static_cast<int64_t>(inputs.size()) != count * config_.hidden) {
    throw std::invalid_argument("the text model takes an input of each row");
  }
  if (position_ + count > sequence_rows_) {
    throw std::invalid_argument("the text model's rows outgrow the sequence it was started for");
  }
  std::vector<float> result;
  result.reserve(inputs.size());
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(drama3_piece_rows, count - done);
    Graph graph(drama3_graph_nodes);
    ggml_tensor* x = graph.input_f32(inputs.subspan(static_cast<size_t>(done * config_.hidden),
                                                    static_cast<size_t>(n * config_.hidden)),
                                     config_.hidden, n);
    ggml_tensor* out = build_layers(graph, x, position_, n);
    graph.output(out);
    if (scheduler_ != nullptr) {
      compute_split_graph(graph, scheduler_);
    } else {
      graph.compute(backend_, allocator_);
    }
    const std::vector<float> piece = tensor_floats(out);
    result.insert(result.end(), piece.begin(), piece.end());
    // The next piece builds its positions, mask and cache rows from position_, so it must move
    // before the loop repeats and only once this piece has been computed.
    position_ += n;
    done += n;
  }
  return result;
}

// at() throws std::out_of_range for a slot that does not exist; a negative one becomes a huge
// index and is caught as well.
std::vector<float> Drama3TextModel::recurrent_state(int32_t slot) const {
  return tensor_floats(states_->recurrent.at(static_cast<size_t>(slot)));
}

std::vector<float> Drama3TextModel::convolution_state(int32_t slot) const {
  return tensor_floats(states_->convolution.at(static_cast<size_t>(slot)));
}

// Each step overwrites the recurrent and convolution states, so returning to an earlier row needs
// a copy. The attention cache needs none, as its entries are placed by position. A later call
// replaces what was kept before.
void Drama3TextModel::keep_states() {
  for (size_t i = 0; i < states_->recurrent.size(); ++i) {
    ggml_backend_tensor_copy(states_->recurrent[i], kept_->recurrent[i]);
    ggml_backend_tensor_copy(states_->convolution[i], kept_->convolution[i]);
  }
  kept_rows_ = position_;
}

void Drama3TextModel::rewind(int64_t rows) {
  // The first test matters for rows = -1, which would otherwise equal the marker for nothing kept.
  if (kept_rows_ < 0 || rows != kept_rows_) {
    throw std::invalid_argument("the text model rewinds only to the rows whose states it kept");
  }
  for (size_t i = 0; i < states_->recurrent.size(); ++i) {
    ggml_backend_tensor_copy(kept_->recurrent[i], states_->recurrent[i]);
    ggml_backend_tensor_copy(kept_->convolution[i], states_->convolution[i]);
  }
  // kept_rows_ stays set, so the same point can be returned to again and again until a reset.
  position_ = rows;
}

}  // namespace speech
