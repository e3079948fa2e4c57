/*
 * Runs the sentence model's transformer over token ids and turns its hidden rows into log
 * probabilities. forward_prefix starts from an empty context and forward_continue from stored keys
 * and values; both embed the ids, pass the vectors through run_block once per block and normalize
 * the result with final_row. Each run_block call also returns the block's keys and values, which
 * is what lets a later call skip the earlier positions. log_prob then scores a token against a
 * row, and log_normalizer stores its sum in that row for later calls. Matrix work goes through
 * row_dots, whose plain and AVX2 paths add in the same order.
 */
#include "ranker/forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "speech/instruction_set/instruction_set.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The AVX2 functions rely on the target attribute and the x86 intrinsics, so they exist only under
// this macro; other builds use dot_plain throughout.
#define TOVAMI_RANKER_X86 1
#endif

namespace tovami::ranker {
namespace {

// Eight partial sums: product k of the first floor(n/8)*8 goes into partial k mod 8, the
// partials are added 0..7, then the remaining products one by one. Short rows add in order.
// Rows are float or int8 (widened exactly to float before the product).
template <class T>
float dot_plain(const T* a, const float* b, std::size_t n) {
  if (n < 8) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<float>(a[i]) * b[i];
    return s;
  }
  float p[8] = {};
  // With n = 19, full is 16: p[0] holds products 0 and 8, p[7] holds 7 and 15, and products 16 to
  // 18 are added singly at the end. Changing this order changes the rounding, so dot_avx and
  // dot8_avx must change with it.
  const std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) p[k] += static_cast<float>(a[i + k]) * b[i + k];
  }
  float s = p[0];
  for (std::size_t k = 1; k < 8; ++k) s += p[k];
  for (std::size_t i = full; i < n; ++i) s += static_cast<float>(a[i]) * b[i];
  return s;
}

#ifdef TOVAMI_RANKER_X86
// Eight lanes of a row as floats.
__attribute__((target("avx2"))) inline __m256 load8(const float* a) { return _mm256_loadu_ps(a); }

__attribute__((target("avx2"))) inline __m256 load8(const std::int8_t* a) {
  long long raw = 0;
  // Copies exactly eight bytes, so nothing past the row is read and the row needs no alignment.
  std::memcpy(&raw, a, 8);
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(raw)));
}

// Horizontal part of the eight-partial scheme for one finished register.
__attribute__((target("avx2"))) float finish(__m256 acc) {
  // _mm256_store_ps needs a 32-byte aligned target.
  alignas(32) float p[8];
  _mm256_store_ps(p, acc);
  float s = p[0];
  for (std::size_t k = 1; k < 8; ++k) s += p[k];
  return s;
}

// One 8-lane register holds the eight partials; separate multiply and add keep the rounding
// of the plain loop (a fused multiply-add would not).
template <class T>
__attribute__((target("avx2"))) float dot_avx(const T* a, const float* b, std::size_t n) {
  if (n < 8) return dot_plain(a, b, n);
  __m256 acc = _mm256_setzero_ps();
  const std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(load8(a + i), _mm256_loadu_ps(b + i)));
  }
  float s = finish(acc);
  for (std::size_t i = full; i < n; ++i) s += static_cast<float>(a[i]) * b[i];
  return s;
}

// Eight rows at once, each with its own register, so the additions of one row do not wait on
// each other's latency. Each row's arithmetic is exactly that of dot_avx.
template <class T>
__attribute__((target("avx2"))) void dot8_avx(const T* rows, std::size_t stride, const float* b,
                                              std::size_t n, float* out) {
  const std::size_t full = n / 8 * 8;
  __m256 acc[8];
#pragma GCC unroll 8
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (std::size_t i = 0; i < full; i += 8) {
    // The input lanes are loaded once and shared by all eight rows.
    const __m256 vb = _mm256_loadu_ps(b + i);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(load8(rows + k * stride + i), vb));
    }
  }
  for (std::size_t k = 0; k < 8; ++k) {
    // Partials first, leftover products after, as in dot_avx; folding the leftovers in earlier
    // would give different rounding from a single-row call.
    float v = finish(acc[k]);
    const T* r = rows + k * stride;
    for (std::size_t i = full; i < n; ++i) v += static_cast<float>(r[i]) * b[i];
    out[k] = v;
  }
}

// The engine's switch picks the build, so SPEECH_INSTRUCTION_SET and a test's cap choose here too.
bool uses_avx2() { return speech::uses(speech::InstructionSet::avx2); }
#endif

// One output row of a matrix applied to one input row.
float row_dot(const Weights& w, std::size_t row, std::size_t cols, const float* x) {
  // The scale is applied once, to the finished sum: bytes 2 and 4 against inputs 1 and 1 with
  // scale 0.5 give 6 * 0.5 = 3. row_dots has to scale at the same point to match.
  if (w.quantized) return dot_quantized(w.values.data() + row * cols, x, cols) * w.scales[row];
  return dot(w.dense.data() + row * cols, x, cols);
}

// row_dot of `count` consecutive rows from `first`, eight at a time where the machine allows.
void row_dots(const Weights& w, std::size_t first, std::size_t count, std::size_t cols,
              const float* x, float* out) {
  // k carries over between the loops. For 19 rows with AVX2, the first loop fills out[0..15] in
  // two steps and the second does rows 16 to 18; without AVX2, or with fewer than 8 columns, the
  // second loop does them all.
  std::size_t k = 0;
#ifdef TOVAMI_RANKER_X86
  if (cols >= 8 && uses_avx2()) {
    for (; k + 8 <= count; k += 8) {
      const std::size_t row = first + k;
      if (w.quantized) {
        dot8_avx(w.values.data() + row * cols, cols, x, cols, out + k);
        for (std::size_t j = 0; j < 8; ++j) out[k + j] = out[k + j] * w.scales[row + j];
      } else {
        dot8_avx(w.dense.data() + row * cols, cols, x, cols, out + k);
      }
    }
  }
#endif
  for (; k < count; ++k) out[k] = row_dot(w, first + k, cols, x);
}

// Computes y[r][j] = dot(w row j, x row r) + bias[j], with w holding `out` rows of `in` columns. x
// is read again for each group of output rows, so y must not overlap it.
void linear(const float* x, std::size_t rows, const Weights& w, const std::vector<float>& bias,
            std::size_t in, std::size_t out, float* y) {
  // Output rows outermost, in small groups: each group of weight rows is read from memory
  // once for all input rows.
  constexpr std::size_t kGroup = 16;
  float part[kGroup];
  for (std::size_t i = 0; i < out; i += kGroup) {
    // The last group may be short: out = 40 gives groups of 16, 16 and 8.
    const std::size_t count = std::min(kGroup, out - i);
    for (std::size_t r = 0; r < rows; ++r) {
      row_dots(w, i, count, in, x + r * in, part);
      for (std::size_t k = 0; k < count; ++k) y[r * out + i + k] = part[k] + bias[i + k];
    }
  }
}

std::vector<float> embed(const SentenceModel& m, std::span<const std::uint32_t> ids,
                         std::size_t first_position) {
  const std::size_t e = m.config.n_embd;
  const std::size_t v = m.config.vocab;
  const std::size_t t = m.config.context;
  std::vector<float> x(ids.size() * e);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // An id beyond the vocabulary uses the last token's row: with v = 100, id 250 reads row 99.
    const std::size_t token = std::min<std::size_t>(ids[k], v - 1);
    // Positions past the context length share the last position vector. With t = 8 and
    // first_position = 6, three ids get positions 6, 7 and 7.
    const std::size_t position = std::min(first_position + k, t - 1);
    const float* pos = m.pos.data() + position * e;
    float* out = x.data() + k * e;
    if (m.tok.quantized) {
      const std::int8_t* row = m.tok.values.data() + token * e;
      const float scale = m.tok.scales[token];
      for (std::size_t j = 0; j < e; ++j) out[j] = static_cast<float>(row[j]) * scale + pos[j];
    } else {
      const float* row = m.tok.dense.data() + token * e;
      for (std::size_t j = 0; j < e; ++j) out[j] = row[j] + pos[j];
    }
  }
  return x;
}

// Runs one block over the rows `x`, after a context of `base_positions` positions from `base`
// and an optional one-position `tail`. Writes the block's whole key and value arrays to `kv`.
// Attention and the feed-forward part run only for rows from `first_query` on.
void run_block(const SentenceModel& m, const Block& b, std::vector<float>& x, std::size_t n,
               const float* base_k, const float* base_v, std::size_t base_positions,
               const LayerKV* tail, std::size_t first_query, LayerKV& kv) {
  const std::size_t e = m.config.n_embd;
  const std::size_t heads = m.config.n_head;
  // Head h owns floats h * d to h * d + d - 1 of each E-wide vector, so E must be a multiple of
  // the head count.
  const std::size_t d = e / heads;
  // Position of the first new row. Five base positions and a tail give p0 = 6; with n = 3 the rows
  // are positions 6 to 8 and total is 9.
  const std::size_t p0 = base_positions + (tail != nullptr ? 1 : 0);
  const std::size_t total = p0 + n;

  std::vector<float> a(n * e);
  for (std::size_t r = 0; r < n; ++r) {
    layer_norm(x.data() + r * e, b.ln1_weight.data(), b.ln1_bias.data(), e, a.data() + r * e);
  }
  std::vector<float> qkv(n * 3 * e);
  // Each output row is three E-wide parts in the order query, key, value, hence the offsets e and
  // 2 * e in the copies below.
  linear(a.data(), n, b.qkv, b.qkv_bias, e, 3 * e, qkv.data());

  kv.keys.resize(total * e);
  kv.values.resize(total * e);
  // forward_prefix passes null base pointers with zero positions, and memcpy must not be given
  // null even for zero bytes.
  if (base_positions > 0) {
    std::memcpy(kv.keys.data(), base_k, base_positions * e * sizeof(float));
    std::memcpy(kv.values.data(), base_v, base_positions * e * sizeof(float));
  }
  if (tail != nullptr) {
    std::memcpy(kv.keys.data() + base_positions * e, tail->keys.data(), e * sizeof(float));
    std::memcpy(kv.values.data() + base_positions * e, tail->values.data(), e * sizeof(float));
  }
  for (std::size_t r = 0; r < n; ++r) {
    std::memcpy(kv.keys.data() + (p0 + r) * e, qkv.data() + r * 3 * e + e, e * sizeof(float));
    std::memcpy(kv.values.data() + (p0 + r) * e, qkv.data() + r * 3 * e + 2 * e,
                e * sizeof(float));
  }
  // Keys and values are complete by now, so a call without query rows may stop here, leaving x as
  // it was.
  if (first_query >= n) return;

  const std::size_t queries = n - first_query;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // Must start at zero, since every head adds its weighted values into its own slice.
  std::vector<float> att(queries * e, 0.0f);
  std::vector<float> s(total);
  for (std::size_t q = 0; q < queries; ++q) {
    const std::size_t r = first_query + q;
    const std::size_t p = p0 + r;
    for (std::size_t h = 0; h < heads; ++h) {
      const float* query = qkv.data() + r * 3 * e + h * d;
      float mx = -std::numeric_limits<float>::infinity();
      // Stopping at p keeps attention causal: a row sees the context, the earlier new rows and
      // itself, but no later row, although their keys are already in kv.
      for (std::size_t j = 0; j <= p; ++j) {
        s[j] = dot(query, kv.keys.data() + j * e + h * d, d) * scale;
        if (s[j] > mx) mx = s[j];
      }
      float sum = 0.0f;
      for (std::size_t j = 0; j <= p; ++j) {
        // Subtracting the maximum keeps the exponentials at or below 1, so large scores don't
        // overflow, and the top score adds exactly 1, so the sum can't be zero. Scores 1000 and
        // 999 become 1 and 0.368, giving weights 0.731 and 0.269.
        s[j] = std::exp(s[j] - mx);
        sum += s[j];
      }
      float* out = att.data() + q * e + h * d;
      for (std::size_t j = 0; j <= p; ++j) {
        const float weight = s[j] / sum;
        const float* v = kv.values.data() + j * e + h * d;
        for (std::size_t c = 0; c < d; ++c) out[c] += v[c] * weight;
      }
    }
  }
  std::vector<float> o(queries * e);
  linear(att.data(), queries, b.proj, b.proj_bias, e, e, o.data());
  float* xq = x.data() + first_query * e;
  // The attention output is added to x in place, and the second norm below reads the updated rows,
  // so this must come first.
  for (std::size_t i = 0; i < queries * e; ++i) xq[i] = xq[i] + o[i];

  std::vector<float> hn(queries * e);
  for (std::size_t q = 0; q < queries; ++q) {
    layer_norm(xq + q * e, b.ln2_weight.data(), b.ln2_bias.data(), e, hn.data() + q * e);
  }
  std::vector<float> f(queries * 4 * e);
  linear(hn.data(), queries, b.fc, b.fc_bias, e, 4 * e, f.data());
  for (float& v : f) v = gelu(v);
  std::vector<float> u(queries * e);
  linear(f.data(), queries, b.out, b.out_bias, 4 * e, e, u.data());
  for (std::size_t i = 0; i < queries * e; ++i) xq[i] = xq[i] + u[i];
}

RowPtr final_row(const SentenceModel& m, const float* x) {
  const std::size_t e = m.config.n_embd;
  auto row = std::make_shared<HiddenRow>();
  row->h.resize(e);
  layer_norm(x, m.ln_f_weight.data(), m.ln_f_bias.data(), e, row->h.data());
  return row;
}

}  // namespace

// The choice of path is made per call, and both paths give the same order of additions.
float dot(const float* a, const float* b, std::size_t n) {
#ifdef TOVAMI_RANKER_X86
  if (uses_avx2()) return dot_avx(a, b, n);
#endif
  return dot_plain(a, b, n);
}

float dot_quantized(const std::int8_t* a, const float* b, std::size_t n) {
#ifdef TOVAMI_RANKER_X86
  if (uses_avx2()) return dot_avx(a, b, n);
#endif
  return dot_plain(a, b, n);
}

// Computes x / 2 * (1 + erf(x / sqrt 2)). The polynomial times the exponential approximates 1 -
// erf for a non-negative argument, so it works on |z| and the sign is restored afterwards. For x =
// 1, erf is about 0.683 and the result 0.841; for x = -1 it is about -0.159.
float gelu(float x) {
  const float z = x * 0.70710677f;
  const float a = std::fabs(z);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  const float y = ((((1.0614054f * t - 1.453152f) * t + 1.4214137f) * t - 0.28449675f) * t +
                   0.2548296f) *
                  t;
  float r = 1.0f - std::exp(-a * a) * y;
  if (z < 0.0f) r = -r;
  return (r + 1.0f) * (0.5f * x);
}

void layer_norm(const float* x, const float* w, const float* b, std::size_t e, float* y) {
  const float n = static_cast<float>(e);
  // Negative zero is the exact identity of float addition; starting from +0 would turn a sum of
  // negative zeros into +0.
  float sum = -0.0f;
  for (std::size_t j = 0; j < e; ++j) sum += x[j];
  const float mean = sum / n;
  float var = -0.0f;
  for (std::size_t j = 0; j < e; ++j) {
    const float c = x[j] - mean;
    var += c * c;
  }
  var = var / n;
  // The small constant keeps the root above zero for a row of equal values, whose output is then
  // just the bias. For x = {1, 3} the mean is 2, the variance 1 (divided by e, not e - 1), and the
  // normalized values are close to -1 and 1.
  const float r = 1.0f / std::sqrt(var + 1e-5f);
  for (std::size_t j = 0; j < e; ++j) y[j] = ((x[j] - mean) * r) * w[j] + b[j];
}

// ids must hold at least one token, because the result's row is that of position n - 1.
PrefixResult forward_prefix(const SentenceModel& m, std::span<const std::uint32_t> ids) {
  const std::size_t e = m.config.n_embd;
  const std::size_t n = ids.size();
  PrefixResult result;
  result.positions = n;
  std::vector<float> x = embed(m, ids, 0);
  result.kv.resize(m.blocks.size());
  for (std::size_t l = 0; l < m.blocks.size(); ++l) {
    // Only the last row leaves the final block, so its attention and feed-forward run for that row
    // alone. Earlier blocks must update all rows, since the next block derives its keys and values
    // from them.
    const bool last = l + 1 == m.blocks.size();
    run_block(m, m.blocks[l], x, n, nullptr, nullptr, 0, nullptr, last ? n - 1 : 0,
             result.kv[l]);
  }
  result.row = final_row(m, x.data() + (n - 1) * e);
  return result;
}

ContinueResult forward_continue(const SentenceModel& m, const ContextView& context,
                                std::span<const std::uint32_t> ids) {
  const std::size_t e = m.config.n_embd;
  const std::size_t n = ids.size();
  ContinueResult result;
  // Positions carry on from context.positions, which must agree with base_positions plus the tail,
  // or the embeddings and the key slots would be numbered differently.
  std::vector<float> x = embed(m, ids, context.positions);
  result.kv.resize(m.blocks.size());
  for (std::size_t l = 0; l < m.blocks.size(); ++l) {
    run_block(m, m.blocks[l], x, n, context.keys[l], context.values[l], context.base_positions,
             context.tail != nullptr ? &context.tail->kv[l] : nullptr, 0, result.kv[l]);
  }
  result.rows.reserve(n);
  // Row r is the state after ids[0..r], so it scores the token that follows ids[r].
  for (std::size_t r = 0; r < n; ++r) result.rows.push_back(final_row(m, x.data() + r * e));
  return result;
}

float log_normalizer(const SentenceModel& m, HiddenRow& row) {
  // The stored value belongs to the model that first filled it; a row must not be used with
  // another model.
  if (row.normalizer) return *row.normalizer;
  const std::size_t e = m.config.n_embd;
  const std::size_t v = m.config.vocab;
  std::vector<float> logits(v);
  float mx = -std::numeric_limits<float>::infinity();
  row_dots(m.tok, 0, v, e, row.h.data(), logits.data());
  for (std::size_t t = 0; t < v; ++t) {
    if (logits[t] > mx) mx = logits[t];
  }
  float sum = -0.0f;
  for (std::size_t t = 0; t < v; ++t) sum += std::exp(logits[t] - mx);
  // Log of the summed exponentials, with the maximum taken out to avoid overflow and added back.
  // Two logits of 0 give mx = 0, sum = 2 and a normalizer of 0.693.
  row.normalizer = mx + std::log(sum);
  return *row.normalizer;
}

float log_prob(const SentenceModel& m, HiddenRow& row, std::uint32_t id) {
  // The same clamp as in embed, so an unknown id is scored as the token it is embedded as.
  const std::size_t t = std::min<std::size_t>(id, m.config.vocab - 1);
  const float logit = row_dot(m.tok, t, m.config.n_embd, row.h.data());
  // With two logits of 0 this is 0 - 0.693, a probability of one half. Only the first call on a
  // row walks the whole vocabulary.
  return logit - log_normalizer(m, row);
}

}  // namespace tovami::ranker
