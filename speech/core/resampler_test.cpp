/*
 * Holds the whole-file Resampler, the StreamResampler and resample_pcm16 to one another and to
 * results got another way. The whole run is the reference: streamed pieces, 16-bit input and the
 * other vector layouts must give its samples exactly. The whole run itself is checked against a
 * NumPy script, within a small tolerance, and against counts and refusal messages written out
 * here. The layout test changes a setting that outlives its resamplers, so it puts it back to 0.
 */
#include "speech/core/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"
#include "speech/testing/instruction_sets.h"

namespace speech {
namespace {

// The seed fixes the samples for a given standard library, but the distribution's sequence is left
// to that library, so the tests compare with results computed from the same x rather than with
// stored samples.
std::vector<float> random_audio(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

// Only std::invalid_argument becomes text; another exception type would escape and fail the test,
// so the kind of refusal is checked along with its words.
std::string refusal(int32_t in, int32_t out) {
  try {
    Resampler r(in, out, resampler_high);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Resampler, EqualRatesPassThrough) {
  const std::vector<float> x = random_audio(1000, 1);
  Resampler r(16000, 16000, resampler_high);
  EXPECT_EQ(r.output_count(12345), 12345);
  EXPECT_EQ(r.resample(x), x);
  std::vector<float> moved = x;
  EXPECT_EQ(r.process(std::move(moved)), x);
  // std::move alone empties nothing, so reading the moved-from vector shows that process took its
  // samples away.
  EXPECT_TRUE(moved.empty());
  StreamResampler stream(16000, 16000, resampler_high);
  std::vector<float> out;
  stream.push(x.data(), 10, out);
  // out gathers both pushes: a push appends and leaves what is already there, which the comparison
  // with the whole of x depends on.
  stream.push(x.data() + 10, x.size() - 10, out);
  stream.finish(out);
  EXPECT_EQ(out, x);
}

// 48000 to 16000 is 3:1 in lowest terms, which gives the period of 3 and the single phase; the 405
// taps are 2 * 203 - 1.
TEST(Resampler, FilterSizesAndCounts) {
  Resampler down(48000, 16000, resampler_high);
  EXPECT_EQ(down.input_period(), 3);
  EXPECT_EQ(down.phases(), 1);
  EXPECT_EQ(down.width(), 203);
  EXPECT_EQ(down.taps(), 405);
  EXPECT_EQ(down.output_count(48000), 16000);
  // A count rounds up: 10 inputs at 3 to 1 are 3.33 outputs, so 4, while 9 give exactly 3.
  EXPECT_EQ(down.output_count(10), 4);
  EXPECT_EQ(down.output_count(9), 3);
  EXPECT_EQ(down.resample(random_audio(10, 2)).size(), 4u);
  EXPECT_EQ(Resampler(16000, 48000, resampler_high).output_count(5), 15);
  EXPECT_EQ(Resampler(44100, 16000, resampler_fast).input_period(), 441);
}

TEST(Resampler, RefusesBadRates) {
  EXPECT_EQ(refusal(44101, 16000),
            "cannot resample from 44101 Hz to 16000 Hz: their ratio in lowest terms, 44101:16000, has a term above "
            "4096; convert the audio to a common rate such as 16000, 44100 or 48000 Hz first");
  EXPECT_EQ(refusal(0, 16000),
            "cannot resample from 0 Hz to 16000 Hz: a sample rate is a positive number of Hz; give the rate the "
            "audio was recorded at");
  EXPECT_EQ(refusal(16000, -5).substr(0, 36), "cannot resample from 16000 Hz to -5 ");
  // The limit applies to the reduced terms: 44100:16000 is 441:160, both below 4096 although the
  // rates are far above it.
  EXPECT_EQ(refusal(44100, 16000), "accepted");
}

TEST(Resampler, StreamGivesTheWholeRunBitForBit) {
  // Long enough that the whole run crosses several stretches of converted input.
  const std::vector<float> x = random_audio(9000, 3);
  struct Case {
    int32_t in, out;
    ResamplerQuality quality;
  };
  // 24000 to 44100 has 147 outputs a period, so the last block of sixteen in each holds three.
  for (const Case& c : {Case{48000, 16000, resampler_high}, Case{16000, 44100, resampler_high},
                        Case{44100, 16000, resampler_high}, Case{22050, 16000, resampler_fast},
                        Case{16000, 24000, resampler_fast}, Case{24000, 44100, resampler_high}}) {
    const Resampler whole(c.in, c.out, c.quality);
    const std::vector<float> want = whole.resample(x);
    std::vector<float> pieces;
    StreamResampler stream(c.in, c.out, c.quality);
    stream.push(x.data(), 1000, pieces);
    stream.push(x.data() + 1000, x.size() - 1000, pieces);
    stream.finish(pieces);
    EXPECT_EQ(pieces, want) << c.in << " to " << c.out;

    std::vector<float> small;
    StreamResampler uneven(c.in, c.out, c.quality);
    std::mt19937 random(4);
    for (size_t at = 0; at < x.size();) {
      // The draw runs from 0 to 96, so empty pushes can occur too and must change nothing; min
      // stops the last piece at the end of x.
      const size_t n = std::min<size_t>(x.size() - at, random() % 97);
      uneven.push(x.data() + at, n, small);
      at += n;
    }
    uneven.finish(small);
    EXPECT_EQ(small, want) << c.in << " to " << c.out;
  }
}

// 16-bit audio resampled in pieces is what the whole run gives its floats, over inputs longer than
// a piece, and passes through at equal rates.
TEST(Resampler, Pcm16GivesWhatTheFloatsWholeRunGives) {
  std::mt19937 random(9);
  std::vector<int16_t> pcm(150000);
  for (int16_t& s : pcm) s = static_cast<int16_t>(static_cast<int32_t>(random() % 65536) - 32768);
  std::vector<float> floats(pcm.size());
  // Dividing by a power of two is exact here, so -32768 becomes -1 and 16384 becomes 0.5 with no
  // rounding that could cause a difference.
  for (size_t i = 0; i < pcm.size(); ++i) floats[i] = static_cast<float>(pcm[i]) / 32768.0f;
  for (const auto& [in, out] : std::vector<std::pair<int32_t, int32_t>>{{24000, 16000}, {44100, 16000}, {16000, 16000}}) {
    EXPECT_EQ(resample_pcm16(pcm.data(), pcm.size(), in, out), Resampler(in, out, resampler_high).resample(floats))
        << in << " to " << out;
  }
  EXPECT_TRUE(resample_pcm16(pcm.data(), 0, 24000, 16000).empty());
}

// A push stops at a block's edge, so it may hold back the last outputs whose taps are all in,
// but never a whole block of them.
TEST(Resampler, StreamHoldsBackLessThanABlock) {
  const std::vector<float> x = random_audio(6000, 6);
  struct Case {
    int32_t in, out;
    ResamplerQuality quality;
    size_t piece;
  };
  for (const Case& c : {Case{44100, 16000, resampler_high, 882}, Case{44100, 16000, resampler_high, 101},
                        Case{48000, 16000, resampler_high, 7}, Case{16000, 48000, resampler_fast, 13},
                        Case{24000, 44100, resampler_high, 480}}) {
    const Resampler whole(c.in, c.out, c.quality);
    StreamResampler stream(c.in, c.out, c.quality);
    std::vector<float> out;
    int64_t pushed = 0;
    for (size_t at = 0; at < x.size(); at += c.piece) {
      // The last piece may be short: 6000 samples in pieces of 882 leave 708 after six.
      const size_t n = std::min(c.piece, x.size() - at);
      stream.push(x.data() + at, n, out);
      pushed += static_cast<int64_t>(n);
      // Counts from the start the outputs whose last tap, at first_input + taps - 1, is already
      // pushed. The bound by output_count keeps the count within what an input of this length
      // gives.
      int64_t ready = 0;
      while (ready < whole.output_count(pushed) && whole.first_input(ready) + whole.taps() <= pushed) ++ready;
      ASSERT_LE(static_cast<int64_t>(out.size()), ready) << c.in << " to " << c.out << " after " << pushed;
      // With 40 outputs ready the stream must have given 25 to 40. The sizes are compared as
      // signed numbers because ready - 16 can be negative early on.
      ASSERT_GT(static_cast<int64_t>(out.size()), ready - 16) << c.in << " to " << c.out << " after " << pushed;
    }
    stream.finish(out);
    EXPECT_EQ(out, whole.resample(x)) << c.in << " to " << c.out;
  }
}

class ResamplerKernels : public fixtures::InstructionSetTest {};

// The filter formulas written again in NumPy (with NumPy's own Bessel function), with the
// kernels of each instruction set.
TEST_P(ResamplerKernels, AgreesWithANumpyTranscription) {
  // A failing import, or no interpreter, gives a non-zero status, and the test is skipped rather
  // than failed.
  if (std::system((std::string(TOVAMI_PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap to check against NumPy";
  }
  fixtures::TempDir dir;
  const std::vector<float> x = random_audio(1600, 5);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the script opens it.
  std::ofstream(dir.file("x.f32"), std::ios::binary)
      .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
  // The script builds one row of coefficients for each phase, sums in double and rounds to float
  // when it stores an output. Taps that fall before or after the input are left out, as if silence
  // lay around it. For 48000 to 16000 with the high filter M is 3 and L is 1, so width is ceil(3 *
  // 64 / 0.9476) = 203, the figure FilterSizesAndCounts expects.
  std::ofstream(dir.file("resample.py")) << R"(import numpy as np, sys, math
d, fin, fout, fast = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == '1'
x = np.fromfile(d + '/x.f32', dtype='<f4').astype(np.float64)
g = math.gcd(fin, fout); M, L = fin // g, fout // g
J, roll = (6.0, 0.99) if fast else (64.0, 0.9475937167399596)
beta = 14.76965618133545
base = min(L, M) * roll
width = math.ceil(M * J / base)
scale = base / M
j = np.arange(M + 2 * width)
n = len(x)
count = min(L * (n // M + 1), math.ceil(np.float32(L * n / M)))
out = np.zeros(count, dtype=np.float32)
phases = []
for i in range(L):
    t = ((j - width) / M - i / L) * base
    keep = np.abs(t) < J
    t = t[keep]
    w = np.cos(np.pi * t / (2 * J)) ** 2 if fast else np.i0(beta * np.sqrt(1 - (t / J) ** 2)) / float(np.float32(np.i0(beta)))
    phases.append((int(j[keep][0]), w * scale * np.sinc(t)))
for k in range(count):
    off, c = phases[k % L]
    e = (k // L) * M + off - width
    idx = np.arange(e, e + len(c))
    ok = (idx >= 0) & (idx < n)
    out[k] = np.float32(np.dot(x[idx[ok]], c[ok]))
out.tofile(d + '/y.f32')
)";
  struct Case {
    int32_t in, out;
    ResamplerQuality quality;
  };
  for (const Case& c : {Case{48000, 16000, resampler_high}, Case{16000, 44100, resampler_high},
                        Case{44100, 16000, resampler_high}, Case{22050, 16000, resampler_fast},
                        Case{8000, 16000, resampler_fast}, Case{24000, 44100, resampler_high}}) {
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + dir.file("resample.py") + "' '" +
                                dir.path().string() + "' " + std::to_string(c.in) + " " + std::to_string(c.out) + " " +
                                (c.quality == resampler_fast ? "1" : "0");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> bytes = fixtures::read_file(dir.file("y.f32"));
    std::vector<float> want(bytes.size() / 4);
    std::memcpy(want.data(), bytes.data(), bytes.size());
    const std::vector<float> got = Resampler(c.in, c.out, c.quality).resample(x);
    // ASSERT rather than EXPECT, because the loop below reads want at got's indices.
    ASSERT_EQ(got.size(), want.size()) << c.in << " to " << c.out;
    // The script sums in double in its own order, so the last bits can differ and the samples are
    // compared to 1e-6.
    for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-6) << c.in << " to " << c.out << " at " << k;
  }
}

// GoogleTest runs no TEST_P body until its suite is instantiated, so the NumPy comparison depends
// on this line.
SPEECH_EACH_INSTRUCTION_SET(ResamplerKernels);

// The AVX2 and AVX-512 kernels' layouts (vector width, sums in flight, short last blocks), built
// for the baseline, give the baseline kernel's samples bit for bit, on any processor.
TEST(ResamplerLayouts, EachKernelsLayoutGivesTheBaselinesSamples) {
  struct Case {
    int32_t in, out;
    ResamplerQuality quality;
  };
  const std::vector<float> x = random_audio(4000, 9);
  for (const Case& c : {Case{48000, 16000, resampler_high}, Case{16000, 44100, resampler_high},
                        Case{44100, 16000, resampler_fast}, Case{24000, 44100, resampler_high},
                        Case{16000, 24000, resampler_high}, Case{8000, 16000, resampler_fast},
                        Case{44100, 16000, resampler_high}, Case{24000, 48000, resampler_high}}) {
    resampler_layout_for_tests(4);
    const std::vector<float> want = Resampler(c.in, c.out, c.quality).resample(x);
    // Width 4 made the reference and is run again here for its streamed pieces, which have not
    // been compared yet.
    for (int width : {4, 8, 16}) {
      resampler_layout_for_tests(width);
      const std::vector<float> got = Resampler(c.in, c.out, c.quality).resample(x);
      // Short pieces, and 20 ms ones, which hold a few whole cycles of the table.
      std::vector<std::vector<float>> streamed;
      for (const size_t piece : {size_t{37}, static_cast<size_t>(c.in / 50)}) {
        StreamResampler pieces(c.in, c.out, c.quality);
        // The reference is used only within this pass, since the next emplace_back may move the
        // vectors.
        std::vector<float>& out = streamed.emplace_back();
        for (size_t at = 0; at < x.size(); at += piece) pieces.push(x.data() + at, std::min(piece, x.size() - at), out);
        pieces.finish(out);
      }
      // Back to 0 once the runs are over and before the comparisons, so that nothing after them
      // meets a forced width.
      resampler_layout_for_tests(0);
      EXPECT_EQ(got, want) << width << " floats, " << c.in << " to " << c.out;
      for (const std::vector<float>& out : streamed) {
        EXPECT_EQ(out, want) << width << " floats in pieces, " << c.in << " to " << c.out;
      }
    }
  }
  resampler_layout_for_tests(0);
}

}  // namespace
}  // namespace speech
