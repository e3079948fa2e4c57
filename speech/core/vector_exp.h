// e^x over eight floats at once, in GCC's vector extension: inlined always, it takes the
// instruction set of the function it lands in (a target_clones or target("avx2,fma") build) and
// is plain code elsewhere.
#pragma once

#include <cstdint>
#include <cstring>

namespace speech {

using FloatLanes = float __attribute__((vector_size(8 * sizeof(float))));
using IntLanes = int32_t __attribute__((vector_size(8 * sizeof(int32_t))));

// x becomes e^x, to about two units in the last place: 2^n times a polynomial on the rest, x
// clamped to where the result stays a normal float ([-87, 88]); a NaN stays a NaN. In place, so
// that no vector is passed by value: a caller built for AVX and this default-built function
// would disagree on how (both compilers warn).
__attribute__((always_inline)) inline void exp_in_place(FloatLanes& x) {
  x = x < -87.0f ? FloatLanes{} - 87.0f : x;
  x = x > 88.0f ? FloatLanes{} + 88.0f : x;
  // Adding 1.5 * 2^23 rounds to the nearest integer.
  const FloatLanes n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
  const FloatLanes r = x - n * 0.693359375f + n * 2.12194440e-4f;
  FloatLanes p = 1.9875691500e-4f * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // A NaN's conversion to an integer is undefined (clang makes its e^x 0); its r carries it.
  const FloatLanes whole = n == n ? n : FloatLanes{};
  const IntLanes scale = (__builtin_convertvector(whole, IntLanes) + 127) << 23;
  FloatLanes two_n;
  std::memcpy(&two_n, &scale, sizeof two_n);
  x = p * two_n;
}

}  // namespace speech
