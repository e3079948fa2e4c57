/*
 * Fills in a frame's codes one codebook after another, from a state per row and the codes already
 * known. Prefill and the per-frame step build the same layers over one key/value cache, and
 * `position_` counts the rows that cache holds. `reset` or `reserve` must come first, since both
 * prefill and step refuse to run without a cache; after that each advances the position, and
 * `rewind` moves it back. A row is laid out as its token followed by one code per codebook, so
 * code c sits in column c + 1.
 */
#include "speech/tts/drama3/drama3_audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "speech/core/error.h"

namespace speech {
namespace {

// The most rows one prefill graph takes. `reserve` measures with the same bound, so the two must
// change together.
constexpr int64_t piece_rows = 512;

const char* const prefill_sizes = "the audio decoder's prefill takes a state of each row and the frames of the rows and the one after";
const char* const outgrown = "the audio decoder's rows outgrow the sequence it was started for";

}  // namespace

Drama3AudioDecoder::Drama3AudioDecoder(const ModelFile& model, ggml_backend_t backend)
    : backend_(backend),
      model_(model),
      allocator_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))),
      dim_(model.get_size("drama3.audio_decoder.dim")),
      n_head_(model.get_size("drama3.audio_decoder.n_head")),
      n_local_heads_(model.get_size("drama3.audio_decoder.n_local_heads")),
      head_dim_(model.get_size("drama3.audio_decoder.head_dim")),
      rotary_dim_(model.get_size("drama3.audio_decoder.rotary_dim")),
      num_codebooks_(model.get_count("drama3.audio_decoder.num_codebooks")),
      vocab_size_(model.get_size("drama3.audio_decoder.vocab_size")),
      shared_layers_(model.get_count("drama3.audio_decoder.shared_enrichment_layers")),
      vq_backbone_codebooks_(static_cast<int32_t>(model.get_u32("drama3.audio_decoder.vq_backbone_codebooks"))),
      norm_eps_(model.get_f32("drama3.audio_decoder.norm_eps")),
      rope_base_(model.get_f32("drama3.audio_decoder.rope_base")),
      semantic_start_(static_cast<int32_t>(model.get_u32("drama3.semantic_start_token_id"))),
      semantic_end_(static_cast<int32_t>(model.get_u32("drama3.semantic_end_token_id"))) {
  if (!allocator_) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator for the audio decoder");
}

Drama3AudioDecoder::~Drama3AudioDecoder() = default;

// Shared layers come first and the rest are numbered from 0 again: with 2 shared layers, layer 1
// is "ad.shared.1." and layer 2 is "ad.layer.0.".
std::string Drama3AudioDecoder::layer_prefix(int32_t layer) const {
  if (layer < shared_layers_) return "ad.shared." + std::to_string(layer) + ".";
  return "ad.layer." + std::to_string(layer - shared_layers_) + ".";
}

// Both ends of the range count as semantic.
bool Drama3AudioDecoder::is_semantic(int32_t token) const noexcept {
  // The ids are compared as the file's unsigned numbers.
  const auto t = static_cast<uint32_t>(token);
  return t >= static_cast<uint32_t>(semantic_start_) && t <= static_cast<uint32_t>(semantic_end_);
}

// Keeps an id inside a layer's embedding table: a negative code becomes 0, one past the end
// becomes the last. The codes summed in `run_inputs` are rejected instead.
int32_t Drama3AudioDecoder::clamp_code(int32_t code) const noexcept { return std::clamp(code, 0, vocab_size_ - 1); }

// The norm runs over the first dimension, so on queries and keys already reshaped by head it works
// on each head by itself.
ggml_tensor* Drama3AudioDecoder::norm(Graph& graph, ggml_tensor* x, const std::string& prefix, const char* name) const {
  return ggml_mul(graph.context(), ggml_rms_norm(graph.context(), x, norm_eps_), model_.tensor(prefix + name));
}

// Gathers what the layers of one graph share. `semantic` holds a 1 or 0 per row that scales each
// layer's code embedding; `with_sum` is needed only by a graph that contains layer 0, the one
// layer that adds the sum.
Drama3AudioDecoder::RunInputs Drama3AudioDecoder::run_inputs(Graph& graph, std::span<const int32_t> rows, int64_t n,
                                                             const std::vector<float>& semantic, bool with_sum) const {
  RunInputs in;
  in.start = position_;
  in.n = n;
  in.positions = drama3_positions(graph, position_, n);
  in.mask = drama3_causal_mask(graph, static_cast<uint64_t>(position_), n);
  in.semantic_mask = graph.input_f32(semantic, 1, n);
  if (!with_sum) return in;
  const size_t width = static_cast<size_t>(num_codebooks_) + 1;
  std::vector<float> speech(static_cast<size_t>(n));
  // This looks at the row's own token, while the prefill's `semantic` looks at the token of the
  // row after, so the two masks can differ for the same row.
  for (int64_t r = 0; r < n; ++r) speech[static_cast<size_t>(r)] = is_semantic(rows[static_cast<size_t>(r) * width]) ? 1.0f : 0.0f;
  std::vector<int32_t> ids;
  int32_t summed = 0;
  for (int32_t c = vq_backbone_codebooks_ + 1; c < num_codebooks_; ++c, ++summed) {
    for (int64_t r = 0; r < n; ++r) {
      const int32_t code = rows[static_cast<size_t>(r) * width + static_cast<size_t>(c) + 1];
      // Checked for every row, even one whose sum is zeroed below, because an id too large would
      // read another codebook's part of the shared table.
      if (code < 0 || code >= vocab_size_) throw std::invalid_argument("a frame's code is outside its codebook");
      // The table holds the codebooks end to end, starting with codebook 1: with a vocabulary of
      // 1024, code 5 of codebook 2 is id 1029.
      ids.push_back((c - 1) * vocab_size_ + code);
    }
  }
  // With no codebooks left to sum, `codebook_sum` stays null and layer 0 goes without it.
  if (summed == 0) return in;
  ggml_context* ctx = graph.context();
  ggml_tensor* all = ggml_get_rows(ctx, model_.tensor("ad.codebook_embd"),
                                   graph.input_i32(ids, static_cast<int64_t>(ids.size())));
  ggml_tensor* sum = nullptr;
  for (int32_t j = 0; j < summed; ++j) {
    // The ids were pushed codebook by codebook, n at a time, so view j starts at row j * n: with n
    // = 3, the second codebook begins at row 3.
    ggml_tensor* view = ggml_view_2d(ctx, all, dim_, n, all->nb[1], static_cast<size_t>(j * n) * all->nb[1]);
    sum = sum == nullptr ? view : ggml_add(ctx, sum, view);
  }
  in.codebook_sum = ggml_mul(ctx, sum, graph.input_f32(speech, 1, n));
  return in;
}

// Joins the code's embedding with the state from the layer before, each normed first, projects the
// pair, then runs gated attention and a feed-forward block. The attention goes through the cache's
// entry for this layer at `in.start`, so rows must be run in order.
ggml_tensor* Drama3AudioDecoder::build_layer(Graph& graph, int32_t layer, ggml_tensor* h, ggml_tensor* ids,
                                             const RunInputs& in) const {
  ggml_context* ctx = graph.context();
  const std::string p = layer_prefix(layer);
  const int64_t n = in.n;
  ggml_tensor* e = ggml_mul(ctx, ggml_get_rows(ctx, model_.tensor(p + "embd"), ids), in.semantic_mask);
  if (layer == 0 && in.codebook_sum != nullptr) e = ggml_add(ctx, e, in.codebook_sum);
  ggml_tensor* x = ggml_concat(ctx, norm(graph, e, p, "enorm"), norm(graph, h, p, "hnorm"), 0);
  ggml_tensor* l = graph.mul_mat(model_.tensor(p + "eh_proj"), x);
  ggml_tensor* a = norm(graph, l, p, "attn_norm");
  ggml_tensor* q = ggml_reshape_3d(ctx, graph.mul_mat(model_.tensor(p + "attn_q"), a), head_dim_, n_head_, n);
  ggml_tensor* k = ggml_reshape_3d(ctx, graph.mul_mat(model_.tensor(p + "attn_k"), a), head_dim_, n_local_heads_, n);
  ggml_tensor* v = ggml_reshape_3d(ctx, graph.mul_mat(model_.tensor(p + "attn_v"), a), head_dim_, n_local_heads_, n);
  // The gate comes from the same normed input as the queries and scales the attention's output
  // before its projection.
  ggml_tensor* g = ggml_sigmoid(ctx, graph.mul_mat(model_.tensor(p + "attn_gate"), a));
  q = norm(graph, q, p, "attn_q_norm");
  k = norm(graph, k, p, "attn_k_norm");
  q = ggml_rope_ext(ctx, q, in.positions, nullptr, rotary_dim_, 0, 0, rope_base_, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  k = ggml_rope_ext(ctx, k, in.positions, nullptr, rotary_dim_, 0, 0, rope_base_, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  ggml_tensor* o = cache_->attend(graph, layer, q, k, v, static_cast<uint64_t>(in.start), in.mask);
  x = ggml_add(ctx, l, graph.mul_mat(model_.tensor(p + "attn_output"), ggml_mul(ctx, o, g)));
  ggml_tensor* f = norm(graph, x, p, "ffn_norm");
  ggml_tensor* gate = ggml_silu(ctx, graph.mul_mat(model_.tensor(p + "ffn_gate"), f));
  ggml_tensor* up = graph.mul_mat(model_.tensor(p + "ffn_up"), f);
  x = ggml_add(ctx, x, graph.mul_mat(model_.tensor(p + "ffn_down"), ggml_mul(ctx, gate, up)));
  return norm(graph, x, p, "final_norm");
}

// Row r is paired with the codes of row r + 1, the frame it leads to, so `rows` must hold n + 1
// rows.
ggml_tensor* Drama3AudioDecoder::build_prefill(Graph& graph, ggml_tensor* h, std::span<const int32_t> rows,
                                               int64_t n) const {
  const size_t width = static_cast<size_t>(num_codebooks_) + 1;
  std::vector<float> semantic(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    semantic[static_cast<size_t>(r)] = is_semantic(rows[static_cast<size_t>(r + 1) * width]) ? 1.0f : 0.0f;
  }
  const RunInputs in = run_inputs(graph, rows, n, semantic, true);
  for (int32_t i = 0; i < layer_count(); ++i) {
    // Matches the step's order: with 2 shared layers, layers 0, 1 and 2 take codebook 0 and layer
    // 3 takes codebook 1.
    const int32_t codebook = i < shared_layers_ ? 0 : i - shared_layers_;
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
      ids[static_cast<size_t>(r)] = clamp_code(rows[static_cast<size_t>(r + 1) * width + static_cast<size_t>(codebook) + 1]);
    }
    h = build_layer(graph, i, h, graph.input_i32(ids, n), in);
  }
  graph.output(h);
  return h;
}

void Drama3AudioDecoder::reset(int64_t rows) {
  if (cache_ == nullptr || cache_->rows() < static_cast<uint64_t>(rows)) {
    // The old cache is freed before the larger one is made, so both are never held at once. If
    // making it fails the cache stays null, which the later calls reject.
    cache_.reset();
    cache_ = std::make_unique<Drama3KvCache>(backend_, layer_count(), head_dim_, n_local_heads_, static_cast<uint64_t>(rows));
  }
  position_ = 0;
}

// Only the count moves; the cached rows past it stay until new ones are written over them.
void Drama3AudioDecoder::rewind(int64_t position) {
  if (cache_ == nullptr || position < 0 || position_ < position) {
    throw std::invalid_argument("the audio decoder rewinds only to rows it has run");
  }
  position_ = position;
}

void Drama3AudioDecoder::reserve(int64_t rows, int64_t prompt_rows) {
  if (prompt_rows < 2 || rows < prompt_rows) throw std::invalid_argument("the audio decoder reserves for a prompt within its sequence");
  reset(rows);
  const int64_t m = std::min(prompt_rows - 1, piece_rows);
  // Places a full piece at the prompt's end, so the graph has both the most rows and the furthest
  // position: a prompt of 1300 rows gives m = 512 starting at 787. Nothing is computed; the graph
  // is only measured.
  position_ = prompt_rows - 1 - m;
  Graph graph(32768);
  const std::vector<float> states(static_cast<size_t>(m * dim_), 0.0f);
  const std::vector<int32_t> zeros(static_cast<size_t>((m + 1) * (num_codebooks_ + 1)), 0);
  try {
    build_prefill(graph, graph.input_f32(states, dim_, m), zeros, m);
  } catch (...) {
    position_ = 0;
    throw;
  }
  position_ = 0;
  if (!ggml_gallocr_reserve(allocator_.get(), graph.graph())) {
    throw Error(ErrorCode::out_of_memory,
                std::string("cannot reserve the memory of the audio decoder's graphs on ") + ggml_backend_name(backend_));
  }
  reset(rows);
}

// `rows` has one row more than `states`, as the last state still needs the frame after it.
void Drama3AudioDecoder::prefill(std::span<const float> states, std::span<const int32_t> rows, int64_t count) {
  const size_t width = static_cast<size_t>(num_codebooks_) + 1;
  if (count < 1 || states.size() != static_cast<size_t>(count) * static_cast<size_t>(dim_) ||
      rows.size() != static_cast<size_t>(count + 1) * width) {
    throw std::invalid_argument(prefill_sizes);
  }
  if (cache_ == nullptr || static_cast<uint64_t>(position_ + count) > cache_->rows()) throw std::invalid_argument(outgrown);
  for (int64_t o = 0; o < count; o += piece_rows) {
    const int64_t p = std::min(piece_rows, count - o);
    Graph graph(32768);
    ggml_tensor* h = graph.input_f32(states.subspan(static_cast<size_t>(o * dim_), static_cast<size_t>(p * dim_)), dim_, p);
    // Neighbouring pieces share a row: a count of 600 reads rows 0 to 512, then 512 to 600.
    build_prefill(graph, h, rows.subspan(static_cast<size_t>(o) * width, static_cast<size_t>(p + 1) * width), p);
    graph.compute(backend_, allocator_.get());
    // Moved only once the piece is computed, so a failure leaves the position at the end of the
    // last finished piece.
    position_ += p;
  }
}

// Code 0 follows from the token, and each later code is drawn from logits that depend on the one
// before, so every code needs a graph of its own. All of them run at the same position, each on
// layers the others don't touch.
void Drama3AudioDecoder::draw_frame(std::vector<int32_t>& codes, std::span<const float> state,
                                    std::span<const int32_t> row, int32_t token, const DrawCode& draw) {
  if (state.size() != static_cast<size_t>(dim_) || row.size() != static_cast<size_t>(num_codebooks_) + 1) {
    throw std::invalid_argument("the audio decoder's step takes the state and the frame of one row");
  }
  if (cache_ == nullptr || static_cast<uint64_t>(position_ + 1) > cache_->rows()) throw std::invalid_argument(outgrown);
  const std::vector<float> semantic = {is_semantic(token) ? 1.0f : 0.0f};
  // Widened to 64 bits so a token below the start goes negative and clamps to 0 instead of
  // wrapping: with a start of 100, token 103 gives 3 and token 90 gives 0.
  const int64_t offset = int64_t{static_cast<uint32_t>(token)} - int64_t{static_cast<uint32_t>(semantic_start_)};
  std::vector<int32_t> drawn = {static_cast<int32_t>(std::clamp<int64_t>(offset, 0, vocab_size_ - 1))};
  std::vector<float> h_values(state.begin(), state.end());
  for (int32_t k = 0; k + 1 < num_codebooks_; ++k) {
    Graph graph(32768);
    const RunInputs in = run_inputs(graph, row, 1, semantic, k == 0);
    ggml_tensor* h = graph.input_f32(h_values, dim_, 1);
    // The first pass runs the shared layers and the one after them, later passes a single layer:
    // with 2 shared layers and 4 codebooks, the passes run layers 0 to 2, then 3, then 4.
    const int32_t first = k == 0 ? 0 : shared_layers_ + k;
    const int32_t last = shared_layers_ + k;
    for (int32_t i = first; i <= last; ++i) {
      const int32_t id = clamp_code(drawn.back());
      h = build_layer(graph, i, h, graph.input_i32(std::span<const int32_t>(&id, 1), 1), in);
    }
    ggml_tensor* logits = graph.mul_mat(model_.tensor("ad.head." + std::to_string(k)), h);
    graph.output(h);
    graph.output(logits);
    graph.compute(backend_, allocator_.get());
    // The state is copied out because the next pass builds a new graph and feeds it in as input.
    h_values = tensor_floats(h);
    const std::vector<float> values = tensor_floats(logits);
    drawn.push_back(draw(k + 1, values));
  }
  // Position and `codes` change only after the last draw, so a draw that throws leaves both as
  // they were.
  position_ += 1;
  codes = std::move(drawn);
}

}  // namespace speech
