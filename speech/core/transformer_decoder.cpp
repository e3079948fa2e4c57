/*
 * Runs a transformer decoder with ggml, one key/value cache row per position. start_sequence fixes
 * how many positions a sequence may take and sizes the cache; feed, feed_token, feed_step and
 * run_tokens then append rows, while run_frames starts a sequence of its own and computes all its
 * steps in one graph. They all build their layers with build_layers, which writes new rows into
 * the cache and attends over it. The shared state is position_, the count of rows that hold valid
 * keys and values: it advances after a graph has computed, so rows beyond it are never relied on.
 * Kept graphs point into the cache tensors, so resizing the cache drops them.
 */
#include "speech/core/transformer_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"

namespace speech {

// One key and one value tensor per layer, all in one backend buffer. Keys lie as [key/value width,
// positions]. Values lie the same way for flash attention, but transposed as [positions, key/value
// width] for the two matrix products, so that one channel's history is contiguous there. Code that
// touches v must follow the attention method.
struct KvCache {
  ggml_context* context = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> k;
  std::vector<ggml_tensor*> v;
  int64_t positions = 0;

  // The context holds just the tensors' descriptions, their data being in the buffer. Either may
  // still be null when resize_cache throws halfway, hence the two checks.
  ~KvCache() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (context != nullptr) ggml_free(context);
  }
};

// A graph for one row, kept from step to step so that only its inputs are refilled. It fits as
// long as the source, the head and the padded length stay the same, which run_step checks, and the
// cache is not replaced, which resize_cache ensures by dropping it.
struct StepGraph {
  std::unique_ptr<Graph> graph;
  AllocatorPtr allocator;
  const void* source = nullptr;  // the embedding table or the step row
  ggml_tensor* head = nullptr;
  int64_t length = 0;
  ggml_tensor* token = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  // Stays null with flash attention, whose value cache takes whole rows at `positions`.
  ggml_tensor* value_slots = nullptr;
  ggml_tensor* hidden = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* pick = nullptr;
};

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// Rounds up to a multiple, for values that are not negative: 300 to a multiple of 64 gives 363 /
// 64 = 5, so 320, while 64 stays 64 and 0 stays 0.
int64_t pad_to(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

const char* method_name(AttentionMethod method) {
  return method == AttentionMethod::flash_attention ? "flash attention" : "two matrix products";
}

// Static because add_decoder_specs hands out its address in the specs, which outlive that call.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}

AllocatorPtr new_allocator(ggml_backend_t backend) {
  return AllocatorPtr(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
}

// One row's attention over the cached positions up to its own, as one node of the CPU graph:
// the two products and the softmax between them would be three nodes, each a wait for every
// thread, and the kept step graph would attend over its padded length. Sources: the row's
// queries [head, heads, 1], the key cache [key/value width, positions], the transposed value
// cache [positions, key/value width] and the row's positions (the last is the row's own); with
// the row's keys and values [key/value width, 1] besides, the node first turns the queries and
// keys by RoPE at the row's position and writes the keys and values into the caches there,
// which saves four more nodes. Each thread takes whole key/value heads
// (it writes and reads only their channels); keys, scores and values are summed in f32.
void attend_one_row(ggml_tensor* dst, int ith, int nth, void* data) {
  // Points at the decoder's own config_, given when the node was built, so a graph with this node
  // must not run after its decoder is gone.
  const DecoderConfig& c = *static_cast<const DecoderConfig*>(data);
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* at = dst->src[3];
  // The length comes from the position input as the graph runs, not from a tensor shape. A row at
  // position 9 gives 10, so a kept graph padded to 64 still attends over just 10 rows here and
  // needs no mask.
  const int64_t length = static_cast<const int32_t*>(at->data)[at->ne[0] - 1] + 1;
  const int64_t d = c.head_dim;
  // How many query heads share one key/value head: 16 query heads over 8 key/value heads give 2,
  // so head g serves query heads 2g and 2g + 1.
  const int64_t group = c.num_attention_heads / c.num_key_value_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const ggml_vec_dot_t dot = ggml_get_type_traits_cpu(GGML_TYPE_F32)->vec_dot;
  // Kept per thread to spare an allocation at every node. They must be resized to this call's
  // exact length, since the softmax loops below walk all of `scores`: leftovers from a longer call
  // would count in the sum.
  thread_local std::vector<float> keys, values, scores;
  keys.resize(static_cast<size_t>(length * d));
  values.resize(static_cast<size_t>(length * d));
  scores.resize(static_cast<size_t>(length));
  auto to_f32 = [](const ggml_tensor* t, const char* from, float* into, int64_t n) {
    if (t->type == GGML_TYPE_F16) {
      ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(from), into, n);
    } else {
      std::memcpy(into, from, static_cast<size_t>(n) * sizeof(float));
    }
  };
  // Taken from the key cache and used for the value cache too: resize_cache gives both the same
  // type.
  const size_t element = ggml_element_size(k);
  const ggml_tensor* new_k = dst->src[4];
  const ggml_tensor* new_v = dst->src[5];
  auto store = [](const ggml_tensor* t, const float* from, char* into) {
    if (t->type == GGML_TYPE_F16) {
      ggml_cpu_fp32_to_fp16(from, reinterpret_cast<ggml_fp16_t*>(into), 1);
    } else {
      std::memcpy(into, from, sizeof(float));
    }
  };
  // NEOX RoPE as the graph's rope node turns a row: channel i with channel i + d/2, by the angle
  // position x theta^(-2i/d), the angles stepped by repeated products.
  thread_local std::vector<float> angles, key, turned;
  const int64_t half = d / 2;
  // With four sources the graph's rope nodes have already turned the queries and stored the turned
  // keys, so turning again here would apply the position twice.
  if (new_k != nullptr) {
    angles.resize(static_cast<size_t>(d));
    key.resize(static_cast<size_t>(d));
    turned.resize(static_cast<size_t>(d));
    // With d = 4 and theta = 10000 the step is 10000^(-0.5) = 0.01, so a row at position 3 turns
    // its two channel pairs by 3 and 0.03 radians.
    const float step = std::pow(c.rope_theta, -2.0f / static_cast<float>(d));
    auto angle = static_cast<float>(length - 1);
    for (int64_t i = 0; i < half; ++i) {
      angles[static_cast<size_t>(2 * i)] = std::cos(angle);
      angles[static_cast<size_t>(2 * i + 1)] = std::sin(angle);
      angle *= step;
    }
  }
  // Rotates each pair (i, i + half) by its angle. Queries and new keys must both pass through it,
  // as their dot product then depends on the distance between their positions.
  auto turn = [&](const float* from, std::vector<float>& into) {
    for (int64_t i = 0; i < half; ++i) {
      const float cosine = angles[static_cast<size_t>(2 * i)];
      const float sine = angles[static_cast<size_t>(2 * i + 1)];
      const float x0 = from[i];
      const float x1 = from[i + half];
      into[static_cast<size_t>(i)] = x0 * cosine - x1 * sine;
      into[static_cast<size_t>(i + half)] = x0 * sine + x1 * cosine;
    }
  };
  // Heads are dealt out in strides: with 8 key/value heads and 3 threads, thread 0 takes 0, 3 and
  // 6, thread 1 takes 1, 4 and 7, thread 2 takes 2 and 5. Threads beyond the number of heads do
  // nothing. As a head's channels belong to one thread, it can read back what it has just written
  // without waiting for the others.
  for (int64_t g = ith; g < c.num_key_value_heads; g += nth) {
    if (new_k != nullptr) {
      // The row's own keys and values go into the cache before the loops below read it, because
      // `length` includes this row: it attends to itself as well.
      const int64_t at_position = length - 1;
      turn(static_cast<const float*>(new_k->data) + g * d, key);
      const float* k_from = key.data();
      char* k_into = static_cast<char*>(k->data) + at_position * k->nb[1] + static_cast<size_t>(g * d) * element;
      if (k->type == GGML_TYPE_F16) {
        ggml_cpu_fp32_to_fp16(k_from, reinterpret_cast<ggml_fp16_t*>(k_into), d);
      } else {
        std::memcpy(k_into, k_from, static_cast<size_t>(d) * sizeof(float));
      }
      const auto* v_from = static_cast<const float*>(new_v->data) + g * d;
      // In the transposed cache a channel is a row and a position a column, so the d new values
      // land far apart, one per channel row, and are stored one by one.
      for (int64_t ch = 0; ch < d; ++ch) {
        store(v, v_from + ch, static_cast<char*>(v->data) + (g * d + ch) * v->nb[1] + at_position * element);
      }
    }
    for (int64_t j = 0; j < length; ++j) {
      to_f32(k, static_cast<const char*>(k->data) + j * k->nb[1] + static_cast<size_t>(g * d) * element,
             keys.data() + j * d, d);
    }
    // Each channel's history is already contiguous in the transposed cache, so one conversion per
    // channel gives values[ch x length + j] for position j, the layout the last dot product needs.
    for (int64_t ch = 0; ch < d; ++ch) {
      to_f32(v, static_cast<const char*>(v->data) + (g * d + ch) * v->nb[1], values.data() + ch * length, length);
    }
    for (int64_t h = g * group; h < (g + 1) * group; ++h) {
      const auto* query = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[1]);
      if (new_k != nullptr) {
        turn(query, turned);
        query = turned.data();
      }
      // The largest score is subtracted before the exponential, so the largest term is exp(0) = 1:
      // nothing overflows and the sum is not zero. Scores of 100 and 101 become 0.37 and 1, hence
      // weights of about 0.27 and 0.73, where exp(101) would not fit a float.
      float most = -std::numeric_limits<float>::infinity();
      for (int64_t j = 0; j < length; ++j) {
        float s = 0;
        dot(static_cast<int>(d), &s, 0, query, 0, keys.data() + j * d, 0, 1);
        scores[static_cast<size_t>(j)] = s * scale;
        most = std::max(most, s * scale);
      }
      double sum = 0;
      for (float& s : scores) {
        s = std::exp(s - most);
        sum += s;
      }
      const auto inverse = static_cast<float>(1.0 / sum);
      for (float& s : scores) s *= inverse;
      // Query heads write their d channels one after another into the output, so no two threads
      // write the same floats and the result needs no permutation afterwards.
      float* out = static_cast<float*>(dst->data) + h * d;
      for (int64_t ch = 0; ch < d; ++ch) {
        dot(static_cast<int>(length), out + ch, 0, values.data() + ch * length, 0, scores.data(), 0, 1);
      }
    }
  }
}

[[noreturn]] void fed_past() { throw std::logic_error("a decoder was fed past the positions of its sequence"); }

}  // namespace

DecoderConfig read_decoder_config(const ModelFile& file, const std::string& p) {
  DecoderConfig c;
  c.hidden_size = file.get_size(p + ".hidden_size");
  c.intermediate_size = file.get_size(p + ".intermediate_size");
  c.num_hidden_layers = file.get_count(p + ".num_hidden_layers");
  c.num_attention_heads = file.get_size(p + ".num_attention_heads");
  c.num_key_value_heads = file.get_size(p + ".num_key_value_heads");
  c.head_dim = file.get_size(p + ".head_dim");
  c.rms_norm_eps = file.get_f32(p + ".rms_norm_eps");
  c.rope_theta = file.get_f32(p + ".rope_theta");
  // Attention pairs each key/value head with a whole number of query heads. 12 query heads over 8
  // would leave some without keys after the integer division in attend_one_row, and ggml could not
  // repeat the key heads evenly over the queries.
  require_in_file(c.num_attention_heads % c.num_key_value_heads == 0, file,
                  p + ".num_attention_heads is not a multiple of " + p + ".num_key_value_heads");
  require_in_file(c.head_dim % 2 == 0, file, p + ".head_dim is odd, where RoPE turns pairs of channels");
  return c;
}

// Shapes are in ggml's order, the input width first. The query and key norms are as wide as one
// head, not the whole projection, since build_layers normalises head by head. The specs receive
// the address of `weights`, so the caller keeps that object alive as long as the specs are used.
void add_decoder_specs(std::vector<TensorSpec>& specs, const std::string& name, const DecoderConfig& c,
                       const Storage& weights) {
  const int64_t h = c.hidden_size;
  const int64_t i = c.intermediate_size;
  const int64_t d = c.head_dim;
  const Storage* f32 = &f32_storage();
  add_block_specs(specs, name + ".blk.", c.num_hidden_layers,
                  {{"attn_norm", {h, 1, 1, 1}, f32},
                   {"ffn_norm", {h, 1, 1, 1}, f32},
                   {"attn_q", {h, c.query_width(), 1, 1}, &weights},
                   {"attn_k", {h, c.key_value_width(), 1, 1}, &weights},
                   {"attn_v", {h, c.key_value_width(), 1, 1}, &weights},
                   {"attn_o", {c.query_width(), h, 1, 1}, &weights},
                   {"attn_q_norm", {d, 1, 1, 1}, f32},
                   {"attn_k_norm", {d, 1, 1, 1}, f32},
                   {"ffn_gate", {h, i, 1, 1}, &weights},
                   {"ffn_up", {h, i, 1, 1}, &weights},
                   {"ffn_down", {i, h, 1, 1}, &weights}});
  specs.push_back({name + ".norm", {h, 1, 1, 1}, f32});
}

// Names the joined tensors that build_layers looks for. The order of the members is part of the
// contract: build_layers takes queries, then keys, then values at fixed offsets of the joined
// product, and ggml_swiglu takes the first half of its input as the gate.
void add_decoder_groups(std::vector<std::pair<std::string, std::vector<std::string>>>& groups, const std::string& name,
                        int32_t layers) {
  for (int32_t l = 0; l < layers; ++l) {
    const std::string p = name + ".blk." + std::to_string(l) + ".";
    groups.push_back({p + "attn_qkv", {p + "attn_q", p + "attn_k", p + "attn_v"}});
    groups.push_back({p + "ffn_gate_up", {p + "ffn_gate", p + "ffn_up"}});
  }
}

// Asks the backend about one flash attention node of this decoder's head shapes and cache type.
// The context allocates no tensor data, and nothing is computed. It has room for eight
// descriptions, of which five are used. If the context cannot be made the answer is false, so an
// automatic choice falls back to the two matrix products.
bool supports_flash_attention(ggml_backend_t backend, const DecoderConfig& config, ggml_type cache_type) {
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * 8;
  params.no_alloc = true;
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.head_dim, 1, config.num_attention_heads);
  ggml_tensor* k = ggml_new_tensor_3d(ctx, cache_type, config.head_dim, 64, config.num_key_value_heads);
  ggml_tensor* v = ggml_new_tensor_3d(ctx, cache_type, config.head_dim, 64, config.num_key_value_heads);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 1);
  ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
  const bool supported = ggml_backend_supports_op(backend, fa);
  ggml_free(ctx);
  return supported;
}

TransformerDecoder::TransformerDecoder(const ModelFile& weights, ggml_backend_t backend, std::string name,
                                       DecoderConfig config, int64_t positions, ggml_type cache_type,
                                       DecoderOutput output, int64_t rows_per_graph,
                                       std::optional<AttentionMethod> attention)
    : backend_(backend),
      weights_(weights),
      name_(std::move(name)),
      config_(config),
      positions_(positions),
      cache_type_(cache_type),
      output_(output),
      rows_per_graph_(rows_per_graph) {
  if (rows_per_graph < 1) throw std::logic_error("a decoder runs at least one row in a graph");
  // An explicit method wins. Otherwise a CPU device takes the two matrix products without being
  // asked about flash attention, and other devices take flash attention where they support it.
  if (attention) {
    attention_ = *attention;
  } else if (ggml_backend_dev_type(ggml_backend_get_device(backend)) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    attention_ = AttentionMethod::two_matrix_products;
  } else {
    attention_ = supports_flash_attention(backend, config, cache_type) ? AttentionMethod::flash_attention
                                                                       : AttentionMethod::two_matrix_products;
  }
  // This concerns a caller that asked for flash attention: the automatic choice above has already
  // tested for it. Failing here gives a clear device error before any cache or graph exists.
  if (attention_ == AttentionMethod::flash_attention && !supports_flash_attention(backend, config, cache_type)) {
    throw Error(ErrorCode::device, "the device " + std::string(ggml_backend_name(backend)) +
                                       " cannot compute flash attention over heads of " +
                                       std::to_string(config.head_dim) + " with a " + ggml_type_name(cache_type) +
                                       " cache");
  }
  // attend_one_row reads and writes tensor data through plain pointers and converts only f16 and
  // f32, and it expects the transposed value cache. All three conditions are needed before
  // build_layers may use it.
  one_row_node_ = ggml_backend_is_cpu(backend) && (cache_type == GGML_TYPE_F16 || cache_type == GGML_TYPE_F32) &&
                  attention_ == AttentionMethod::two_matrix_products;
  log_line(1, "the decoder " + name_ + " attends with " + method_name(attention_) + " on " +
                  ggml_backend_name(backend));
  // Shared by the graphs that are computed once and thrown away. Kept step and chain graphs have
  // allocators of their own, since the next graph placed with this one would reuse their memory.
  allocator_ = new_allocator(backend);
}

// Defaulted here, where KvCache and StepGraph are complete types, as the pointers that own them
// need to delete them.
TransformerDecoder::~TransformerDecoder() = default;

int64_t TransformerDecoder::cache_positions() const noexcept { return cache_ ? cache_->positions : 0; }

const Graph* TransformerDecoder::step_graph() const noexcept {
  return step_graph_ ? step_graph_->graph.get() : nullptr;
}

std::string TransformerDecoder::tensor_name(int layer, const char* part) const {
  return name_ + ".blk." + std::to_string(layer) + "." + part;
}

// Starts a sequence of at most s positions whose first run has r rows. It must come before feed,
// feed_token, feed_step and run_tokens, since make_room refuses rows while there is no cache or
// past sequence_end_.
void TransformerDecoder::start_sequence(int64_t s, int64_t r) {
  if (s > positions_ || r < 1 || r > s) {
    throw std::logic_error("a sequence of " + std::to_string(s) + " positions whose first run has " +
                           std::to_string(r) + " rows does not fit a decoder of " + std::to_string(positions_) +
                           " positions");
  }
  // The new sequence keeps nothing of the old one, so a smaller cache copies no rows.
  position_ = 0;
  // Leaves 256 to 511 positions free after the first run, unless the sequence ends sooner: r = 10
  // and r = 256 give 512, r = 257 gives 768.
  const int64_t wanted = std::min<int64_t>(256 * ((r + 511) / 256), s);
  // Compared with the padded size because that is what resize_cache stores. When the size matches,
  // the old cache is kept along with the step graph that points into it; its stale rows lie past
  // position 0 and are overwritten before they count.
  if (!cache_ || cache_->positions != pad_to(wanted, 64)) resize_cache(wanted);
  sequence_end_ = s;
}

// Checks the rows against the end of the sequence and grows the cache if they do not fit. It can
// drop the kept graphs, so callers run it before they look at one or build views into the cache.
void TransformerDecoder::make_room(int64_t rows) {
  if (!cache_ || rows < 1 || position_ + rows > sequence_end_) fed_past();
  if (cache_->positions < position_ + rows) {
    // At least doubles the cache, so that a long sequence copies its rows few times, yet does not
    // go past the end of the sequence. With 512 positions full, one more row asks for 1024; if the
    // sequence ends at 700, it asks for 700, which resize_cache pads to 704.
    resize_cache(std::min(std::max(position_ + rows, pad_to(2 * cache_->positions, 256)), sequence_end_));
  }
}

// Replaces the cache by one of the given size and carries over the rows up to position_. The old
// cache stays in place until the copy has run, so both are in memory for a moment, and a failed
// allocation leaves the old rows intact.
void TransformerDecoder::resize_cache(int64_t size) {
  // Both graphs hold views of the old cache's tensors and would read and write freed memory once
  // it is replaced.
  step_graph_.reset();
  chain_graph_.reset();
  auto cache = std::make_unique<KvCache>();
  // The size is a multiple of 64 because step graphs and flash attention view lengths padded to
  // 64: any position that fits the cache then has its padded length inside it too.
  cache->positions = pad_to(size, 64);
  const int layers = config_.num_hidden_layers;
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * static_cast<size_t>(2 * layers + 1);
  params.no_alloc = true;
  cache->context = ggml_init(params);
  if (cache->context == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context");
  const int64_t width = config_.key_value_width();
  const bool flash = attention_ == AttentionMethod::flash_attention;
  for (int l = 0; l < layers; ++l) {
    cache->k.push_back(ggml_new_tensor_2d(cache->context, cache_type_, width, cache->positions));
    cache->v.push_back(flash ? ggml_new_tensor_2d(cache->context, cache_type_, width, cache->positions)
                             : ggml_new_tensor_2d(cache->context, cache_type_, cache->positions, width));
  }
  cache->buffer = ggml_backend_alloc_ctx_tensors(cache->context, backend_);
  if (cache->buffer == nullptr) {
    throw Error(ErrorCode::out_of_memory,
                "cannot allocate a key/value cache of " + std::to_string(cache->positions) + " positions");
  }
  // Kept step graphs and flash attention read whole padded lengths: rows past the position must
  // be finite.
  ggml_backend_buffer_clear(cache->buffer, 0);
  // Zero at the start of a sequence, where position_ was reset first, so nothing is copied then.
  const int64_t kept = std::min(position_, cache->positions);
  if (kept > 0) {
    Graph graph(decoder_graph_nodes);
    ggml_context* ctx = graph.context();
    for (int l = 0; l < layers; ++l) {
      ggml_tensor* new_k = cache->k[static_cast<size_t>(l)];
      ggml_tensor* new_v = cache->v[static_cast<size_t>(l)];
      if (kept > 0 && cache_) {
        ggml_tensor* old_k = cache_->k[static_cast<size_t>(l)];
        ggml_tensor* old_v = cache_->v[static_cast<size_t>(l)];
        graph.store(ggml_view_2d(ctx, old_k, width, kept, old_k->nb[1], 0),
                    ggml_view_2d(ctx, new_k, width, kept, new_k->nb[1], 0));
        if (flash) {
          graph.store(ggml_view_2d(ctx, old_v, width, kept, old_v->nb[1], 0),
                      ggml_view_2d(ctx, new_v, width, kept, new_v->nb[1], 0));
        } else {
          // The transposed layout is copied as `kept` elements from each channel's row. Old and
          // new rows differ in stride, so one flat copy would put the channels in the wrong
          // places.
          graph.store(ggml_view_2d(ctx, old_v, kept, width, old_v->nb[1], 0),
                      ggml_view_2d(ctx, new_v, kept, width, new_v->nb[1], 0));
        }
      }
    }
    graph.compute(backend_, allocator_.get());
  }
  cache_ = std::move(cache);
}

// Channel c of the row at the position sits at position + c x cached positions in the
// transposed value cache.
std::vector<int32_t> TransformerDecoder::value_slots() const {
  std::vector<int32_t> slots(static_cast<size_t>(config_.key_value_width()));
  for (size_t c = 0; c < slots.size(); ++c) {
    // With 512 cached positions and the row at position 10, channels 0, 1 and 2 go to elements 10,
    // 522 and 1034.
    slots[c] = static_cast<int32_t>(position_ + static_cast<int64_t>(c) * cache_->positions);
  }
  return slots;
}

// One row of the mask per new row, over `length` cached positions: row i sits at position p + i
// and sees itself and what came before. With p = 2, n = 2 and length = 4, the first row hides just
// position 3 and the second hides nothing.
std::vector<float> TransformerDecoder::mask_values(int64_t p, int64_t n, int64_t length) const {
  std::vector<float> mask(static_cast<size_t>(length * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < length; ++j) mask[static_cast<size_t>(i * length + j)] = p + i < j ? minus_infinity : 0.0f;
  }
  return mask;
}

// Makes the position and mask inputs for n rows from position p. For one row at p = 100, flash
// attention gets length 128 with a mask over the padding, while the matrix products get length 101
// and no mask, since every position in view is the row itself or earlier.
TransformerDecoder::Attention TransformerDecoder::attention_inputs(Graph& graph, int64_t p, int64_t n) const {
  std::vector<int32_t> range(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) range[static_cast<size_t>(i)] = static_cast<int32_t>(p + i);
  Attention at{graph.input_i32(range, n), nullptr, p, n, 0};
  if (attention_ == AttentionMethod::flash_attention) {
    at.length = pad_to(p + n, 64);
    at.mask = graph.input_f16(mask_values(p, n, at.length), at.length, n);
  } else {
    at.length = p + n;
    if (n > 1) at.mask = graph.input_f32(mask_values(p, n, at.length), at.length, n);
  }
  return at;
}

// Adds all layers to the graph and returns the rows before the final norm, or null when no output
// is wanted. Attention reads the cache tensors directly, not the results of the nodes that write
// them, so ggml sees no dependency between the two: the writes come first only because they are
// expanded into the graph before the attention is built. Keep that order when moving code here.
ggml_tensor* TransformerDecoder::build_layers(Graph& graph, ggml_tensor* x, const Attention& at, bool output_wanted,
                                              bool last_only) const {
  ggml_context* ctx = graph.context();
  const int64_t n = at.rows;
  const int64_t p = at.position;
  const int64_t d = config_.head_dim;
  const int64_t heads = config_.num_attention_heads;
  const int64_t kv_heads = config_.num_key_value_heads;
  const int64_t width = config_.key_value_width();
  const float eps = config_.rms_norm_eps;
  const bool flash = attention_ == AttentionMethod::flash_attention;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (int l = 0; l < config_.num_hidden_layers; ++l) {
    auto w = [&](const char* part) { return weights_.tensor(tensor_name(l, part)); };
    ggml_tensor* cache_k = cache_->k[static_cast<size_t>(l)];
    ggml_tensor* cache_v = cache_->v[static_cast<size_t>(l)];

    ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w("attn_norm"));
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
    const std::string joined = tensor_name(l, "attn_qkv");
    if (weights_.is_loaded(joined)) {
      // One product for the queries, keys and values, whose matrices lie one after another: two
      // fewer nodes. Each norm stays next to its product by the norm's weight, which the CPU
      // computes as one node.
      ggml_tensor* qkv = graph.mul_mat(weights_.tensor(joined), xn);
      const size_t f = sizeof(float);
      // The offsets follow the order of the joined matrices. With heads of 64 channels, 8 query
      // heads and 4 key/value heads, a row of the product has 1024 floats: queries from 0, keys
      // from 512, values from 768.
      q = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_view_3d(ctx, qkv, d, heads, n, d * f, qkv->nb[1], 0), eps),
                   w("attn_q_norm"));
      k = ggml_mul(ctx,
                   ggml_rms_norm(ctx,
                                 ggml_view_3d(ctx, qkv, d, kv_heads, n, d * f, qkv->nb[1],
                                              static_cast<size_t>(config_.query_width()) * f),
                                 eps),
                   w("attn_k_norm"));
      v = ggml_view_2d(ctx, qkv, width, n, qkv->nb[1], static_cast<size_t>(config_.query_width() + width) * f);
      // Several rows' values are stored by nodes that take them in row order.
      if (n > 1) v = ggml_cont(ctx, v);
      graph.expand(q);
      graph.expand(k);
      graph.expand(v);
    } else {
      q = graph.mul_mat(w("attn_q"), xn);
      k = graph.mul_mat(w("attn_k"), xn);
      v = graph.mul_mat(w("attn_v"), xn);
      graph.expand(q);
      graph.expand(k);
      graph.expand(v);
      q = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_reshape_3d(ctx, q, d, heads, n), eps), w("attn_q_norm"));
      k = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_reshape_3d(ctx, k, d, kv_heads, n), eps), w("attn_k_norm"));
      graph.expand(q);
      graph.expand(k);
    }

    // A single row whose attention is computed writes its own keys and values into the cache.
    const bool writes_in_node =
        n == 1 && !flash && one_row_node_ && (output_wanted || l + 1 < config_.num_hidden_layers);
    // In the last layer without a wanted output no attention node is built, so writes_in_node is
    // false there and the nodes below must store the row; otherwise its keys and values would be
    // missing for the next one.
    if (writes_in_node) {
      // The attention node below writes the values.
    } else if (flash) {
      graph.expand(ggml_set_rows(ctx, cache_v, v, at.positions));
    } else if (at.value_slots != nullptr) {
      // Views the value cache as a long list of rows of one element, so that set_rows can scatter
      // the channels to the slots given as an input. The position is then data rather than a fixed
      // offset, which lets a kept step graph serve the next position.
      ggml_tensor* slots = ggml_view_2d(ctx, cache_v, 1, ggml_nelements(cache_v), ggml_element_size(cache_v), 0);
      graph.expand(ggml_set_rows(ctx, slots, ggml_reshape_2d(ctx, v, 1, width * n), at.value_slots));
    } else {
      // Here the position is built into the view's offset, so this form suits graphs whose rows
      // stay at the same positions each time they run.
      graph.store(ggml_transpose(ctx, v), ggml_view_2d(ctx, cache_v, n, width, cache_v->nb[1],
                                                       static_cast<size_t>(p) * ggml_element_size(cache_v)));
    }
    if (!writes_in_node) {
      // Turned here when attend_one_row does not do it. The cache holds keys that are already
      // turned, so each key is turned once, at its own position.
      q = ggml_rope_ext(ctx, q, at.positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, 0,
                        config_.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
      k = ggml_rope_ext(ctx, k, at.positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, 0,
                        config_.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
      graph.expand(q);
    }
    ggml_tensor* k_rows = ggml_reshape_2d(ctx, k, width, n);
    if (writes_in_node) {
      // And the keys.
    } else if (flash || at.value_slots != nullptr) {
      // The rows are chosen by the positions input, so a kept graph writes to the next row once
      // that input is refilled.
      graph.expand(ggml_set_rows(ctx, cache_k, k_rows, at.positions));
    } else {
      graph.store(k_rows, ggml_view_2d(ctx, cache_k, width, n, cache_k->nb[1], static_cast<size_t>(p) * cache_k->nb[1]));
    }
    // The last layer's keys and values are in the cache by now, which is all that later rows need
    // from it. Its attention and feed-forward part would only produce an output nobody reads.
    if (l == config_.num_hidden_layers - 1 && !output_wanted) return nullptr;
    // Every row's keys and values are cached above; past them only the last row is wanted.
    int64_t rows = n;
    ggml_tensor* mask = at.mask;
    // Narrowing waits for the last layer because each earlier layer must pass on all rows for the
    // next layer's keys and values. The queries and the residual x have to be cut to the same row,
    // or the addition after the attention would not match.
    if (last_only && l == config_.num_hidden_layers - 1 && n > 1) {
      rows = 1;
      q = ggml_view_3d(ctx, q, d, heads, 1, q->nb[1], q->nb[2], static_cast<size_t>(n - 1) * q->nb[2]);
      x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n - 1) * x->nb[1]);
      if (flash) {
        mask = ggml_view_2d(ctx, mask, mask->ne[0], 1, mask->nb[1], static_cast<size_t>(n - 1) * mask->nb[1]);
      } else {
        mask = nullptr;  // the last row sees every cached position
      }
    }

    ggml_tensor* attended;
    // Six sources make attend_one_row turn and store the row itself; four make it just attend, as
    // when the last of several rows was cut out above and its keys and values are cached already.
    // It finds the row's position in the last entry of at.positions, which holds for both cases.
    if (rows == 1 && !flash && one_row_node_) {
      ggml_tensor* args[6] = {q, cache_k, cache_v, at.positions, k_rows, v};
      attended = ggml_custom_4d(ctx, GGML_TYPE_F32, config_.query_width(), 1, 1, 1, args, writes_in_node ? 6 : 4,
                                attend_one_row,
                                GGML_N_TASKS_MAX, const_cast<DecoderConfig*>(&config_));
    } else {
      const size_t element = ggml_element_size(cache_k);
      // The permutation gives [head_dim, positions, key/value heads] against queries of [head_dim,
      // rows, heads]. ggml repeats each key/value head over the consecutive query heads that share
      // it, the same pairing as in attend_one_row.
      ggml_tensor* keys = ggml_permute(
          ctx, ggml_view_3d(ctx, cache_k, d, kv_heads, at.length, element * d, cache_k->nb[1], 0), 0, 2, 1, 3);
      ggml_tensor* queries = ggml_permute(ctx, q, 0, 2, 1, 3);
      if (flash) {
        ggml_tensor* values = ggml_permute(
            ctx, ggml_view_3d(ctx, cache_v, d, kv_heads, at.length, element * d, cache_v->nb[1], 0), 0, 2, 1, 3);
        attended = ggml_flash_attn_ext(ctx, queries, keys, values, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(attended, GGML_PREC_F32);
      } else {
        // The transposed cache already has positions first, so the product with the scores of
        // shape [positions, rows, heads] sums over positions directly and gives [head_dim, rows,
        // heads].
        ggml_tensor* values =
            ggml_view_3d(ctx, cache_v, at.length, d, kv_heads, cache_v->nb[1], cache_v->nb[1] * d, 0);
        ggml_tensor* scores = graph.mul_mat(keys, queries);
        scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        attended = graph.mul_mat(values, scores);
        // One row's heads already lie one after another: no copy into row order is needed.
        if (rows > 1) attended = ggml_cont(ctx, ggml_permute(ctx, attended, 0, 2, 1, 3));
      }
    }
    attended = ggml_reshape_2d(ctx, attended, config_.query_width(), rows);
    x = ggml_add(ctx, x, graph.mul_mat(w("attn_o"), attended));

    xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w("ffn_norm"));
    const std::string gate_up = tensor_name(l, "ffn_gate_up");
    // The gate's and the up rows from one product where their matrices lie one after another.
    ggml_tensor* gated = weights_.is_loaded(gate_up)
                             ? ggml_swiglu(ctx, graph.mul_mat(weights_.tensor(gate_up), xn))
                             : ggml_swiglu_split(ctx, graph.mul_mat(w("ffn_gate"), xn), graph.mul_mat(w("ffn_up"), xn));
    x = ggml_add(ctx, x, graph.mul_mat(w("ffn_down"), gated));
  }
  return x;
}

// Turns one row into what output_ asks for. For picks the argmax runs on the device and only the
// chosen index is read back. The tensors are marked as outputs because the allocator may otherwise
// reuse their memory before read_outputs gets to them. The hidden state is the row after the final
// norm.
TransformerDecoder::HeadOutputs TransformerDecoder::build_head(Graph& graph, ggml_tensor* row,
                                                               ggml_tensor* head) const {
  ggml_context* ctx = graph.context();
  HeadOutputs out;
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, row, config_.rms_norm_eps), weights_.tensor(name_ + ".norm"));
  ggml_tensor* logits = graph.mul_mat(head, h);
  if (output_ == DecoderOutput::picks) {
    out.pick = ggml_argmax(ctx, logits);
    graph.output(out.pick);
    return out;
  }
  out.logits = logits;
  graph.output(logits);
  if (output_ == DecoderOutput::hidden_state) {
    out.hidden = h;
    graph.output(h);
  }
  return out;
}

// Copies what the graph produced and leaves the rest alone: after a feed without a head all three
// are null, and the logits, pick or hidden state of an earlier feed stay readable.
void TransformerDecoder::read_outputs(const HeadOutputs& outputs) {
  if (outputs.hidden != nullptr) read_tensor_floats(outputs.hidden, hidden_state_);
  if (outputs.pick != nullptr) {
    ggml_backend_tensor_get(outputs.pick, &pick_, 0, sizeof pick_);
  } else if (outputs.logits != nullptr) {
    read_tensor_floats(outputs.logits, logits_);
  }
}

// Feeds rows in graphs of at most rows_per_graph_: 1200 rows with 512 per graph run as 512, 512
// and 176. Only the last graph builds the head, and only if one is given. `embed` gets offsets
// counted from the first row of this call, not from the start of the sequence.
void TransformerDecoder::feed(int64_t rows, const EmbedFunction& embed, ggml_tensor* head) {
  // Room for all the rows is made once, so the cache is not moved between the chunks.
  make_room(rows);
  for (int64_t done = 0; done < rows;) {
    const int64_t chunk = std::min(rows_per_graph_, rows - done);
    const bool last = done + chunk == rows;
    const bool wanted = last && head != nullptr;
    Graph graph(decoder_graph_nodes);
    const Attention at = attention_inputs(graph, position_, chunk);
    ggml_tensor* x = embed(graph, done, chunk);
    ggml_tensor* y = build_layers(graph, x, at, wanted, true);
    HeadOutputs outputs;
    if (wanted) {
      outputs = build_head(graph, ggml_view_2d(graph.context(), y, y->ne[0], 1, y->nb[1], (y->ne[1] - 1) * y->nb[1]), head);
    }
    graph.compute(backend_, allocator_.get());
    ++graphs_run_;
    read_outputs(outputs);
    // Moved after the compute, so if a later chunk throws, position_ covers just the chunks whose
    // rows are in the cache.
    position_ += chunk;
    done += chunk;
  }
}

// The table's address identifies the kept graph, so different tokens from the same table reuse it
// and just refill the token input.
void TransformerDecoder::feed_token(int32_t token, ggml_tensor* table, ggml_tensor* head) {
  const int32_t token_value[1] = {token};
  run_step(
      table, head,
      [&](StepGraph& step) {
        step.token = step.graph->input_i32(token_value, 1);
        return ggml_get_rows(step.graph->context(), table, step.token);
      },
      [&](StepGraph& step) { step.graph->set_input_i32(step.token, token_value); });
}

// The address of `row` identifies the kept graph, so feed the same StepRow object from step to
// step to reuse it. build creates the row's inputs and refresh fills them; on a reused graph only
// refresh runs.
void TransformerDecoder::feed_step(StepRow& row, ggml_tensor* head) {
  run_step(
      &row, head,
      [&](StepGraph& step) {
        ggml_tensor* x = row.build(*step.graph);
        row.refresh(*step.graph);
        return x;
      },
      [&](StepGraph& step) { row.refresh(*step.graph); });
}

// Runs one row, on the kept graph if it fits and on a new one otherwise. `build` adds the input
// row to a new graph, `refresh` refills the inputs of a kept one.
void TransformerDecoder::run_step(const void* source, ggml_tensor* head,
                                  const std::function<ggml_tensor*(StepGraph&)>& build,
                                  const std::function<void(StepGraph&)>& refresh) {
  make_room(1);
  // Positions 0 to 63 share a graph of length 64, and position 64 needs a new one of length 128,
  // so while the cache stays put a rebuild is due once in 64 steps.
  const int64_t length = pad_to(position_ + 1, 64);
  const int32_t position_value[1] = {static_cast<int32_t>(position_)};
  StepGraph* step = step_graph_.get();
  if (step != nullptr && step->source == source && step->head == head && step->length == length) {
    refresh(*step);
    step->graph->set_input_i32(step->positions, position_value);
    // Each step uncovers one more position: at position 70 the mask of length 128 has 71 zeros and
    // 57 minus infinities. Every input that depends on the position must be refilled here, or the
    // row would be written over an earlier one.
    step->graph->set_input_f32(step->mask, mask_values(position_, 1, length));
    if (step->value_slots != nullptr) step->graph->set_input_i32(step->value_slots, value_slots());
    step->graph->run(backend_);
  } else {
    step_graph_.reset();
    auto fresh = std::make_unique<StepGraph>();
    fresh->graph = std::make_unique<Graph>(decoder_graph_nodes);
    fresh->allocator = new_allocator(backend_);
    fresh->source = source;
    fresh->head = head;
    fresh->length = length;
    Graph& graph = *fresh->graph;
    ggml_tensor* x = build(*fresh);
    Attention at = attention_inputs(graph, position_, 1);
    if (attention_ == AttentionMethod::two_matrix_products) {
      // The kept graph attends over the padded length too, the rows past the position masked.
      at.length = length;
      // attention_inputs gives a single row no mask here, as it assumes the exact length; over the
      // padded length one is needed to hide the rows past the position.
      at.mask = graph.input_f32(mask_values(position_, 1, length), length, 1);
      at.value_slots = graph.input_i32(value_slots(), config_.key_value_width());
    }
    fresh->positions = at.positions;
    fresh->mask = at.mask;
    fresh->value_slots = at.value_slots;
    const HeadOutputs outputs = build_head(graph, build_layers(graph, x, at, true), head);
    fresh->hidden = outputs.hidden;
    fresh->logits = outputs.logits;
    fresh->pick = outputs.pick;
    graph.compute(backend_, fresh->allocator.get());
    // Kept only once it has computed: if the build or the compute throws, step_graph_ stays empty
    // and the next step starts afresh.
    step_graph_ = std::move(fresh);
    step = step_graph_.get();
  }
  ++graphs_run_;
  read_outputs({step->hidden, step->logits, step->pick});
  position_ += 1;
}

// Feeds the tokens in one graph, whatever rows_per_graph_ says, and returns the most likely next
// token after each of them: entry i follows tokens[i]. It does not touch the values behind pick()
// and hidden_state(), and it works with any output_.
std::vector<int32_t> TransformerDecoder::run_tokens(const std::vector<int32_t>& tokens, ggml_tensor* table,
                                                    ggml_tensor* head, std::vector<float>* logits) {
  const auto t = static_cast<int64_t>(tokens.size());
  make_room(t);
  Graph graph(decoder_graph_nodes);
  ggml_context* ctx = graph.context();
  ggml_tensor* x = ggml_get_rows(ctx, table, graph.input_i32(tokens, t));
  const Attention at = attention_inputs(graph, position_, t);
  ggml_tensor* y = build_layers(graph, x, at, true);
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, y, config_.rms_norm_eps), weights_.tensor(name_ + ".norm"));
  ggml_tensor* all_logits = graph.mul_mat(head, h);
  ggml_tensor* picks = ggml_argmax(ctx, all_logits);
  graph.output(picks);
  // Marked as an output only on request; otherwise the allocator may reuse the logits' memory once
  // the argmax has read them.
  if (logits != nullptr) graph.output(all_logits);
  graph.compute(backend_, allocator_.get());
  ++graphs_run_;
  std::vector<int32_t> result(static_cast<size_t>(t));
  ggml_backend_tensor_get(picks, result.data(), 0, result.size() * sizeof(int32_t));
  if (logits != nullptr) read_tensor_floats(all_logits, *logits);
  position_ += t;
  return result;
}

// Computes the first rows and all later steps in one graph, each step's input made from the logits
// before it inside the graph. Returns false, with position_ at 0 and no step computed, when the
// device cannot run some node of it; the caller then has to take the steps another way.
bool TransformerDecoder::run_frames(Qwen3Chain& chain) {
  const int64_t r = chain.first_rows();
  const int32_t steps = chain.steps();
  // The last step's result is not fed back, so it takes no position: 10 first rows and 4 steps
  // need 13.
  const int64_t s = r + steps - 1;
  if (s > positions_ || r < 1 || s < r) {
    throw std::logic_error("a sequence of " + std::to_string(s) + " positions whose first run has " +
                           std::to_string(r) + " rows does not fit a decoder of " + std::to_string(positions_) +
                           " positions");
  }
  sequence_end_ = s;
  position_ = 0;
  const int64_t wanted = std::min<int64_t>(256 * ((r + 511) / 256), s);
  if (!cache_ || cache_->positions != pad_to(wanted, 64)) resize_cache(wanted);
  // The cache must hold the entire chain before the graph is built, as it cannot grow while the
  // graph runs.
  make_room(s);

  if (chain_graph_ && chain_graph_->chain == &chain && chain.refresh(*chain_graph_)) {
    // The graph of a device that cannot run it is kept as well, so a repeated call gets this
    // answer without building and testing it again.
    if (!chain_graph_->on_device) return false;
    chain_graph_->graph->run(backend_);
    position_ = s;
    return true;
  }
  chain_graph_.reset();
  auto built = std::make_unique<ChainGraph>();
  // A layer adds about 40 nodes and the head of a step 5; whatever the chain adds comes on top.
  built->graph = std::make_unique<Graph>((config_.num_hidden_layers * 64 + 32 + chain.next_input_nodes()) * steps + 32);
  built->allocator = new_allocator(backend_);
  built->chain = &chain;
  Graph& graph = *built->graph;
  ggml_context* ctx = graph.context();
  std::vector<int32_t> range(static_cast<size_t>(s));
  for (int64_t i = 0; i < s; ++i) range[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  // One input holds the positions of the whole chain, and each step takes a view of its part. The
  // flash attention mask below is shared the same way, row i belonging to position i.
  ggml_tensor* positions = graph.input_i32(range, s);
  const bool flash = attention_ == AttentionMethod::flash_attention;
  ggml_tensor* flash_mask = nullptr;
  const int64_t padded = pad_to(s, 64);
  if (flash) flash_mask = graph.input_f16(mask_values(0, s, padded), padded, s);

  ggml_tensor* x = chain.first_input(graph);
  int64_t at_position = 0;
  for (int32_t step = 0; step < steps; ++step) {
    // With 10 first rows and 4 steps the steps have 10, 1, 1 and 1 rows at positions 0, 10, 11 and
    // 12.
    const int64_t rows = step == 0 ? r : 1;
    Attention at{ggml_view_1d(ctx, positions, rows, static_cast<size_t>(at_position) * sizeof(int32_t)), nullptr,
                 at_position, rows, 0};
    if (flash) {
      at.length = padded;
      at.mask = ggml_view_2d(ctx, flash_mask, padded, rows, flash_mask->nb[1],
                             static_cast<size_t>(at_position) * flash_mask->nb[1]);
    } else {
      at.length = at_position + rows;
      if (rows > 1) at.mask = graph.input_f32(mask_values(at_position, rows, at.length), at.length, rows);
    }
    ggml_tensor* y = build_layers(graph, x, at, true, true);
    ggml_tensor* last = ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], static_cast<size_t>(y->ne[1] - 1) * y->nb[1]);
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, last, config_.rms_norm_eps), weights_.tensor(name_ + ".norm"));
    ggml_tensor* logits = graph.mul_mat(chain.head(step), h);
    graph.output(logits);
    built->logits.push_back(logits);
    at_position += rows;
    x = chain.next_input(graph, step, logits);
    // Expanding the next input here places its nodes before the next layers. After the last step x
    // leads nowhere, so it is not forced into the graph.
    if (step + 1 < steps) graph.expand(x);
  }
  built->on_device = true;
  // The graph runs on this one backend with no other to fall back on, so a single unsupported node
  // rules it out; this is checked before any memory is allocated for it.
  for (int i = 0; i < ggml_graph_n_nodes(graph.graph()); ++i) {
    if (!ggml_backend_supports_op(backend_, ggml_graph_node(graph.graph(), i))) {
      built->on_device = false;
      break;
    }
  }
  if (built->on_device) {
    graph.compute(backend_, built->allocator.get());
    chain_graph_ = std::move(built);
    position_ = s;
    return true;
  }
  log_line(1, "the device " + std::string(ggml_backend_name(backend_)) + " cannot compute the steps of the decoder " +
                  name_ + " in one graph");
  chain_graph_ = std::move(built);
  return false;
}

// Drops the rows from p on by moving the position alone. Their keys and values stay in the cache,
// but they are masked or out of view until later feeds overwrite them. Moving forward is refused,
// since it would expose rows that were not computed. The end of the sequence stays where it was.
void TransformerDecoder::rewind(int64_t p) {
  if (p < 0 || p > position_) {
    throw std::logic_error("a decoder of " + std::to_string(position_) + " positions was rewound to " +
                           std::to_string(p));
  }
  position_ = p;
}

// Holds the state of the last row fed with a head, after the final norm; feeds without a head
// leave it as it was.
const std::vector<float>& TransformerDecoder::hidden_state() const {
  if (output_ != DecoderOutput::hidden_state) throw std::logic_error("the decoder " + name_ + " reads no hidden state");
  return hidden_state_;
}

// Throws for the other output kinds, where no argmax is built by build_head and pick_ would hold
// nothing from the fed rows.
int32_t TransformerDecoder::pick() const {
  if (output_ != DecoderOutput::picks) throw std::logic_error("the decoder " + name_ + " reads logits, not picks");
  return pick_;
}

}  // namespace speech
