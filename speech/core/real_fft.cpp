#include "speech/core/real_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include "speech/instruction_set/instruction_set.h"

// The hot loops get builds for AVX-512 (twice the vector registers) and for AVX2 with FMA
// besides the baseline; each transform takes the build of the instruction set in use. Not under
// ThreadSanitizer or clang: one plain build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SPEECH_FFT_FMA 1
#define SPEECH_FFT_INLINE __attribute__((always_inline)) inline
#else
#define SPEECH_FFT_INLINE inline
#endif

// The vector helpers below are internal and inlined, so how a vector is passed between
// functions (which differs with and without AVX) is never seen outside this file (GCC and
// clang both warn of it).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The builds with FMA fuse the butterflies' multiply-adds.
#ifdef SPEECH_FFT_FMA
#pragma GCC optimize("fp-contract=fast")
#endif

namespace speech {
namespace {

using Complex = std::complex<double>;

Complex unit_root(double numerator, double denominator) {
  const double angle = -2.0 * std::numbers::pi * numerator / denominator;
  return {std::cos(angle), std::sin(angle)};
}

std::vector<int64_t> factor(int64_t m) {
  std::vector<int64_t> factors;
  if (m % 4 == 0) {
    while (m % 4 == 0) {
      factors.push_back(4);
      m /= 4;
    }
  }
  for (int64_t d = 2; m > 1; ++d) {
    if (m < d * d) {
      factors.push_back(m);
      break;
    }
    while (m % d == 0) {
      factors.push_back(d);
      m /= d;
    }
  }
  return factors;
}

constexpr double cos72 = 0.30901699437494745;
constexpr double cos144 = -0.8090169943749475;
constexpr double sin72 = 0.9510565162951535;
constexpr double sin144 = 0.5877852522924731;
constexpr double sin60 = 0.8660254037844386;

// The working spectrum is kept as separate real and imaginary rows so that the butterflies of
// one stage, which read their inputs at a common stride, run four at a time.
struct Rows {
  double* re;
  double* im;
};

// Four doubles in a vector register where the processor has them, two halves otherwise.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

template <class V>
SPEECH_FFT_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
SPEECH_FFT_INLINE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

typedef int64_t LaneIndex __attribute__((vector_size(32)));

// Lanes i0..i3 of a and b side by side (b's lanes numbered 4 to 7), one shuffle instruction.
template <int i0, int i1, int i2, int i3>
SPEECH_FFT_INLINE Lanes shuffled(Lanes a, Lanes b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, i0, i1, i2, i3);
#else
  return __builtin_shuffle(a, b, LaneIndex{i0, i1, i2, i3});
#endif
}

SPEECH_FFT_INLINE Lanes reversed(Lanes v) { return shuffled<3, 2, 1, 0>(v, v); }

// Pieces of a 4 x 4 transpose: (a0 b0 a2 b2), (a1 b1 a3 b3), then the low or high halves of two
// vectors side by side.
SPEECH_FFT_INLINE Lanes transposed_low(Lanes a, Lanes b) { return shuffled<0, 4, 2, 6>(a, b); }
SPEECH_FFT_INLINE Lanes transposed_high(Lanes a, Lanes b) { return shuffled<1, 5, 3, 7>(a, b); }
SPEECH_FFT_INLINE Lanes halves_low(Lanes a, Lanes b) { return shuffled<0, 1, 4, 5>(a, b); }
SPEECH_FFT_INLINE Lanes halves_high(Lanes a, Lanes b) { return shuffled<2, 3, 6, 7>(a, b); }

// Stores re and im as four complex numbers in turn.
SPEECH_FFT_INLINE void store_pairs(double* p, Lanes re, Lanes im) {
  const Lanes lo = transposed_low(re, im), hi = transposed_high(re, im);
  store(p, halves_low(lo, hi));
  store(p + 4, halves_high(lo, hi));
}

// The same, last lane first: the reversal costs no shuffle of its own.
SPEECH_FFT_INLINE void store_pairs_reversed(double* p, Lanes re, Lanes im) {
  const Lanes lo = transposed_low(re, im), hi = transposed_high(re, im);
  store(p, halves_high(hi, lo));
  store(p + 4, halves_low(hi, lo));
}

// The r inputs of a butterfly (or of four, lane by lane).
template <class V, int r>
struct Inputs {
  V re[r];
  V im[r];
};

// Butterfly l of a later stage: x_j * w_j, with w_0 = 1.
template <class V, int r>
SPEECH_FFT_INLINE Inputs<V, r> twiddled(const double* zr, const double* zi, int64_t s, int64_t l, const double* wr,
                                        const double* wi) {
  Inputs<V, r> a;
  a.re[0] = load<V>(zr + l);
  a.im[0] = load<V>(zi + l);
  for (int j = 1; j < r; ++j) {
    const V xr = load<V>(zr + j * s + l), xi = load<V>(zi + j * s + l);
    const V w_r = load<V>(wr + (j - 1) * s + l), w_i = load<V>(wi + (j - 1) * s + l);
    a.re[j] = xr * w_r - xi * w_i;
    a.im[j] = xr * w_i + xi * w_r;
  }
  return a;
}

// Four butterflies of a stage of span 4, with their twiddles at hand.
template <class V, int r>
SPEECH_FFT_INLINE Inputs<V, r> twiddled_by(const double* zr, const double* zi, const V* w_re, const V* w_im) {
  Inputs<V, r> a;
  a.re[0] = load<V>(zr);
  a.im[0] = load<V>(zi);
  for (int j = 1; j < r; ++j) {
    const V xr = load<V>(zr + j * 4), xi = load<V>(zi + j * 4);
    a.re[j] = xr * w_re[j] - xi * w_im[j];
    a.im[j] = xr * w_im[j] + xi * w_re[j];
  }
  return a;
}

// A butterfly of the first stage takes the input pairs t0, t0 + q, t0 + 2q, ... as they are.
template <int r>
SPEECH_FFT_INLINE Inputs<double, r> gathered(const double* input, int64_t t0, int64_t q) {
  Inputs<double, r> a;
  for (int j = 0; j < r; ++j) {
    a.re[j] = input[2 * (t0 + j * q)];
    a.im[j] = input[2 * (t0 + j * q) + 1];
  }
  return a;
}

// Outputs y_q = sum over j of a_j exp(-2 pi i j q / r).
template <class V, int r>
SPEECH_FFT_INLINE Inputs<V, r> dft(const Inputs<V, r>& a) {
  Inputs<V, r> y;
  if constexpr (r == 2) {
    y.re[0] = a.re[0] + a.re[1];
    y.im[0] = a.im[0] + a.im[1];
    y.re[1] = a.re[0] - a.re[1];
    y.im[1] = a.im[0] - a.im[1];
  } else if constexpr (r == 3) {
    const V tr = a.re[1] + a.re[2], ti = a.im[1] + a.im[2];
    const V dr = sin60 * (a.re[1] - a.re[2]), di = sin60 * (a.im[1] - a.im[2]);
    const V cr = a.re[0] - 0.5 * tr, ci = a.im[0] - 0.5 * ti;
    y.re[0] = a.re[0] + tr;
    y.im[0] = a.im[0] + ti;
    y.re[1] = cr + di;
    y.im[1] = ci - dr;
    y.re[2] = cr - di;
    y.im[2] = ci + dr;
  } else if constexpr (r == 4) {
    const V e0r = a.re[0] + a.re[2], e0i = a.im[0] + a.im[2];
    const V e1r = a.re[0] - a.re[2], e1i = a.im[0] - a.im[2];
    const V o0r = a.re[1] + a.re[3], o0i = a.im[1] + a.im[3];
    // -i (a1 - a3)
    const V o1r = a.im[1] - a.im[3], o1i = a.re[3] - a.re[1];
    y.re[0] = e0r + o0r;
    y.im[0] = e0i + o0i;
    y.re[1] = e1r + o1r;
    y.im[1] = e1i + o1i;
    y.re[2] = e0r - o0r;
    y.im[2] = e0i - o0i;
    y.re[3] = e1r - o1r;
    y.im[3] = e1i - o1i;
  } else {
    static_assert(r == 5);
    const V t1r = a.re[1] + a.re[4], t1i = a.im[1] + a.im[4];
    const V t2r = a.re[2] + a.re[3], t2i = a.im[2] + a.im[3];
    const V t3r = a.re[1] - a.re[4], t3i = a.im[1] - a.im[4];
    const V t4r = a.re[2] - a.re[3], t4i = a.im[2] - a.im[3];
    const V c1r = a.re[0] + cos72 * t1r + cos144 * t2r, c1i = a.im[0] + cos72 * t1i + cos144 * t2i;
    const V c2r = a.re[0] + cos144 * t1r + cos72 * t2r, c2i = a.im[0] + cos144 * t1i + cos72 * t2i;
    // -i (sin72 t3 + sin144 t4) and -i (sin144 t3 - sin72 t4)
    const V s1r = sin72 * t3i + sin144 * t4i, s1i = -(sin72 * t3r + sin144 * t4r);
    const V s2r = sin144 * t3i - sin72 * t4i, s2i = -(sin144 * t3r - sin72 * t4r);
    y.re[0] = a.re[0] + t1r + t2r;
    y.im[0] = a.im[0] + t1i + t2i;
    y.re[1] = c1r + s1r;
    y.im[1] = c1i + s1i;
    y.re[4] = c1r - s1r;
    y.im[4] = c1i - s1i;
    y.re[2] = c2r + s2r;
    y.im[2] = c2i + s2i;
    y.re[3] = c2r - s2r;
    y.im[3] = c2i - s2i;
  }
  return y;
}

// The r outputs stored at zr/zi + q s + l.
template <class V, int r>
SPEECH_FFT_INLINE void butterfly(const Inputs<V, r>& a, double* zr, double* zi, int64_t s, int64_t l) {
  const Inputs<V, r> y = dft(a);
  for (int q = 0; q < r; ++q) {
    store(zr + q * s + l, y.re[q]);
    store(zi + q * s + l, y.im[q]);
  }
}

// The first stage: the butterfly of input pairs t, t + q, t + 2q, ... (q = m / r) writes r
// working values from target[t] on. Four butterflies of consecutive t read their pairs as
// vectors, one lane each, and store their outputs lane by lane. The lanes take t, t + 2, t + 1,
// t + 3, the order in which one shuffle within 128-bit halves takes the pairs apart.
template <class V, int r>
SPEECH_FFT_INLINE void first_stage(Rows z, int64_t m, const int64_t* target, const double* input) {
  const int64_t q = m / r;
  int64_t t = 0;
  for (; t + 4 <= q; t += 4) {
    Inputs<V, r> a;
    for (int j = 0; j < r; ++j) {
      const double* p = input + 2 * (t + j * q);
      const V p0 = load<V>(p), p1 = load<V>(p + 4);
      a.re[j] = transposed_low(p0, p1);
      a.im[j] = transposed_high(p0, p1);
    }
    const Inputs<V, r> y = dft(a);
    const int64_t lane_target[4] = {target[t], target[t + 2], target[t + 1], target[t + 3]};
    if constexpr (r == 4) {
      // Lane l's four outputs are its row of the 4 x 4 block: transposed, one store each.
      const V* rows[2] = {y.re, y.im};
      for (int part = 0; part < 2; ++part) {
        const V* c = rows[part];
        const V t0 = transposed_low(c[0], c[1]), t1 = transposed_high(c[0], c[1]);
        const V t2 = transposed_low(c[2], c[3]), t3 = transposed_high(c[2], c[3]);
        double* base = part == 0 ? z.re : z.im;
        store(base + lane_target[0], halves_low(t0, t2));
        store(base + lane_target[1], halves_low(t1, t3));
        store(base + lane_target[2], halves_high(t0, t2));
        store(base + lane_target[3], halves_high(t1, t3));
      }
    } else {
      for (int l = 0; l < 4; ++l) {
        double* zr = z.re + lane_target[l];
        double* zi = z.im + lane_target[l];
        for (int k = 0; k < r; ++k) {
          zr[k] = y.re[k][l];
          zi[k] = y.im[k][l];
        }
      }
    }
  }
  for (; t < q; ++t) butterfly(gathered<r>(input, t, q), z.re + target[t], z.im + target[t], 1, 0);
}

// One stage of radix r over the m working values: the first (span 1) reads the input in the
// plan's order; later ones run four butterflies at a time when the span allows.
template <int r>
SPEECH_FFT_INLINE void run_stage(Rows z, int64_t m, int64_t s, const double* wr, const double* wi, const int64_t* target,
                                 const double* input) {
  if (s == 1) {
    first_stage<Lanes, r>(z, m, target, input);
  } else if (s == 4) {
    // Every block uses the same four butterflies' twiddles: read them once.
    Lanes w_re[r], w_im[r];
    for (int j = 1; j < r; ++j) {
      w_re[j] = load<Lanes>(wr + (j - 1) * 4);
      w_im[j] = load<Lanes>(wi + (j - 1) * 4);
    }
    for (int64_t b = 0; b < m; b += r * 4) {
      butterfly(twiddled_by<Lanes, r>(z.re + b, z.im + b, w_re, w_im), z.re + b, z.im + b, 4, 0);
    }
  } else if (s % 4 == 0) {
    for (int64_t b = 0; b < m; b += r * s) {
      double* zr = z.re + b;
      double* zi = z.im + b;
      for (int64_t l = 0; l < s; l += 4) butterfly(twiddled<Lanes, r>(zr, zi, s, l, wr, wi), zr, zi, s, l);
    }
  } else {
    for (int64_t b = 0; b < m; b += r * s) {
      double* zr = z.re + b;
      double* zi = z.im + b;
      for (int64_t l = 0; l < s; ++l) butterfly(twiddled<double, r>(zr, zi, s, l, wr, wi), zr, zi, s, l);
    }
  }
}

// Any other radix, by its direct transform.
void radix_any(Rows z, int64_t m, int64_t s, int64_t r, const double* wr, const double* wi, const Complex* roots) {
  thread_local std::vector<Complex> scratch;
  scratch.resize(static_cast<size_t>(r));
  for (int64_t b = 0; b < m; b += s * r) {
    for (int64_t l = 0; l < s; ++l) {
      const int64_t at = b + l;
      scratch[0] = Complex(z.re[at], z.im[at]);
      for (int64_t k = 1; k < r; ++k) {
        const double xr = z.re[at + k * s], xi = z.im[at + k * s];
        const double w_r = wr[(k - 1) * s + l], w_i = wi[(k - 1) * s + l];
        scratch[static_cast<size_t>(k)] = Complex(xr * w_r - xi * w_i, xr * w_i + xi * w_r);
      }
      for (int64_t q = 0; q < r; ++q) {
        double sr = scratch[0].real(), si = scratch[0].imag();
        for (int64_t k = 1; k < r; ++k) {
          const Complex x = scratch[static_cast<size_t>(k)];
          const Complex w = roots[static_cast<size_t>((k * q) % r)];
          sr += x.real() * w.real() - x.imag() * w.imag();
          si += x.real() * w.imag() + x.imag() * w.real();
        }
        z.re[at + q * s] = sr;
        z.im[at + q * s] = si;
      }
    }
  }
}

struct Plan {
  const std::vector<FftStage>& stages;
  const int64_t* source;  // working position p takes the input pair source[p]
  const int64_t* first_target;  // the first stage's butterfly of pair t starts at first_target[t]
  const double* wr;
  const double* wi;
  const double* split_r;
  const double* split_i;
};

SPEECH_FFT_INLINE void run_body(const Plan& plan, int64_t n, const double* input, double* out, Rows z) {
  const int64_t m = n / 2;
  if (plan.stages.empty()) {
    z.re[0] = input[0];
    z.im[0] = input[1];
  }
  for (const FftStage& stage : plan.stages) {
    const int64_t s = stage.span;
    const double* wr = plan.wr + stage.twiddle_offset;
    const double* wi = plan.wi + stage.twiddle_offset;
    switch (stage.radix) {
      case 2: run_stage<2>(z, m, s, wr, wi, plan.first_target, input); break;
      case 3: run_stage<3>(z, m, s, wr, wi, plan.first_target, input); break;
      case 4: run_stage<4>(z, m, s, wr, wi, plan.first_target, input); break;
      case 5: run_stage<5>(z, m, s, wr, wi, plan.first_target, input); break;
      default:
        if (s == 1) {
          for (int64_t p = 0; p < m; ++p) {
            z.re[p] = input[2 * plan.source[p]];
            z.im[p] = input[2 * plan.source[p] + 1];
          }
        }
        radix_any(z, m, s, stage.radix, wr, wi, stage.roots.data());
        break;
    }
  }

  // The spectrum of the even and the odd samples, Z[k] = E[k] + i O[k], taken apart into
  // X[k] = E[k] + W^k O[k] and X[m - k] = conj(E[k] - W^k O[k]). The plan's W^k are halved,
  // which folds in the 1/2 of O[k] = (Z[k] - conj Z[m - k]) / 2i exactly.
  const double z0r = z.re[0], z0i = z.im[0];
  out[0] = z0r + z0i;
  out[1] = 0.0;
  out[2 * m] = z0r - z0i;
  out[2 * m + 1] = 0.0;
  int64_t k = 1;
  // Four bins and their mirrors at a time while the two runs do not meet.
  for (; 2 * k + 6 < m; k += 4) {
    const Lanes zkr = load<Lanes>(z.re + k), zki = load<Lanes>(z.im + k);
    // Z[m - k] as it is; its conjugate enters through the signs.
    const Lanes zcr = reversed(load<Lanes>(z.re + m - k - 3)), zci = reversed(load<Lanes>(z.im + m - k - 3));
    const Lanes er = 0.5 * (zkr + zcr), ei = 0.5 * (zki - zci);
    const Lanes dr = zkr - zcr, di = zki + zci;
    const Lanes wr = load<Lanes>(plan.split_r + k), wi = load<Lanes>(plan.split_i + k);
    const Lanes wor = wr * di + wi * dr, woi = wi * di - wr * dr;
    store_pairs(out + 2 * k, er + wor, ei + woi);
    store_pairs_reversed(out + 2 * (m - k - 3), er - wor, woi - ei);
  }
  for (; k <= n / 4; ++k) {
    const double zkr = z.re[k], zki = z.im[k];
    const double zcr = z.re[m - k], zci = -z.im[m - k];
    const double er = 0.5 * (zkr + zcr), ei = 0.5 * (zki + zci);
    // o = (zk - zc) / i, times 2
    const double o_r = zki - zci, o_i = zcr - zkr;
    const double wr = plan.split_r[k], wi = plan.split_i[k];
    const double wor = wr * o_r - wi * o_i, woi = wr * o_i + wi * o_r;
    out[2 * k] = er + wor;
    out[2 * k + 1] = ei + woi;
    out[2 * (m - k)] = er - wor;
    out[2 * (m - k) + 1] = woi - ei;
  }
}

void run_plain(const Plan& plan, int64_t n, const double* input, double* out, Rows z) {
  run_body(plan, n, input, out, z);
}

#ifdef SPEECH_FFT_FMA
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void run_avx512(const Plan& plan, int64_t n, const double* input,
                                                                     double* out, Rows z) {
  run_body(plan, n, input, out, z);
}

__attribute__((target("avx2,fma"))) void run_avx2(const Plan& plan, int64_t n, const double* input, double* out,
                                                  Rows z) {
  run_body(plan, n, input, out, z);
}

void run(const Plan& plan, int64_t n, const double* input, double* out, Rows z) {
  if (uses(InstructionSet::avx512)) {
    run_avx512(plan, n, input, out, z);
  } else if (uses(InstructionSet::avx2)) {
    run_avx2(plan, n, input, out, z);
  } else {
    run_plain(plan, n, input, out, z);
  }
}
#else
void run(const Plan& plan, int64_t n, const double* input, double* out, Rows z) { run_plain(plan, n, input, out, z); }
#endif

}  // namespace

RealFft::RealFft(int32_t n) : n_(n) {
  if (n < 2 || n % 2 != 0) throw std::logic_error("a real Fourier transform of " + std::to_string(n) + " values");
  const int64_t m = n / 2;
  int64_t span = 1;
  for (int64_t r : factor(m)) {
    FftStage stage{span, r, static_cast<int64_t>(twiddle_re_.size()), {}};
    // Laid out by input j, then butterfly l, so a stage reads its twiddles in order.
    for (int64_t j = 1; j < r; ++j) {
      for (int64_t i = 0; i < span; ++i) {
        const Complex w = unit_root(static_cast<double>(i * j), static_cast<double>(r * span));
        twiddle_re_.push_back(w.real());
        twiddle_im_.push_back(w.imag());
      }
    }
    if (r != 2 && r != 3 && r != 4 && r != 5) {
      for (int64_t k = 0; k < r; ++k) stage.roots.push_back(unit_root(static_cast<double>(k), static_cast<double>(r)));
    }
    stages_.push_back(std::move(stage));
    span *= r;
  }
  source_.resize(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) {
    int64_t rest = j;
    int64_t target = 0;
    // Digits from the last stage (lowest) to the first; weights are the spans.
    for (size_t a = stages_.size(); a-- > 0;) {
      const int64_t digit = rest % stages_[a].radix;
      rest /= stages_[a].radix;
      target += digit * stages_[a].span;
    }
    source_[static_cast<size_t>(target)] = j;
  }
  if (!stages_.empty()) {
    // Butterflies of the first stage start at multiples of its radix, where the first digit is
    // 0: their first input pairs are 0 .. q - 1.
    const int64_t r = stages_.front().radix;
    first_target_.resize(static_cast<size_t>(m / r));
    for (int64_t b = 0; b < m; b += r) first_target_[static_cast<size_t>(source_[static_cast<size_t>(b)])] = b;
  }
  for (int64_t k = 0; k <= n / 4; ++k) {
    const Complex w = 0.5 * unit_root(static_cast<double>(k), n);
    split_re_.push_back(w.real());
    split_im_.push_back(w.imag());
  }
}

void RealFft::transform(const double* input, Complex* output) const {
  const auto m = static_cast<size_t>(n_ / 2);
  // Both rows start on a cache line, so that no load of four values spans two lines, and the
  // imaginary one a line after the real one ends: were they a multiple of 4 KiB apart (m = 512),
  // the loads of one row would wait on the stores to the other at the same place.
  constexpr size_t line = 8;
  const size_t im_offset = (m + line - 1) / line * line + line;
  thread_local std::vector<double> rows;
  if (rows.size() < line + im_offset + m) rows.resize(line + im_offset + m);
  double* re = rows.data() + (line - reinterpret_cast<uintptr_t>(rows.data()) / sizeof(double) % line) % line;
  const Plan plan{stages_,           source_.data(),   first_target_.data(), twiddle_re_.data(),
                  twiddle_im_.data(), split_re_.data(), split_im_.data()};
  // std::complex<double> is laid out as two doubles, real then imaginary.
  run(plan, n_, input, reinterpret_cast<double*>(output), Rows{re, re + im_offset});
}

}  // namespace speech
