/*
 * Checks the real FFT against three references: a direct summation of the definition, NumPy's rfft
 * run in a child process, and small cases whose answers are known by hand. Signals come from
 * seeded generators, so a frame can be rebuilt from its length and seed instead of being kept.
 * Spectra are compared by their largest error relative to the reference's largest magnitude, while
 * the factoring and the refused lengths are checked exactly.
 */
#include "speech/core/real_fft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"

namespace speech {
namespace {

using Complex = std::complex<double>;

std::vector<double> random_signal(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) v = uniform(random);
  return x;
}

std::vector<Complex> transform(int n, const std::vector<double>& x) {
  RealFft fft(n);
  std::vector<Complex> out(static_cast<size_t>(n / 2 + 1));
  fft.transform(x.data(), out.data());
  return out;
}

// Quadratic in the length, but it shares no code with the plan, so an error in the factoring or
// the twiddles cannot appear on both sides.
std::vector<Complex> direct_dft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<Complex> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    Complex sum = 0;
    for (size_t t = 0; t < n; ++t) {
      // The exponential repeats every n steps of k * t, so reducing the integer product first
      // keeps the angle within one turn and its rounding small: for n = 400, k = 200, t = 399,
      // 79800 % 400 = 200 gives -pi.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      sum += x[t] * Complex(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

// Largest error over the largest magnitude of the reference spectrum.
double relative_error(const std::vector<Complex>& got, const std::vector<Complex>& want) {
  double worst = 0, scale = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    worst = std::max(worst, std::abs(got[k] - want[k]));
    scale = std::max(scale, std::abs(want[k]));
  }
  return worst / scale;
}

TEST(RealFft, FactorsTheHalfLengthAsPlanned) {
  struct Case {
    int n;
    std::vector<int64_t> radices;
  };
  // The radices multiply to n / 2, in stage order: 400 gives 4 * 2 * 5 * 5 = 200, and 2 leaves a
  // half length of 1 with no stage at all. 26 and 98 reach the radices that need their own roots.
  const std::vector<Case> cases = {{400, {4, 2, 5, 5}}, {512, {4, 4, 4, 4}}, {200, {4, 5, 5}}, {12, {2, 3}},
                                   {2, {}},             {4, {2}},           {26, {13}},        {98, {7, 7}}};
  for (const Case& c : cases) {
    std::vector<int64_t> radices;
    const RealFft fft(c.n);
    for (const FftStage& s : fft.stages()) radices.push_back(s.radix);
    EXPECT_EQ(radices, c.radices) << c.n;
  }
}

class RealFftKernels : public fixtures::InstructionSetTest {};

// With the kernels of each instruction set.
TEST_P(RealFftKernels, MatchesTheDirectTransform) {
  for (int n : {2, 4, 6, 10, 26, 98, 200, 400, 480, 512, 960, 1024, 400 * 3, 2 * 7 * 11 * 3}) {
    const std::vector<double> x = random_signal(n, static_cast<unsigned>(n));
    const std::vector<Complex> got = transform(n, x);
    EXPECT_LT(relative_error(got, direct_dft(x)), 1e-9) << n;
    // The first and last bins of a real signal are real, and the transform must give exact zeros
    // there, not merely small values.
    EXPECT_EQ(got.front().imag(), 0.0);
    EXPECT_EQ(got.back().imag(), 0.0);
  }
  // The shortest length: 3 + 5 = 8 and 3 - 5 = -2, exact in doubles.
  const std::vector<Complex> two = transform(2, {3.0, 5.0});
  EXPECT_EQ(two[0], Complex(8.0, 0.0));
  EXPECT_EQ(two[1], Complex(-2.0, 0.0));
}

TEST(RealFft, ConstantInputHasOnlyTheZeroBin) {
  const std::vector<Complex> out = transform(400, std::vector<double>(400, 1.0));
  EXPECT_NEAR(out[0].real(), 400.0, 1e-9);
  for (size_t k = 1; k < out.size(); ++k) EXPECT_LT(std::abs(out[k]), 1e-9) << k;
}

TEST(RealFft, RefusesOddAndTooShortLengths) {
  for (int n : {401, 0, 1, -2}) {
    try {
      RealFft fft(n);
      ADD_FAILURE() << n;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "a real Fourier transform of " + std::to_string(n) + " values");
    }
  }
}

// numpy.fft.rfft of the same frames, in a child process.
TEST_P(RealFftKernels, AgreesWithNumpy) {
  if (std::system((std::string(TOVAMI_PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap to check against NumPy";
  }
  fixtures::TempDir dir;
  const std::vector<int> sizes = {400, 512, 26, 320, 1000, 2 * 3 * 5 * 7 * 11 * 13};
  std::string code = "import numpy as np, sys\nd = sys.argv[1]\n";
  for (int n : sizes) {
    const std::vector<double> x = random_signal(n, static_cast<unsigned>(7 * n));
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python reads it.
    std::ofstream(dir.file("in" + std::to_string(n)), std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 8));
    // The types match the memory copied on either side: little-endian doubles in, and pairs of
    // real and imaginary doubles out, as std::complex<double> lays them out.
    code += "np.fft.rfft(np.fromfile(d + '/in" + std::to_string(n) + "', dtype='<f8')).astype('<c16').tofile(d + '/out" +
            std::to_string(n) + "')\n";
  }
  std::ofstream(dir.file("rfft.py")) << code;
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + dir.file("rfft.py") + "' '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (int n : sizes) {
    const std::vector<uint8_t> bytes = fixtures::read_file(dir.file("out" + std::to_string(n)));
    std::vector<Complex> want(bytes.size() / sizeof(Complex));
    std::memcpy(want.data(), bytes.data(), want.size() * sizeof(Complex));
    // Must come before the comparison, which takes its length from the reference and would index
    // past our spectrum if that were longer.
    ASSERT_EQ(want.size(), static_cast<size_t>(n / 2 + 1));
    EXPECT_LT(relative_error(transform(n, random_signal(n, static_cast<unsigned>(7 * n))), want), 1e-9) << n;
  }
}

SPEECH_EACH_INSTRUCTION_SET(RealFftKernels);

}  // namespace
}  // namespace speech
