#include "speech/core/real_fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace speech {
namespace {

using Complex = std::complex<double>;

// Plain complex product: std::complex's operator* takes a slow path for infinities.
inline Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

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

// -i * z
inline Complex minus_i(Complex z) { return {z.imag(), -z.real()}; }

}  // namespace

RealFft::RealFft(int32_t n) : n_(n) {
  if (n < 2 || n % 2 != 0) throw std::logic_error("a real Fourier transform of " + std::to_string(n) + " values");
  const int64_t m = n / 2;
  int64_t span = 1;
  for (int64_t r : factor(m)) {
    FftStage stage{span, r, static_cast<int64_t>(twiddles_.size()), {}};
    for (int64_t i = 0; i < span; ++i) {
      for (int64_t j = 1; j < r; ++j) {
        twiddles_.push_back(unit_root(static_cast<double>(i * j), static_cast<double>(r * span)));
      }
    }
    if (r != 2 && r != 4 && r != 5) {
      for (int64_t k = 0; k < r; ++k) stage.roots.push_back(unit_root(static_cast<double>(k), static_cast<double>(r)));
    }
    stages_.push_back(std::move(stage));
    span *= r;
  }
  permutation_.resize(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) {
    int64_t rest = j;
    int64_t target = 0;
    // Digits from the last stage (lowest) to the first; weights are the spans.
    for (size_t a = stages_.size(); a-- > 0;) {
      const int64_t digit = rest % stages_[a].radix;
      rest /= stages_[a].radix;
      target += digit * stages_[a].span;
    }
    permutation_[static_cast<size_t>(j)] = target;
  }
  for (int64_t k = 0; k <= n / 4; ++k) split_twiddles_.push_back(unit_root(static_cast<double>(k), n));
}

void RealFft::transform(const double* input, Complex* z) const {
  const int64_t m = n_ / 2;
  for (int64_t j = 0; j < m; ++j) z[permutation_[static_cast<size_t>(j)]] = Complex(input[2 * j], input[2 * j + 1]);

  std::vector<Complex> scratch;
  for (const FftStage& stage : stages_) {
    const int64_t s = stage.span;
    const int64_t r = stage.radix;
    const Complex* tw = twiddles_.data() + stage.twiddle_offset;
    for (int64_t b = 0; b < m; b += s * r) {
      for (int64_t l = 0; l < s; ++l) {
        Complex* a = z + b + l;
        const Complex* w = tw + (r - 1) * l;
        if (r == 2) {
          const Complex a0 = a[0];
          const Complex a1 = mul(a[s], w[0]);
          a[0] = a0 + a1;
          a[s] = a0 - a1;
        } else if (r == 4) {
          const Complex a0 = a[0];
          const Complex a1 = mul(a[s], w[0]);
          const Complex a2 = mul(a[2 * s], w[1]);
          const Complex a3 = mul(a[3 * s], w[2]);
          const Complex e0 = a0 + a2;
          const Complex e1 = a0 - a2;
          const Complex o0 = a1 + a3;
          const Complex o1 = minus_i(a1 - a3);
          a[0] = e0 + o0;
          a[s] = e1 + o1;
          a[2 * s] = e0 - o0;
          a[3 * s] = e1 - o1;
        } else if (r == 5) {
          const Complex a0 = a[0];
          const Complex a1 = mul(a[s], w[0]);
          const Complex a2 = mul(a[2 * s], w[1]);
          const Complex a3 = mul(a[3 * s], w[2]);
          const Complex a4 = mul(a[4 * s], w[3]);
          const Complex t1 = a1 + a4;
          const Complex t2 = a2 + a3;
          const Complex t3 = a1 - a4;
          const Complex t4 = a2 - a3;
          const Complex c1 = a0 + cos72 * t1 + cos144 * t2;
          const Complex c2 = a0 + cos144 * t1 + cos72 * t2;
          const Complex s1 = minus_i(sin72 * t3 + sin144 * t4);
          const Complex s2 = minus_i(sin144 * t3 - sin72 * t4);
          a[0] = a0 + t1 + t2;
          a[s] = c1 + s1;
          a[4 * s] = c1 - s1;
          a[2 * s] = c2 + s2;
          a[3 * s] = c2 - s2;
        } else {
          scratch.resize(static_cast<size_t>(r));
          scratch[0] = a[0];
          for (int64_t k = 1; k < r; ++k) scratch[static_cast<size_t>(k)] = mul(a[k * s], w[k - 1]);
          for (int64_t q = 0; q < r; ++q) {
            Complex sum = scratch[0];
            for (int64_t k = 1; k < r; ++k) {
              sum += mul(scratch[static_cast<size_t>(k)], stage.roots[static_cast<size_t>((k * q) % r)]);
            }
            a[q * s] = sum;
          }
        }
      }
    }
  }

  const Complex z0 = z[0];
  z[0] = Complex(z0.real() + z0.imag(), 0.0);
  z[m] = Complex(z0.real() - z0.imag(), 0.0);
  for (int64_t k = 1; k <= n_ / 4; ++k) {
    const Complex zk = z[k];
    const Complex zc = std::conj(z[m - k]);
    const Complex e = 0.5 * (zk + zc);
    const Complex d = 0.5 * (zk - zc);
    const Complex o(d.imag(), -d.real());  // d / i
    const Complex wo = mul(split_twiddles_[static_cast<size_t>(k)], o);
    z[k] = e + wo;
    z[m - k] = std::conj(e - wo);
  }
}

}  // namespace speech
