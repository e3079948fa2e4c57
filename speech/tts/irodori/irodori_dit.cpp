#include "speech/tts/irodori/irodori_dit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/instruction_set/instruction_set.h"
#include "speech/core/vector_exp.h"

namespace speech {

namespace {

ggml_tensor* product_f32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* out = ggml_mul_mat(ctx, a, b);
  ggml_mul_mat_set_prec(out, GGML_PREC_F32);
  return out;
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, float eps) { return ggml_rms_norm(ctx, x, eps); }

// The tensor itself for one branch, else repeated onto B entries of axis 3.
ggml_tensor* repeat_to_batch(ggml_context* ctx, ggml_tensor* x, int64_t batch) {
  if (batch == 1) return x;
  ggml_tensor* shape = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], batch);
  return ggml_repeat(ctx, x, shape);
}

// Adjacent-pair rotation of the first half of the heads; the others pass unturned. With an even
// head count and `paired` positions (frame f, then 0, for each frame) one rope over the frames'
// two halves does it in place of splitting and joining: position 0 turns nothing.
ggml_tensor* rope_half_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* paired,
                             int64_t half, float theta) {
  const int64_t head_dim = x->ne[0];
  const int64_t heads = x->ne[1];
  if (half == 0) return x;
  if (paired != nullptr && 2 * half == heads) {
    ggml_tensor* halves = ggml_reshape_4d(ctx, x, head_dim, half, 2 * x->ne[2], x->ne[3]);
    halves = ggml_rope_ext(ctx, halves, paired, nullptr, static_cast<int>(head_dim), 0, 0, theta, 1.0f, 0.0f, 1.0f,
                           0.0f, 0.0f);
    return ggml_reshape_4d(ctx, halves, head_dim, heads, x->ne[2], x->ne[3]);
  }
  ggml_tensor* turned = ggml_cont(ctx, ggml_view_4d(ctx, x, head_dim, half, x->ne[2], x->ne[3], x->nb[1],
                                                    x->nb[2], x->nb[3], 0));
  turned = ggml_rope_ext(ctx, turned, positions, nullptr, static_cast<int>(head_dim), 0, 0, theta, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
  if (half == heads) return turned;
  ggml_tensor* rest = ggml_cont(ctx, ggml_view_4d(ctx, x, head_dim, heads - half, x->ne[2], x->ne[3], x->nb[1],
                                                  x->nb[2], x->nb[3], static_cast<size_t>(half) * x->nb[1]));
  return ggml_concat(ctx, turned, rest, 1);
}

// x / (1 + e^-g) over one row; e^-g clamped so that a large logit gives 0 or x, not a NaN.
inline void gate_row_scalar(const float* x, const float* g, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] / (1.0f + std::exp(std::min(-g[i], 88.0f)));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2,fma"))) void gate_row_avx2(const float* x, const float* g, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    FloatLanes xs;
    FloatLanes e;
    std::memcpy(&xs, x + i, sizeof xs);
    std::memcpy(&e, g + i, sizeof e);
    e = -e;
    exp_in_place(e);
    xs /= 1.0f + e;
    std::memcpy(out + i, &xs, sizeof xs);
  }
  gate_row_scalar(x + i, g + i, out + i, n - i);
}

}  // namespace

void logistic_gate(const float* x, const float* g, float* out, int64_t n) {
  if (uses(InstructionSet::avx2)) {
    gate_row_avx2(x, g, out, n);
  } else {
    gate_row_scalar(x, g, out, n);
  }
}
#else
}  // namespace

void logistic_gate(const float* x, const float* g, float* out, int64_t n) { gate_row_scalar(x, g, out, n); }
#endif

namespace {

// dst = src0 (rows of any stride) times the logistic of src1 (contiguous, the same shape).
void gate_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* g = dst->src[1];
  const int64_t n = x->ne[0];
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t first = per * ith;
  const int64_t last = std::min(rows, first + per);
  for (int64_t r = first; r < last; ++r) {
    const int64_t i1 = r % x->ne[1];
    const int64_t i2 = (r / x->ne[1]) % x->ne[2];
    const int64_t i3 = r / (x->ne[1] * x->ne[2]);
    const size_t at = i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3];
    logistic_gate(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + at),
                  static_cast<const float*>(g->data) + r * n, static_cast<float*>(dst->data) + r * n, n);
  }
}

}  // namespace

ggml_tensor* IrodoriLayers::product(const std::string& name, ggml_tensor* x) const {
  return product_f32(context, file.tensor(name), x);
}

ggml_tensor* IrodoriLayers::linear(ggml_tensor* x, const std::string& name) const {
  ggml_tensor* bias = file.tensor(name + ".bias");
  ggml_tensor* weight = file.tensor(name + ".weight");
  return ggml_add(context, product_f32(context, weight, x), bias);
}

ggml_tensor* IrodoriLayers::feed_forward(ggml_tensor* x, const std::string& prefix) const {
  ggml_tensor* gate = file.tensor(prefix + "ffn_gate");
  ggml_tensor* up = file.tensor(prefix + "ffn_up");
  ggml_tensor* down = file.tensor(prefix + "ffn_down");
  // One pass for SiLU(gate) * up over the widest activations.
  ggml_tensor* inner = ggml_swiglu_split(context, product_f32(context, gate, x), product_f32(context, up, x));
  return product_f32(context, down, inner);
}

ggml_tensor* IrodoriLayers::attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                      ggml_tensor* k_more, ggml_tensor* v_more, ggml_tensor* gate_logits) const {
  ggml_context* ctx = context;
  const int64_t head_dim = q->ne[0];
  const int64_t heads = q->ne[1];
  const int64_t queries = q->ne[2];
  const int64_t batch = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ggml_tensor* out = nullptr;
  // out (any row strides) times the logistic of the gate, as one node on the CPU.
  const auto gated = [&](ggml_tensor* x) {
    ggml_tensor* g = ggml_reshape_4d(ctx, gate_logits, head_dim, heads, queries, batch);
    if (cpu && x->nb[0] == sizeof(float) && ggml_is_contiguous(g)) {
      ggml_tensor* args[2] = {x, g};
      return ggml_custom_4d(ctx, GGML_TYPE_F32, head_dim, heads, queries, batch, args, 2, gate_rows,
                            GGML_N_TASKS_MAX, nullptr);
    }
    return ggml_mul(ctx, x, ggml_sigmoid(ctx, g));
  };
  if (!two_products) {
    if (k_more != nullptr) {
      k = ggml_concat(ctx, k, k_more, 2);
      v = ggml_concat(ctx, v, v_more, 2);
    }
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                          ggml_permute(ctx, v, 0, 2, 1, 3), mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    out = gate_logits != nullptr ? gated(fa) : fa;
  } else {
    // A mask wider than the keys asks for zero keys up to its width: the CPU's tiled kernels
    // take only key counts of whole vector blocks, and the mask hides the added ones.
    const int64_t keys = k->ne[2] + (k_more != nullptr ? k_more->ne[2] : 0);
    const int pad = mask != nullptr && mask->ne[0] > keys ? static_cast<int>(mask->ne[0] - keys) : 0;
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    ggml_tensor* kp = nullptr;
    ggml_tensor* vp = nullptr;
    if (k_more != nullptr) {
      // The keys and values of both parts go straight into the products' layouts, one copy each.
      if (pad > 0) {
        k_more = ggml_pad(ctx, k_more, 0, 0, pad, 0);
        v_more = ggml_pad(ctx, v_more, 0, 0, pad, 0);
      }
      kp = ggml_concat(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), ggml_permute(ctx, k_more, 0, 2, 1, 3), 1);
      vp = ggml_concat(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), ggml_permute(ctx, v_more, 1, 2, 0, 3), 0);
    } else {
      kp = ggml_permute(ctx, k, 0, 2, 1, 3);
      kp = pad > 0 ? ggml_pad(ctx, kp, 0, pad, 0, 0) : ggml_cont(ctx, kp);
      vp = ggml_permute(ctx, v, 1, 2, 0, 3);
      vp = pad > 0 ? ggml_pad(ctx, vp, pad, 0, 0, 0) : ggml_cont(ctx, vp);
    }
    ggml_tensor* scores = product_f32(ctx, kp, qp);
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    out = ggml_permute(ctx, product_f32(ctx, vp, p), 0, 2, 1, 3);
    // The gate's product reads the heads in place of a copy that would put them in order.
    out = gate_logits != nullptr ? gated(out) : ggml_cont(ctx, out);
  }
  return ggml_reshape_3d(ctx, out, head_dim * heads, queries, batch);
}

IrodoriDitShape IrodoriDitShape::from(const IrodoriConfig& c) {
  IrodoriDitShape s;
  s.meanflow = c.flow == IrodoriFlow::meanflow;
  s.dim = static_cast<int32_t>(c.dit_dim);
  s.num_heads = static_cast<int32_t>(c.dit_heads);
  s.num_layers = static_cast<int32_t>(c.dit_layers);
  s.timestep_dim = static_cast<int32_t>(c.timestep_dim);
  s.latent_dim = static_cast<int32_t>(c.latent_dim);
  s.norm_eps = c.norm_eps;
  s.rope_theta = c.rope_theta;
  return s;
}

std::vector<float> timestep_embedding(float t, int32_t width) {
  std::vector<float> values(static_cast<size_t>(std::max(width, 0)), 0.0f);
  const int32_t half = width / 2;
  const float log_base = std::log(10000.0f);
  for (int32_t i = 0; i < half; ++i) {
    const float f = std::exp(-log_base * static_cast<float>(i) / static_cast<float>(half));
    const float a = f * 1000.0f * t;
    values[static_cast<size_t>(i)] = std::cos(a);
    values[static_cast<size_t>(half + i)] = std::sin(a);
  }
  return values;
}

bool supports_flash_attention(ggml_backend_t backend, int64_t head_width) {
  ggml_init_params params{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_width, 2, 1, 2);
  ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_width, 3, 1, 2);
  ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_width, 3, 1, 2);
  ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 2, 1, 2);
  ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
  const bool supported = ggml_backend_supports_op(backend, fa);
  ggml_free(ctx);
  return supported;
}

bool choose_attention_path(ggml_backend_t backend, int64_t head_width, std::string_view component) {
  bool two_products = true;
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  if (device != nullptr) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    if (reg != nullptr && std::string_view(ggml_backend_reg_name(reg)) == "MTL" &&
        supports_flash_attention(backend, head_width)) {
      two_products = false;
    }
  }
  log_line(1, std::string(component) + " attends with " + (two_products ? "two matrix products" : "flash attention") +
                  " on " + ggml_backend_name(backend));
  return two_products;
}

IrodoriDit::IrodoriDit(const ModelFile& file, ggml_backend_t backend)
    : IrodoriDit(file, read_irodori_config(file), backend) {}

IrodoriDit::IrodoriDit(const ModelFile& file, const IrodoriConfig& config, ggml_backend_t backend)
    : file_(file), shape_(IrodoriDitShape::from(config)) {
  two_products_ = choose_attention_path(backend, shape_.head_dim(), "the DiT");
  cpu_ = ggml_backend_is_cpu(backend);
}

ggml_tensor* IrodoriDit::condition(const IrodoriLayers& layers, const std::string& prefix, ggml_tensor* e) const {
  ggml_context* ctx = layers.context;
  ggml_tensor* h = ggml_silu(ctx, layers.product(prefix + ".0", e));
  h = ggml_silu(ctx, layers.product(prefix + ".1", h));
  return layers.product(prefix + ".2", h);
}

ggml_tensor* IrodoriDit::modulation(const IrodoriLayers& layers, ggml_tensor* c, const std::string& adapter,
                                    int kind) const {
  ggml_context* ctx = layers.context;
  const size_t offset = static_cast<size_t>(kind) * static_cast<size_t>(shape_.dim) * ggml_element_size(c);
  ggml_tensor* chunk = ggml_view_1d(ctx, c, shape_.dim, offset);
  ggml_tensor* down = layers.product(adapter + ".down", ggml_silu(ctx, chunk));
  return ggml_add(ctx, chunk, layers.linear(down, adapter + ".up"));
}

DitConditionKeys::Block IrodoriDit::condition_keys(const IrodoriLayers& layers, int32_t n, ggml_tensor* text,
                                                   ggml_tensor* speaker, ggml_tensor* alternative,
                                                   ggml_tensor* caption) const {
  ggml_context* ctx = layers.context;
  const std::string p = "dit.blk." + std::to_string(n) + ".";
  ggml_tensor* k_norm = file_.tensor(p + "k_norm");
  const int64_t heads = shape_.num_heads;
  const int64_t head_dim = shape_.head_dim();
  const auto heads_of = [&](ggml_tensor* y) { return ggml_reshape_4d(ctx, y, head_dim, heads, y->ne[1], 1); };
  const auto keys_of = [&](const std::string& name, ggml_tensor* states) {
    return ggml_mul(ctx, rms(ctx, heads_of(layers.product(p + name, states)), shape_.norm_eps), k_norm);
  };
  DitConditionKeys::Block b;
  b.text_k = keys_of("attn_k_text", text);
  b.text_v = heads_of(layers.product(p + "attn_v_text", text));
  if (speaker != nullptr) {
    b.speaker_k = keys_of("attn_k_speaker", speaker);
    b.speaker_v = heads_of(layers.product(p + "attn_v_speaker", speaker));
  }
  if (alternative != nullptr) {
    b.alternative_k = keys_of("attn_k_speaker", alternative);
    b.alternative_v = heads_of(layers.product(p + "attn_v_speaker", alternative));
  }
  if (caption != nullptr) {
    b.caption_k = keys_of("attn_k_caption", caption);
    b.caption_v = heads_of(layers.product(p + "attn_v_caption", caption));
  }
  return b;
}

namespace {

// The conditions' rows as graph inputs; null where a condition is absent.
struct ConditionInputs {
  ggml_tensor* text = nullptr;
  ggml_tensor* speaker = nullptr;
  ggml_tensor* alternative = nullptr;
  ggml_tensor* caption = nullptr;
};

ConditionInputs condition_inputs(Graph& graph, const DitConditions& conditions, bool with_alternative) {
  const auto width_of = [](const std::vector<float>& values, int64_t rows) {
    return static_cast<int64_t>(values.size()) / rows;
  };
  ConditionInputs in;
  const int64_t text_rows = conditions.text_rows;
  in.text = graph.input_f32(conditions.text, width_of(conditions.text, text_rows), text_rows);
  if (conditions.speaker_rows >= 1) {
    const int64_t rows = conditions.speaker_rows;
    const int64_t width = width_of(conditions.speaker, rows);
    in.speaker = graph.input_f32(conditions.speaker, width, rows);
    if (with_alternative) in.alternative = graph.input_f32(conditions.alternative_speaker, width, rows);
  }
  if (conditions.caption_rows >= 1) {
    const int64_t rows = conditions.caption_rows;
    in.caption = graph.input_f32(conditions.caption, width_of(conditions.caption, rows), rows);
  }
  return in;
}

}  // namespace

DitConditionKeys::DitConditionKeys(const IrodoriDit& dit, const DitConditions& conditions, ggml_backend_t backend)
    : text_rows_(conditions.text_rows),
      speaker_rows_(std::max(conditions.speaker_rows, 0)),
      caption_rows_(std::max(conditions.caption_rows, 0)) {
  if (text_rows_ < 1) throw std::invalid_argument("the DiT needs at least one text row");
  const int32_t layers = dit.shape().num_layers;
  Graph graph(encoder_graph_nodes);
  const IrodoriLayers builder{graph.context(), dit.file(), dit.shape().norm_eps, dit.two_products(), false};
  const ConditionInputs in =
      condition_inputs(graph, conditions, speaker_rows_ >= 1 && !conditions.alternative_speaker.empty());
  std::vector<Block> computed;
  for (int32_t n = 0; n < layers; ++n) {
    computed.push_back(dit.condition_keys(builder, n, in.text, in.speaker, in.alternative, in.caption));
  }
  // Reserved first: nothing may throw between the context and the buffer below.
  blocks_.reserve(computed.size());
  ggml_init_params params{static_cast<size_t>(8 * layers + 8) * ggml_tensor_overhead(), nullptr, true};
  context_ = ggml_init(params);
  if (context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot keep the conditions' keys");
  const auto kept = [&](ggml_tensor* source) -> ggml_tensor* {
    if (source == nullptr) return nullptr;
    return ggml_new_tensor(context_, source->type, GGML_MAX_DIMS, source->ne);
  };
  for (const Block& c : computed) {
    blocks_.push_back({kept(c.text_k), kept(c.text_v), kept(c.speaker_k), kept(c.speaker_v), kept(c.alternative_k),
                       kept(c.alternative_v), kept(c.caption_k), kept(c.caption_v)});
  }
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (buffer_ == nullptr) {
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot keep the conditions' keys on the device");
  }
  for (size_t n = 0; n < computed.size(); ++n) {
    const Block& c = computed[n];
    const Block& b = blocks_[n];
    ggml_tensor* const from[] = {c.text_k, c.text_v, c.speaker_k, c.speaker_v,
                                 c.alternative_k, c.alternative_v, c.caption_k, c.caption_v};
    ggml_tensor* const to[] = {b.text_k, b.text_v, b.speaker_k, b.speaker_v,
                               b.alternative_k, b.alternative_v, b.caption_k, b.caption_v};
    for (size_t i = 0; i < std::size(from); ++i) {
      if (from[i] != nullptr) graph.store(from[i], to[i]);
    }
  }
  ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  try {
    if (allocator == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a graph allocator");
    graph.compute(backend, allocator);
  } catch (...) {
    ggml_gallocr_free(allocator);
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw;
  }
  ggml_gallocr_free(allocator);
}

DitConditionKeys::~DitConditionKeys() {
  ggml_backend_buffer_free(buffer_);
  ggml_free(context_);
}

bool DitConditionKeys::fits(const DitConditions& conditions) const {
  return conditions.text_rows == text_rows_ && std::max(conditions.speaker_rows, 0) == speaker_rows_ &&
         std::max(conditions.caption_rows, 0) == caption_rows_;
}

ggml_tensor* IrodoriDit::build(Graph& graph, std::span<const float> x, int32_t frames, float t, float delta,
                               const DitConditions& conditions, std::span<const GuidanceBranch> branches,
                               SpeakerKvScale kv_scale, const DitConditionKeys* kept) const {
  if (branches.empty()) throw std::invalid_argument("the DiT needs at least one branch");
  if (frames < 1) throw std::invalid_argument("the DiT needs at least one latent frame");
  if (conditions.text_rows < 1) throw std::invalid_argument("the DiT needs at least one text row");
  ggml_context* ctx = graph.context();
  const IrodoriLayers layers{ctx, file_, shape_.norm_eps, two_products_, cpu_};
  const int64_t batch = static_cast<int64_t>(branches.size());
  const int64_t heads = shape_.num_heads;
  const int64_t head_dim = shape_.head_dim();
  const int64_t half_heads = heads / 2;
  const int64_t latent_dim = shape_.latent_dim;
  const int64_t text_rows = conditions.text_rows;
  const int64_t speaker_rows = std::max(conditions.speaker_rows, 0);
  const int64_t caption_rows = std::max(conditions.caption_rows, 0);
  const int64_t keys = frames + text_rows + speaker_rows + caption_rows;
  // The CPU's two products take the keys in whole blocks of 16 (the widest vector's floats) to
  // reach its tiled kernels, the added ones hidden by the mask.
  const int64_t key_slots = two_products_ && cpu_ ? (keys + 15) / 16 * 16 : keys;
  bool need_mask = key_slots != keys;
  bool need_alternative = false;
  for (const GuidanceBranch& b : branches) {
    if (!b.text || b.speaker_mode == 1 || !b.caption) need_mask = true;
    if (b.speaker_mode == 2) need_alternative = true;
  }
  if (need_alternative && speaker_rows < 1) {
    throw std::invalid_argument("a branch of alternative speaker rows needs a speaker condition");
  }
  if (kept != nullptr && (!kept->fits(conditions) || (need_alternative && kept->block(0).alternative_k == nullptr))) {
    throw std::invalid_argument("the kept keys were made from other conditions");
  }

  // Time conditioning.
  const std::vector<float> e_t = timestep_embedding(t, shape_.timestep_dim);
  ggml_tensor* c = condition(layers, "dit.cond", graph.input_f32(e_t, shape_.timestep_dim));
  if (shape_.meanflow) {
    const std::vector<float> e_d = timestep_embedding(delta, shape_.timestep_dim);
    c = ggml_add(ctx, c, condition(layers, "dit.delta_cond", graph.input_f32(e_d, shape_.timestep_dim)));
  }

  // Inputs.
  const size_t per_branch = static_cast<size_t>(frames) * static_cast<size_t>(latent_dim);
  if (x.size() != per_branch) throw std::runtime_error("an input's data does not fit its shape");
  std::vector<float> repeated(per_branch * static_cast<size_t>(batch));
  for (int64_t b = 0; b < batch; ++b) std::copy(x.begin(), x.end(), repeated.begin() + b * per_branch);
  // Every branch's frames as the columns of one product; attention alone splits them again.
  ggml_tensor* latent = graph.input_f32(repeated, latent_dim, frames * batch);
  const ConditionInputs in = kept != nullptr ? ConditionInputs{} : condition_inputs(graph, conditions, need_alternative);
  const bool has_speaker = speaker_rows >= 1;
  std::vector<int32_t> position_values(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) position_values[static_cast<size_t>(i)] = i;
  ggml_tensor* positions = graph.input_i32(position_values, frames);
  ggml_tensor* paired = nullptr;
  if (heads == 2 * half_heads && half_heads > 0) {
    std::vector<int32_t> pairs(static_cast<size_t>(2 * frames), 0);
    for (int32_t i = 0; i < frames; ++i) pairs[static_cast<size_t>(2 * i)] = i;
    paired = graph.input_i32(pairs, 2 * frames);
  }
  ggml_tensor* mask = nullptr;
  if (need_mask) {
    std::vector<float> values(static_cast<size_t>(key_slots * frames * batch), 0.0f);
    const float hidden = -std::numeric_limits<float>::infinity();
    for (int64_t b = 0; b < batch; ++b) {
      const GuidanceBranch& branch = branches[static_cast<size_t>(b)];
      const auto hide = [&](int64_t from, int64_t to) {
        for (int64_t q = 0; q < frames; ++q) {
          for (int64_t k = from; k < to; ++k) values[static_cast<size_t>((b * frames + q) * key_slots + k)] = hidden;
        }
      };
      if (!branch.text) hide(frames, frames + text_rows);
      if (branch.speaker_mode == 1) hide(frames + text_rows, frames + text_rows + speaker_rows);
      if (!branch.caption) hide(frames + text_rows + speaker_rows, keys);
      hide(keys, key_slots);
    }
    mask = graph.input_f16(values, key_slots, frames, 1, batch);
  }

  const auto heads_of = [&](ggml_tensor* y, int64_t rows, int64_t entries) {
    return ggml_reshape_4d(ctx, y, head_dim, heads, rows, entries);
  };

  ggml_tensor* h_state = layers.linear(latent, "dit.in_proj");
  for (int32_t n = 0; n < shape_.num_layers; ++n) {
    const std::string p = "dit.blk." + std::to_string(n) + ".";
    ggml_tensor* shift_a = modulation(layers, c, p + "attn_ada.shift", 0);
    ggml_tensor* scale_a = modulation(layers, c, p + "attn_ada.scale", 1);
    ggml_tensor* gate_a = ggml_tanh(ctx, modulation(layers, c, p + "attn_ada.gate", 2));
    ggml_tensor* h = ggml_add(ctx, ggml_mul(ctx, rms(ctx, h_state, shape_.norm_eps), ggml_scale_bias(ctx, scale_a, 1.0f, 1.0f)),
                              shift_a);
    ggml_tensor* k_norm = file_.tensor(p + "k_norm");
    ggml_tensor* q = heads_of(layers.product(p + "attn_q", h), frames, batch);
    q = ggml_mul(ctx, rms(ctx, q, shape_.norm_eps), file_.tensor(p + "q_norm"));
    q = rope_half_heads(ctx, q, positions, paired, half_heads, shape_.rope_theta);
    ggml_tensor* k = heads_of(layers.product(p + "attn_k", h), frames, batch);
    k = ggml_mul(ctx, rms(ctx, k, shape_.norm_eps), k_norm);
    k = rope_half_heads(ctx, k, positions, paired, half_heads, shape_.rope_theta);
    ggml_tensor* v = heads_of(layers.product(p + "attn_v", h), frames, batch);

    const DitConditionKeys::Block cond =
        kept != nullptr ? kept->block(n) : condition_keys(layers, n, in.text, in.speaker, in.alternative, in.caption);
    // The conditions' keys and values, after the frames' in the attention.
    ggml_tensor* all_k = repeat_to_batch(ctx, cond.text_k, batch);
    ggml_tensor* all_v = repeat_to_batch(ctx, cond.text_v, batch);

    if (has_speaker) {
      const bool scaling = n < kv_scale.layers && !(kv_scale.scale == 1.0f);
      // Four candidates: the speaker or alternative rows, each plain or scaled once.
      const auto for_branches = [&](ggml_tensor* s, ggml_tensor* alt) {
        ggml_tensor* candidates[4] = {s, nullptr, alt, nullptr};
        std::vector<ggml_tensor*> chosen;
        for (const GuidanceBranch& b : branches) {
          const int base = b.speaker_mode == 2 ? 2 : 0;
          const int which = base + ((scaling && b.speaker_scaled) ? 1 : 0);
          if (candidates[which] == nullptr) candidates[which] = ggml_scale(ctx, candidates[base], kv_scale.scale);
          chosen.push_back(candidates[which]);
        }
        bool same = true;
        for (ggml_tensor* t_ : chosen) same = same && t_ == chosen.front();
        if (same) return repeat_to_batch(ctx, chosen.front(), batch);
        ggml_tensor* joined = chosen.front();
        for (size_t i = 1; i < chosen.size(); ++i) joined = ggml_concat(ctx, joined, chosen[i], 3);
        return joined;
      };
      all_k = ggml_concat(ctx, all_k, for_branches(cond.speaker_k, need_alternative ? cond.alternative_k : nullptr), 2);
      all_v = ggml_concat(ctx, all_v, for_branches(cond.speaker_v, need_alternative ? cond.alternative_v : nullptr), 2);
    }
    if (caption_rows >= 1) {
      all_k = ggml_concat(ctx, all_k, repeat_to_batch(ctx, cond.caption_k, batch), 2);
      all_v = ggml_concat(ctx, all_v, repeat_to_batch(ctx, cond.caption_v, batch), 2);
    }

    ggml_tensor* a = layers.attention(q, k, v, mask, all_k, all_v, layers.product(p + "attn_gate", h));
    a = ggml_reshape_2d(ctx, a, a->ne[0], frames * batch);
    h_state = ggml_add(ctx, h_state, ggml_mul(ctx, layers.product(p + "attn_o", a), gate_a));

    ggml_tensor* shift_f = modulation(layers, c, p + "ffn_ada.shift", 0);
    ggml_tensor* scale_f = modulation(layers, c, p + "ffn_ada.scale", 1);
    ggml_tensor* gate_f = ggml_tanh(ctx, modulation(layers, c, p + "ffn_ada.gate", 2));
    h = ggml_add(ctx, ggml_mul(ctx, rms(ctx, h_state, shape_.norm_eps), ggml_scale_bias(ctx, scale_f, 1.0f, 1.0f)),
                 shift_f);
    h_state = ggml_add(ctx, h_state, ggml_mul(ctx, layers.feed_forward(h, p), gate_f));
  }
  ggml_tensor* out = ggml_mul(ctx, rms(ctx, h_state, shape_.norm_eps), file_.tensor("dit.out_norm"));
  out = layers.linear(out, "dit.out_proj");
  return ggml_reshape_3d(ctx, out, out->ne[0], frames, batch);
}

}  // namespace speech
