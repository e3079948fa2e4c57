#include "speech/core/resampler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "speech/instruction_set/instruction_set.h"

// The filter's loops are built three times (AVX-512, AVX2 with FMA, the baseline) and the build
// for the instruction set in use is picked on each call. Not under ThreadSanitizer or clang: one plain build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SPEECH_RESAMPLER_DISPATCH 1
#define SPEECH_RESAMPLER_INLINE __attribute__((always_inline)) inline
#else
#define SPEECH_RESAMPLER_INLINE inline
#endif

// The vector helpers below are internal and inlined, so how a vector is passed between
// functions (which differs with and without AVX) is never seen outside this file (GCC and
// clang both warn of it).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Where the processor has fused multiply-adds (the AVX builds), the sums use them.
#ifdef SPEECH_RESAMPLER_DISPATCH
#pragma GCC optimize("fp-contract=fast")
#endif

namespace speech {
namespace {

constexpr int64_t ratio_limit = 4096;
// Outputs computed side by side, one lane each, over one row of the table.
constexpr int64_t block_lanes = 16;
// Outputs computed over one copied stretch of input, at least.
constexpr int64_t chunk_outputs = 512;
// The table's cycle is the fewest periods that fill whole blocks where that takes at most this
// many blocks, else one period with its last block short.
constexpr int64_t whole_block_limit = 64;

// The products are single precision, twice as many to a vector as doubles, and are summed that
// way over this many rows before the sum is added to the output's double total, so the rounding
// of a float sum stays that of a few terms and an output a float step or two from the exact sum.
constexpr int64_t flush_rows = 16;

typedef float Floats4 __attribute__((vector_size(16), aligned(4)));
typedef float Floats8 __attribute__((vector_size(32), aligned(4)));
typedef float Floats16 __attribute__((vector_size(64), aligned(4)));

template <class V, class T>
SPEECH_RESAMPLER_INLINE V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Makes v opaque to the compiler, so that it stays in a register: GCC otherwise folds the load
// of a row that few blocks share into each multiply-add that uses it. Only where V is one of
// the processor's vectors.
template <class V>
SPEECH_RESAMPLER_INLINE void hold(V& v) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm("" : "+x"(v));
#else
  (void)v;
#endif
}

template <class V>
constexpr int parts_of = static_cast<int>(block_lanes * sizeof(float) / sizeof(V));

// a[g] += the rows r0 .. r1 of the table t times x[g][r], in the lanes of parts P0 .. P1 of
// the block's row.
template <class V, int A, int P0, int P1>
SPEECH_RESAMPLER_INLINE void accumulate(const float* const* x, const float* t, int64_t r0, int64_t r1,
                                        V (*a)[parts_of<V>]) {
  constexpr int width = sizeof(V) / sizeof(float);
  for (int64_t r = r0; r < r1; ++r) {
    V row[P1];
#pragma GCC unroll 16
    for (int p = P0; p < P1; ++p) row[p] = load<V>(t + r * block_lanes + p * width);
#pragma GCC unroll 16
    for (int g = 0; g < A; ++g) {
      const float v = x[g][r];
#pragma GCC unroll 16
      for (int p = P0; p < P1; ++p) a[g][p] += row[p] * v;
    }
  }
}

// sums[16 g + l] = the sum over the rows r of t[16 r + l] * x[g][r]: output l of block g, for
// g < A, in runs of flush_rows rows. Each lane runs the same sums in the same order whatever A is, so an output does not
// depend on the blocks computed beside it; the A blocks share each row of the table, each
// input is one broadcast for the block's lanes, and no load straddles two cache lines. Where a
// row has two vectors or more, the first half of the lanes has no coefficient from row
// `halves[1]` on and the second half none before row `halves[0]`, so those rows are left out.
template <class V, int A>
SPEECH_RESAMPLER_INLINE void blocks(const float* const* x, const float* t, int64_t rows, const int64_t* halves,
                                    double* sums) {
  constexpr int parts = parts_of<V>;
  const int64_t both = std::min(halves[0], halves[1]);
  const int64_t one = std::max(halves[0], halves[1]);
  double total[A][block_lanes] = {};
  for (int64_t r0 = 0; r0 < rows; r0 += flush_rows) {
    const int64_t r1 = std::min(rows, r0 + flush_rows);
    // Unrolled whole, so that the sums stay in registers.
    V a[A][parts];
#pragma GCC unroll 16
    for (int g = 0; g < A; ++g) {
#pragma GCC unroll 16
      for (int p = 0; p < parts; ++p) a[g][p] = V{};
    }
    if constexpr (parts == 1) {
      accumulate<V, A, 0, 1>(x, t, r0, r1, a);
    } else {
      const int64_t b = std::clamp(both, r0, r1);
      const int64_t o = std::clamp(one, r0, r1);
      accumulate<V, A, 0, parts / 2>(x, t, r0, b, a);
      accumulate<V, A, 0, parts>(x, t, b, o, a);
      accumulate<V, A, parts / 2, parts>(x, t, o, r1, a);
    }
#pragma GCC unroll 16
    for (int g = 0; g < A; ++g) {
      float part[block_lanes];
      std::memcpy(part, a[g], sizeof part);
#pragma GCC unroll 16
      for (int64_t l = 0; l < block_lanes; ++l) total[g][l] += static_cast<double>(part[l]);
    }
  }
  std::memcpy(sums, total, sizeof(double) * A * block_lanes);
}

// blocks<V, n> for 0 < n <= A, so that a short run of blocks keeps several sums in flight too.
template <class V, int A>
SPEECH_RESAMPLER_INLINE void some_blocks(int n, const float* const* x, const float* t, int64_t rows,
                                         const int64_t* halves, double* sums) {
  if constexpr (A > 1) {
    if (n < A) return some_blocks<V, A - 1>(n, x, t, rows, halves, sums);
  }
  blocks<V, A>(x, t, rows, halves, sums);
}

// blocks<V, N> for two table entries at once, N blocks each (x[0 .. N) over t0, x[N .. 2N) over
// t1), so that a piece of input with few cycles keeps as many sums in flight as a long one. Every
// row's every part is summed: a lane's coefficients outside its own rows are zeros, whose
// products leave a sum as it is (a sum that starts at +0 never becomes -0), so each lane gives
// what blocks gives.
template <class V, int N, bool held>
SPEECH_RESAMPLER_INLINE void paired_blocks(const float* const* x, const float* t0, const float* t1, int64_t rows,
                                           double* sums) {
  constexpr int parts = parts_of<V>;
  constexpr int width = sizeof(V) / sizeof(float);
  double total[2 * N][block_lanes] = {};
  for (int64_t r0 = 0; r0 < rows; r0 += flush_rows) {
    const int64_t r1 = std::min(rows, r0 + flush_rows);
    V a[2 * N][parts];
#pragma GCC unroll 16
    for (int g = 0; g < 2 * N; ++g) {
#pragma GCC unroll 16
      for (int p = 0; p < parts; ++p) a[g][p] = V{};
    }
    // One entry's row at a time, so that GCC keeps it in registers instead of folding its load
    // into each multiply-add that uses it (which made twelve loads of eight multiply-adds).
    for (int64_t r = r0; r < r1; ++r) {
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const float* t = h == 0 ? t0 : t1;
        V row[parts];
#pragma GCC unroll 16
        for (int p = 0; p < parts; ++p) {
          row[p] = load<V>(t + r * block_lanes + p * width);
          if constexpr (held) hold(row[p]);
        }
#pragma GCC unroll 16
        for (int g = h * N; g < (h + 1) * N; ++g) {
          const float v = x[g][r];
#pragma GCC unroll 16
          for (int p = 0; p < parts; ++p) a[g][p] += row[p] * v;
        }
      }
    }
#pragma GCC unroll 16
    for (int g = 0; g < 2 * N; ++g) {
      float part[block_lanes];
      std::memcpy(part, a[g], sizeof part);
#pragma GCC unroll 16
      for (int64_t l = 0; l < block_lanes; ++l) total[g][l] += static_cast<double>(part[l]);
    }
  }
  std::memcpy(sums, total, sizeof(double) * 2 * N * block_lanes);
}

// paired_blocks<V, n, held> for 0 < n <= N.
template <class V, int N, bool held>
SPEECH_RESAMPLER_INLINE void some_paired_blocks(int n, const float* const* x, const float* t0, const float* t1,
                                                int64_t rows, double* sums) {
  if constexpr (N > 1) {
    if (n < N) return some_paired_blocks<V, N - 1, held>(n, x, t0, t1, rows, sums);
  }
  paired_blocks<V, N, held>(x, t0, t1, rows, sums);
}

// The paired blocks are a function of their own, so that how the compiler builds them (see hold)
// leaves the code of the single blocks beside them as it is.
using PairedFn = void (*)(int n, const float* const* x, const float* t0, const float* t1, int64_t rows,
                          double* sums);

template <class V, int N>
__attribute__((noinline)) void paired_plain(int n, const float* const* x, const float* t0, const float* t1,
                                            int64_t rows, double* sums) {
  some_paired_blocks<V, N, false>(n, x, t0, t1, rows, sums);
}

struct Filter {
  // Outputs and inputs of one cycle of the table, its blocks and their rows.
  int64_t outputs, inputs, blocks, rows;
  const int64_t* origins;
  // Per block: the first row of its second half's lanes, the row after the last of its first
  // half's.
  const int64_t* halves;
  const float* table;
};

// One stretch of input, with silence where the input is not there, so edge outputs
// take the same path as the rest.
class Stretch {
 public:
  const float* fill(const float* data, int64_t first, int64_t count, int64_t start, int64_t span) {
    // Where the input covers the stretch, it is read where it lies.
    if (start >= first && start + span <= first + count) return data + (start - first);
    storage_.resize(static_cast<size_t>(span));
    float* copy = storage_.data();
    const int64_t lo = std::clamp<int64_t>(first - start, 0, span);
    const int64_t hi = std::clamp<int64_t>(first + count - start, lo, span);
    std::fill(copy, copy + lo, 0.0f);
    std::copy(data + (start + lo - first), data + (start + hi - first), copy + lo);
    std::fill(copy + hi, copy + span, 0.0f);
    return copy;
  }

 private:
  std::vector<float> storage_;
};

// Writes the outputs of block sums that lie in k0 .. k1 and in the block's cycle.
SPEECH_RESAMPLER_INLINE void put(const Filter& f, int64_t base, int64_t in_cycle, const double* sums, int64_t k0,
                                 int64_t k1, float* out) {
  const int64_t lo = std::max<int64_t>(0, k0 - base);
  const int64_t hi = std::min({block_lanes, k1 - base, f.outputs - in_cycle});
  for (int64_t l = lo; l < hi; ++l) out[base + l - k0] = static_cast<float>(sums[l]);
}

// Outputs k0 .. k1 over data[0 .. count), which starts at input index `first`: block j of cycle
// q holds outputs q * outputs + block_lanes * j and the ones after it in its cycle. Blocks of
// one table entry in neighbouring cycles are taken A at a time, or two entries through `paired`
// (some_paired_blocks<V, A / 2>).
template <class V, int A, PairedFn paired>
SPEECH_RESAMPLER_INLINE void run(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first,
                                 int64_t count, float* out) {
  thread_local Stretch buffer;
  // A multiple of A, so that whole runs of cycles share each row.
  const int64_t cycles = (std::max<int64_t>(1, chunk_outputs / f.outputs) + A - 1) / A * A;
  const int64_t last_origin = f.origins[f.blocks - 1];
  for (int64_t c0 = k0 / f.outputs; c0 * f.outputs < k1; c0 += cycles) {
    const int64_t c1 = std::min(c0 + cycles, (k1 - 1) / f.outputs + 1);
    const int64_t start = c0 * f.inputs + f.origins[0];
    const int64_t span = (c1 - 1) * f.inputs + last_origin + f.rows - start;
    const float* stretch = buffer.fill(data, first, count, start, span);
    // Cycles of this chunk whose block j has an output in k0 .. k1.
    auto q_lo = [&](int64_t j) { return std::max(c0, (k0 - block_lanes * j - block_lanes + f.outputs) / f.outputs); };
    auto q_hi = [&](int64_t j) { return std::min(c1, (k1 - block_lanes * j + f.outputs - 1) / f.outputs); };
    for (int64_t j = 0; j < f.blocks; ++j) {
      const int64_t in_cycle = block_lanes * j;
      const float* t = f.table + j * f.rows * block_lanes;
      const float* from = stretch + f.origins[j] - f.origins[0] - c0 * f.inputs;
      const float* x[A];
      double sums[A * block_lanes];
      // A piece of a stream holds a few cycles: two neighbouring blocks of as few cycles each are
      // taken together. Not for the baseline's four-part rows, which would not fit the registers.
      if constexpr (A >= 2 && parts_of<V> <= 2) {
        const int64_t n = q_hi(j) - q_lo(j);
        if (n > 0 && 2 * n <= A && j + 1 < f.blocks && q_hi(j + 1) - q_lo(j + 1) == n) {
          const float* from1 = stretch + f.origins[j + 1] - f.origins[0] - c0 * f.inputs;
          const int64_t q0 = q_lo(j), q1 = q_lo(j + 1);
          for (int g = 0; g < n; ++g) {
            x[g] = from + (q0 + g) * f.inputs;
            x[n + g] = from1 + (q1 + g) * f.inputs;
          }
          paired(static_cast<int>(n), x, t, t + f.rows * block_lanes, f.rows, sums);
          for (int g = 0; g < n; ++g) {
            put(f, (q0 + g) * f.outputs + in_cycle, in_cycle, sums + g * block_lanes, k0, k1, out);
            put(f, (q1 + g) * f.outputs + in_cycle + block_lanes, in_cycle + block_lanes,
                sums + (n + g) * block_lanes, k0, k1, out);
          }
          ++j;
          continue;
        }
      }
      // The cycles go in as few runs as A allows, of sizes that differ by one at most, so that a
      // piece of a stream leaves no run of one or two blocks with too few sums in flight.
      const int64_t q_start = q_lo(j), q_end = q_hi(j);
      const int64_t runs = (q_end - q_start + A - 1) / A;
      for (int64_t i = 0, q = q_start; i < runs; ++i) {
        const int n = static_cast<int>((q_end - q) / (runs - i));
        for (int g = 0; g < n; ++g) x[g] = from + (q + g) * f.inputs;
        some_blocks<V, A>(n, x, t, f.rows, f.halves + 2 * j, sums);
        for (int g = 0; g < n; ++g) {
          put(f, (q + g) * f.outputs + in_cycle, in_cycle, sums + g * block_lanes, k0, k1, out);
        }
        q += n;
      }
    }
  }
}

using RunFn = void (*)(const Filter&, int64_t, int64_t, const float*, int64_t, int64_t, float*);

// Eight sums, four row parts and a broadcast take thirteen of the sixteen vector registers.
void run_plain(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count, float* out) {
  run<Floats4, 2, paired_plain<Floats4, 1>>(f, k0, k1, data, first, count, out);
}

// The wider kernels' layouts built for the baseline, which tests pick on any processor.
void run_plain8(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count, float* out) {
  run<Floats8, 4, paired_plain<Floats8, 2>>(f, k0, k1, data, first, count, out);
}
void run_plain16(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count,
                 float* out) {
  run<Floats16, 8, paired_plain<Floats16, 4>>(f, k0, k1, data, first, count, out);
}
std::atomic<int> layout_for_tests{0};

RunFn pick_run_here();
RunFn pick_run() {
  switch (layout_for_tests.load(std::memory_order_relaxed)) {
    case 4: return run_plain;
    case 8: return run_plain8;
    case 16: return run_plain16;
    default: return pick_run_here();
  }
}

#ifdef SPEECH_RESAMPLER_DISPATCH
__attribute__((target("avx512f,avx512vl,avx2,fma"), noinline)) void paired_avx512(
    int n, const float* const* x, const float* t0, const float* t1, int64_t rows, double* sums) {
  some_paired_blocks<Floats16, 4, false>(n, x, t0, t1, rows, sums);
}

// Two halves of each entry's row held in registers, two broadcasts and eight sums.
__attribute__((target("avx2,fma"), noinline)) void paired_avx2(int n, const float* const* x, const float* t0,
                                                               const float* t1, int64_t rows, double* sums) {
  some_paired_blocks<Floats8, 2, true>(n, x, t0, t1, rows, sums);
}

// A row is one vector: eight sums in flight.
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void run_avx512(const Filter& f, int64_t k0, int64_t k1,
                                                                     const float* data, int64_t first,
                                                                     int64_t count, float* out) {
  run<Floats16, 8, paired_avx512>(f, k0, k1, data, first, count, out);
}

// Ten sums, two row halves and a broadcast take thirteen of the sixteen vector registers: two
// more sums in flight than the four-cycle FMA latency needs, so the units stay fed; twelve spill.
__attribute__((target("avx2,fma"))) void run_avx2(const Filter& f, int64_t k0, int64_t k1, const float* data,
                                                  int64_t first, int64_t count, float* out) {
  run<Floats8, 5, paired_avx2>(f, k0, k1, data, first, count, out);
}

RunFn pick_run_here() {
  if (uses(InstructionSet::avx512)) return run_avx512;
  if (uses(InstructionSet::avx2)) return run_avx2;
  return run_plain;
}
#else
RunFn pick_run_here() { return run_plain; }
#endif

}  // namespace

void resampler_layout_for_tests(int width) { layout_for_tests.store(width, std::memory_order_relaxed); }

void Resampler::output_samples(int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count,
                               float* out) const {
  if (k0 >= k1) return;
  const RunFn chosen = pick_run();
  const Filter f{cycle_outputs_, cycle_inputs_, static_cast<int64_t>(origins_.size()), rows_, origins_.data(),
                 halves_.data(), table_.data() + table_start_};
  chosen(f, k0, k1, data, first, count, out);
}

namespace {

// 1 / k^2 for the Bessel sums' terms, so that each step multiplies where a division would keep
// the vector units waiting.
constexpr int inverse_square_count = 64;
constexpr std::array<double, inverse_square_count> inverse_squares = [] {
  std::array<double, inverse_square_count> r{};
  for (int k = 1; k < inverse_square_count; ++k) r[static_cast<size_t>(k)] = 1.0 / (static_cast<double>(k) * k);
  return r;
}();

// out[e] = bessel_i0(x[e]) for e < n, to rounding (each term is multiplied by 1 / k^2 where
// bessel_i0 divides by k^2), eight at a time side by side in two vectors of four: each lane stops
// adding where its terms fall below the same bound (they only shrink after that), and the lanes
// run on until the last one stops. Vectors of four, AVX2's width, keep the masks and sums in
// registers, where eight-wide ones went through the stack lane by lane.
SPEECH_RESAMPLER_INLINE void bessel_i0_lanes(const double* x, double* out, size_t n) {
  typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
  typedef int64_t Mask4 __attribute__((vector_size(32)));
  constexpr size_t lanes = 8;
  for (size_t e0 = 0; e0 < n; e0 += lanes) {
    const size_t here = std::min(lanes, n - e0);
    double halves[lanes] = {};
    for (size_t e = 0; e < here; ++e) halves[e] = x[e0 + e] / 2;
    const Lanes4 h0 = load<Lanes4>(halves), h1 = load<Lanes4>(halves + 4);
    const Lanes4 q0 = h0 * h0, q1 = h1 * h1;
    Lanes4 sum0 = Lanes4{} + 1.0, sum1 = sum0;
    Lanes4 term0 = sum0, term1 = sum0;
    for (int k = 1;; ++k) {
      const double inverse = k < inverse_square_count ? inverse_squares[static_cast<size_t>(k)]
                                                      : 1.0 / (static_cast<double>(k) * k);
      term0 *= q0 * inverse;
      term1 *= q1 * inverse;
      const Mask4 adds0 = !(term0 <= 1e-17 * sum0);
      const Mask4 adds1 = !(term1 <= 1e-17 * sum1);
      sum0 += adds0 ? term0 : Lanes4{};
      sum1 += adds1 ? term1 : Lanes4{};
      const Mask4 any = adds0 | adds1;
      if ((any[0] | any[1] | any[2] | any[3]) == 0) break;
    }
    double sums[lanes];
    std::memcpy(sums, &sum0, sizeof sum0);
    std::memcpy(sums + 4, &sum1, sizeof sum1);
    for (size_t e = 0; e < here; ++e) out[e0 + e] = sums[e];
  }
}

void bessel_i0_plain(const double* x, double* out, size_t n) { bessel_i0_lanes(x, out, n); }

#ifdef SPEECH_RESAMPLER_DISPATCH
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void bessel_i0_avx512(const double* x, double* out, size_t n) {
  bessel_i0_lanes(x, out, n);
}

__attribute__((target("avx2,fma"))) void bessel_i0_avx2(const double* x, double* out, size_t n) {
  bessel_i0_lanes(x, out, n);
}
#endif

// The sums are products and additions alone, so every build gives the same.
void bessel_i0_each(const double* x, double* out, size_t n) {
#ifdef SPEECH_RESAMPLER_DISPATCH
  if (uses(InstructionSet::avx512)) return bessel_i0_avx512(x, out, n);
  if (uses(InstructionSet::avx2)) return bessel_i0_avx2(x, out, n);
#endif
  bessel_i0_plain(x, out, n);
}

}  // namespace

double bessel_i0(double x) {
  const double q = (x / 2) * (x / 2);
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1;; ++k) {
    term *= q / (static_cast<double>(k) * k);
    if (term <= 1e-17 * sum) break;
    sum += term;
  }
  return sum;
}

Resampler::Resampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality) {
  const std::string description =
      "from " + std::to_string(input_rate) + " Hz to " + std::to_string(output_rate) + " Hz";
  if (input_rate < 1 || output_rate < 1) {
    throw std::invalid_argument("cannot resample " + description +
                                ": a sample rate is a positive number of Hz; give the rate the audio was recorded at");
  }
  const int32_t g = std::gcd(input_rate, output_rate);
  m_ = input_rate / g;
  l_ = output_rate / g;
  if (m_ > ratio_limit || l_ > ratio_limit) {
    throw std::invalid_argument("cannot resample " + description + ": their ratio in lowest terms, " +
                                std::to_string(m_) + ":" + std::to_string(l_) + ", has a term above " +
                                std::to_string(ratio_limit) +
                                "; convert the audio to a common rate such as 16000, 44100 or 48000 Hz first");
  }
  if (m_ == l_) return;

  const bool fast = quality == resampler_fast;
  const double zero_crossings = fast ? 6.0 : 64.0;
  const double roll_off = fast ? 0.99 : 0.9475937167399596;
  const double beta = 14.76965618133545;
  const double i0_beta = static_cast<double>(static_cast<float>(bessel_i0(beta)));
  const double base = std::min(l_, m_) * roll_off;
  width_ = static_cast<int64_t>(std::ceil(m_ * zero_crossings / base));
  const double scale = base / m_;

  std::vector<std::vector<double>> phases(static_cast<size_t>(l_));
  offsets_.assign(static_cast<size_t>(l_), 0);
  const int64_t window = m_ + 2 * width_;
  // Tap j of phase i lies at the time n / (m l) * base from its output, n = (j - width) l - i m
  // an exact integer, so tap 2 width + m - j of phase l - i lies at exactly minus that time:
  // phase l - i is phase i in reverse order, and is copied instead of computed.
  const double period = static_cast<double>(m_) * l_;
  // sin(pi t) is sin(a_j - b_i), a_j = pi base (j - width) / m and b_i = pi base i / l, so the
  // sines and cosines are taken once a tap position and once a phase, not once a coefficient.
  std::vector<double> sin_a(static_cast<size_t>(window)), cos_a(static_cast<size_t>(window));
  for (int64_t j = 0; j < window; ++j) {
    const double a = std::numbers::pi * base * static_cast<double>(j - width_) / m_;
    sin_a[static_cast<size_t>(j)] = std::sin(a);
    cos_a[static_cast<size_t>(j)] = std::cos(a);
  }
  std::vector<double> times, windows;
  for (int32_t i = 0; i <= l_ / 2; ++i) {
    const auto time_of = [&](int64_t j) {
      return static_cast<double>((j - width_) * l_ - static_cast<int64_t>(i) * m_) / period * base;
    };
    // The time never falls as j grows (each step rounds a growing value), so the taps inside
    // the zero crossings are one run of j, found by halving instead of trying all of the window.
    const auto first_past = [&](auto past) {
      int64_t lo = 0, hi = window;
      while (lo < hi) {
        const int64_t j = lo + (hi - lo) / 2;
        if (past(time_of(j))) {
          hi = j;
        } else {
          lo = j + 1;
        }
      }
      return lo;
    };
    const int64_t j0 = first_past([&](double t) { return t > -zero_crossings; });
    const int64_t j1 = first_past([&](double t) { return t >= zero_crossings; });
    times.clear();
    if (j0 < j1) offsets_[static_cast<size_t>(i)] = j0;
    for (int64_t j = j0; j < j1; ++j) times.push_back(time_of(j));
    windows.resize(times.size());
    if (fast) {
      for (size_t c = 0; c < times.size(); ++c) {
        const double w = std::cos(std::numbers::pi * times[c] / (2 * zero_crossings));
        windows[c] = w * w;
      }
    } else {
      // The Kaiser window's Bessel sums, which take most of the building, run side by side.
      for (size_t c = 0; c < times.size(); ++c) {
        const double r = times[c] / zero_crossings;
        windows[c] = beta * std::sqrt(1.0 - r * r);
      }
      bessel_i0_each(windows.data(), windows.data(), windows.size());
      for (double& w : windows) w /= i0_beta;
    }
    const double b = std::numbers::pi * base * static_cast<double>(i) / l_;
    const double sin_b = std::sin(b), cos_b = std::cos(b);
    std::vector<double>& phase = phases[static_cast<size_t>(i)];
    phase.reserve(times.size());
    for (size_t c = 0; c < times.size(); ++c) {
      const auto j = static_cast<size_t>(j0) + c;
      const double x = std::numbers::pi * times[c];
      const double sinc = x == 0.0 ? 1.0 : (sin_a[j] * cos_b - cos_a[j] * sin_b) / x;
      phase.push_back(windows[c] * scale * sinc);
    }
    taps_ = std::max(taps_, static_cast<int32_t>(phase.size()));
    const int32_t mirror = l_ - i;
    if (i > 0 && mirror > i) {
      phases[static_cast<size_t>(mirror)].assign(phase.rbegin(), phase.rend());
      if (j0 < j1) offsets_[static_cast<size_t>(mirror)] = 2 * width_ + m_ + 1 - j1;
    }
  }
  // The table: a cycle of `periods` periods, whole blocks where that takes few periods (a block
  // then never holds a lane of the next cycle), else one period with its last block short.
  const int64_t periods = l_ / std::gcd<int64_t>(l_, block_lanes) <= whole_block_limit
                              ? block_lanes / std::gcd<int64_t>(l_, block_lanes)
                              : 1;
  cycle_outputs_ = periods * l_;
  cycle_inputs_ = periods * m_;
  const int64_t blocks = (cycle_outputs_ + block_lanes - 1) / block_lanes;
  origins_.assign(static_cast<size_t>(blocks), 0);
  halves_.assign(static_cast<size_t>(2 * blocks), 0);
  rows_ = 0;
  for (int64_t j = 0; j < blocks; ++j) {
    const int64_t origin = first_input(block_lanes * j);
    origins_[static_cast<size_t>(j)] = origin;
    int64_t second = -1, first_end = 0;
    for (int64_t k = block_lanes * j; k < std::min(cycle_outputs_, block_lanes * (j + 1)); ++k) {
      const int64_t skip = first_input(k) - origin;
      const int64_t end = skip + static_cast<int64_t>(phases[static_cast<size_t>(k % l_)].size());
      rows_ = std::max(rows_, end);
      if (k - block_lanes * j < block_lanes / 2) {
        first_end = std::max(first_end, end);
      } else if (second < 0) {
        second = skip;
      }
    }
    halves_[static_cast<size_t>(2 * j)] = second < 0 ? first_end : second;
    halves_[static_cast<size_t>(2 * j + 1)] = first_end;
  }
  // The coefficients are kept as floats, which the single-precision products take as they are.
  // Rows start on a 64-byte boundary, so no vector load of a row straddles two cache lines.
  table_.assign(static_cast<size_t>(blocks * rows_ * block_lanes + 16), 0.0f);
  const auto address = reinterpret_cast<uintptr_t>(table_.data());
  table_start_ = static_cast<int64_t>(((64 - address % 64) % 64) / sizeof(float));
  for (int64_t j = 0; j < blocks; ++j) {
    for (int64_t k = block_lanes * j; k < std::min(cycle_outputs_, block_lanes * (j + 1)); ++k) {
      const auto& phase = phases[static_cast<size_t>(k % l_)];
      const int64_t skip = first_input(k) - origins_[static_cast<size_t>(j)];
      for (size_t c = 0; c < phase.size(); ++c) {
        table_[static_cast<size_t>(table_start_ + (j * rows_ + skip + static_cast<int64_t>(c)) * block_lanes + k -
                                   block_lanes * j)] = static_cast<float>(phase[c]);
      }
    }
  }
}

int64_t Resampler::block_start(int64_t k) const {
  if (m_ == l_) return k;
  return k - k % cycle_outputs_ % block_lanes;
}

int64_t Resampler::output_count(int64_t n) const {
  if (m_ == l_) return n;
  const int64_t whole = static_cast<int64_t>(l_) * (n / m_ + 1);
  const float quotient = static_cast<float>(static_cast<double>(l_) * static_cast<double>(n) / m_);
  return std::min(whole, static_cast<int64_t>(std::ceil(quotient)));
}

std::vector<float> Resampler::resample(const std::vector<float>& input) const {
  if (m_ == l_) return input;
  const auto n = static_cast<int64_t>(input.size());
  std::vector<float> output(static_cast<size_t>(output_count(n)));
  output_samples(0, static_cast<int64_t>(output.size()), input.data(), 0, n, output.data());
  return output;
}

std::vector<float> Resampler::process(std::vector<float>&& input) const {
  std::vector<float> taken = std::move(input);
  input.clear();
  if (m_ == l_) return taken;
  return resample(taken);
}

StreamResampler::StreamResampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality)
    : resampler_(input_rate, output_rate, quality) {}

void StreamResampler::push(const float* samples, size_t count, std::vector<float>& output) {
  if (resampler_.passes_through()) {
    output.insert(output.end(), samples, samples + count);
    return;
  }
  buffer_.insert(buffer_.end(), samples, samples + count);
  input_count_ += static_cast<int64_t>(count);
  const int64_t owed = resampler_.output_count(input_count_);
  // The outputs whose taps all lie in the input so far: a first tap's index never falls as the
  // output's grows, so they are the ones before the first output whose last tap is still owed.
  int64_t ready = output_count_, late = owed;
  while (ready < late) {
    const int64_t k = ready + (late - ready) / 2;
    if (resampler_.first_input(k) + resampler_.taps() <= input_count_) {
      ready = k + 1;
    } else {
      late = k;
    }
  }
  // Outputs stop at the edge of a block, which would otherwise be computed now for its first
  // outputs and again at the next push for the rest. That holds back 15 outputs at most (under
  // 1 ms at 16 kHz) until the next push or finish.
  emit(resampler_.block_start(ready), output);
  // What the next outputs read is kept, from the start of their cycle of the table, so that
  // they read it in place. The input before it goes once it is as long as what is kept, so that
  // each sample is moved a few times at most.
  const int64_t keep_from = std::min(input_count_, std::max<int64_t>(0, resampler_.first_read(output_count_)));
  const int64_t dropped = keep_from - buffer_start_;
  if (dropped > 0 && dropped >= input_count_ - keep_from) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + dropped);
    buffer_start_ = keep_from;
  }
}

void StreamResampler::finish(std::vector<float>& output) {
  if (resampler_.passes_through()) return;
  emit(resampler_.output_count(input_count_), output);
}

std::vector<float> resample_pcm16(const int16_t* samples, size_t count, int32_t input_rate, int32_t output_rate) {
  StreamResampler stream(input_rate, output_rate, resampler_high);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(stream.output_count(static_cast<int64_t>(count))));
  // Pieces of a quarter of a megabyte: the floats at the input rate are never held whole.
  constexpr size_t piece = size_t{1} << 16;
  std::vector<float> floats;
  for (size_t at = 0; at < count; at += piece) {
    const size_t n = std::min(piece, count - at);
    floats.resize(n);
    for (size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(samples[at + i]) / 32768.0f;
    stream.push(floats.data(), n, out);
  }
  stream.finish(out);
  return out;
}

void StreamResampler::emit(int64_t until, std::vector<float>& output) {
  if (until <= output_count_) return;
  const size_t at = output.size();
  output.resize(at + static_cast<size_t>(until - output_count_));
  // Silence after the input, which the last outputs' neighbours in their block read, so that the
  // input is read in place rather than copied with silence after it.
  const size_t held = buffer_.size();
  buffer_.resize(held + static_cast<size_t>(resampler_.reach()), 0.0f);
  resampler_.output_samples(output_count_, until, buffer_.data(), buffer_start_,
                            static_cast<int64_t>(buffer_.size()), output.data() + at);
  buffer_.resize(held);
  output_count_ = until;
}

}  // namespace speech
